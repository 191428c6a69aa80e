// Geometry a map brings already built: the faces a level compiler made, placed in the world and
// grouped by the tree node they belong to (a world or brush entity node, or one of their solids).
// A node whose xref_flags hold VMF_XREF_BUILT has its group's faces drawn in place of faces built
// from its solids' sides; the sides stay in the tree for everything else that reads solids (the
// level's space, boxes of brushes). The map also carries files of its own (its embedded models),
// looked up before the game's.
#pragma once

#include "map/vmf_map.h"
#include "studiomodel/mdl_loader.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct vmf_built {
    struct vertex {
        v3f position;
        v3f normal;
        v3f origin; // the centre of what the face was built from, for the position channel
    };
    struct face {
        uint32_t first_index; // into indices, three a triangle
        uint32_t index_count;
        uint32_t material; // into materials
        bool displacement; // a displaced surface rather than a flat face
    };
    std::vector<vertex> vertices;
    std::vector<uint32_t> indices; // into vertices
    std::vector<face> faces;       // in group order
    std::vector<std::string> materials;
    std::vector<uint32_t> group_first; // faces of group g: [group_first[g], group_first[g + 1])

    // Files the map carries, looked up before the game's search paths; get is empty when it has none.
    qvl::mdl_file_source files;
};

namespace qvl::map {

// The faces of the group a node with VMF_XREF_BUILT points at; empty for any other node.
struct built_faces {
    const vmf_built::face* first = nullptr;
    const vmf_built::face* last = nullptr;
};
inline built_faces faces_of(const vmf_map* map, const vdf_node* node) {
    if (!map || !map->built || !node || !(node->xref_flags & VMF_XREF_BUILT) || node->xref_index < 0)
        return {};
    const vmf_built& b = *map->built;
    const auto g = static_cast<size_t>(node->xref_index);
    if (g + 1 >= b.group_first.size()) return {};
    const uint32_t from = b.group_first[g], to = b.group_first[g + 1];
    if (from > to || to > b.faces.size()) return {};
    return {b.faces.data() + from, b.faces.data() + to};
}

} // namespace qvl::map
