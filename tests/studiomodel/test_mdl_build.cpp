// Mesh building from the three model files in memory: vertices, indices across meshes, sub-models,
// body parts and levels of detail, the fix-up order, both strip record sizes, and refusal of
// files whose records do not fit.
#include "mdl_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace {

using namespace mdl_test;

TEST(MdlBuild, OneMeshCopiesVerticesIndicesAndBounds) {
    std::vector<mdl_vertex> verts = {vertex(0, 0, 0), vertex(0, 8, 0), vertex(8, 0, 2), vertex(8, 8, 2)};
    verts[2].normal = {0, 1, 0};
    model_desc desc = model_from_triangles(verts, {0, 1, 2, 2, 1, 3});
    desc.bounds_min = {-3, -4, -5};
    desc.bounds_max = {6, 7, 8};
    loaded m;
    build(write_model(desc), m);
    ASSERT_EQ(m.ok, 1);
    EXPECT_EQ(m.indices(), (std::vector<uint16_t>{0, 1, 2, 2, 1, 3}));
    ASSERT_EQ(m.mesh.num_vertices, 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m.mesh.vertices[i].position.x, verts[i].position[0]);
        EXPECT_EQ(m.mesh.vertices[i].position.y, verts[i].position[1]);
        EXPECT_EQ(m.mesh.vertices[i].position.z, verts[i].position[2]);
        EXPECT_EQ(m.mesh.vertices[i].normal.y, verts[i].normal[1]);
        EXPECT_EQ(m.mesh.vertices[i].uv.x, verts[i].uv[0]);
        EXPECT_EQ(m.mesh.vertices[i].uv.y, verts[i].uv[1]);
    }
    EXPECT_EQ(m.mesh.bounds[0].x, -3);
    EXPECT_EQ(m.mesh.bounds[0].z, -5);
    EXPECT_EQ(m.mesh.bounds[1].y, 7);
    EXPECT_EQ(m.mesh.bounds[1].z, 8);
}

TEST(MdlBuild, StripsWithoutTheTriangleListFlagAreSkipped) {
    model_desc desc = model_from_triangles(numbered_vertices(4), {0, 1, 2});
    auto& group = desc.bodyparts[0].models[0].meshes[0].lods[0][0];
    group.strips[0].triangle_list = false;
    group.strips.push_back({{1, 2, 3}, false});
    loaded m;
    build(write_model(desc), m);
    ASSERT_EQ(m.ok, 1);
    EXPECT_EQ(m.mesh.num_indices, 0u);
    EXPECT_EQ(m.mesh.indices, nullptr);
    EXPECT_EQ(m.mesh.num_vertices, 4u);
}

TEST(MdlBuild, MixedStripsKeepOnlyTriangleListsInFileOrder) {
    model_desc desc = model_from_triangles(numbered_vertices(5), {0, 1, 2});
    auto& group = desc.bodyparts[0].models[0].meshes[0].lods[0][0];
    group.strips.push_back({{4, 3, 2, 1}, false});
    group.strips.push_back({{2, 3, 4}, true});
    const auto files = write_model(desc);
    loaded m;
    build(files, m);
    ASSERT_EQ(m.ok, 1);
    EXPECT_EQ(m.indices(), (std::vector<uint16_t>{0, 1, 2, 2, 3, 4}));
    EXPECT_EQ(vtx_count_indices(files.vtx.data()), 6u);
}

// Two meshes of one sub-model: the second's vertex numbers count from its own first vertex.
TEST(MdlBuild, SecondMeshIsOffsetByItsVertexOffset) {
    model_desc desc;
    desc.vertices = numbered_vertices(7);
    mdl_submodel model;
    model.num_vertices = 7;
    model.meshes.push_back({0, 3, {{group_over(0, 3, {0, 1, 2})}}});
    model.meshes.push_back({3, 4, {{group_over(0, 4, {0, 1, 2, 1, 3, 2})}}});
    desc.bodyparts.push_back({{model}});
    loaded m;
    build(write_model(desc), m);
    ASSERT_EQ(m.ok, 1);
    EXPECT_EQ(m.indices(), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 4, 6, 5}));
}

