// Helpers shared by the map scene tests: owning handles, log capture and tree look-ups.
#pragma once

#include "common/capture.hpp"
#include "core/qvl_core.h"
#include "keyvalues/vdf.h"
#include "map/vmf_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace map_test {

// Supports the map tests by loading a map into an owning handle, with the log of that load
// returned beside it, and by reading the resulting tree. The handle releases the map through
// vmf_free. Look-ups return the tree's own node pointers in stored order, not copies, and the
// counters read the map's buffers directly.
struct map_deleter {
    void operator()(vmf_map* map) const { vmf_free(map); }
};
using map_ptr = std::unique_ptr<vmf_map, map_deleter>;

using qvl_test::capture;
using qvl_test::captured;

// Loads a map while capturing what it logs.
inline std::pair<map_ptr, captured> load(const std::string& path) {
    vmf_map* map = nullptr;
    captured log = capture([&] { map = vmf_init(path.c_str()); });
    return {map_ptr(map), std::move(log)};
}

inline std::vector<vdf_node*> children_named(const vdf_node* node, const char* name) {
    std::vector<vdf_node*> found;
    uint32_t next = 0;
    while (vdf_node* child = vdf_next(node, name, &next)) found.push_back(child);
    return found;
}

inline std::vector<vdf_node*> entities(const vdf_node* root) {
    return children_named(root, "entity");
}

// Returns an empty string, never null, for a node without pairs, so the result can go straight
// into a string comparison.
inline const char* last_pair_key(const vdf_node* node) {
    const uint32_t n = qvl_sb_count(node->pairs);
    return n ? node->pairs[n - 1].key : "";
}

inline const char* last_pair_value(const vdf_node* node) {
    const uint32_t n = qvl_sb_count(node->pairs);
    return n ? node->pairs[n - 1].value : "";
}

inline uint32_t instance_count(const vmf_map* map) {
    return qvl_sb_count(map->instances);
}

inline uint32_t model_count(const vmf_map* map) {
    return qvl_sb_count(map->models);
}

} // namespace map_test
