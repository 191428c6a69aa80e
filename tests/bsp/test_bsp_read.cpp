// The compiled map reader on small maps written by the fixture writer: what the scene holds (the
// tree's entities and solids, the built faces and their centres, displacements, static props,
// embedded models) across versions, directory orders and compressed lumps, and what a damaged file
// is refused with.
#include "brush/solidgen.h"
#include "bsp/bsp_format.hpp"
#include "bsp/bsp_read.hpp"
#include "common/capture.hpp"
#include "core/qvl_core.h"
#include "fixtures/bsp_writer.h"
#include "fixtures/mdl_writer.h"
#include "fixtures/vmf_writer.h"
#include "keyvalues/vdf.h"
#include "map/vmf_built.hpp"
#include "map/vmf_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qvl_fixture;
namespace f = qvl::bsp_format;

struct map_deleter {
    void operator()(vmf_map* map) const { vmf_free(map); }
};
using map_ptr = std::unique_ptr<vmf_map, map_deleter>;

struct read_result {
    map_ptr map;
    std::string error;
    qvl::bsp::summary summary;
    qvl_test::captured log;
};

read_result read(const std::vector<uint8_t>& bytes) {
    read_result r;
    vmf_map* map = nullptr;
    r.log = qvl_test::capture([&] {
        map = qvl::bsp::read_compiled_map({bytes.data(), bytes.size()}, "t.bsp", &r.error, &r.summary);
    });
    r.map.reset(map);
    return r;
}

read_result read(const bsp_map& m) {
    return read(bsp_build(m));
}

std::vector<vdf_node*> children(const vdf_node* node, const char* name) {
    std::vector<vdf_node*> out;
    uint32_t it = 0;
    while (vdf_node* c = vdf_next(node, name, &it)) out.push_back(c);
    return out;
}

std::vector<vdf_node*> entities_of(const vmf_map* map, const char* classname) {
    std::vector<vdf_node*> out;
    for (vdf_node* e : children(map->root, "entity"))
        if (std::strcmp(kv_get(e, "classname", ""), classname) == 0) out.push_back(e);
    return out;
}

// The triangles a node's built faces give, as the scene walk takes them.
std::vector<solidgen_vert> built_triangles(const vmf_map* map, const vdf_node* node) {
    std::vector<solidgen_vert> out;
    const qvl::map::built_faces faces = qvl::map::faces_of(map, node);
    for (const vmf_built::face* face = faces.first; face != faces.last; ++face)
        for (uint32_t k = 0; k < face->index_count; ++k) {
            const vmf_built::vertex& v = map->built->vertices[map->built->indices[face->first_index + k]];
            out.push_back({v.position, v.normal, v.origin});
        }
    return out;
}

// The corner box solidgen builds for a solid node from its sides.
std::array<float, 6> solid_box(const vdf_node* solid) {
    solidgen_ctx ctx;
    solidgen_ctx_init(&ctx);
    solidgen_push(&ctx, solid);
    std::array<float, 6> box{};
    solidgen_bounds(&ctx, box.data());
    solidgen_ctx_free(&ctx);
    return box;
}

struct variant {
    const char* name;
    int version;
    bool version_first;
    std::vector<int> compressed;
    bool end_marker;
    bool hdr_only;
};

class BspVariants : public testing::TestWithParam<variant> {};