// Vertex records name vertices within the mesh, not the group: a group over mesh vertices 2..3.
TEST(MdlBuild, VertexRecordsMapGroupEntriesToMeshVertices) {
    model_desc desc = model_from_triangles(numbered_vertices(6), {});
    auto& lod0 = desc.bodyparts[0].models[0].meshes[0].lods[0];
    lod0.clear();
    lod0.push_back(group_over(0, 3, {0, 1, 2}));
    lod0.push_back(group_over(3, 3, {2, 1, 0}));
    loaded m;
    build(write_model(desc), m);
    ASSERT_EQ(m.ok, 1);
    EXPECT_EQ(m.indices(), (std::vector<uint16_t>{0, 1, 2, 5, 4, 3}));
}

// Body parts with several sub-models (one of them blank): each sub-model's meshes count from the
// sub-model's own first vertex in the vertex file.
TEST(MdlBuild, SubModelsOfSeveralBodyPartsReachTheirOwnVertices) {
    model_desc desc;
    desc.vertices = numbered_vertices(10);
    mdl_submodel first{0, 4, {{0, 4, {{group_over(0, 4, {0, 1, 2, 2, 1, 3})}}}}};
    mdl_submodel blank{4, 0, {}};
    mdl_submodel second{4, 3, {{0, 3, {{group_over(0, 3, {0, 1, 2})}}}}};
    mdl_submodel third{7, 3, {{1, 2, {{group_over(0, 2, {1, 0, 1})}}}}};
    desc.bodyparts.push_back({{first}});
    desc.bodyparts.push_back({{blank, second, third}});
    loaded m;
    build(write_model(desc), m);
    ASSERT_EQ(m.ok, 1);
    EXPECT_EQ(m.indices(), (std::vector<uint16_t>{0, 1, 2, 2, 1, 3, 4, 5, 6, 9, 8, 9}));
}

TEST(MdlBuild, OnlyLevelOfDetailZeroIsTaken) {
    model_desc desc = model_from_triangles(numbered_vertices(4), {0, 1, 2, 2, 1, 3});
    auto& lods = desc.bodyparts[0].models[0].meshes[0].lods;
    lods.push_back({group_over(0, 3, {0, 1, 2})});
    lods.push_back({group_over(0, 3, {2, 1, 0})});
    const auto files = write_model(desc);
    loaded m;
    build(files, m);
    ASSERT_EQ(m.ok, 1);
    EXPECT_EQ(m.indices(), (std::vector<uint16_t>{0, 1, 2, 2, 1, 3}));
    EXPECT_EQ(vtx_count_indices(files.vtx.data()), 6u);
}

// The file holds the level-1 vertices first; the fix-up table puts the level-0 list together in
// table order, and the other files number vertices in that order.
TEST(MdlBuild, FixupTableGivesTheLevelZeroOrder) {
    model_desc desc;
    desc.vertices = numbered_vertices(6); // x = position in the file
    desc.fixups = {{1, 3, 3}, {0, 0, 2}, {-1, 2, 1}, {0, 5, 1}};
    // Level 0 is file vertices 3, 4, 5, 0, 1, 5; the lod -1 entry is left out.
    desc.lod0_vertices = 6;
    mdl_submodel model{0, 6, {{0, 6, {{group_over(0, 6, {0, 1, 3, 4, 5, 2})}}}}};
    desc.bodyparts.push_back({{model}});
    loaded m;
    build(write_model(desc), m);
    ASSERT_EQ(m.ok, 1);
    ASSERT_EQ(m.mesh.num_vertices, 6u);
    const float expected_x[] = {3, 4, 5, 0, 1, 5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.mesh.vertices[i].position.x, expected_x[i]) << i;
    EXPECT_EQ(m.indices(), (std::vector<uint16_t>{0, 1, 3, 4, 5, 2}));
}

TEST(MdlBuild, WithoutFixupsTheFileOrderStands) {
    model_desc desc = model_from_triangles(numbered_vertices(3), {2, 1, 0});
    loaded m;
    build(write_model(desc), m);
    ASSERT_EQ(m.ok, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.mesh.vertices[i].position.x, static_cast<float>(i));
}

