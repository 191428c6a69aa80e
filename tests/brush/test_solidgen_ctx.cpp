// Mesh builder context, per-face index lists, the material ignore list and the bisector table.
#include "brush_test_util.h"

#include <cmath>
#include <limits>

using namespace brush_test;

namespace {

// The ignore list and the bisector table live in the global vmf_api, which outlasts a single test.
// Clearing on both sides keeps entries of earlier tests out and leaves none behind for later ones,
// which may build solids with the same materials.
struct filters_reset : testing::Test {
    void SetUp() override {
        vmf_clearignore();
        vmf_clearbisectors();
    }
    void TearDown() override {
        vmf_clearignore();
        vmf_clearbisectors();
    }
};

} // namespace

TEST(SolidgenCtx, FreshContextIsEmptyWithRoomFor128AndInfiniteBounds) {
    mesh m;
    EXPECT_EQ(m.vertex_count(), 0u);
    EXPECT_EQ(m.index_count(), 0u);
    EXPECT_EQ(qvl_sb_cap(m.ctx.vertices), 128u);
    EXPECT_EQ(qvl_sb_cap(m.ctx.indices), 128u);
    // Slot 2 of a buffer's header holds its element size in bytes.
    EXPECT_EQ(qvl_sb_raw(m.ctx.vertices)[2], sizeof(solidgen_vert));
    EXPECT_EQ(qvl_sb_raw(m.ctx.indices)[2], sizeof(uint32_t));
    // The first three values are the minimums and the last three the maximums. With nothing to
    // measure they stay at +infinity and -infinity, so the first point folded in would replace
    // both.
    float out[6];
    solidgen_bounds(&m.ctx, out);
    const float inf = std::numeric_limits<float>::infinity();
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(out[a], inf);
        EXPECT_EQ(out[3 + a], -inf);
    }
}

TEST(SolidgenCtx, BoundsWithoutVertexBufferAreInfinite) {
    // Made by hand rather than through mesh, whose constructor would allocate the buffers.
    solidgen_ctx ctx{nullptr, nullptr};
    float out[6];
    solidgen_bounds(&ctx, out);
    EXPECT_TRUE(std::isinf(out[0]) && out[0] > 0);
    EXPECT_TRUE(std::isinf(out[5]) && out[5] < 0);
    solidgen_ctx_reset(&ctx); // nothing to reset, must not touch null buffers
    solidgen_ctx_free(&ctx);
}

TEST(SolidgenCtx, BoundsOfABuiltBox) {
    const parsed_map map = parse_solid(qvl_fixture::vmf_box({-10, 20, -30}, {40, 50, 60}));
    mesh m;
    EXPECT_EQ(build(m, map.solids.at(0)).status, SOLIDGEN_OK);
    float out[6];
    solidgen_bounds(&m.ctx, out);
    // The coordinates are small whole numbers, which floats hold exactly, so equality is a fair
    // test.
    const float expected[6] = {-10, 20, -30, 40, 50, 60};
    for (int a = 0; a < 6; ++a) EXPECT_EQ(out[a], expected[a]) << a;
}

TEST(SolidgenCtx, ResetKeepsCapacitiesAndEmptiesBoth) {
    mesh m;
    // build() does not reset the mesh between the three solids.
    for (int i = 0; i < 3; ++i) {
        const parsed_map map = parse_solid(qvl_fixture::vmf_box({0, 0, 0}, {64, 64, 64}));
        build(m, map.solids.at(0));
    }
    // Read before the reset, so the comparison shows that the buffers were emptied and not
    // replaced by smaller ones.
    const uint32_t vcap = qvl_sb_cap(m.ctx.vertices);
    const uint32_t icap = qvl_sb_cap(m.ctx.indices);
    ASSERT_GT(m.vertex_count(), 0u);
    solidgen_ctx_reset(&m.ctx);
    EXPECT_EQ(m.vertex_count(), 0u);
    EXPECT_EQ(m.index_count(), 0u);
    EXPECT_EQ(qvl_sb_cap(m.ctx.vertices), vcap);
    EXPECT_EQ(qvl_sb_cap(m.ctx.indices), icap);
}

