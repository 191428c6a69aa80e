// Render targets: sampling modes and tables, refused sizes, clear order, sub-sample offsets and fitting.
#include "raster_test.hpp"

#include "common/process.hpp"
#include "core/qvl_platform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

using namespace raster_test;

namespace {

// Exercises the life of a render target: creation picks a sample count and offset table from the
// mode, allocates depth and fragments and empties the bounds; clearing, fitting and drawing then
// work on that record until it is freed. Some tests create and free a bare qvl_target themselves,
// while those that need given bounds use the harness's target wrapper and reach the record through
// its t member. Floats are mostly compared exactly, which works because the chosen inputs give
// results that binary floats hold without rounding.
constexpr float inf = std::numeric_limits<float>::infinity();

struct mode_case {
    int32_t mode;
    int32_t samples;
    // Compared by address, so a target has to point at the shared table itself and not at a copy
    // of it.
    const v2f* pattern;
};

TEST(RenderTarget, ModeSelectsSamplesAndPattern) {
    // Modes 1 to 3 each have their own pattern; 0 and values outside the known range, on either
    // side, come out as a single sample at offset zero.
    const mode_case cases[] = {
        {0, 1, qvl_msaa_1},   {4, 1, qvl_msaa_1},       {-1, 1, qvl_msaa_1},    {99, 1, qvl_msaa_1},
        {1, 4, qvl_msaa_2x2}, {2, 4, qvl_msaa_2x2rgss}, {3, 8, qvl_msaa_8rook},
    };
    for (const auto& c : cases) {
        qvl_target t{};
        qvl_create_target(&t, 2, 3, c.mode, &recording_shader);
        ASSERT_NE(t.depth, nullptr);
        ASSERT_NE(t.fragments, nullptr);
        EXPECT_EQ(t.num_samples, c.samples) << "mode " << c.mode;
        EXPECT_EQ(t.sample_pattern, c.pattern) << "mode " << c.mode;
        EXPECT_EQ(t.width, 2u);
        EXPECT_EQ(t.height, 3u);
        EXPECT_EQ(t.shader, &recording_shader);
        qvl_rt_free(&t);
    }
    EXPECT_EQ(qvl_msaa_1[0].x, 0.0f);
    EXPECT_EQ(qvl_msaa_1[0].y, 0.0f);
}

// Every rotated-grid coordinate is an odd multiple of 1/8, every rook one of 1/16, and no two
// samples of a pattern share an x or a y.
TEST(RenderTarget, PatternTablesAreRookLike) {
    // The unit turns an offset into a whole number: 0.375 * 8 is 3 in the rotated grid, and
    // -0.1875 * 16 is -3 among the rooks.
    const struct {
        const v2f* table;
        int n;
        float unit;
    } patterns[] = {{qvl_msaa_2x2rgss, 4, 8.0f}, {qvl_msaa_8rook, 8, 16.0f}};
    for (const auto& p : patterns) {
        std::set<float> xs, ys;
        for (int k = 0; k < p.n; ++k) {
            for (float v : {p.table[k].x, p.table[k].y}) {
                const float scaled = v * p.unit;
                EXPECT_EQ(scaled, std::round(scaled));
                // The absolute value is needed because fmod keeps the sign of its first argument:
                // -3 would give -1, not 1.
                EXPECT_EQ(std::fmod(std::fabs(scaled), 2.0f), 1.0f) << v;
                EXPECT_LT(std::fabs(v), 0.5f);
            }
            xs.insert(p.table[k].x);
            ys.insert(p.table[k].y);
        }
        // A set drops duplicates, so a size of n proves that all n coordinates on that axis
        // differ.
        EXPECT_EQ(xs.size(), static_cast<size_t>(p.n));
        EXPECT_EQ(ys.size(), static_cast<size_t>(p.n));
    }
    // The plain 2x2 grid repeats its x and y values, so it can't pass the loop above and is pinned
    // value by value, order included.
    const v2f grid[4] = {{0.25f, 0.25f}, {0.25f, -0.25f}, {-0.25f, -0.25f}, {-0.25f, 0.25f}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(qvl_msaa_2x2[k].x, grid[k].x);
        EXPECT_EQ(qvl_msaa_2x2[k].y, grid[k].y);
    }
    EXPECT_EQ(qvl_msaa_2x2rgss[0].x, 0.125f);
    EXPECT_EQ(qvl_msaa_2x2rgss[0].y, 0.375f);
    EXPECT_EQ(qvl_msaa_8rook[7].x, -0.1875f);
    EXPECT_EQ(qvl_msaa_8rook[7].y, 0.3125f);
}

TEST(RenderTarget, CreateEmptiesBoundsWhateverTheRecordHeld) {
    qvl_target t;
    // Garbage in every byte shows that creation sets the bounds itself and doesn't rely on a
    // zeroed record.
    std::memset(&t, 0x5A, sizeof t);
    qvl_create_target(&t, 4, 4, 2, &recording_shader);
    // The empty box is inside out, minimum at +inf and maximum at -inf, so the first point it is
    // widened by becomes both corners.
    EXPECT_EQ(t.bounds[0].x, inf);
    EXPECT_EQ(t.bounds[0].y, inf);
    EXPECT_EQ(t.bounds[0].z, inf);
    EXPECT_EQ(t.bounds[1].x, -inf);
    EXPECT_EQ(t.bounds[1].y, -inf);
    EXPECT_EQ(t.bounds[1].z, -inf);
    qvl_rt_free(&t);
}

// A size that is zero, wraps in 64 bits, or has no fragment size is refused with a message, and
// both pointers are null so the caller can tell; clearing and drawing then touch nothing.
TEST(RenderTarget, RefusedSizesLeaveBothBuffersNull) {
    // Both callbacks are present, so the zero stride is the only ground for refusal.
    const qvl_shader no_stride = {0, record_frag, record_clear};
    // The largest sides multiply to 2^64 - 2^33 + 1, which still fits in 64 bits; only the factor
    // of 8 samples makes the size wrap, so that step needs checking too.
    const struct {
        uint32_t w, h;
        int32_t mode;
        const qvl_shader* shader;
        const char* message;
    } cases[] = {
        {0, 16, 0, &recording_shader,
         "Render target of 0 x 16 pixels refused: width and height must be at least 1\n"},
        {16, 0, 3, &recording_shader,
         "Render target of 16 x 0 pixels refused: width and height must be at least 1\n"},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 3, &recording_shader,
         "Render target of 4294967295 x 4294967295 pixels with 8 samples refused: its size does not fit in "
         "memory\n"},
        {16, 16, 0, nullptr, "Render target refused: the shader gives no fragment size\n"},
        {16, 16, 0, &no_stride, "Render target refused: the shader gives no fragment size\n"},
    };
    for (const auto& c : cases) {
        qvl_target t;
        // The pointers start as non-null garbage, so the nulls found below must have been written
        // by the refusing call.
        std::memset(&t, 0x5A, sizeof t);
        testing::internal::CaptureStderr();
        qvl_create_target(&t, c.w, c.h, c.mode, c.shader);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), qvl_test::error_line(c.message));
        EXPECT_EQ(t.fragments, nullptr);
        EXPECT_EQ(t.depth, nullptr);
        qvl_rt_clear(&t);
        const auto triangle = tri({0, 0, 0}, {0, 4, 0}, {4, 0, 0});
        qvl_draw(&t, triangle.data(), 1, &identity);
        qvl_rt_free(&t);
    }
}