// The box room reads to the same scene whatever the version, the directory order, the lumps that
// are compressed (with or without the stream's end marker) and the face lump the faces are in.
TEST_P(BspVariants, BoxRoomGivesTheSameScene) {
    const variant& v = GetParam();
    bsp_map m = bsp_box_room(v.version);
    m.version_first = v.version_first;
    m.compressed_lumps.insert(v.compressed.begin(), v.compressed.end());
    m.end_marker = v.end_marker;
    m.hdr_faces_only = v.hdr_only;
    const read_result r = read(m);
    ASSERT_TRUE(r.map) << r.error;
    EXPECT_EQ(r.summary.version, v.version);
    EXPECT_EQ(r.summary.version_first, v.version_first);
    EXPECT_EQ(r.summary.compressed_lumps, v.compressed.size());
    EXPECT_EQ(vmf_map_compiled(r.map.get()), 1);

    const vdf_node* world = vdf_next(r.map->root, "world", nullptr);
    ASSERT_NE(world, nullptr);
    EXPECT_STREQ(kv_get(world, "classname", ""), "worldspawn");
    EXPECT_EQ(entities_of(r.map.get(), "info_player_start").size(), 1u);
    const std::vector<vdf_node*> solids = children(world, "solid");
    ASSERT_EQ(solids.size(), 6u);
    // The floor solid's sides give back its box, and its faces (all but the sky's) are built with
    // the floor's centre as their origin.
    const std::array<float, 6> box = solid_box(solids[0]);
    EXPECT_EQ(box, (std::array<float, 6>{0, 0, 0, 512, 512, 16}));
    const std::vector<solidgen_vert> floor = built_triangles(r.map.get(), solids[0]);
    ASSERT_EQ(floor.size(), 6u * 2 * 3);
    for (const solidgen_vert& t : floor) {
        EXPECT_EQ(t.origin.x, 256);
        EXPECT_EQ(t.origin.y, 256);
        EXPECT_EQ(t.origin.z, 8);
    }
    // The first face is the top: its fan from the first corner, its normal the plane's.
    EXPECT_EQ(floor[0].position.z, 16);
    EXPECT_EQ(floor[0].normal.z, 1);
    EXPECT_TRUE(built_triangles(r.map.get(), solids[5]).empty()) << "sky faces are not drawn";
    EXPECT_EQ(r.summary.faces, 36u);
    EXPECT_EQ(r.summary.faces_drawn, 30u);
}

INSTANTIATE_TEST_SUITE_P(Bsp, BspVariants,
                         testing::Values(variant{"v19", 19, false, {}, false, false},
                                         variant{"v20", 20, false, {}, false, false},
                                         variant{"v21", 21, false, {}, false, false},
                                         variant{"v21VersionFirst", 21, true, {}, false, false},
                                         variant{"v20HdrFacesOnly", 20, false, {}, false, true},
                                         variant{"CompressedLumps",
                                                 20,
                                                 false,
                                                 {f::kEntities, f::kFaces, f::kPlanes, f::kBrushSides},
                                                 false,
                                                 false},
                                         variant{"CompressedWithEndMarker",
                                                 21,
                                                 true,
                                                 {f::kVertices, f::kEdges, f::kTexDataStringData},
                                                 true,
                                                 false}),
                         [](const testing::TestParamInfo<variant>& info) {
                             return std::string(info.param.name);
                         });

bsp_map room_with_entity(const std::string& classname, const std::string& origin, const std::string& angles,
                         const std::string& material, uint32_t flags) {
    bsp_map m = bsp_box_room(21);
    bsp_model door;
    bsp_add_box(door, {-16, -32, 0}, {16, 32, 64}, material);
    for (bsp_face& face : door.faces) face.flags = flags;
    m.models.push_back(door);
    m.entities.push_back({{"classname", classname}, {"model", "*1"}, {"origin", origin}, {"angles", angles}});
    return m;
}

