// Triangle rasterizer: sample positions and rows, winding, covered sets, ties, the height range,
// weights, placement of batches, and input that must never become pixel indices.
#include "raster_test.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace raster_test;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// 8 x 8 pixels over x 0..8, y 0..8: with one sample the samples sit on the integer points.
struct grid8 : target {
    explicit grid8(int32_t mode = 0, float zlo = -100, float zhi = 100)
        : target(8, 8, mode, {0, 0, zlo}, {8, 8, zhi}) {}
};

// Stores the writer number before the draw, so a test that draws several triangles can read from a
// record which one won the sample. The cast lets tests hand over a const target although
// `qvl_draw` takes a mutable one.
void draw(const target& t, const triangle& tr, int32_t writer = 0, const m4x3f& m = identity) {
    current_writer = writer;
    qvl_draw(const_cast<qvl_target*>(&t.t), tr.data(), 1, &m);
}

// A small clockwise triangle around (x, y) that holds no other integer point.
triangle around(float x, float y, float z = 0) {
    // The offsets run from -0.25 to 0.5, so no neighbouring integer point fits. The long edge lies
    // where the x and y offsets add up to 0.25, which leaves (x, y), with sum 0, strictly inside
    // and free of any tie rule.
    return tri({x - 0.25f, y - 0.25f, z}, {x - 0.25f, y + 0.5f, z}, {x + 0.5f, y - 0.25f, z});
}

TEST(Rasterize, SamplesSitOnCellCornersAndRowsRunDownward) {
    // Besides the four corners, (3, 5) is off both diagonals, so swapped axes or an unflipped row
    // order would land on another record.
    const struct { uint32_t i, j; } points[] = {{0, 0}, {7, 0}, {0, 7}, {7, 7}, {3, 5}};
    for (const auto& p : points) {
        grid8 t;
        draw(t, around(static_cast<float>(p.i), static_cast<float>(p.j)));
        ASSERT_EQ(t.writes(), 1) << p.i << "," << p.j;
        // Pixel row j is image row 7 - j.
        const auto* records = reinterpret_cast<const record*>(t.t.fragments);
        // Indexes the raw storage instead of going through `at`, so the row order itself is
        // checked. For (3, 5) this is row 2, record 2 * 8 + 3 = 19.
        EXPECT_EQ(records[(7 - p.j) * 8 + p.i].writes, 1) << p.i << "," << p.j;
    }
}

TEST(Rasterize, OnlyClockwiseTrianglesAreDrawn) {
    grid8 cw, ccw;
    draw(cw, tri({0, 0, 0}, {0, 4, 0}, {4, 0, 0}));
    // The same three corners with the last two exchanged: the covered area is equal and only the
    // winding differs.
    draw(ccw, tri({0, 0, 0}, {4, 0, 0}, {0, 4, 0}));
    EXPECT_GT(cw.writes(), 0);
    EXPECT_EQ(ccw.writes(), 0);
}

TEST(Rasterize, CoversTheClosedTriangle) {
    grid8 t;
    draw(t, tri({0, 0, 0}, {0, 4, 0}, {4, 0, 0}));
    for (uint32_t j = 0; j < 8; ++j) {
        for (uint32_t i = 0; i < 8; ++i) {
            // Samples on all three edges count as inside, including those with i + j exactly 4.
            // That gives 5 + 4 + 3 + 2 + 1 = 15 samples, the total later tests rely on.
            EXPECT_EQ(t.at(i, j).writes, i + j <= 4 ? 1 : 0) << i << "," << j;
        }
    }
}

// Four samples per pixel in the 2 x 2 pattern: in pixel (2, 2) only the sample at (2.25, 2.25)
// lies beyond the edge x + y = 4.
TEST(Rasterize, SubsamplesAreTestedAndStoredInPatternOrder) {
    grid8 t(1);
    draw(t, tri({0, 0, 0}, {0, 4, 0}, {4, 0, 0}));
    const int expected[4] = {0, 1, 1, 1}; // (+,+), (+,-), (-,-), (-,+)
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(t.at(2, 2, k).writes, expected[k]) << k;
    // Around the corner (0, 0) the samples sit at (±0.25, ±0.25). Only (+,+), the first in pattern
    // order, has both coordinates on the inner side of the two legs.
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(t.at(0, 0, k).writes, k == 0 ? 1 : 0) << k;
}

