// Brush faces: planes, corner search, solid centre, sorted fans, side limit and degenerate faces.
#include "brush_test_util.h"
#include "common/process.hpp"
#include "fixtures/hostile_maps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

using namespace brush_test;
using qvl_fixture::vmf_box;
using qvl_fixture::vmf_box_face;
using qvl_fixture::vmf_point;

namespace {

struct ignore_guard {
    explicit ignore_guard(std::initializer_list<const char*> names) {
        vmf_clearignore();
        for (const char* n : names) vmf_ignore_mat(n);
    }
    ~ignore_guard() { vmf_clearignore(); }
};

std::array<std::string, qvl_fixture::vmf_box_face_count>
box_materials(std::initializer_list<vmf_box_face> ignored) {
    std::array<std::string, qvl_fixture::vmf_box_face_count> m;
    m.fill("BRICK/WALL");
    for (vmf_box_face f : ignored) m[static_cast<size_t>(f)] = "TOOLS/TOOLSNODRAW";
    return m;
}

v3f sub(v3f a, v3f b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// (b - a) x (c - a): opposite to the face normal when the triangle is clockwise seen from the front.
v3f winding(const solidgen_vert& a, const solidgen_vert& b, const solidgen_vert& c) {
    const v3f u = sub(b.position, a.position), v = sub(c.position, a.position);
    return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

float dot(v3f a, v3f b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Plane text with its points ordered so that the normal points away from `inside`.
std::string outward_plane(vmf_point p1, vmf_point p2, vmf_point p3, vmf_point inside) {
    const double ux = p2.x - p3.x, uy = p2.y - p3.y, uz = p2.z - p3.z;
    const double vx = p1.x - p3.x, vy = p1.y - p3.y, vz = p1.z - p3.z;
    const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    if (nx * (inside.x - p3.x) + ny * (inside.y - p3.y) + nz * (inside.z - p3.z) > 0) std::swap(p1, p2);
    auto pt = [](vmf_point p) {
        return "(" + qvl_fixture::vmf_number(p.x) + " " + qvl_fixture::vmf_number(p.y) + " " +
               qvl_fixture::vmf_number(p.z) + ")";
    };
    return pt(p1) + " " + pt(p2) + " " + pt(p3);
}

// The plane texts of the axis-aligned box, as the fixture writer lays them out.
std::vector<std::string> box_planes(vmf_point min, vmf_point max) {
    const parsed_map map = parse_solid(vmf_box(min, max));
    std::vector<std::string> planes;
    uint32_t it = 0;
    while (const vdf_node* side = vdf_next(map.solids.at(0), "side", &it))
        planes.push_back(kv_get(side, "plane", ""));
    return planes;
}

} // namespace

TEST(SolidgenFaces, NullSolidAppendsNothing) {
    mesh m;
    EXPECT_EQ(solidgen_push(&m.ctx, nullptr), SOLIDGEN_OK);
    EXPECT_EQ(m.vertex_count(), 0u);
}

TEST(SolidgenFaces, BoxHasThreeVerticesPerCornerTwoTrianglesPerFaceClockwiseFromOutside) {
    const parsed_map map = parse_solid(vmf_box({0, 0, 0}, {64, 64, 64}));
    mesh m;
    const build_result r = build(m, map.solids.at(0));
    EXPECT_EQ(r.status, SOLIDGEN_OK);
    EXPECT_EQ(r.errors, "");
    ASSERT_EQ(m.vertex_count(), 24u);
    ASSERT_EQ(m.index_count(), 36u);
    for (uint32_t v = 0; v < 24; ++v) {
        const solidgen_vert& x = m.vertex(v);
        EXPECT_EQ(x.origin.x, 32.0f);
        EXPECT_EQ(x.origin.y, 32.0f);
        EXPECT_EQ(x.origin.z, 32.0f);
        for (float c : {x.position.x, x.position.y, x.position.z}) EXPECT_TRUE(c == 0.0f || c == 64.0f);
        // The normal is one axis, pointing out of the box at this corner.
        const float n[3] = {x.normal.x, x.normal.y, x.normal.z};
        const float p[3] = {x.position.x, x.position.y, x.position.z};
        int axes = 0;
        for (int a = 0; a < 3; ++a) {
            if (n[a] == 0.0f) continue;
            ++axes;
            EXPECT_EQ(n[a], p[a] == 64.0f ? 1.0f : -1.0f);
        }
        EXPECT_EQ(axes, 1);
    }
    int top_triangles = 0;
    for (uint32_t t = 0; t < 12; ++t) {
        const solidgen_vert& a = m.vertex(m.index(3 * t));
        const solidgen_vert& b = m.vertex(m.index(3 * t + 1));
        const solidgen_vert& c = m.vertex(m.index(3 * t + 2));
        // One face per triangle, all three vertices carry its normal.
        EXPECT_EQ(dot(a.normal, b.normal), 1.0f);
        EXPECT_EQ(dot(a.normal, c.normal), 1.0f);
        EXPECT_LT(dot(winding(a, b, c), a.normal), 0.0f) << "triangle " << t << " not clockwise from outside";
        if (a.normal.z == 1.0f) {
            ++top_triangles;
            EXPECT_LT(area_from_above(a.position, b.position, c.position), 0.0) << "top face not clockwise";
        }
    }
    EXPECT_EQ(top_triangles, 2);
}

TEST(SolidgenFaces, IgnoredTopKeepsItsCornersForTheCentre) {
    ignore_guard g{"TOOLS/TOOLSNODRAW"};
    const parsed_map map = parse_solid(vmf_box({0, 0, 0}, {64, 64, 64}, box_materials({vmf_box_face::top})));
    mesh m;
    EXPECT_EQ(build(m, map.solids.at(0)).status, SOLIDGEN_OK);
    EXPECT_EQ(m.vertex_count(), 20u);
    EXPECT_EQ(m.index_count(), 30u);
    for (uint32_t v = 0; v < m.vertex_count(); ++v) {
        EXPECT_NE(m.vertex(v).normal.z, 1.0f);
        EXPECT_EQ(m.vertex(v).origin.z, 32.0f);
        EXPECT_EQ(m.vertex(v).origin.x, 32.0f);
    }
}

TEST(SolidgenFaces, CornerOfThreeIgnoredFacesIsNotFormed) {
    ignore_guard g{"TOOLS/TOOLSNODRAW"};
    const parsed_map map =
        parse_solid(vmf_box({0, 0, 0}, {64, 64, 64},
                            box_materials({vmf_box_face::top, vmf_box_face::west, vmf_box_face::south})));
    mesh m;
    EXPECT_EQ(build(m, map.solids.at(0)).status, SOLIDGEN_OK);
    EXPECT_EQ(m.vertex_count(), 12u);
    EXPECT_EQ(m.index_count(), 18u);
    for (uint32_t v = 0; v < m.vertex_count(); ++v) {
        EXPECT_NEAR(m.vertex(v).origin.x, 36.571f, 1e-3);
        EXPECT_NEAR(m.vertex(v).origin.y, 36.571f, 1e-3);
        EXPECT_NEAR(m.vertex(v).origin.z, 27.429f, 1e-3);
    }
}

TEST(SolidgenFaces, FullyIgnoredSolidDrawsNothingAndReportsNothing) {
    ignore_guard g{"TOOLS/TOOLSSKIP"};
    const parsed_map map = parse_solid(vmf_box({0, 0, 0}, {64, 64, 64}, "TOOLS/TOOLSSKIP"));
    mesh m;
    const build_result r = build(m, map.solids.at(0));
    EXPECT_EQ(r.status, SOLIDGEN_OK);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(m.vertex_count(), 0u);
    EXPECT_EQ(m.index_count(), 0u);
}

TEST(SolidgenFaces, PyramidApexIsRepeatedOncePerTriple) {
    const vmf_point inside{32, 32, 8};
    const vmf_point apex{32, 32, 32};
    const vmf_point b00{0, 0, 0}, b10{64, 0, 0}, b11{64, 64, 0}, b01{0, 64, 0};
    const tree_ptr solid = hand_solid({
        outward_plane(b00, b10, b11, inside),
        outward_plane(b00, b10, apex, inside),
        outward_plane(b10, b11, apex, inside),
        outward_plane(b11, b01, apex, inside),
        outward_plane(b01, b00, apex, inside),
    });
    mesh m;
    EXPECT_EQ(build(m, solid.get()).status, SOLIDGEN_OK);
    EXPECT_EQ(m.vertex_count(), 24u);
    EXPECT_EQ(m.index_count(), 42u);
    int apex_copies = 0;
    for (uint32_t v = 0; v < m.vertex_count(); ++v) {
        EXPECT_NEAR(m.vertex(v).origin.x, 32.0f, 1e-4);
        EXPECT_NEAR(m.vertex(v).origin.y, 32.0f, 1e-4);
        EXPECT_NEAR(m.vertex(v).origin.z, 16.0f, 1e-4);
        if (std::fabs(m.vertex(v).position.z - 32.0f) < 1e-3f) ++apex_copies;
    }
    EXPECT_EQ(apex_copies, 12); // three copies in each slanted face
    int flat = 0;
    for (uint32_t t = 0; t < 14; ++t) {
        const v3f w =
            winding(m.vertex(m.index(3 * t)), m.vertex(m.index(3 * t + 1)), m.vertex(m.index(3 * t + 2)));
        if (std::fabs(dot(w, w)) < 1e-6f) ++flat;
    }
    EXPECT_EQ(flat, 8); // two zero-area triangles per slanted face
}

TEST(SolidgenFaces, SolidOverTheSideLimitIsBuiltFromTheFirst512) {
    // A box whose top is repeated until 512 sides, then a 513th side that would cut it in half.
    std::vector<std::string> planes = box_planes({0, 0, 0}, {64, 64, 64});
    const std::string top = planes[0];
    while (planes.size() < 512) planes.push_back(top);
    planes.push_back(box_planes({0, 0, 0}, {64, 64, 32})[0]);
    const tree_ptr solid = hand_solid(planes);
    mesh m;
    const build_result r = build(m, solid.get());
    EXPECT_EQ(r.status, SOLIDGEN_MAXSIDES);
    EXPECT_EQ(r.errors, error_line("Solid over maxsides limit (512)\n"));
    float bounds[6];
    solidgen_bounds(&m.ctx, bounds);
    EXPECT_EQ(bounds[5], 64.0f);
    EXPECT_GT(m.index_count(), 36u);
}

TEST(SolidgenFaces, SolidWithTooManyCornersIsSkippedWholeNamingItsId) {
    // 186 planes through the origin: every triple meets there, C(186, 3) = 1 055 240 corners
    // unmerged, just past the bound (the fewer the planes, the cheaper each corner's test).
    qvl_test::temp_dir dir("planes");
    const tree_ptr root = parse_text(qvl_test::slurp(qvl_fixture::hostile_concurrent_planes(dir.path, 186)));
    const vdf_node* solid = vdf_next(vdf_next(root.get(), "world", nullptr), "solid", nullptr);
    ASSERT_NE(solid, nullptr);
    const parsed_map box = parse_solid(vmf_box({0, 0, 0}, {64, 64, 64}));
    mesh m;
    ASSERT_EQ(build(m, box.solids.at(0)).status, SOLIDGEN_OK);
    const uint32_t vertices = m.vertex_count(), indices = m.index_count();

    const build_result r = build(m, solid);
    EXPECT_EQ(r.status, SOLIDGEN_MAXCORNERS);
    EXPECT_EQ(r.errors, error_line("Solid 7 has more than 1048576 corners; it is skipped\n"));
    EXPECT_EQ(m.vertex_count(), vertices); // nothing of it stays
    EXPECT_EQ(m.index_count(), indices);

    // The next solid builds as if the skipped one had not been there.
    ASSERT_EQ(build(m, box.solids.at(0)).status, SOLIDGEN_OK);
    EXPECT_EQ(m.vertex_count(), 2 * vertices);
    EXPECT_EQ(m.index_count(), 2 * indices);
}

TEST(SolidgenFaces, FewerThanThreeSidesFormNoCorners) {
    const std::vector<std::string> box = box_planes({0, 0, 0}, {64, 64, 64});
    for (size_t n : {1u, 2u}) {
        const tree_ptr solid = hand_solid(std::vector<std::string>(box.begin(), box.begin() + n));
        mesh m;
        const build_result r = build(m, solid.get());
        EXPECT_EQ(r.status, SOLIDGEN_DEGENERATE);
        EXPECT_EQ(count_of(r.errors, error_line("Skipping degenerate face\n")), n);
        EXPECT_EQ(m.vertex_count(), 0u);
        EXPECT_EQ(m.index_count(), 0u);
    }
}

// A side whose plane cannot be read takes nothing from its neighbour: were it to borrow the
// previous side's plane it would become a copy of that face and be drawn. A side whose plane
// misses the solid forms no corners. Either is one degenerate face; the rest is built.
TEST(SolidgenFaces, SideWithoutAUsablePlaneIsDegenerateAndBorrowsNothing) {
    const std::string broken[] = {
        "",                                        // no "plane" pair
        "(0 0 64) (64 0 64) (64 64",               // eight numbers
        "(0 0 0) (32 32 32) (64 64 64)",           // collinear points
        "(0 0 64) (0 0 64) (64 64 64)",            // two equal points
        "(nan 0 64) (64 0 64) (64 64 64)",         // not a number
        "(1e300 0 64) (-1e300 0 64) (0 1e300 64)", // normal overflows
        box_planes({0, 0, 0}, {64, 64, 100})[0],   // a top above the box, touching nothing
    };
    for (const std::string& text : broken) {
        SCOPED_TRACE(text);
        std::vector<std::string> planes = box_planes({0, 0, 0}, {64, 64, 64});
        planes.push_back(text);
        const tree_ptr solid = hand_solid(planes);
        mesh m;
        const build_result r = build(m, solid.get());
        EXPECT_EQ(r.status, SOLIDGEN_DEGENERATE);
        EXPECT_EQ(r.errors, error_line("Skipping degenerate face\n"));
        EXPECT_EQ(m.vertex_count(), 24u);
        EXPECT_EQ(m.index_count(), 36u);
    }
}

TEST(SolidgenFaces, BrokenFirstSideLeavesTheOthersToTheCornerSearch) {
    std::vector<std::string> planes = box_planes({0, 0, 0}, {64, 64, 64});
    planes.insert(planes.begin(), "(0 0 0)");
    const tree_ptr solid = hand_solid(planes);
    mesh m;
    const build_result r = build(m, solid.get());
    EXPECT_EQ(r.status, SOLIDGEN_DEGENERATE);
    EXPECT_EQ(count_of(r.errors, "Skipping degenerate face"), 1u);
    EXPECT_EQ(m.index_count(), 36u);
}

TEST(SolidgenFaces, EverySolidHasItsOwnVerticesAndCentre) {
    qvl_fixture::vmf_document doc;
    doc.world_solids.push_back(vmf_box({0, 0, 0}, {64, 64, 64}));
    doc.world_solids.push_back(vmf_box({100, 0, 0}, {200, 10, 10}));
    const parsed_map map = parse_map(doc);
    mesh m;
    build(m, map.solids.at(0));
    build(m, map.solids.at(1));
    ASSERT_EQ(m.vertex_count(), 48u);
    ASSERT_EQ(m.index_count(), 72u);
    for (uint32_t i = 36; i < 72; ++i) EXPECT_GE(m.index(i), 24u);
    EXPECT_EQ(m.vertex(30).origin.x, 150.0f);
    EXPECT_EQ(m.vertex(30).origin.y, 5.0f);
}

TEST(SortCoplanar, SquareRunsClockwiseSeenFromTheNormalSide) {
    solidgen_vert v[5] = {};
    v[0].position = {0, 0, 8};
    v[1].position = {64, 64, 8};
    v[2].position = {0, 64, 8};
    v[3].position = {64, 0, 8};
    v[4].position = {64, 64, 8}; // same key as entry 1, keeps its place after it
    const double up[4] = {0, 0, 1, 8};
    uint32_t list[5] = {0, 1, 2, 3, 4};
    sort_coplanar(up, v, list, 5);
    EXPECT_EQ(std::vector<uint32_t>(list, list + 5), (std::vector<uint32_t>{3, 0, 2, 1, 4}));

    // Seen from below the same square runs the other way.
    const double down[4] = {0, 0, -1, -8};
    uint32_t flipped[4] = {0, 1, 2, 3};
    sort_coplanar(down, v, flipped, 4);
    EXPECT_EQ(std::vector<uint32_t>(flipped, flipped + 4), (std::vector<uint32_t>{2, 0, 3, 1}));
}

// The corner order by the arctangent itself: each corner's angle from the first about the mean,
// signed by the side of the plane it turns to, then the adjacent-swap passes (equal keys keep
// their input order).
std::vector<uint32_t> arctangent_order(const double plane[4], const std::vector<solidgen_vert>& v,
                                       std::vector<uint32_t> list) {
    auto dot = [](v3f a, v3f b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
    v3f n{static_cast<float>(plane[0]), static_cast<float>(plane[1]), static_cast<float>(plane[2])};
    const float len = std::sqrt(dot(n, n));
    n = {n.x / len, n.y / len, n.z / len};
    v3f mean{0, 0, 0};
    for (uint32_t i : list)
        mean = {mean.x + v[i].position.x, mean.y + v[i].position.y, mean.z + v[i].position.z};
    const float count = static_cast<float>(list.size());
    mean = {mean.x / count, mean.y / count, mean.z / count};
    const v3f r = sub(v[list[0]].position, mean);
    std::vector<float> keys;
    for (uint32_t i : list) {
        const v3f d = sub(v[i].position, mean);
        const v3f c{d.y * r.z - d.z * r.y, d.z * r.x - d.x * r.z, d.x * r.y - d.y * r.x};
        const float key = std::atan2(std::sqrt(dot(c, c)), dot(d, r));
        keys.push_back(dot(c, n) < 0 ? -key : key);
    }
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (size_t k = 0; k + 1 < keys.size(); ++k)
            if (keys[k] > keys[k + 1]) {
                std::swap(keys[k], keys[k + 1]);
                std::swap(list[k], list[k + 1]);
                swapped = true;
            }
    }
    return list;
}

TEST(SortCoplanar, LongListsSortLikeTheAdjacentSwapPasses) {
    // Points on a circle with repeats, in shuffled order, long enough to take the n log n path.
    std::vector<solidgen_vert> v;
    for (int k = 0; k < 60; ++k) {
        const float a = static_cast<float>(k % 45) * (2.0f * std::numbers::pi_v<float> / 45.0f);
        solidgen_vert x{};
        x.position = {100.0f * std::cos(a), 100.0f * std::sin(a), 0};
        v.push_back(x);
    }
    std::vector<uint32_t> list(v.size());
    for (uint32_t k = 0; k < list.size(); ++k) list[k] = k;
    std::shuffle(list.begin(), list.end(), std::mt19937(7));
    const double up[4] = {0, 0, 1, 0};
    const std::vector<uint32_t> expected = arctangent_order(up, v, list);
    sort_coplanar(up, v.data(), list.data(), static_cast<uint32_t>(list.size()));
    EXPECT_EQ(list, expected);
}

// Faces of up to 32 corners take the pseudo-angle shortcut, which must give the arctangent's order
// or step aside: corners in random planes, some a few units in the last place apart in angle,
// some repeated, some on one ray from the centre, some opposite the first.
TEST(SortCoplanar, ShortListsSortLikeTheArctangentEvenWithNearTies) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> unit(-1, 1);
    for (int face = 0; face < 3000; ++face) {
        // A plane: an axis one time in three, any direction otherwise.
        v3f n{unit(rng), unit(rng), unit(rng)};
        if (face % 3 == 0) n = {0, 0, face % 2 ? 1.0f : -1.0f};
        const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        n = {n.x / len, n.y / len, n.z / len};
        // Two directions in the plane.
        v3f u = std::fabs(n.x) < 0.9f ? v3f{0, -n.z, n.y} : v3f{-n.z, 0, n.x};
        const float ul = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
        u = {u.x / ul, u.y / ul, u.z / ul};
        const v3f w{n.y * u.z - n.z * u.y, n.z * u.x - n.x * u.z, n.x * u.y - n.y * u.x};
        const v3f centre{100 * unit(rng), 100 * unit(rng), 100 * unit(rng)};
        auto at = [&](float angle, float radius) {
            solidgen_vert x{};
            x.position = {centre.x + radius * (std::cos(angle) * u.x + std::sin(angle) * w.x),
                          centre.y + radius * (std::cos(angle) * u.y + std::sin(angle) * w.y),
                          centre.z + radius * (std::cos(angle) * u.z + std::sin(angle) * w.z)};
            return x;
        };
        const int corners = 3 + face % 30;
        std::vector<solidgen_vert> v;
        std::vector<float> angles;
        for (int k = 0; k < corners; ++k) {
            const float angle = 3.1415927f * unit(rng);
            const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
            if (kind == 0 && !angles.empty()) {
                angles.push_back(angles.back() + 1e-6f * unit(rng)); // a few units in the last place
            } else if (kind == 1 && !angles.empty()) {
                angles.push_back(angles.back()); // the same angle again (repeated, or on one ray)
            } else if (kind == 2 && !angles.empty()) {
                angles.push_back(angles.front() + 3.1415927f); // opposite the first
            } else {
                angles.push_back(angle);
            }
            const float radius = kind == 1 && k % 2 ? 20.0f : 40.0f;
            v.push_back(at(angles.back(), radius));
        }
        std::vector<uint32_t> list(v.size());
        for (uint32_t k = 0; k < list.size(); ++k) list[k] = k;
        std::shuffle(list.begin(), list.end(), rng);
        const double plane[4] = {n.x, n.y, n.z, 0};
        const std::vector<uint32_t> expected = arctangent_order(plane, v, list);
        sort_coplanar(plane, v.data(), list.data(), static_cast<uint32_t>(list.size()));
        ASSERT_EQ(list, expected) << "face " << face << " of " << corners << " corners";
    }
}

TEST(SortCoplanar, EmptyAndSingleListsAreLeftAlone) {
    solidgen_vert v{};
    const double up[4] = {0, 0, 1, 0};
    uint32_t one = 0;
    sort_coplanar(up, &v, &one, 1);
    EXPECT_EQ(one, 0u);
    sort_coplanar(up, &v, nullptr, 0);
}