// A brush entity's model is placed by its entity's origin and angles, its faces and the planes of
// its solids alike, as a map file holds them in the world.
TEST(Bsp, BrushEntityIsPlacedByItsOriginAndAngles) {
    const read_result r = read(room_with_entity("func_brush", "100 200 16", "0 90 0", "METAL/DOOR", 0));
    ASSERT_TRUE(r.map) << r.error;
    const std::vector<vdf_node*> brushes = entities_of(r.map.get(), "func_brush");
    ASSERT_EQ(brushes.size(), 1u);
    const std::vector<vdf_node*> solids = children(brushes[0], "solid");
    ASSERT_EQ(solids.size(), 1u);
    // Turned a quarter about z: 32 along x, 64 along y, centred on the origin.
    const std::array<float, 6> box = solid_box(solids[0]);
    const std::array<float, 6> want{68, 184, 16, 132, 216, 80};
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(box[static_cast<size_t>(k)], want[static_cast<size_t>(k)], 1e-3) << k;
    const std::vector<solidgen_vert> tris = built_triangles(r.map.get(), solids[0]);
    ASSERT_EQ(tris.size(), 36u);
    for (const solidgen_vert& t : tris) {
        EXPECT_GE(t.position.x, 68 - 1e-3);
        EXPECT_LE(t.position.x, 132 + 1e-3);
        EXPECT_GE(t.position.y, 184 - 1e-3);
        EXPECT_LE(t.position.y, 216 + 1e-3);
        EXPECT_NEAR(t.origin.x, 100, 1e-3);
        EXPECT_NEAR(t.origin.y, 200, 1e-3);
        EXPECT_NEAR(t.origin.z, 48, 1e-3);
    }
    // The top face's normal still points up; the west face's (-x before) points to -y after.
    EXPECT_NEAR(tris[0].normal.z, 1, 1e-6);
    EXPECT_NEAR(tris[12].normal.y, -1, 1e-6);
}

// A brush entity the compiler kept no drawn face of (every face a trigger's) keeps solids without
// built faces, so they are drawn from their sides like a map file's; one with drawn faces is built.
TEST(Bsp, EntityWithoutDrawnFacesIsDrawnFromItsSides) {
    const read_result trigger =
        read(room_with_entity("func_buyzone", "0 0 0", "0 0 0", "TOOLS/TOOLSTRIGGER", f::kSurfTrigger));
    ASSERT_TRUE(trigger.map) << trigger.error;
    const vdf_node* zone = entities_of(trigger.map.get(), "func_buyzone").at(0);
    const vdf_node* solid = children(zone, "solid").at(0);
    EXPECT_EQ(solid->xref_flags & VMF_XREF_BUILT, 0);
    EXPECT_STREQ(kv_get(vdf_next(solid, "side", nullptr), "material", ""), "TOOLS/TOOLSTRIGGER");

    const read_result door = read(room_with_entity("func_brush", "0 0 0", "0 0 0", "METAL/DOOR", 0));
    const vdf_node* door_solid = children(entities_of(door.map.get(), "func_brush").at(0), "solid").at(0);
    EXPECT_NE(door_solid->xref_flags & VMF_XREF_BUILT, 0);
}

// Detail brushes of the world go to one func_detail entity, as the map file had them, and bevel
// sides are left out of every solid.
TEST(Bsp, DetailBrushesBecomeAFuncDetailAndBevelsAreDropped) {
    bsp_map m = bsp_box_room(20);
    bsp_add_box(m.models[0], {100, 100, 16}, {140, 140, 56}, "WOOD/CRATE", 1 | f::kContentsDetail);
    m.models[0].brushes.back().sides.push_back({{{0.7071f, 0.7071f, 0}, 197.99f}, "WOOD/CRATE", true});
    const read_result r = read(m);
    ASSERT_TRUE(r.map) << r.error;
    const std::vector<vdf_node*> detail = entities_of(r.map.get(), "func_detail");
    ASSERT_EQ(detail.size(), 1u);
    const std::vector<vdf_node*> solids = children(detail[0], "solid");
    ASSERT_EQ(solids.size(), 1u);
    EXPECT_EQ(children(solids[0], "side").size(), 6u);
    EXPECT_EQ(solid_box(solids[0]), (std::array<float, 6>{100, 100, 16, 140, 140, 56}));
    EXPECT_EQ(built_triangles(r.map.get(), solids[0]).size(), 36u);
    EXPECT_EQ(children(vdf_next(r.map->root, "world", nullptr), "solid").size(), 6u);
}