TEST(Rasterize, WeightsAndDepthInterpolateTheVertices) {
    grid8 t;
    draw(t, tri({0, 0, 0}, {0, 4, 4}, {4, 0, 8}));
    const record& corner = t.at(0, 0);
    // At a vertex the weights must be exactly 1 and 0, hence the exact comparisons here and the
    // tolerant ones at the inner sample.
    EXPECT_EQ(corner.b[0], 1.0f);
    EXPECT_EQ(corner.b[1], 0.0f);
    EXPECT_EQ(corner.b[2], 0.0f);
    EXPECT_EQ(t.at(0, 4).b[1], 1.0f);
    EXPECT_EQ(t.at(4, 0).b[2], 1.0f);
    const record& inner = t.at(1, 1);
    EXPECT_FLOAT_EQ(inner.b[0], 0.5f);
    EXPECT_FLOAT_EQ(inner.b[1], 0.25f);
    EXPECT_FLOAT_EQ(inner.b[2], 0.25f);
    // The height at (1, 1) is 0.5 * 0 + 0.25 * 4 + 0.25 * 8 = 3. Depth is stored with 16385 added,
    // so that heights above -16385 come out greater than the cleared value 0.
    EXPECT_FLOAT_EQ(t.depth(1, 1), 3.0f + 16385.0f);
    EXPECT_EQ(t.depth(7, 7), 0.0f);
}

TEST(Rasterize, SharedEdgeKeepsTheFirstUnlessTheSecondIsHigher) {
    const triangle lower_left = tri({0, 0, 0}, {0, 4, 0}, {4, 0, 0});
    // Equal heights test the tie, and 0.01 tests a real win. The step must survive the depth
    // offset: floats near 16385 are about 0.002 apart, so a much smaller difference would round
    // away into a tie.
    for (float second_z : {0.0f, 0.01f}) {
        grid8 t;
        draw(t, lower_left, 1);
        draw(t, tri({0, 4, second_z}, {4, 4, second_z}, {4, 0, second_z}), 2);
        for (uint32_t i = 0; i <= 4; ++i) {
            EXPECT_EQ(t.at(i, 4 - i).writer, second_z > 0 ? 2 : 1) << "edge sample " << i;
        }
        // Away from the shared edge each triangle owns its samples in both rounds: (1, 1) lies
        // below x + y = 4, while (3, 3) and (4, 4) lie above it.
        EXPECT_EQ(t.at(1, 1).writer, 1);
        EXPECT_EQ(t.at(3, 3).writer, 2);
        EXPECT_EQ(t.at(4, 4).writer, 2);
    }
}

TEST(Rasterize, HeightRangeAndDepthOffset) {
    // Both ends of the range -100..100 are inclusive, and half a unit beyond either end already
    // drops the triangle.
    const struct {
        float z;
        bool drawn;
    } cases[] = {
        {100.0f, true}, {-100.0f, true}, {100.5f, false}, {-100.5f, false}, {0.0f, true},
    };
    for (const auto& c : cases) {
        grid8 t;
        draw(t, tri({0, 0, c.z}, {0, 4, c.z}, {4, 0, c.z}));
        EXPECT_EQ(t.writes() > 0, c.drawn) << c.z;
    }
    // At or below -16385 the stored depth would not beat a cleared 0.
    for (float z : {-16385.0f, -16390.0f, -30000.0f}) {
        // The range is widened to ±40000 so that it cannot be what rejects these heights; only the
        // comparison with the cleared depth is left to do so.
        grid8 t(0, -40000, 40000);
        draw(t, tri({0, 0, z}, {0, 4, z}, {4, 0, z}));
        EXPECT_EQ(t.writes(), 0) << z;
    }
    grid8 t(0, -40000, 40000);
    // One unit higher, the stored depth is -16384 + 16385 = 1, which beats the cleared 0.
    draw(t, tri({0, 0, -16384}, {0, 4, -16384}, {4, 0, -16384}));
    EXPECT_GT(t.writes(), 0);
}

