// Writes the seed inputs of the studio model fuzzer from the model fixture writer:
// make_mdl_fuzz_seeds <folder>. Each seed is [MDL size: u32][VVD size: u32][MDL][VVD][VTX].
#include "fixtures/mdl_writer.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace qvl_fixture;

mdl_vertex at(float x, float y, float z) {
    mdl_vertex v;
    v.position = {x, y, z};
    return v;
}

// Steps x by 1 and flips y between 0 and 1, so any three consecutive vertices form a triangle with
// area: (0,0), (1,1), (2,0).
std::vector<mdl_vertex> row(int n) {
    std::vector<mdl_vertex> out;
    for (int i = 0; i < n; ++i) out.push_back(at(static_cast<float>(i), static_cast<float>(i % 2), 0));
    return out;
}

// Indices in tris count from 0 within the group, and mesh_vertices maps them to the mesh: with
// first = 4, index 0 stands for mesh vertex 4.
mdl_strip_group group(uint16_t first, uint16_t n, std::vector<uint16_t> tris, bool list = true) {
    mdl_strip_group g;
    for (uint16_t i = 0; i < n; ++i) g.mesh_vertices.push_back(static_cast<uint16_t>(first + i));
    g.strips.push_back({std::move(tris), list});
    return g;
}

// Only the first two sizes are stored, so the VTX part is whatever follows them and must come
// last.
void save(const std::string& path, const model_files& f) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](size_t v) {
        const uint32_t x = static_cast<uint32_t>(v);
        out.write(reinterpret_cast<const char*>(&x), 4);
    };
    auto bytes = [&](const std::vector<uint8_t>& b) {
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    u32(f.mdl.size());
    u32(f.vvd.size());
    bytes(f.mdl);
    bytes(f.vvd);
    bytes(f.vtx);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_mdl_fuzz_seeds <folder>\n");
        return 1;
    }
    const std::string dir = argv[1];

    save(dir + "/quad", write_model(model_from_triangles(row(4), {0, 1, 2, 2, 1, 3})));

    model_desc strips = model_from_triangles(row(5), {0, 1, 2});
    // These go into the group that already holds triangle 0, 1, 2, so one group mixes list strips
    // with a non-list one.
    strips.bodyparts[0].models[0].meshes[0].lods[0][0].strips.push_back({{4, 3, 2, 1}, false});
    strips.bodyparts[0].models[0].meshes[0].lods[0][0].strips.push_back({{2, 3, 4}, true});
    save(dir + "/mixed_strips", write_model(strips));

    model_desc rich;
    rich.vertices = row(9);
    // The ranges 0..3 and 4..8 together cover all nine vertices.
    rich.fixups = {{0, 0, 4}, {1, 4, 5}};
    // The two meshes split the submodel's seven vertices as 4 + 3, and only the first has a second
    // level of detail. Group indices restart at each mesh, hence group(0, ...) in both.
    mdl_submodel a{0,
                   7,
                   {{0, 4, {{group(0, 4, {0, 1, 2, 2, 1, 3})}, {group(0, 3, {0, 1, 2})}}},
                    {4, 3, {{group(0, 3, {0, 1, 2})}}}}};
    mdl_submodel blank{7, 0, {}};
    // Starts at vertex 7, where a's range ends, and its triangle 0, 1, 1 repeats a vertex, so it
    // has no area.
    mdl_submodel b{7, 2, {{0, 2, {{group(0, 2, {0, 1, 1})}}}}};
    rich.bodyparts = {{{a}}, {{blank, b}}};
    save(dir + "/parts_lods_fixups", write_model(rich));

    model_desc wide = model_from_triangles(row(8), {});
    auto& lod0 = wide.bodyparts[0].models[0].meshes[0].lods[0];
    // Replaces the groups built from the empty triangle list; the second group's indices 0..3 mean
    // mesh vertices 4..7.
    lod0 = {group(0, 4, {0, 1, 2}), group(4, 4, {0, 1, 2, 3, 2, 1})};
    lod0[0].strips.push_back({{3, 2, 1}, true});
    wide.wide_strips = true;
    save(dir + "/wide_strips", write_model(wide));

    model_desc reordered;
    reordered.vertices = row(6);
    // The ranges are out of order and name vertex 5 twice. Without the -1 entry the counts are 3 +
    // 2 + 1 = 6, the value given to lod0_vertices.
    reordered.fixups = {{1, 3, 3}, {0, 0, 2}, {-1, 2, 1}, {0, 5, 1}};
    reordered.lod0_vertices = 6;
    reordered.bodyparts = {{{mdl_submodel{0, 6, {{0, 6, {{group(0, 6, {0, 1, 3, 4, 5, 2})}}}}}}}};
    save(dir + "/fixup_order", write_model(reordered));
    return 0;
}
