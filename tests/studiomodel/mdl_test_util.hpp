// Shared pieces of the studio model tests: loading writer output from memory and owning the mesh.
#pragma once

#include "fixtures/mdl_writer.h"
#include "studiomodel/mdl_loader.hpp"
#include "studiomodel/studiomodel.h"

#include <cstring>
#include <vector>

namespace mdl_test {

using namespace qvl_fixture;

// A loaded mesh that frees itself; `ok` is the loader's result.
struct loaded {
    mdl_mesh mesh{};
    int32_t ok = 0;
    loaded() = default;
    loaded(const loaded&) = delete;
    loaded& operator=(const loaded&) = delete;
    ~loaded() { mdl_free(&mesh); }
    std::vector<uint16_t> indices() const { return {mesh.indices, mesh.indices + mesh.num_indices}; }
};

inline qvl::bytes span_of(const std::vector<uint8_t>& v) {
    return {v.data(), v.size()};
}

inline void build(const model_files& f, loaded& out) {
    out.ok = qvl::mdl_build(span_of(f.mdl), span_of(f.vvd), span_of(f.vtx), &out.mesh);
}

inline mdl_vertex vertex(float x, float y, float z) {
    mdl_vertex v;
    v.position = {x, y, z};
    v.normal = {0, 0, 1};
    v.uv = {x * 0.5f, y * 0.25f};
    return v;
}

// n vertices along x, numbered by their x coordinate, so an index can be checked by position.
inline std::vector<mdl_vertex> numbered_vertices(int n) {
    std::vector<mdl_vertex> out;
    for (int i = 0; i < n; ++i) out.push_back(vertex(static_cast<float>(i), 0, 0));
    return out;
}

// A strip group naming mesh vertices first..first+n-1 with one triangle-list strip of `tris`.
inline mdl_strip_group group_over(uint16_t first, uint16_t n, std::vector<uint16_t> tris, bool list = true) {
    mdl_strip_group g;
    for (uint16_t i = 0; i < n; ++i) g.mesh_vertices.push_back(static_cast<uint16_t>(first + i));
    g.strips.push_back({std::move(tris), list});
    return g;
}

} // namespace mdl_test
