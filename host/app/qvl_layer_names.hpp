// The names a map offers as layers: its visgroups with their nesting and the entity classes it
// holds, instances included, each with what it counts (internal to the host program).
#pragma once

#include "app/qvl_api.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvl {

struct layer_counts {
    uint64_t solids = 0;
    uint64_t entities = 0;
    uint64_t props = 0;
};

struct visgroup_entry {
    std::string name;
    int32_t id = 0;
    int depth = 0; // 0 for a top-level visgroup, the only ones a layer name selects
    layer_counts counts;
};

struct map_layer_names {
    std::vector<visgroup_entry> visgroups;       // in file order, each parent before its children
    std::map<std::string, layer_counts> classes; // every placement of an instance counted
    uint64_t world_solids = 0;
};

// Collects the names; work is bounded by the map's and its instance files' sizes (each instance
// file is counted once and its counts multiplied by its placements).
map_layer_names collect_layer_names(const vmf_map* map);

// Prints the list --list-layers shows, on standard output.
void print_layer_names(const map_layer_names& names, const char* map_path);

// Warns once for each layer name (entries 1 on) that matches no visgroup and no class of the map,
// naming the closest names.
void warn_unmatched_layers(const qvl_api& api, const map_layer_names& names, const bool* from_class_option);

// The names among `candidates` closest to `name`: the same letters in another case first, then
// those within an edit distance of a third of the name's length (at least 2), nearest first, at
// most `limit`.
std::vector<std::string> closest_names(const std::string& name, const std::vector<std::string>& candidates,
                                       size_t limit = 3);

} // namespace qvl