TEST(SolidgenCtx, FaceListGrowsFromOneByDoubling) {
    // The list starts as null and is passed by address, because an append may allocate or move it.
    uint32_t* list = nullptr;
    // Capacity after each append: it doubles when the third, fifth and ninth items find the list
    // full, from 2 to 4, 4 to 8 and 8 to 16.
    const uint32_t expected_caps[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (uint32_t i = 0; i < 9; ++i) {
        face_add_indice(&list, 100 + i);
        EXPECT_EQ(qvl_sb_cap(list), expected_caps[i]) << i;
    }
    ASSERT_EQ(qvl_sb_count(list), 9u);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(list[i], 100 + i);
    // The list belongs to the caller, which has to free it.
    qvl_sb_free(list);
}

TEST_F(filters_reset, IgnoreListIsExactAndCaseSensitive) {
    // With no names the list is null and not an empty buffer, so the lookup on the next line must
    // cope with null.
    EXPECT_EQ(vmf_api.ignore_list, nullptr);
    EXPECT_EQ(mat_blacklisted("TOOLS/TOOLSSKYBOX"), 0);
    vmf_ignore_mat("TOOLS/TOOLSSKYBOX");
    EXPECT_EQ(qvl_sb_cap(vmf_api.ignore_list), 1u);
    EXPECT_EQ(vmf_api.ignore_list[0].hash, djb2("TOOLS/TOOLSSKYBOX"));
    EXPECT_EQ(mat_blacklisted("TOOLS/TOOLSSKYBOX"), 1);
    // A different case, a trailing space and a mere beginning of the name must all miss.
    EXPECT_EQ(mat_blacklisted("tools/toolsskybox"), 0);
    EXPECT_EQ(mat_blacklisted("TOOLS/TOOLSSKYBOX "), 0);
    EXPECT_EQ(mat_blacklisted("TOOLS/TOOLSSKY"), 0);
    EXPECT_EQ(mat_blacklisted(""), 0);
}

TEST_F(filters_reset, IgnoreListKeepsCopiesAndRepeats) {
    std::string name = "DEV/DEV_BLENDMEASURE";
    vmf_ignore_mat(name.c_str());
    // Repeated names are not merged; each call adds an entry.
    vmf_ignore_mat(name.c_str());
    name[0] = 'X'; // the list holds its own copy
    EXPECT_EQ(qvl_sb_count(vmf_api.ignore_list), 2u);
    EXPECT_EQ(mat_blacklisted("DEV/DEV_BLENDMEASURE"), 1);
    EXPECT_EQ(mat_blacklisted(name.c_str()), 0);
    // An empty name is a valid exact entry and matches only an empty material, unlike an empty
    // prefix.
    vmf_ignore_mat("");
    EXPECT_EQ(mat_blacklisted(""), 1);
}

TEST_F(filters_reset, ClearIgnoreForgetsEveryName) {
    vmf_ignore_mat("A");
    vmf_ignore_mat("B");
    vmf_clearignore();
    EXPECT_EQ(vmf_api.ignore_list, nullptr);
    EXPECT_EQ(mat_blacklisted("A"), 0);
    EXPECT_EQ(mat_blacklisted("B"), 0);
    vmf_clearignore(); // clearing an empty list is harmless
}

TEST_F(filters_reset, IgnoredPrefixesMatchBeginningsInAnyCase) {
    vmf_ignore_prefix("tools/");
    EXPECT_EQ(vmf_api.ignore_list, nullptr) << "the exact list stays as it is";
    struct {
        const char* name;
        int32_t ignored;
    } cases[] = {{"TOOLS/TOOLSNOLIGHT", 1},
                 {"tools/toolsclip", 1},
                 {"Tools/Anything", 1},
                 {"tools/", 1},
                 {"tools", 0},
                 {"xtools/a", 0},
                 {"", 0},
                 {"BRICK/WALL", 0}};
    // "tools" is shorter than the prefix and "xtools/a" only contains it further in, so neither
    // matches.
    for (const auto& c : cases) EXPECT_EQ(mat_blacklisted(c.name), c.ignored) << c.name;
    // Every name begins with the empty string, so accepting it would ignore all materials.
    vmf_ignore_prefix("");
    EXPECT_EQ(mat_blacklisted("BRICK/WALL"), 0) << "an empty prefix is not taken";
    // One call clears the prefixes together with the exact names.
    vmf_clearignore();
    EXPECT_EQ(mat_blacklisted("TOOLS/TOOLSNOLIGHT"), 0);
}

TEST_F(filters_reset, BisectorTableStoresUpTo512AndRefusesMore) {
    for (uint32_t i = 0; i < 512; ++i) {
        // The fourth number differs in each plane, so reading 511 back from the last slot shows
        // that the planes were stored in order.
        const double plane[4] = {1, 0, 0, static_cast<double>(i)};
        vmf_addbisector(plane);
    }
    EXPECT_EQ(vmf_api.bisector_count, 512u);
    EXPECT_EQ(vmf_api.bisectors[511][3], 511.0);

    const double extra[4] = {0, 1, 0, -1};
    testing::internal::CaptureStderr();
    vmf_addbisector(extra);
    const std::string err = testing::internal::GetCapturedStderr();
    // A refused plane leaves the count alone, so the index of the next write cannot run past the
    // table.
    EXPECT_EQ(vmf_api.bisector_count, 512u);
    EXPECT_EQ(err, error_line("Bisector table full (512 planes), plane not added\n"));

    // After clearing, the table fills again from slot 0, and the plane refused before is now
    // taken.
    vmf_clearbisectors();
    EXPECT_EQ(vmf_api.bisector_count, 0u);
    vmf_addbisector(extra);
    EXPECT_EQ(vmf_api.bisector_count, 1u);
    EXPECT_EQ(vmf_api.bisectors[0][1], 1.0);
    EXPECT_EQ(vmf_api.bisectors[0][3], -1.0);
}