// A target beyond the machine's memory is refused before anything is allocated or touched, with
// a way out in the message.
TEST(RenderTarget, TargetLargerThanPhysicalMemoryIsRefused) {
    const uint64_t memory = qvl::os::physical_memory();
    // The smallest square side whose one-sample target needs more than the machine has.
    const uint64_t per_pixel = sizeof(float) + static_cast<uint64_t>(recording_shader.stride);
    // The root is cut down to a whole number, so the loop steps up until the need strictly exceeds
    // memory. With 1000 bytes and 10 per pixel, side 10 needs exactly 1000 and still fits, so side
    // becomes 11, needing 1210.
    uint32_t side = static_cast<uint32_t>(std::sqrt(static_cast<double>(memory / per_pixel)));
    while (static_cast<uint64_t>(side) * side * per_pixel <= memory) ++side;
    qvl_target t;
    testing::internal::CaptureStderr();
    qvl_create_target(&t, side, side, 0, &recording_shader);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.fragments, nullptr);
    EXPECT_EQ(t.depth, nullptr);
    const uint64_t needed = static_cast<uint64_t>(side) * side * per_pixel;
    EXPECT_EQ(err,
              qvl_test::error_line("Render target of " + std::to_string(side) + " x " + std::to_string(side) +
                                   " pixels with 1 samples refused: it needs " + std::to_string(needed) +
                                   " bytes, more than this machine's " + std::to_string(memory) +
                                   " bytes of memory; choose a lower resolution (-r) or sampling mode "
                                   "(--multi-sample)\n"));
    qvl_rt_free(&t);
}

// Kept at file scope because the clear callback receives only the fragment pointer and has no
// other place to record it.
std::vector<const void*> cleared;
void note_clear(void* fragment) {
    cleared.push_back(fragment);
}

TEST(RenderTarget, ClearVisitsEverySampleInOrder) {
    const qvl_shader shader = {12, record_frag, note_clear};
    qvl_target t{};
    qvl_create_target(&t, 2, 2, 3, &shader);
    ASSERT_NE(t.depth, nullptr);
    // A non-zero depth beforehand makes the zeros checked later proof that the clear wrote them.
    for (int s = 0; s < 32; ++s) t.depth[s] = 5.0f;
    cleared.clear();
    qvl_rt_clear(&t);
    ASSERT_EQ(cleared.size(), 32u);
    for (size_t s = 0; s < 32; ++s) {
        // Fragments lie one stride apart in sample order: 2 x 2 pixels of 8 samples end with
        // sample 31 at offset 372.
        EXPECT_EQ(cleared[s], t.fragments + 12 * s);
        EXPECT_EQ(t.depth[s], 0.0f);
    }
    qvl_rt_free(&t);
}