TEST(Rasterize, DepthIsWrittenBeforeTheFragment) {
    // A lambda used as a plain function pointer cannot capture, so the target, the watched index
    // and the result are passed through statics. They must be set before the draw.
    static const qvl_target* drawn_into = nullptr;
    static float depth_seen = -1.0f;
    static size_t first = 0;
    const qvl_shader shader = {
        sizeof(record),
        [](void* fragment, const solidgen_vert*, float, float, float) {
            // The fragment function is given only an address, so the sample index comes from the
            // byte distance to the start of the fragments. The same index then reads the matching
            // depth.
            const size_t index =
                static_cast<size_t>(static_cast<uint8_t*>(fragment) - drawn_into->fragments) / sizeof(record);
            if (index == first) depth_seen = drawn_into->depth[index];
        },
        record_clear};
    target t(8, 8, 0, {0, 0, -100}, {8, 8, 100}, &shader);
    drawn_into = &t.t;
    first = t.index(0, 0);
    draw(t, tri({0, 0, 2}, {0, 4, 2}, {4, 0, 2}));
    // 2 + 16385. A fragment call made ahead of the depth write would have seen the cleared 0, and
    // no call at all would leave -1.
    EXPECT_EQ(depth_seen, 16387.0f);
}

TEST(Rasterize, DegenerateTrianglesWriteNothing) {
    const triangle cases[] = {
        tri({0, 0, 0}, {2, 2, 0}, {4, 4, 0}), // collinear through sample points
        tri({2, 2, 0}, {2, 2, 0}, {2, 2, 0}), // a single point on a sample
        tri({0, 3, 0}, {0, 3, 0}, {5, 3, 0}), // a segment along a row of samples
    };
    for (const auto& c : cases) {
        grid8 t;
        draw(t, c);
        EXPECT_EQ(t.writes(), 0);
    }
}

TEST(Rasterize, ClipsToTheTarget) {
    grid8 t;
    draw(t, tri({-100, -100, 0}, {-100, 300, 0}, {300, -100, 0}));
    // The long edge is x + y = 200, far beyond the grid, so each of the 8 * 8 samples is covered
    // and the parts outside must be cut off.
    EXPECT_EQ(t.writes(), 64);
    grid8 far;
    draw(far, tri({-1e30f, -1e30f, 0}, {-1e30f, 1e30f, 0}, {1e30f, -1e30f, 0}));
    draw(far, tri({20, 20, 0}, {20, 24, 0}, {24, 20, 0}));
    draw(far, tri({-24, -24, 0}, {-24, -20, 0}, {-20, -24, 0}));
    // Products of coordinates near 1e30 exceed the float range, so exact coverage is not demanded
    // of the first triangle. The other two lie wholly off the grid and must add nothing.
    EXPECT_LE(far.writes(), 64);
}

// Rows whose sample count is not a multiple of four, wide enough to queue many fragment calls:
// every sample is written exactly once, with weights that add up to one.
TEST(Rasterize, EverySampleOfWideOddRowsOnce) {
    for (int32_t mode : {0, 1, 2, 3}) {
        // The widths leave a remainder of 1 or 3 when divided by four, from a row shorter than one
        // group of four up to hundreds of samples.
        for (uint32_t width : {1u, 3u, 131u, 517u}) {
            target t(width, 5, mode, {0, 0, -1}, {static_cast<float>(width), 5, 1});
            const float w = static_cast<float>(width);
            // The long edge is x + y = 2w + 19, beyond the far corner (w, 5) for each width. The
            // legs at -1 stay outside samples that the pattern moves below 0.
            draw(t, tri({-1, -1, 0}, {-1, 2 * w + 20, 0}, {2 * w + 20, -1, 0}));
            ASSERT_EQ(t.writes(), static_cast<int>(t.samples())) << mode << " " << width;
            for (size_t s = 0; s < t.samples(); ++s) {
                const record& r = reinterpret_cast<const record*>(t.t.fragments)[s];
                ASSERT_EQ(r.writes, 1);
                ASSERT_NEAR(r.b[0] + r.b[1] + r.b[2], 1.0f, 1e-5f);
            }
        }
    }
}

