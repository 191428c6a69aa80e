// Real maps from the shared corpus: every map loads, every instance file the corpus holds is
// found, and props are indexed.
#include "core/qvl_sb.hpp"
#include "map/map_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace map_test;
namespace fs = std::filesystem;

namespace {

const fs::path kMaps = fs::path(QVL_CORPUS_DIR) / "maps";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Every file path under `folder`, lower-cased with "/" separators, to judge independently of the
// loader whether a referenced instance file exists in some letter case.
std::vector<std::string> files_under(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(lower(entry.path().generic_string()));
    return files;
}

bool held_somewhere(const std::vector<std::string>& files, const std::string& reference) {
    std::string tail = "/" + lower(reference);
    std::replace(tail.begin(), tail.end(), '\\', '/');
    return std::any_of(files.begin(), files.end(),
                       [&](const std::string& f) { return f.size() >= tail.size() && f.ends_with(tail); });
}

struct corpus_map {
    std::string path;  // relative to the maps folder
    std::string props; // the index's prop entity count for the file itself
};

std::vector<corpus_map> listed_maps() {
    std::vector<corpus_map> maps;
    std::ifstream index(kMaps / "INDEX.tsv");
    std::string line;
    std::getline(index, line); // header
    while (std::getline(index, line)) {
        std::vector<std::string> fields;
        std::stringstream row(line);
        for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
        if (fields.size() > 8) maps.push_back({fields[0], fields[8]});
    }
    return maps;
}

bool is_instance(const vdf_node* e) {
    const char* c = kv_get(e, "classname", "");
    return std::string(c) == "func_instance" && kv_get(e, "file", nullptr);
}

TEST(MapCorpus, EveryMapLoadsWithItsInstancesAndProps) {
    if (!fs::exists(kMaps / "INDEX.tsv")) GTEST_SKIP() << "corpus maps not present at " << kMaps;
    const auto maps = listed_maps();
    ASSERT_FALSE(maps.empty());
    for (const corpus_map& listed : maps) {
        SCOPED_TRACE(listed.path);
        const fs::path path = kMaps / listed.path;
        const std::vector<std::string> files = files_under(kMaps / fs::path(listed.path).begin()->string());
        auto [map, log] = load(path.string());
        ASSERT_NE(map, nullptr);

        // Props of the map file itself, tagged with a named entry.
        uint32_t props = 0;
        for (const vdf_node* e : entities(map->root)) {
            if (!vmf_class_is_prop(e)) continue;
            ++props;
            EXPECT_EQ(e->xref_flags, VMF_XREF_PROP);
            ASSERT_GE(e->xref_index, 1);
            ASSERT_LT(static_cast<uint32_t>(e->xref_index), model_count(map.get()));
            EXPECT_STREQ(map->models[e->xref_index].name, kv_get(e, "model", ""));
        }
        // The index counts prop entities anywhere in the file, hidden ones included.
        EXPECT_LE(props, static_cast<uint32_t>(std::stoul(listed.props)));
        if (std::stoul(listed.props) > 0) {
            EXPECT_GT(props, 0u);
        }
        EXPECT_NE(log.out.find("Indexed (" + std::to_string(model_count(map.get()) - 1) + ") models\n"),
                  std::string::npos);

        // Every reference whose file the corpus holds is resolved to a loaded tree at a path that
        // exists; every other one is reported.
        std::vector<const vdf_node*> trees = {map->root};
        for (const vmf_instance& entry : qvl::sb_span(map->instances))
            if (entry.root) trees.push_back(entry.root);
        uint32_t missing = 0;
        for (const vdf_node* tree : trees) {
            for (const vdf_node* e : entities(tree)) {
                if (!is_instance(e)) continue;
                const std::string file = kv_get(e, "file", "");
                if (held_somewhere(files, file)) {
                    EXPECT_EQ(e->xref_flags, VMF_XREF_INSTANCE) << file;
                    if (e->xref_flags != VMF_XREF_INSTANCE) continue;
                    const vmf_instance& entry = map->instances[e->xref_index];
                    ASSERT_NE(entry.root, nullptr);
                    EXPECT_TRUE(fs::is_regular_file(entry.path)) << entry.path;
                    EXPECT_TRUE(lower(entry.path).ends_with(lower(file))) << entry.path << " for " << file;
                } else {
                    ++missing;
                    EXPECT_EQ(e->xref_flags, 0) << file;
                    EXPECT_NE(log.err.find(file), std::string::npos) << file;
                }
            }
        }
        if (missing == 0) {
            EXPECT_EQ(log.err.find("Failed to load instance file"), std::string::npos) << log.err;
        }
    }
}

} // namespace
