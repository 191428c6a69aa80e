// Shared internals of the compiled map reader: the steps that turn a file's lumps into the tree
// and the built faces a map file gives.
#pragma once

#include "bsp/bsp_lumps.hpp"
#include "keyvalues/vdf.h"
#include "map/vmf_built.hpp"

#include <cstdint>
#include <vector>

namespace qvl::bsp {

// The entity lump's text as a tree shaped like a map file's: the worldspawn entity as "world",
// the others as "entity" blocks, in the lump's order.
vdf_node* read_entities(bytes lump);

// Every model's brushes as solids (sides of placed planes and their materials) under their owner
// (the world, the entity naming the model, or one func_detail entity for the world's detail
// brushes), and every drawn face into `built`, grouped by the solid it was built from.
struct geometry_counts {
    uint64_t faces = 0, drawn = 0, displacements = 0, brushes = 0, models = 0;
};
geometry_counts read_geometry(map_file& file, vdf_node* root, vmf_built& built);

struct prop_counts {
    int32_t version = 0; // of the static prop lump, 0 when it has none
    uint32_t props = 0;
};
// The static props as prop_static entities appended to the tree.
prop_counts read_static_props(map_file& file, vdf_node* root);

struct file_counts {
    uint64_t files = 0;
    uint64_t models = 0;
};
// The embedded files (a zip archive) as the map's own files; `lump` is copied, so the file's bytes
// need not outlive the map.
file_counts read_embedded_files(bytes lump, vmf_built& built);

// A number as the shortest text that reads back as the same value.
void append_number(std::string& out, double value);

} // namespace qvl::bsp