// Later compilers write wider strip groups and strips; with several of each the loader must step
// by the size the file uses.
TEST(MdlBuild, WideStripRecordsLoadLikeNarrowOnes) {
    model_desc desc = model_from_triangles(numbered_vertices(8), {});
    auto& lod0 = desc.bodyparts[0].models[0].meshes[0].lods[0];
    lod0.clear();
    lod0.push_back(group_over(0, 4, {0, 1, 2}));
    lod0.back().strips.push_back({{3, 2, 1}, true});
    lod0.back().strips.push_back({{0, 3}, false});
    lod0.push_back(group_over(4, 4, {0, 1, 2, 3, 2, 1}));
    for (bool wide : {false, true}) {
        desc.wide_strips = wide;
        const auto files = write_model(desc);
        loaded m;
        build(files, m);
        ASSERT_EQ(m.ok, 1) << wide;
        EXPECT_EQ(m.indices(), (std::vector<uint16_t>{0, 1, 2, 3, 2, 1, 4, 5, 6, 7, 6, 5})) << wide;
        EXPECT_EQ(vtx_count_indices(files.vtx.data()), 12u);
    }
}

TEST(MdlBuild, VertexNumbersPast16BitsFailTheModel) {
    model_desc desc;
    desc.vertices = numbered_vertices(65538);
    mdl_submodel fits_model{0, 65538, {{65533, 3, {{group_over(0, 3, {0, 1, 2})}}}}};
    desc.bodyparts.push_back({{fits_model}});
    loaded ok;
    build(write_model(desc), ok);
    ASSERT_EQ(ok.ok, 1);
    EXPECT_EQ(ok.indices(), (std::vector<uint16_t>{65533, 65534, 65535}));

    desc.bodyparts[0].models[0].meshes[0].vertex_offset = 65534; // reaches vertex 65536
    loaded wraps;
    build(write_model(desc), wraps);
    EXPECT_EQ(wraps.ok, 0);
    EXPECT_EQ(wraps.mesh.indices, nullptr);
}

// A failed load zeroes the arrays and counts and leaves the box as the caller had it.
TEST(MdlBuild, FailureZeroesTheMeshButNotItsBounds) {
    auto files = write_model(model_from_triangles(numbered_vertices(3), {0, 1, 2}));
    files.vtx.resize(20);
    loaded m;
    m.mesh.bounds[0] = {1, 2, 3};
    m.mesh.bounds[1] = {4, 5, 6};
    m.mesh.num_indices = 9;
    m.mesh.num_vertices = 9;
    build(files, m);
    EXPECT_EQ(m.ok, 0);
    EXPECT_EQ(m.mesh.indices, nullptr);
    EXPECT_EQ(m.mesh.vertices, nullptr);
    EXPECT_EQ(m.mesh.num_indices, 0u);
    EXPECT_EQ(m.mesh.num_vertices, 0u);
    EXPECT_EQ(m.mesh.bounds[0].y, 2);
    EXPECT_EQ(m.mesh.bounds[1].z, 6);
}

// A two-mesh, two-body-part model with levels of detail and fix-ups, for the damage cases.
model_desc rich_model() {
    model_desc desc;
    desc.vertices = numbered_vertices(9);
    desc.fixups = {{0, 0, 4}, {1, 4, 5}};
    mdl_submodel a{0,
                   7,
                   {{0, 4, {{group_over(0, 4, {0, 1, 2, 2, 1, 3})}, {group_over(0, 3, {0, 1, 2})}}},
                    {4, 3, {{group_over(0, 3, {0, 1, 2})}}}}};
    mdl_submodel b{7, 2, {{0, 2, {{group_over(0, 2, {0, 1, 1})}}}}};
    desc.bodyparts.push_back({{a}});
    desc.bodyparts.push_back({{b}});
    return desc;
}

TEST(MdlBuild, RichModelLoads) {
    loaded m;
    build(write_model(rich_model()), m);
    ASSERT_EQ(m.ok, 1);
    EXPECT_EQ(m.indices(), (std::vector<uint16_t>{0, 1, 2, 2, 1, 3, 4, 5, 6, 7, 8, 8}));
}

// Offsets of records inside the writer's files, found with the exported accessors.
struct rich_layout {
    model_files files;
    size_t vtx_group;  // strip group 0 of mesh 0 of model 0 of body part 0, level 0
    size_t vtx_strip;  // its strip 0
    size_t vtx_vertex; // its vertex record 0
    size_t mdl_model;  // sub-model 0 of body part 0
    size_t mdl_mesh1;  // its mesh 1
    size_t vtx_lod;    // level 0 of that model
};

