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

} // namespace qvl_test