TEST(Rasterize, NonFiniteInputNeverWrites) {
    const triangle bad[] = {
        tri({nan, 0, 0}, {0, 4, 0}, {4, 0, 0}),     tri({0, 0, 0}, {0, inf, 0}, {4, 0, 0}),
        tri({0, 0, 0}, {0, 4, 0}, {4, -inf, 0}),    tri({0, 0, nan}, {0, 4, 0}, {4, 0, 0}),
        tri({0, 0, inf}, {0, 4, inf}, {4, 0, inf}),
    };
    for (const auto& b : bad) {
        // With an infinite height range, an infinite z is not turned away merely for being out of
        // range, so the draw has to reject it by other means.
        grid8 t(0, -inf, inf);
        draw(t, b);
        EXPECT_EQ(t.writes(), 0);
    }
    const struct {
        v3f lo, hi;
    } bounds[] = {
        {{inf, inf, -100}, {-inf, -inf, 100}}, {{nan, 0, -100}, {8, 8, 100}}, {{0, 0, -100}, {8, inf, 100}},
        {{-3e38f, 0, -100}, {3e38f, 8, 100}}, // finite ends, infinite cell
        {{8, 0, -100}, {0, 8, 100}},          // inverted
    };
    for (const auto& b : bounds) {
        // Mode 3 stores eight samples per pixel. An ordinary and a huge triangle are both tried,
        // since bad bounds spoil the mapping to samples whatever the triangle is.
        target t(8, 8, 3, b.lo, b.hi);
        draw(t, tri({0, 0, 0}, {0, 4, 0}, {4, 0, 0}));
        draw(t, tri({-1e30f, -1e30f, 0}, {-1e30f, 1e30f, 0}, {1e30f, -1e30f, 0}));
        EXPECT_EQ(t.writes(), 0);
    }
}