rich_layout layout_of_rich() {
    rich_layout l{write_model(rich_model()), 0, 0, 0, 0, 0, 0};
    const uint8_t* vtx = l.files.vtx.data();
    const uint8_t* lod = pLODVTX(pModelVTX(pBodyPartVTX(vtx, 0), 0), 0);
    const uint8_t* group = pStripGroupVTX(pMeshVTX(lod, 0), 0);
    l.vtx_lod = static_cast<size_t>(lod - vtx);
    l.vtx_group = static_cast<size_t>(group - vtx);
    l.vtx_strip = static_cast<size_t>(pStripVTX(group, 0) - vtx);
    l.vtx_vertex = static_cast<size_t>(pVertexVTX(group, 0) - vtx);
    const uint8_t* mdl = l.files.mdl.data();
    const uint8_t* model = mstudiobodyparts_pModel(studiohdr_pBodypart(mdl, 0), 0);
    l.mdl_model = static_cast<size_t>(model - mdl);
    l.mdl_mesh1 = static_cast<size_t>(studiomodel_pMesh(model, 1) - mdl);
    return l;
}

TEST(MdlAccessors, ReachTheRecordsTheWriterLaidOut) {
    const rich_layout l = layout_of_rich();
    const auto& vtx = l.files.vtx;
    EXPECT_EQ(get_i32(vtx, l.vtx_group + 0), 4); // vertex records of group 0
    EXPECT_EQ(get_i32(vtx, l.vtx_group + 8), 6); // its indices
    EXPECT_EQ(get_i32(vtx, l.vtx_strip + 0), 6); // strip 0 indices
    EXPECT_EQ(get_i32(l.files.mdl, l.mdl_mesh1 + 12), 4);
    EXPECT_EQ(get_i32(l.files.mdl, l.mdl_model + 72), 2);
    const uint8_t* group = vtx.data() + l.vtx_group;
    uint16_t entry;
    std::memcpy(&entry, pIndexVTX(group, 5), 2);
    EXPECT_EQ(entry, 3);
    uint16_t id;
    std::memcpy(&id, pVertexVTX(group, 3) + 4, 2);
    EXPECT_EQ(id, 3);
    const uint8_t* data = GetVertexData(l.files.vvd.data());
    float x;
    std::memcpy(&x, data + 48 * 2 + 16, 4);
    EXPECT_EQ(x, 2.0f);
    EXPECT_EQ(vtx_count_indices(vtx.data()), 12u);
}

TEST(MdlAccessors, IndexCountIsZeroForRecordsThatContradictThemselves) {
    rich_layout l = layout_of_rich();
    put_i32(l.files.vtx, l.vtx_strip + 4, 2); // strip runs past its group's index list
    EXPECT_EQ(vtx_count_indices(l.files.vtx.data()), 0u);
    EXPECT_EQ(vtx_count_indices(nullptr), 0u);
}

struct damage {
    const char* name;
    void (*apply)(rich_layout&);
};