// Freed pointers are nulled, so a second free or a late clear finds nothing.
TEST(RenderTarget, FreeTwiceIsHarmless) {
    qvl_target t{};
    qvl_create_target(&t, 3, 3, 1, &recording_shader);
    qvl_rt_free(&t);
    EXPECT_EQ(t.fragments, nullptr);
    EXPECT_EQ(t.depth, nullptr);
    qvl_rt_free(&t);
    qvl_rt_clear(&t);
}

TEST(RenderTarget, UpdateSubsamplesScalesThePatternByTheCell) {
    // The two cell sides differ, so swapping the axes or using one scale for both would show.
    target t(4, 2, 3, {0, 0, 0}, {8, 1, 0});
    // Cells of 2 by 0.5 world units.
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(t.t.subsamples[k].x, qvl_msaa_8rook[k].x * 2.0f);
        EXPECT_EQ(t.t.subsamples[k].y, qvl_msaa_8rook[k].y * 0.5f);
    }
}

TEST(RenderTarget, AutoFitSquaresAndPads) {
    // The larger extent, 100, gives a half side of 50 plus 10 of padding, so the scale is 60.
    // Around the centre (50, 20) that makes x run from -10 to 110 and y from -40 to 80, while z
    // stays as given.
    target t(8, 8, 0, {0, 0, -3}, {100, 40, 7});
    qvl_auto_fit(&t.t, 10.0f);
    EXPECT_EQ(t.t.bounds[0].x, -10.0f);
    EXPECT_EQ(t.t.bounds[1].x, 110.0f);
    EXPECT_EQ(t.t.bounds[0].y, -40.0f);
    EXPECT_EQ(t.t.bounds[1].y, 80.0f);
    EXPECT_EQ(t.t.bounds[0].z, -3.0f);
    EXPECT_EQ(t.t.bounds[1].z, 7.0f);
    EXPECT_EQ(t.t.scale, 60.0f);
    EXPECT_EQ(t.t.subsamples[0].x, 0.0f);
}

TEST(RenderTarget, AutoFitSetsTheSubsampleOffsets) {
    const qvl_shader small = {4, record_frag, nullptr}; // keeps the 4-million-sample target small
    // The extents are 2048 by 48, so the fitted square has a half side of 1024 and cells of 2048 /
    // 1024 = 2 units. Sample 0 at (0.125, 0.375) moves to (0.25, 0.75); offsets from the unfitted
    // height would give a far smaller y.
    target t(1024, 1024, 2, {-1000, -24, 0}, {1048, 24, 0}, &small);
    qvl_auto_fit(&t.t, 0.0f);
    EXPECT_EQ(t.t.scale, 1024.0f);
    EXPECT_EQ(t.t.subsamples[0].x, 0.25f);
    EXPECT_EQ(t.t.subsamples[0].y, 0.75f);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(t.t.subsamples[k].x, qvl_msaa_2x2rgss[k].x * 2.0f);
        EXPECT_EQ(t.t.subsamples[k].y, qvl_msaa_2x2rgss[k].y * 2.0f);
    }
}

// The larger extent wins even when the other one is NaN.
TEST(RenderTarget, AutoFitIgnoresANanExtent) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Comparisons with NaN are false, so a careless maximum could pick it. Here y alone decides:
    // half of 20 plus 1 of padding is 11, around a centre of 10.
    target t(8, 8, 0, {nan, 0, 0}, {nan, 20, 0});
    qvl_auto_fit(&t.t, 1.0f);
    EXPECT_EQ(t.t.scale, 11.0f);
    EXPECT_EQ(t.t.bounds[0].y, -1.0f);
    EXPECT_EQ(t.t.bounds[1].y, 21.0f);
}

// Fitting bounds that were never widened gives non-finite bounds, on which nothing is drawn.
TEST(RenderTarget, AutoFitOfEmptyBoundsDrawsNothing) {
    qvl_target t{};
    qvl_create_target(&t, 8, 8, 1, &recording_shader);
    qvl_rt_clear(&t);
    qvl_auto_fit(&t, 4.0f);
    // The midpoint of +inf and -inf is NaN, so the check asks only for a value that isn't finite.
    EXPECT_FALSE(std::isfinite(t.bounds[0].x));
    EXPECT_FALSE(std::isfinite(t.bounds[1].y));
    // A finite depth range around the triangle's z of 0 leaves the x and y bounds as the reason
    // nothing is drawn.
    t.bounds[0].z = -100;
    t.bounds[1].z = 100;
    const auto triangle = tri({0, 0, 0}, {0, 4, 0}, {4, 0, 0});
    qvl_draw(&t, triangle.data(), 1, &identity);
    const auto* records = reinterpret_cast<const record*>(t.fragments);
    // Mode 1 has 4 samples per pixel, so this covers all 256 records.
    for (int s = 0; s < 8 * 8 * 4; ++s) EXPECT_EQ(records[s].writes, 0);
    qvl_rt_free(&t);
}

} // namespace
