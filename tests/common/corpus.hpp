// The shared corpus's maps as its index lists them, for tests that go over every real map.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qvl_test {

// The .vmf paths of the corpus's maps/INDEX.tsv, relative to its maps folder, in index order;
// empty when the corpus is absent.
inline std::vector<std::string> corpus_maps() {
    std::ifstream index(std::filesystem::path(QVL_CORPUS_DIR) / "maps" / "INDEX.tsv");
    std::vector<std::string> maps;
    std::string line;
    std::getline(index, line); // column names
    while (std::getline(index, line)) {
        const std::string path = line.substr(0, line.find('\t'));
        if (path.size() > 4 && path.ends_with(".vmf")) maps.push_back(path);
    }
    return maps;
}

// One compiled map of the corpus's bsp/INDEX.tsv: its path (relative to the bsp folder) and what
// the index says it holds.
struct corpus_bsp {
    std::string path;
    int version = 0;
    std::string lzma_lumps; // "-" when none
    long long pak_models = 0;
    long long displacements = 0; // the displacement lump's records
    int prop_version = 0;
    long long static_props = 0;
    std::string vmf_pair; // "-" when none, else relative to the bsp folder
};

// The rows of bsp/INDEX.tsv in order; empty when the corpus is absent.
inline std::vector<corpus_bsp> corpus_bsp_maps() {
    std::ifstream index(std::filesystem::path(QVL_CORPUS_DIR) / "bsp" / "INDEX.tsv");
    std::vector<corpus_bsp> maps;
    std::string line;
    std::getline(index, line); // column names
    while (std::getline(index, line)) {
        std::vector<std::string> cells;
        size_t at = 0;
        for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            cells.push_back(line.substr(at, tab - at));
        cells.push_back(line.substr(at));
        if (cells.size() < 13) continue;
        maps.push_back({cells[0], std::stoi(cells[5]), cells[6], std::stoll(cells[8]), std::stoll(cells[9]),
                        std::stoi(cells[10]), std::stoll(cells[11]), cells[12]});
    }
    return maps;
}

} // namespace qvl_test