// A displaced face becomes the grid the map file's displacement builder makes from the same
// corners, start, directions and distances: the same positions, normals and triangles.
TEST(Bsp, DisplacementIsTheMapFilesGrid) {
    const int power = 3, size = 9;
    std::vector<bsp_vec> normals;
    std::vector<float> distances;
    vmf_displacement vd;
    vd.power = power;
    vd.start_position = {256, 0, 16};
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j) {
            const float d = 8.0f * std::sin(0.7f * static_cast<float>(i)) + 3.0f * static_cast<float>(j % 3);
            normals.push_back({0, 0, 1});
            distances.push_back(d);
            vd.normals.push_back({0, 0, 1});
            vd.distances.push_back(d);
        }

    bsp_map m = bsp_box_room(20);
    m.displacements.push_back({power, {256, 0, 16}, normals, distances});
    // The displaced top of a second floor tile, wound clockwise from above.
    bsp_face face{
        {{256, 0, 16}, {256, 256, 16}, {512, 256, 16}, {512, 0, 16}}, {{0, 0, 1}, 16}, "NATURE/DIRT", 0, 0};
    m.models[0].faces.push_back(face);
    const read_result r = read(m);
    ASSERT_TRUE(r.map) << r.error;
    EXPECT_EQ(r.summary.displacements, 1u);
    const std::vector<solidgen_vert> bsp =
        built_triangles(r.map.get(), vdf_next(r.map->root, "world", nullptr));
    ASSERT_EQ(bsp.size(), 6u * 8 * 8);

    // The map file's: a box whose top is displaced, built by the brush builder.
    vmf_solid box = vmf_box({256, 0, 0}, {512, 256, 16});
    vmf_box_side(box, vmf_box_face::top).displacement = vd;
    vmf_document doc;
    doc.world_solids.push_back(box);
    const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / "disp.vmf";
    ASSERT_TRUE(doc.write(path));
    vdf_node* tree = vdf_open_file(path.string().c_str());
    ASSERT_NE(tree, nullptr);
    solidgen_ctx ctx;
    solidgen_ctx_init(&ctx);
    solidgen_push(&ctx, vdf_next(vdf_next(tree, "world", nullptr), "solid", nullptr));
    ASSERT_EQ(qvl_sb_count(ctx.indices), bsp.size());
    for (size_t k = 0; k < bsp.size(); ++k) {
        const solidgen_vert& v = ctx.vertices[ctx.indices[k]];
        EXPECT_EQ(std::memcmp(&v.position, &bsp[k].position, sizeof(v3f)), 0) << k;
        EXPECT_EQ(std::memcmp(&v.normal, &bsp[k].normal, sizeof(v3f)), 0) << k;
    }
    solidgen_ctx_free(&ctx);
    vdf_free_r(tree);
}

// Thousands of brushes on one plane (crates standing on a floor) each keep their own faces, so the
// position channel gives every crate its centre; the search goes by the faces' squares.
TEST(Bsp, ManyBrushesOnOnePlaneEachFindTheirFaces) {
    bsp_map m = bsp_box_room(20);
    const int n = 72;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const float x = 7.0f * static_cast<float>(i), y = 7.0f * static_cast<float>(j);
            bsp_add_box(m.models[0], {x, y, 16}, {x + 5, y + 5, 20});
        }
    const read_result r = read(m);
    ASSERT_TRUE(r.map) << r.error;
    const std::vector<vdf_node*> solids = children(vdf_next(r.map->root, "world", nullptr), "solid");
    ASSERT_EQ(solids.size(), 6u + n * n);
    for (size_t k = 6; k < solids.size(); ++k) {
        const std::array<float, 6> box = solid_box(solids[k]);
        const std::vector<solidgen_vert> tris = built_triangles(r.map.get(), solids[k]);
        ASSERT_EQ(tris.size(), 36u) << k;
        ASSERT_EQ(tris[0].origin.x, 0.5f * (box[0] + box[3])) << k;
        ASSERT_EQ(tris[0].origin.y, 0.5f * (box[1] + box[4])) << k;
    }
}

struct prop_case {
    const char* name;
    int version;
    uint32_t size; // 0: the version's usual one
    bool compressed;
};