const damage kDamages[] = {
    {"mdl body parts past the file", [](rich_layout& l) { put_i32(l.files.mdl, 232, 100000); }},
    {"mdl body part offset negative", [](rich_layout& l) { put_i32(l.files.mdl, 236, -400); }},
    {"mdl body part count negative", [](rich_layout& l) { put_i32(l.files.mdl, 232, -1); }},
    {"mdl more body parts than vtx", [](rich_layout& l) { put_i32(l.files.vtx, 28, 1); }},
    {"mdl more meshes than vtx", [](rich_layout& l) { put_i32(l.files.vtx, l.vtx_lod, 1); }},
    {"mdl mesh count huge", [](rich_layout& l) { put_i32(l.files.mdl, l.mdl_model + 72, 0x7fffffff); }},
    {"mdl mesh offset far", [](rich_layout& l) { put_i32(l.files.mdl, l.mdl_model + 76, 0x7ffffff0); }},
    {"mdl model vertex index not a vertex boundary",
     [](rich_layout& l) { put_i32(l.files.mdl, l.mdl_model + 84, 5); }},
    {"mdl mesh offset past the vertices", [](rich_layout& l) { put_i32(l.files.mdl, l.mdl_mesh1 + 12, 8); }},
    {"mdl mesh offset negative", [](rich_layout& l) { put_i32(l.files.mdl, l.mdl_mesh1 + 12, -5); }},
    {"vvd vertex count past the file", [](rich_layout& l) { put_i32(l.files.vvd, 16, 1000000); }},
    {"vvd vertex count negative", [](rich_layout& l) { put_i32(l.files.vvd, 16, -3); }},
    {"vvd vertex data offset past the file", [](rich_layout& l) { put_i32(l.files.vvd, 56, 1 << 30); }},
    {"vvd fixup count huge", [](rich_layout& l) { put_i32(l.files.vvd, 48, 0x10000000); }},
    {"vvd fixup table negative", [](rich_layout& l) { put_i32(l.files.vvd, 52, -12); }},
    {"vvd fixup range past the block",
     [](rich_layout& l) { put_i32(l.files.vvd, static_cast<size_t>(get_i32(l.files.vvd, 52)) + 4, 8); }},
    {"vvd fixups short of the level-0 count", [](rich_layout& l) { put_i32(l.files.vvd, 16, 8); }},
    {"vvd fixups beyond the level-0 count",
     [](rich_layout& l) { put_i32(l.files.vvd, static_cast<size_t>(get_i32(l.files.vvd, 52)) + 20, 6); }},
    {"vtx body part offset far", [](rich_layout& l) { put_i32(l.files.vtx, 32, 0x7fffff00); }},
    {"vtx strip index count huge", [](rich_layout& l) { put_i32(l.files.vtx, l.vtx_strip, 0x40000000); }},
    {"vtx strip past its index list", [](rich_layout& l) { put_i32(l.files.vtx, l.vtx_strip + 4, 2); }},
    {"vtx strip first index negative", [](rich_layout& l) { put_i32(l.files.vtx, l.vtx_strip + 4, -1); }},
    {"vtx group index offset far", [](rich_layout& l) { put_i32(l.files.vtx, l.vtx_group + 12, 1 << 24); }},
    {"vtx group vertex records far",
     [](rich_layout& l) { put_i32(l.files.vtx, l.vtx_group + 4, -(1 << 24)); }},
    {"vtx index entry past the group's vertices",
     [](rich_layout& l) { put_i32(l.files.vtx, l.vtx_group, 3); }},
    {"vtx vertex record past the mesh",
     [](rich_layout& l) { put_i32(l.files.vtx, l.vtx_vertex + 4, 0x0000ff00); }},
    {"vtx strip group count huge",
     [](rich_layout& l) {
         put_i32(l.files.vtx,
                 static_cast<size_t>(pMeshVTX(l.files.vtx.data() + l.vtx_lod, 0) - l.files.vtx.data()),
                 1 << 28);
     }},
};

class MdlDamage : public testing::TestWithParam<damage> {};

TEST_P(MdlDamage, FailsTheModel) {
    rich_layout l = layout_of_rich();
    GetParam().apply(l);
    loaded m;
    build(l.files, m);
    EXPECT_EQ(m.ok, 0);
    EXPECT_EQ(m.mesh.indices, nullptr);
    EXPECT_EQ(m.mesh.vertices, nullptr);
    EXPECT_EQ(m.mesh.num_indices, 0u);
    EXPECT_EQ(m.mesh.num_vertices, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MdlDamage, testing::ValuesIn(kDamages), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// Every prefix of each file: a short file never loads and never reads past its end (the
// sanitizer build checks the latter).
TEST(MdlBuild, TruncatedFilesFailCleanly) {
    const model_files whole = write_model(rich_model());
    for (int which = 0; which < 3; ++which) {
        const std::vector<uint8_t>& src = which == 0 ? whole.mdl : which == 1 ? whole.vvd : whole.vtx;
        for (size_t n = 0; n < src.size(); ++n) {
            model_files f = whole;
            std::vector<uint8_t>& cut = which == 0 ? f.mdl : which == 1 ? f.vvd : f.vtx;
            // Keep the cut copy on the heap at its exact size so a read past it is caught.
            cut = std::vector<uint8_t>(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
            cut.shrink_to_fit();
            loaded m;
            build(f, m);
            // The MDL's trailing bytes past its last mesh are not read, nor are the VVD tangents.
            if (m.ok) {
                EXPECT_NE(which, 2) << "vtx cut at " << n;
                EXPECT_EQ(m.mesh.num_indices, 12u);
            }
        }
    }
}

} // namespace