// A mirror turns clockwise triangles anticlockwise; normals follow the inverse transpose.
TEST(Rasterize, PlacementMirrorsAndTurnsNormals) {
    // The first nine numbers are the three axis images and the last three the translation, so this
    // gives x' = 8 - x with y and z kept.
    const m4x3f mirror = {{-1, 0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0}};
    grid8 drawn, skipped;
    auto ccw = tri({0, 0, 0}, {4, 0, 0}, {0, 4, 0});
    auto cw = tri({0, 0, 0}, {0, 4, 0}, {4, 0, 0});
    for (auto* tr : {&ccw, &cw}) {
        for (auto& v : *tr) v.normal = {0.6f, 0.0f, 0.8f};
    }
    draw(drawn, ccw, 0, mirror);
    draw(skipped, cw, 0, mirror);
    EXPECT_EQ(skipped.writes(), 0);
    // x' = 8 - x: the covered set is the triangle's mirror image at the right edge.
    EXPECT_EQ(drawn.at(7, 0).writes, 1);
    EXPECT_EQ(drawn.at(7, 3).writes, 1);
    EXPECT_EQ(drawn.at(4, 0).writes, 1);
    // Pixel (6, 3) comes from the source point (2, 3), whose sum 5 is past the long edge. Pixel
    // (7, 3) comes from (1, 3), which lies on it and counts.
    EXPECT_EQ(drawn.at(6, 3).writes, 0);
    EXPECT_EQ(drawn.at(0, 0).writes, 0);
    EXPECT_EQ(drawn.writes(), 10); // the 15 of the original less its column at x = 8, off the grid
    EXPECT_FLOAT_EQ(drawn.at(7, 0).normal.x, -0.6f);
    EXPECT_FLOAT_EQ(drawn.at(7, 0).normal.z, 0.8f);

    // Stretching x by 2 tilts a 45-degree normal towards z: the inverse transpose halves its x.
    const m4x3f stretch = {{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    grid8 t;
    auto tr = tri({0, 0, 0}, {0, 4, 0}, {2, 0, 0});
    for (auto& v : tr) v.normal = {std::sqrt(0.5f), 0.0f, std::sqrt(0.5f)};
    draw(t, tr, 0, stretch);
    // Halving x turns the direction (1, 0, 1) into (0.5, 0, 1), which has to be scaled back to
    // unit length: about (0.447, 0, 0.894).
    const float len = std::sqrt(0.25f + 1.0f);
    EXPECT_FLOAT_EQ(t.at(0, 0).normal.x, 0.5f / len);
    EXPECT_FLOAT_EQ(t.at(0, 0).normal.z, 1.0f / len);
    EXPECT_EQ(t.at(4, 0).writes, 1);
}

TEST(Rasterize, BatchSharesTheFirstOrigin) {
    const m4x3f shift = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0.5f, 0, 10}};
    std::vector<solidgen_vert> batch;
    for (const auto& tr : {tri({-1, -1, 0}, {-1, 3, 0}, {3, -1, 0}, {1, 2, 3}),
                           tri({3, 3, 0}, {3, 7, 0}, {7, 3, 0}, {9, 9, 9})}) {
        batch.insert(batch.end(), tr.begin(), tr.end());
    }
    // The vertices are placed during the draw, so this copy is kept to prove that the caller's
    // array stays unchanged and can be drawn again.
    const std::vector<solidgen_vert> before = batch;
    grid8 together, apart;
    qvl_draw(&together.t, batch.data(), 2, &shift);
    qvl_draw(&apart.t, batch.data(), 1, &shift);
    qvl_draw(&apart.t, batch.data() + 3, 1, &shift);
    EXPECT_EQ(std::memcmp(before.data(), batch.data(), batch.size() * sizeof(solidgen_vert)), 0);
    for (const grid8* t : {&together, &apart}) {
        EXPECT_EQ(t->at(0, 0).writes, 1);
        EXPECT_EQ(t->at(0, 0).origin.x, 1.5f);
        EXPECT_EQ(t->at(0, 0).origin.z, 13.0f);
        ASSERT_EQ(t->at(4, 4).writes, 1);
    }
    // The batch's first origin (1, 2, 3) is placed at (1.5, 2, 13) and serves both triangles.
    // Drawn alone, the second uses its own (9, 9, 9), placed at (9.5, 9, 19).
    EXPECT_EQ(together.at(4, 4).origin.x, 1.5f);
    EXPECT_EQ(apart.at(4, 4).origin.x, 9.5f);
    EXPECT_EQ(apart.at(4, 4).origin.z, 19.0f);

    grid8 none;
    // A count of zero and a null placement are both accepted and draw nothing.
    qvl_draw(&none.t, batch.data(), 0, &shift);
    qvl_draw(&none.t, batch.data(), 2, nullptr);
    EXPECT_EQ(none.writes(), 0);
}

// A fragment function that itself draws must not disturb the draw that called it.
TEST(Rasterize, NestedDrawFromAFragmentFunction) {
    static target* inner = nullptr;
    static int calls = 0;
    const qvl_shader nesting = {sizeof(record),
                                [](void* fragment, const solidgen_vert* tr, float b0, float b1, float b2) {
                                    record_frag(fragment, tr, b0, b1, b2);
                                    // Only the first of the outer draw's 15 fragment calls starts
                                    // the nested draw; otherwise the wide target would be written
                                    // repeatedly and its exact total would fail.
                                    if (calls++ == 0) {
                                        const auto wide = tri({-50, -50, 0}, {-50, 400, 0}, {400, -50, 0});
                                        qvl_draw(&inner->t, wide.data(), 1, &identity);
                                    }
                                },
                                record_clear};
    target outer(8, 8, 0, {0, 0, -100}, {8, 8, 100}, &nesting);
    // Larger than the outer target and with eight samples per pixel, so the nested draw does far
    // more work than the one it interrupts and would overwrite working state shared between them.
    target wide(64, 64, 3, {0, 0, -100}, {64, 64, 100});
    inner = &wide;
    draw(outer, tri({0, 0, 0}, {0, 4, 0}, {4, 0, 0}));
    EXPECT_EQ(outer.writes(), 15);
    EXPECT_EQ(wide.writes(), 64 * 64 * 8);
}

} // namespace