class BspStaticProps : public testing::TestWithParam<prop_case> {};

// Static props of every version read to prop_static entities (origin, angles, model; the scale
// from version 11), whatever the record size the version comes in, compressed or not.
TEST_P(BspStaticProps, BecomePropStaticEntities) {
    const prop_case& c = GetParam();
    bsp_map m = bsp_box_room(21);
    m.prop_version = c.version;
    m.prop_record_size = c.size;
    m.compress_props = c.compressed;
    m.props.push_back({"models/crate.mdl", {10, 20, 30}, {0, 45, 0}, 2.0f});
    m.props.push_back({"models/barrel.mdl", {-5, 0, 16}, {10, 0, 5}, 1.0f});
    m.props.push_back({"models/crate.mdl", {100, 100, 16}, {0, 0, 0}, 0.5f});
    const read_result r = read(m);
    ASSERT_TRUE(r.map) << r.error;
    EXPECT_EQ(r.summary.prop_version, c.version);
    EXPECT_EQ(r.summary.static_props, 3u);
    const std::vector<vdf_node*> props = entities_of(r.map.get(), "prop_static");
    ASSERT_EQ(props.size(), 3u);
    EXPECT_STREQ(kv_get(props[0], "model", ""), "models/crate.mdl");
    EXPECT_STREQ(kv_get(props[1], "model", ""), "models/barrel.mdl");
    EXPECT_STREQ(kv_get(props[0], "origin", ""), "10 20 30");
    EXPECT_STREQ(kv_get(props[1], "angles", ""), "10 0 5");
    EXPECT_EQ(props[0]->xref_flags, VMF_XREF_PROP);
    EXPECT_EQ(props[0]->xref_index, props[2]->xref_index) << "one model entry for both crates";
    if (c.version >= 11) {
        EXPECT_STREQ(kv_get(props[0], "uniformscale", ""), "2");
        EXPECT_STREQ(kv_get(props[2], "uniformscale", ""), "0.5");
    } else {
        EXPECT_STREQ(kv_get(props[0], "uniformscale", "none"), "none");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bsp, BspStaticProps,
    testing::Values(prop_case{"v4", 4, 0, false}, prop_case{"v5", 5, 0, false}, prop_case{"v6", 6, 0, false},
                    prop_case{"v7", 7, 0, false}, prop_case{"v8", 8, 0, false}, prop_case{"v9", 9, 0, false},
                    prop_case{"v10", 10, 0, false}, prop_case{"v10Short", 10, 72, false},
                    prop_case{"v11", 11, 0, false}, prop_case{"v11Compressed", 11, 0, true},
                    prop_case{"v5Compressed", 5, 0, true}),
    [](const testing::TestParamInfo<prop_case>& info) { return std::string(info.param.name); });

// A prop model packed in the map (stored, deflated or LZMA-compressed) is loaded from there with no
// game folder at all.
TEST(Bsp, PackedModelLoadsWithoutAGame) {
    const model_files model =
        write_model(model_from_triangles({{{0, 0, 0}}, {{0, 32, 0}}, {{32, 0, 0}}}, {0, 1, 2}));
    for (const bsp_zip_method method :
         {bsp_zip_method::stored, bsp_zip_method::deflated, bsp_zip_method::lzma}) {
        SCOPED_TRACE(static_cast<int>(method));
        bsp_map m = bsp_box_room(20);
        m.prop_version = 10;
        m.props.push_back({"models/packed/tri.mdl", {64, 64, 16}, {0, 0, 0}, 1});
        auto pack = [&](const char* ext, const std::vector<uint8_t>& data) {
            m.packed.push_back(
                {std::string("models/packed/tri") + ext, std::string(data.begin(), data.end()), method});
        };
        pack(".mdl", model.mdl);
        pack(".vvd", model.vvd);
        pack(".dx90.vtx", model.vtx);
        m.packed.push_back({"materials/readme.txt", "not a model", bsp_zip_method::stored});
        const read_result r = read(m);
        ASSERT_TRUE(r.map) << r.error;
        EXPECT_EQ(r.summary.embedded_files, 4u);
        EXPECT_EQ(r.summary.embedded_models, 1u);
        const int32_t index = vmf_get_mdl(r.map.get(), "models/packed/tri.mdl");
        ASSERT_GT(index, 0);
        r.map->models[index].used = 1;
        const qvl_test::captured log = qvl_test::capture([&] { vmf_load_models(r.map.get()); });
        EXPECT_EQ(r.map->models[index].mesh.num_indices, 3u) << log.out << log.err;
        EXPECT_NE(log.out.find("Done (1 of 1 loaded)"), std::string::npos) << log.out;
    }
}

// The entity lump's text: unnamed blocks, braces inside quoted values, comments.
TEST(Bsp, EntityLumpReadsAsAMapFilesEntities) {
    bsp_map m = bsp_box_room(20);
    m.entities.push_back({{"classname", "info_target"}, {"targetname", "a{b}c"}, {"origin", "1 2 3"}});
    m.entities.push_back({{"classname", "sky_camera"}, {"origin", "0 0 -500"}});
    const read_result r = read(m);
    ASSERT_TRUE(r.map) << r.error;
    EXPECT_TRUE(r.log.err.empty()) << r.log.err;
    const std::vector<vdf_node*> targets = entities_of(r.map.get(), "info_target");
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_STREQ(kv_get(targets[0], "targetname", ""), "a{b}c");
    EXPECT_EQ(entities_of(r.map.get(), "sky_camera").size(), 1u);
}

struct damage {
    const char* name;
    void (*apply)(bsp_map&, std::vector<uint8_t>&);
    const char* says;
};

void put32(std::vector<uint8_t>& b, size_t at, int32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

size_t entry_at(int lump) {
    return f::kDirectoryAt + f::kDirectoryEntry * static_cast<size_t>(lump);
}

const damage kDamages[] = {
    {"Short", [](bsp_map&, std::vector<uint8_t>& b) { b.resize(100); }, "shorter than the 1036-byte header"},
    {"NotVbsp", [](bsp_map&, std::vector<uint8_t>& b) { b[0] = 'X'; }, "does not start with VBSP"},
    {"Version18", [](bsp_map&, std::vector<uint8_t>& b) { put32(b, 4, 18); }, "version 18 is not read"},
    {"LumpPastTheEnd",
     [](bsp_map&, std::vector<uint8_t>& b) {
         put32(b, entry_at(f::kFaces) + 4, static_cast<int32_t>(b.size()));
     },
     "lump 7 (faces) lies outside the file"},
    {"FacesNotWholeRecords",
     [](bsp_map&, std::vector<uint8_t>& b) {
         put32(b, entry_at(f::kFaces) + 4, qvl_fixture::bsp_lump_at(b, f::kFaces).second - 1);
     },
     "lump 7 (faces) holds 2015 bytes, not a whole number of 56-byte records"},
    {"FaceEdgesOutOfRange",
     [](bsp_map&, std::vector<uint8_t>& b) {
         put32(b, static_cast<size_t>(qvl_fixture::bsp_lump_at(b, f::kFaces).first) + f::kFaceFirstEdge,
               100000);
     },
     "face 0 names surface edges 100000 to 100004 of 144"},
    {"EdgeVertexOutOfRange",
     [](bsp_map&, std::vector<uint8_t>& b) {
         const size_t at = static_cast<size_t>(qvl_fixture::bsp_lump_at(b, f::kEdges).first);
         b[at] = 0xff, b[at + 1] = 0xff;
     },
     "edge 0 names vertex 65535 of 32"},
    {"BrushSidesOutOfRange",
     [](bsp_map&, std::vector<uint8_t>& b) {
         put32(b, static_cast<size_t>(qvl_fixture::bsp_lump_at(b, f::kBrushes).first) + 4, 1000);
     },
     "brush 0 names sides 0 to 1000 of 36"},
    {"BrushSidesShared",
     [](bsp_map&, std::vector<uint8_t>& b) {
         // Every brush names the first brush's sides.
         const size_t at = static_cast<size_t>(qvl_fixture::bsp_lump_at(b, f::kBrushes).first);
         for (size_t k = 1; k < 6; ++k) put32(b, at + k * f::kBrushSize, 0);
         put32(b, at + 5 * f::kBrushSize + 4, 36);
     },
     "the brushes name more sides than the file's 36"},
    {"BrushOfTooManySides",
     [](bsp_map& m, std::vector<uint8_t>& b) {
         for (int k = 0; k < 130; ++k)
             m.models[0].brushes[0].sides.push_back(
                 {{{std::cos(0.01f * static_cast<float>(k)), std::sin(0.01f * static_cast<float>(k)), 0},
                   1000},
                  "X",
                  false});
         b = bsp_build(m);
     },
     "brush 0 has 136 sides; at most 128 are read"},
    {"DamagedStream",
     [](bsp_map& m, std::vector<uint8_t>& b) {
         m.compressed_lumps.insert(f::kPlanes);
         b = bsp_build(m);
         const size_t at = static_cast<size_t>(qvl_fixture::bsp_lump_at(b, f::kPlanes).first);
         for (size_t k = at + 17; k < at + 40; ++k) b[k] ^= 0x5a;
     },
     "lump 1 (planes) does not decode"},
    {"CompressedClaimsTooMuch",
     [](bsp_map& m, std::vector<uint8_t>& b) {
         m.compressed_lumps.insert(f::kPlanes);
         b = bsp_build(m);
         put32(b, static_cast<size_t>(qvl_fixture::bsp_lump_at(b, f::kPlanes).first) + 4, 0x7fffffff);
     },
     "lump 1 (planes) claims 2147483647 bytes"},
    {"CompressedShorterThanItSays",
     [](bsp_map& m, std::vector<uint8_t>& b) {
         m.compressed_lumps.insert(f::kPlanes);
         b = bsp_build(m);
         put32(b, static_cast<size_t>(qvl_fixture::bsp_lump_at(b, f::kPlanes).first) + 8, 1 << 20);
     },
     "lump 1 (planes) says it holds 1048576 compressed bytes"},
    {"PakNotAZip",
     [](bsp_map& m, std::vector<uint8_t>& b) {
         m.packed.push_back({"models/a.mdl", "x", bsp_zip_method::stored});
         b = bsp_build(m);
         const size_t at = static_cast<size_t>(qvl_fixture::bsp_lump_at(b, f::kPakFile).first);
         const size_t n = static_cast<size_t>(qvl_fixture::bsp_lump_at(b, f::kPakFile).second);
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(at),
                   b.begin() + static_cast<std::ptrdiff_t>(at + n), 'z');
     },
     "lump 40 (embedded files) is not a usable zip archive"},
    {"PropRecordsDoNotFit",
     [](bsp_map& m, std::vector<uint8_t>& b) {
         m.prop_version = 7;
         m.prop_record_size = 70;
         m.props.push_back({"models/a.mdl", {0, 0, 0}, {0, 0, 0}, 1});
         b = bsp_build(m);
     },
     "the static prop lump (version 7) holds 70 bytes for 1 props of 68 bytes"},
    {"PropModelOutOfRange",
     [](bsp_map& m, std::vector<uint8_t>& b) {
         m.prop_version = 6;
         m.props.push_back({"models/a.mdl", {0, 0, 0}, {0, 0, 0}, 1});
         b = bsp_build(m);
         // The record's model index, right after the name and leaf tables.
         const auto dir = qvl_fixture::bsp_lump_at(b, f::kGameLump);
         int32_t at = 0;
         std::memcpy(&at, b.data() + dir.first + 12, 4);
         const size_t record = static_cast<size_t>(at) + 4 + 128 + 4 + 2 + 4;
         b[record + f::kPropType] = 9;
     },
     "prop 0 names model 9 of 1"},
};

class BspDamaged : public testing::TestWithParam<damage> {};

// A damaged file is refused with a message that names it and what is wrong, never read past.
TEST_P(BspDamaged, IsRefusedSayingWhy) {
    bsp_map m = bsp_box_room(20);
    std::vector<uint8_t> bytes = bsp_build(m);
    GetParam().apply(m, bytes);
    const read_result r = read(bytes);
    EXPECT_FALSE(r.map);
    EXPECT_NE(r.error.find("'t.bsp' is not a usable compiled map: "), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(GetParam().says), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(Bsp, BspDamaged, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<damage>& info) {
                             return std::string(info.param.name);
                         });

// A displacement named by two faces is built once: the grids never hold more points than the
// file's displacement vertices, however many faces name one.
TEST(Bsp, ADisplacementNamedTwiceIsBuiltOnce) {
    bsp_map m = bsp_box_room(20);
    m.displacements.push_back({4, {0, 0, 16}, {}, {}});
    for (int k = 0; k < 2; ++k)
        m.models[0].faces.push_back(
            {{{0, 0, 16}, {0, 64, 16}, {64, 64, 16}, {64, 0, 16}}, {{0, 0, 1}, 16}, "NATURE/DIRT", 0, 0});
    const read_result r = read(m);
    ASSERT_TRUE(r.map) << r.error;
    EXPECT_EQ(r.summary.displacements, 1u);
    EXPECT_NE(r.log.out.find("Displacement 0 is named by more than one face"), std::string::npos)
        << r.log.out;
}

// Faces naming the same edge loop are drawn only while the file's surface edges last, so that
// thousands of faces naming one long loop cannot multiply it.
TEST(Bsp, FacesSharingAnEdgeLoopAreDrawnWhileTheEdgesLast) {
    std::vector<uint8_t> bytes = bsp_build(bsp_box_room(20));
    const size_t faces = static_cast<size_t>(bsp_lump_at(bytes, f::kFaces).first);
    // Face 7 reads a loop of 100 edges from the first: its own and those of the faces after it.
    const int32_t first = 0;
    const int16_t edges = 100;
    std::memcpy(bytes.data() + faces + 7 * f::kFaceSize + f::kFaceFirstEdge, &first, 4);
    std::memcpy(bytes.data() + faces + 7 * f::kFaceSize + f::kFaceEdgeCount, &edges, 2);
    const read_result r = read(bytes);
    ASSERT_TRUE(r.map) << r.error;
    EXPECT_LT(r.summary.faces_drawn, 30u);
    EXPECT_NE(r.log.out.find("Faces name more edge loop corners than the file holds"), std::string::npos)
        << r.log.out;
}

// A face with a corner that is not a number (or far out) reads without the search for its brush
// turning it into a cell index that does not exist.
TEST(Bsp, CornersThatAreNotNumbersAreRead) {
    std::vector<uint8_t> bytes = bsp_build(bsp_box_room(20));
    // The writer shares corners by value, so the values are put in the written vertices.
    const size_t vertices = static_cast<size_t>(bsp_lump_at(bytes, f::kVertices).first);
    const float nan = std::nanf(""), far = 3e30f;
    std::memcpy(bytes.data() + vertices + 12, &nan, 4);
    std::memcpy(bytes.data() + vertices + 24, &far, 4);
    const read_result r = read(bytes);
    EXPECT_TRUE(r.map) << r.error;
}

// A static prop version the reader does not know is warned about; the map is read without props.
TEST(Bsp, UnknownPropVersionIsWarnedAboutAndLeftOut) {
    bsp_map m = bsp_box_room(21);
    m.prop_version = 13;
    m.prop_record_size = 90;
    m.props.push_back({"models/a.mdl", {0, 0, 0}, {0, 0, 0}, 1});
    const read_result r = read(m);
    ASSERT_TRUE(r.map) << r.error;
    EXPECT_TRUE(entities_of(r.map.get(), "prop_static").empty());
    EXPECT_NE(r.log.out.find("Static props of version 13 are not read"), std::string::npos) << r.log.out;
}

} // namespace
