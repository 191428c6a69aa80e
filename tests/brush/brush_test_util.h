// Helpers shared by the brush builder tests: owning trees parsed from map text, an owning mesh
// context, solids built by hand, and the error stream of a build captured.
#pragma once

#include "brush/solidgen.h"
#include "core/qvl_core.h"
#include "fixtures/kv_tree.h"
#include "fixtures/vmf_writer.h"
#include "keyvalues/vdf.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brush_test {

using qvl_fixture::tree_ptr;

inline tree_ptr parse_text(const std::string& text) {
    return qvl_fixture::parse_kv(text);
}

// The document's tree and its world solids, in order.
struct parsed_map {
    tree_ptr root;
    std::vector<const vdf_node*> solids;
};

inline parsed_map parse_map(const qvl_fixture::vmf_document& doc) {
    parsed_map map{parse_text(doc.text()), {}};
    const vdf_node* world = vdf_next(map.root.get(), "world", nullptr);
    uint32_t it = 0;
    while (const vdf_node* solid = vdf_next(world, "solid", &it)) map.solids.push_back(solid);
    return map;
}

inline parsed_map parse_solid(const qvl_fixture::vmf_solid& solid) {
    qvl_fixture::vmf_document doc;
    doc.world_solids.push_back(solid);
    return parse_map(doc);
}

// A "solid" node with one "side" per plane text; an empty text leaves the side without a plane.
inline tree_ptr hand_solid(const std::vector<std::string>& planes, const std::string& material = "A") {
    tree_ptr solid(vdf_create_node(nullptr, "solid"));
    for (const std::string& plane : planes) {
        vdf_node* side = vdf_create_node(solid.get(), "side");
        if (!plane.empty()) vdf_kv_append(side, "plane", plane.c_str());
        vdf_kv_append(side, "material", material.c_str());
    }
    return solid;
}

struct mesh {
    solidgen_ctx ctx{};
    mesh() { solidgen_ctx_init(&ctx); }
    ~mesh() { solidgen_ctx_free(&ctx); }
    mesh(const mesh&) = delete;
    mesh& operator=(const mesh&) = delete;

    uint32_t vertex_count() const { return qvl_sb_count(ctx.vertices); }
    uint32_t index_count() const { return qvl_sb_count(ctx.indices); }
    const solidgen_vert& vertex(uint32_t i) const { return ctx.vertices[i]; }
    uint32_t index(uint32_t i) const { return ctx.indices[i]; }
};

struct build_result {
    int32_t status = -1;
    std::string errors; // what the build wrote to the error stream
};

inline build_result build(mesh& m, const vdf_node* solid) {
    testing::internal::CaptureStderr();
    build_result r;
    r.status = solidgen_push(&m.ctx, solid);
    r.errors = testing::internal::GetCapturedStderr();
    return r;
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The exact bytes log_error writes for one message to a file (no colour codes there).
inline std::string error_line(const std::string& message) {
    return "  error| " + message;
}

// Signed area of a triangle seen from above (x right, y up): negative when clockwise.
inline double area_from_above(const v3f& a, const v3f& b, const v3f& c) {
    return 0.5 * ((double(b.x) - a.x) * (double(c.y) - a.y) - (double(c.x) - a.x) * (double(b.y) - a.y));
}

} // namespace brush_test
