// Displacement surfaces: start corner, grid layout and offsets, triangles, powers, missing data.
#include "brush_test_util.h"

#include <cmath>
#include <cstring>

using namespace brush_test;
using qvl_fixture::vmf_box;
using qvl_fixture::vmf_box_face;
using qvl_fixture::vmf_displacement;
using qvl_fixture::vmf_point;

namespace {

// Six faces with four corners each; faces do not share vertices. Grid vertices therefore start at
// index 24 in every box test here.
constexpr uint32_t kBoxVertices = 24; // the plain corners come first, unreferenced

// The worked example: a box (0,0,0)-(64,64,8) whose top is displaced, distances 10 i + j.
vmf_displacement example_displacement(vmf_point start = {0, 0, 8}, int power = 2) {
    vmf_displacement d;
    d.power = power;
    d.start_position = start;
    // Power 2 gives 2^2 + 1 = 5 points a side.
    const int size = (1 << power) + 1;
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j) {
            // Entries are pushed row by row, so entry i * size + j of both lists belongs to row i,
            // column j. For power 2, row 1 column 2 is entry 7 with distance 12.
            d.normals.push_back({0, 0, 1});
            d.distances.push_back(10.0 * i + j);
        }
    return d;
}

// Displaces one face of a box that has one corner at the origin and the opposite one at max. The
// result has gone through map text and the parser, so a test can still edit the parsed tree before
// it is built.
parsed_map displaced_box(const vmf_displacement& d, vmf_box_face face = vmf_box_face::top,
                         vmf_point max = {64, 64, 8}) {
    qvl_fixture::vmf_solid box = vmf_box({0, 0, 0}, max);
    qvl_fixture::vmf_side& side = qvl_fixture::vmf_box_side(box, face);
    side.displacement = d;
    return parse_solid(box);
}

// Finds the first displaced side of the first solid, or null if there is none. The node is
// writable, which the tests use to damage the data in place.
vdf_node* dispinfo_of(const parsed_map& map) {
    uint32_t it = 0;
    while (const vdf_node* side = vdf_next(map.solids.at(0), "side", &it))
        if (vdf_node* info = vdf_next(side, "dispinfo", nullptr)) return info;
    return nullptr;
}

// Returns the first pair with exactly this key, or null. The pointer leads into the node's pair
// buffer, so fetch it again after appending to that node, since the buffer may have moved.
vdf_kv* pair_of(vdf_node* node, const char* key) {
    for (uint32_t i = 0; i < qvl_sb_count(node->pairs); ++i)
        if (std::strcmp(node->pairs[i].key, key) == 0) return &node->pairs[i];
    return nullptr;
}

// Takes an index within the grid and adds the plain corners itself. The comparison is exact, so
// the expected points should be values a float can hold.
void expect_at(const mesh& m, uint32_t grid_index, v3f p) {
    const v3f& q = m.vertex(kBoxVertices + grid_index).position;
    EXPECT_EQ(q.x, p.x) << "grid vertex " << grid_index;
    EXPECT_EQ(q.y, p.y) << "grid vertex " << grid_index;
    EXPECT_EQ(q.z, p.z) << "grid vertex " << grid_index;
}

// Grid vertex (row, column) of a 5 x 5 face.
constexpr uint32_t at(uint32_t row, uint32_t column) {
    // Row 2, column 3 is index 13.
    return row * 5 + column;
}

} // namespace

TEST(SolidgenDisp, HasDisplacementLooksAtDirectSidesOnly) {
    // A null solid is a valid argument and has no displacement.
    EXPECT_EQ(solid_has_displacement(nullptr), 0);
    const parsed_map plain = parse_solid(vmf_box({0, 0, 0}, {64, 64, 64}));
    EXPECT_EQ(solid_has_displacement(plain.solids.at(0)), 0);
    const parsed_map displaced = displaced_box(example_displacement());
    EXPECT_EQ(solid_has_displacement(displaced.solids.at(0)), 1);

    const tree_ptr solid = hand_solid({"(0 0 0) (1 0 0) (0 1 0)"});
    vdf_node* side = solid->children[0];
    vdf_create_node(vdf_create_node(side, "editor"), "dispinfo"); // one level too deep
    EXPECT_EQ(solid_has_displacement(solid.get()), 0);
    vdf_create_node(side, "dispinfo");
    EXPECT_EQ(solid_has_displacement(solid.get()), 1);
}

TEST(SolidgenDisp, WorkedExampleLaysRowsAlongTheFirstEdge) {
    const parsed_map map = displaced_box(example_displacement());
    mesh m;
    const build_result r = build(m, map.solids.at(0));
    EXPECT_EQ(r.status, SOLIDGEN_OK);
    EXPECT_EQ(r.errors, "");
    ASSERT_EQ(m.vertex_count(), kBoxVertices + 25);
    // 4 x 4 cells of two triangles make 32 triangles, 96 indices.
    ASSERT_EQ(m.index_count(), 96u);
    expect_at(m, at(0, 0), {0, 0, 8});
    // One row is a step of 64 / 4 = 16 along y, and distance 10 lifts the point from 8 to 18.
    expect_at(m, at(1, 0), {0, 16, 18});
    expect_at(m, at(0, 1), {16, 0, 9});
    // The last point has distance 10 * 4 + 4 = 44, hence z = 52.
    expect_at(m, at(4, 4), {64, 64, 52});
    const uint32_t b = kBoxVertices;
    // A row is 5 vertices long, so b + 5 lies one row beyond b + 0. The first cell is split from
    // (0, 0) to (1, 1) and the next from (1, 1) to (0, 2): the diagonal alternates.
    const uint32_t first[12] = {b + 0, b + 5, b + 6, b + 0, b + 6, b + 1,  // even quad: diagonal K-N
                                b + 1, b + 6, b + 2, b + 6, b + 7, b + 2}; // odd quad: diagonal L-M
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(m.index(i), first[i]) << i;
    // z = 8 + x / 16 + 10 y / 16 is a plane: every normal is its upward unit normal.
    const double length = std::sqrt(1.0 / 256 + 100.0 / 256 + 1);
    for (uint32_t v = kBoxVertices; v < m.vertex_count(); ++v) {
        EXPECT_NEAR(m.vertex(v).normal.x, -1.0 / 16 / length, 1e-5) << v;
        EXPECT_NEAR(m.vertex(v).normal.y, -10.0 / 16 / length, 1e-5) << v;
        EXPECT_NEAR(m.vertex(v).normal.z, 1.0 / length, 1e-5) << v;
        // The origin is the centre of the undisplaced box, (64, 64, 8) / 2, and not that of the
        // raised surface.
        EXPECT_EQ(m.vertex(v).origin.x, 32.0f);
        EXPECT_EQ(m.vertex(v).origin.y, 32.0f);
        EXPECT_EQ(m.vertex(v).origin.z, 4.0f);
    }
    // Only the displaced face is drawn: no index reaches the plain corners.
    for (uint32_t i = 0; i < m.index_count(); ++i) EXPECT_GE(m.index(i), kBoxVertices);
}

TEST(SolidgenDisp, StartPositionPicksTheNearestCorner) {
    // v00, v01 and v10 are the expected positions of grid points (0, 0), (0, 1) and (1, 0), which
    // together fix the starting corner and both directions of the grid.
    struct start_case {
        vmf_point start;
        v3f v00, v01, v10;
    };
    // The first start is at squared distance 16 + 25 = 41 from (64, 0, 8) and 3625 from (0, 0, 8).
    // Moving the start corner turns the whole grid with it: from (64, 0, 8) columns run along +y
    // and rows along -x, while from (0, 0, 8) they run along +x and +y.
    const start_case cases[] = {
        {{60, 5, 8}, {64, 0, 8}, {64, 16, 9}, {48, 0, 18}},
        {{0, 0, 8}, {0, 0, 8}, {16, 0, 9}, {0, 16, 18}},
        // 999 away from (64, 0, 8): 998001 is still under the limit.
        {{64 + 999, 0, 8}, {64, 0, 8}, {64, 16, 9}, {48, 0, 18}},
        // 1000 away from every corner or more: the first sorted corner, (0, 0, 8).
        {{64 + 1000, 0, 8}, {0, 0, 8}, {16, 0, 9}, {0, 16, 18}},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.start.x);
        const parsed_map map = displaced_box(example_displacement(c.start));
        mesh m;
        EXPECT_EQ(build(m, map.solids.at(0)).status, SOLIDGEN_OK);
        ASSERT_EQ(m.vertex_count(), kBoxVertices + 25);
        expect_at(m, at(0, 0), c.v00);
        expect_at(m, at(0, 1), c.v01);
        expect_at(m, at(1, 0), c.v10);
    }
}

TEST(SolidgenDisp, MissingStartPositionUsesTheFirstCorner) {
    const parsed_map map = displaced_box(example_displacement({60, 5, 8}));
    // Changing the first letter of a key hides the pair from the builder without altering the
    // shape of the tree. The start that was written would have chosen (64, 0, 8), so landing on
    // (0, 0, 8) shows the fallback at work.
    pair_of(dispinfo_of(map), "startposition")->key[0] = 'x';
    mesh m;
    build(m, map.solids.at(0));
    expect_at(m, at(0, 0), {0, 0, 8});
    expect_at(m, at(0, 1), {16, 0, 9});
}

TEST(SolidgenDisp, PowersGiveTheirGridSizes) {
    // Power p is a grid of 2^p + 1 points a side, two triangles per cell.
    const struct {
        // For power 3 this is 9 * 9 = 81 vertices and 8 * 8 * 2 * 3 = 384 indices.
        int power;
        uint32_t vertices, indices;
    } grids[] = {
        {1, 9, 24},      {2, 25, 96},      {3, 81, 384},      {4, 289, 1536},
        {5, 1089, 6144}, {6, 4225, 24576}, {7, 16641, 98304}, {8, 66049, 393216},
    };
    for (const auto& g : grids) {
        SCOPED_TRACE(g.power);
        // With the rows of data and without them (missing rows give zero offsets).
        for (const vmf_displacement& d :
             {example_displacement({0, 0, 8}, g.power), vmf_displacement{g.power, {0, 0, 8}, {}, {}}}) {
            const parsed_map map = displaced_box(d);
            mesh m;
            EXPECT_EQ(build(m, map.solids.at(0)).status, SOLIDGEN_OK);
            EXPECT_EQ(m.vertex_count() - kBoxVertices, g.vertices);
            EXPECT_EQ(m.index_count(), g.indices);
        }
    }
}

TEST(SolidgenDisp, PowersOutsideOneToEightAreRefused) {
    // Text that is not a number is refused too; it does not fall back to 5 x 5 as a missing power
    // does.
    for (const char* power : {"0", "-1", "9", "31", "junk"}) {
        SCOPED_TRACE(power);
        const parsed_map map = displaced_box(example_displacement());
        vdf_kv* kv = pair_of(dispinfo_of(map), "power");
        // Replace the value in its block: the key and value share one allocation.
        std::free(kv->key);
        // Six bytes hold "power" with its terminator, and the rest holds the value with its own;
        // "-1" needs 9 in all. It has to come from malloc, because the block it replaces was
        // released with free.
        kv->key = static_cast<char*>(std::malloc(6 + std::strlen(power) + 1));
        std::memcpy(kv->key, "power", 6);
        // The value points into the key's block and must never be freed separately.
        kv->value = kv->key + 6;
        std::strcpy(kv->value, power);
        mesh m;
        const build_result r = build(m, map.solids.at(0));
        EXPECT_EQ(r.status, SOLIDGEN_DEGENERATE);
        EXPECT_EQ(r.errors, error_line("Skipping degenerate displacement\n"));
        // The refused grid leaves nothing behind. The plain corners are still there, but no index
        // uses them: a displaced solid does not draw its other faces.
        EXPECT_EQ(m.vertex_count(), kBoxVertices);
        EXPECT_EQ(m.index_count(), 0u);
    }
}

TEST(SolidgenDisp, MissingPowerGivesFiveByFive) {
    // The map is written with power 3, so 25 vertices can only come from the default of 2 and not
    // from the stored value.
    const parsed_map map = displaced_box(example_displacement({0, 0, 8}, 3));
    pair_of(dispinfo_of(map), "power")->key[0] = 'x';
    mesh m;
    build(m, map.solids.at(0));
    EXPECT_EQ(m.vertex_count(), kBoxVertices + 25);
    EXPECT_EQ(m.index_count(), 96u);
}

TEST(SolidgenDisp, FlatGridCoversExactlyTheFaceClockwiseFromAbove) {
    // Without normals and distances the offsets are zero and the grid stays on the face.
    const parsed_map map = displaced_box(vmf_displacement{3, {0, 0, 8}, {}, {}});
    mesh m;
    build(m, map.solids.at(0));
    ASSERT_EQ(m.vertex_count(), kBoxVertices + 81);
    for (uint32_t i = 0; i < 9; ++i)
        for (uint32_t j = 0; j < 9; ++j) {
            const v3f& p = m.vertex(kBoxVertices + i * 9 + j).position;
            // Eight cells across 64 units make steps of 8: columns run along x, rows along y.
            EXPECT_EQ(p.x, 8.0f * j);
            EXPECT_EQ(p.y, 8.0f * i);
            EXPECT_EQ(p.z, 8.0f);
        }
    double area = 0;
    for (uint32_t t = 0; t < m.index_count() / 3; ++t) {
        const double a =
            area_from_above(m.vertex(m.index(3 * t)).position, m.vertex(m.index(3 * t + 1)).position,
                            m.vertex(m.index(3 * t + 2)).position);
        // Every triangle must have the same sign, otherwise a flipped one could cancel part of an
        // overlap in the sum below.
        EXPECT_LT(a, 0.0) << "triangle " << t;
        area += a;
    }
    // 128 triangles of area 32 each add up to the 4096 of the face.
    EXPECT_DOUBLE_EQ(area, -64.0 * 64.0);
}

TEST(SolidgenDisp, FlatGridNormalIsTheFacesOutwardNormalAndOriginIsTheCentre) {
    const struct {
        vmf_box_face face;
        v3f normal;
    } faces[] = {
        {vmf_box_face::top, {0, 0, 1}},
        {vmf_box_face::bottom, {0, 0, -1}},
        {vmf_box_face::west, {-1, 0, 0}},
        {vmf_box_face::north, {0, 1, 0}},
    };
    for (const auto& f : faces) {
        SCOPED_TRACE(static_cast<int>(f.face));
        // Three different side lengths make a mixed-up axis visible: the centre has to be (32, 16,
        // 8).
        const parsed_map map = displaced_box(vmf_displacement{2, {0, 0, 0}, {}, {}}, f.face, {64, 32, 16});
        mesh m;
        EXPECT_EQ(build(m, map.solids.at(0)).status, SOLIDGEN_OK);
        ASSERT_EQ(m.vertex_count(), kBoxVertices + 25);
        EXPECT_EQ(m.index_count(), 96u);
        for (uint32_t v = kBoxVertices; v < m.vertex_count(); ++v) {
            // Zero and minus zero compare equal, so the sign of a zero component does not matter.
            EXPECT_EQ(m.vertex(v).normal.x, f.normal.x);
            EXPECT_EQ(m.vertex(v).normal.y, f.normal.y);
            EXPECT_EQ(m.vertex(v).normal.z, f.normal.z);
            EXPECT_EQ(m.vertex(v).origin.x, 32.0f);
            EXPECT_EQ(m.vertex(v).origin.y, 16.0f);
            EXPECT_EQ(m.vertex(v).origin.z, 8.0f);
        }
    }
}

v3f sub3(v3f a, v3f b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// Offsets that keep the grid in a tilted plane give that plane's normal, pointing out of the face,
// at every vertex: the normals follow the displaced surface, not the face or the stored offsets.
TEST(SolidgenDisp, TiltedPlaneGivesItsNormalAtEveryVertex) {
    // per_row and per_column say how much the distance grows with each grid step.
    const struct {
        vmf_box_face face;
        vmf_point along; // the stored offset direction
        double per_row, per_column;
    } cases[] = {
        {vmf_box_face::top, {0, 0, 1}, 3, -1},    {vmf_box_face::top, {0, 0, 1}, -40, 25}, // steep
        {vmf_box_face::top, {0.6, 0, 0.8}, 5, 2}, // offsets not along the face normal
        {vmf_box_face::west, {-1, 0, 0}, 2, 7},   {vmf_box_face::bottom, {0, 0, -1}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.face)) + " " + std::to_string(c.per_row) + " " +
                     std::to_string(c.per_column));
        vmf_displacement d;
        d.power = 3;
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j) {
                d.normals.push_back(c.along);
                // The distance is linear in row and column, so the moved points stay in one plane.
                // With 3 and -1, row 2 column 4 moves by 3 * 2 - 4 = 2.
                d.distances.push_back(c.per_row * i + c.per_column * j);
            }
        const parsed_map map = displaced_box(d, c.face, {64, 64, 64});
        mesh m;
        ASSERT_EQ(build(m, map.solids.at(0)).status, SOLIDGEN_OK);
        ASSERT_EQ(m.vertex_count(), kBoxVertices + 81);
        // The plane through three grid points, turned to the side the flat face's normal is on.
        const auto p = [&](uint32_t i, uint32_t j) { return m.vertex(kBoxVertices + i * 9 + j).position; };
        // The vectors run along the full first column and first row of the grid, so rounding in
        // the stored floats weighs less than it would between neighbouring points.
        const v3f u = sub3(p(8, 0), p(0, 0));
        const v3f w = sub3(p(0, 8), p(0, 0));
        // The cross product is perpendicular to the surface but may point into the solid,
        // depending on how the grid lies on the face. The sign below settles that.
        double n[3] = {double(u.y) * w.z - double(u.z) * w.y, double(u.z) * w.x - double(u.x) * w.z,
                       double(u.x) * w.y - double(u.y) * w.x};
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // Only top, bottom and west occur in the cases; the last branch is for west, where outward
        // means negative x. A case on another face needs its own branch.
        const double sign = (c.face == vmf_box_face::top)      ? (n[2] > 0 ? 1 : -1)
                            : (c.face == vmf_box_face::bottom) ? (n[2] < 0 ? 1 : -1)
                                                               : (n[0] < 0 ? 1 : -1);
        // Scales to unit length and turns the vector outward in one step.
        for (double& k : n) k *= sign / length;
        for (uint32_t v = kBoxVertices; v < m.vertex_count(); ++v) {
            EXPECT_NEAR(m.vertex(v).normal.x, n[0], 1e-5) << v;
            EXPECT_NEAR(m.vertex(v).normal.y, n[1], 1e-5) << v;
            EXPECT_NEAR(m.vertex(v).normal.z, n[2], 1e-5) << v;
        }
    }
}

// Curved 3 x 3 grids on the top of the box (0,0,0)-(64,64,8), points 32 units apart, offsets up:
// the normal at a point of the grid against its value worked out by hand, so a wrong diagonal in
// a quad (each quad of a curved grid bends along its diagonal) or a wrong triangle shows. With s =
// 32 and h the offset, the corner (0,0) of the bump lies in the quad's triangles (0,0)-(1,0)-(1,1)
// and (0,0)-(1,1)-(0,1), whose (C - A) x (B - A) are (-hs, 0, s^2) and (0, -hs, s^2): the normal
// is along (-h, -h, 2s). The other points sum the same way over their triangles.
TEST(SolidgenDisp, CurvedGridsGiveTheNormalsWorkedOutByHand) {
    const struct {
        const char* what;
        double offsets[3][3]; // [row][column]; row i at y = 32 i, column j at x = 32 j
        uint32_t row, column;
        double direction[3]; // the expected normal, before it is made of unit length
    } cases[] = {
        {"bump, corner (0,0)", {{0, 0, 0}, {0, 32, 0}, {0, 0, 0}}, 0, 0, {-1, -1, 2}},
        {"bump, corner (0,2)", {{0, 0, 0}, {0, 32, 0}, {0, 0, 0}}, 0, 2, {1, -1, 2}},
        {"bump, corner (2,0)", {{0, 0, 0}, {0, 32, 0}, {0, 0, 0}}, 2, 0, {-1, 1, 2}},
        {"bump, corner (2,2)", {{0, 0, 0}, {0, 32, 0}, {0, 0, 0}}, 2, 2, {1, 1, 2}},
        {"bump, edge (0,1)", {{0, 0, 0}, {0, 32, 0}, {0, 0, 0}}, 0, 1, {0, -1, 1}},
        {"bump, top", {{0, 0, 0}, {0, 32, 0}, {0, 0, 0}}, 1, 1, {0, 0, 1}},
        {"low bump, corner (0,0)", {{0, 0, 0}, {0, 16, 0}, {0, 0, 0}}, 0, 0, {-1, -1, 4}},
        // A twisted grid, offsets 32 (i - 1)(j - 1): corner (0,0) from (0, hs, s^2) and (hs, 0, s^2).
        {"twist, corner (0,0)", {{32, 0, -32}, {0, 0, 0}, {-32, 0, 32}}, 0, 0, {1, 1, 2}},
        {"twist, corner (0,2)", {{32, 0, -32}, {0, 0, 0}, {-32, 0, 32}}, 0, 2, {1, -1, 2}},
        {"twist, edge (0,1)", {{32, 0, -32}, {0, 0, 0}, {-32, 0, 32}}, 0, 1, {1, 0, 1}},
        {"twist, edge (1,0)", {{32, 0, -32}, {0, 0, 0}, {-32, 0, 32}}, 1, 0, {0, 1, 1}},
        {"twist, centre", {{32, 0, -32}, {0, 0, 0}, {-32, 0, 32}}, 1, 1, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vmf_displacement d;
        d.power = 1;
        d.start_position = {0, 0, 8};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                d.normals.push_back({0, 0, 1});
                d.distances.push_back(c.offsets[i][j]);
            }
        const parsed_map map = displaced_box(d);
        mesh m;
        ASSERT_EQ(build(m, map.solids.at(0)).status, SOLIDGEN_OK);
        ASSERT_EQ(m.vertex_count(), kBoxVertices + 9);
        const solidgen_vert& v = m.vertex(kBoxVertices + c.row * 3 + c.column);
        ASSERT_EQ(v.position.x, 32.0f * c.column);
        ASSERT_EQ(v.position.y, 32.0f * c.row);
        const double length = std::sqrt(c.direction[0] * c.direction[0] + c.direction[1] * c.direction[1] +
                                        c.direction[2] * c.direction[2]);
        EXPECT_NEAR(v.normal.x, c.direction[0] / length, 1e-6);
        EXPECT_NEAR(v.normal.y, c.direction[1] / length, 1e-6);
        EXPECT_NEAR(v.normal.z, c.direction[2] / length, 1e-6);
    }
}

// A grid folded onto a line has no surface normal anywhere: every vertex takes the face's.
TEST(SolidgenDisp, GridWithoutAreaTakesTheFaceNormal) {
    vmf_displacement d;
    d.power = 1;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Every offset points along +y, in the plane of the west face, so distances slide the
            // points within it.
            d.normals.push_back({0, 1, 0});
            d.distances.push_back(0);
        }
    // The west face (x = 0) with every point moved along y to y = 64: all of them on one line.
    const parsed_map flat = displaced_box(d, vmf_box_face::west, {64, 64, 64});
    // The first build has zero distances and serves only to learn where each grid point lies on
    // the face, so the test need not know which way the rows run.
    mesh first;
    ASSERT_EQ(build(first, flat.solids.at(0)).status, SOLIDGEN_OK);
    // A point at y = 16 gets distance 48, one already at 64 gets 0. The vertices come in the same
    // order as the distances.
    for (uint32_t v = 0; v < 9; ++v) d.distances[v] = 64.0 - first.vertex(kBoxVertices + v).position.y;
    const parsed_map folded = displaced_box(d, vmf_box_face::west, {64, 64, 64});
    mesh m;
    ASSERT_EQ(build(m, folded.solids.at(0)).status, SOLIDGEN_OK);
    for (uint32_t v = kBoxVertices; v < m.vertex_count(); ++v) {
        EXPECT_EQ(m.vertex(v).position.y, 64.0f) << v;
        // No triangle has an area here, so there is no direction to normalise, and dividing by a
        // zero length would give NaN. The outward normal of the west face is (-1, 0, 0).
        EXPECT_EQ(m.vertex(v).normal.x, -1.0f) << v;
        EXPECT_EQ(m.vertex(v).normal.y, 0.0f) << v;
        EXPECT_EQ(m.vertex(v).normal.z, 0.0f) << v;
    }
}

TEST(SolidgenDisp, MissingRowDataGivesZeroOffsetsAndNothingIsBorrowed) {
    // Each edit damages one part of the parsed data. Rows 1 and 2 are then compared, so a damaged
    // row is seen next to an intact one and values taken from a neighbour would show.
    struct edit_case {
        const char* what;
        void (*edit)(vdf_node* info);
        float row1[5]; // expected heights of row 1 above the face
        float row2[5];
    };
    // Cutting the row 1 distances at character 5 leaves "10 11", and cutting its normals at
    // character 11 leaves "0 0 1 0 0 1", two whole vectors. Either way the first two points keep
    // their offset and the others get zero. When a row is repeated, the first one counts.
    const edit_case cases[] = {
        {"complete", [](vdf_node*) {}, {10, 11, 12, 13, 14}, {20, 21, 22, 23, 24}},
        {"no distances",
         [](vdf_node* info) { vdf_next(info, "distances", nullptr)->name[0] = 'x'; },
         {0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0}},
        {"no normals",
         [](vdf_node* info) { vdf_next(info, "normals", nullptr)->name[0] = 'x'; },
         {0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0}},
        {"row2 missing",
         [](vdf_node* info) { pair_of(vdf_next(info, "distances", nullptr), "row2")->key[0] = 'x'; },
         {10, 11, 12, 13, 14},
         {0, 0, 0, 0, 0}},
        {"row2 not canonical",
         [](vdf_node* info) {
             vdf_node* distances = vdf_next(info, "distances", nullptr);
             // The real row is hidden first, so the look-alikes added next are the only
             // candidates.
             pair_of(distances, "row2")->key[0] = 'x';
             // A lenient reading of the number would accept some of these as row 2. None may
             // count, so the row stays flat and does not rise by 5.
             for (const char* key : {"row02", "row+2", "row2 ", "Row2"})
                 vdf_kv_append(distances, key, "5 5 5 5 5");
         },
         {10, 11, 12, 13, 14},
         {0, 0, 0, 0, 0}},
        {"row1 short",
         [](vdf_node* info) { pair_of(vdf_next(info, "distances", nullptr), "row1")->value[5] = '\0'; },
         {10, 11, 0, 0, 0},
         {20, 21, 22, 23, 24}},
        {"row1 normals short",
         [](vdf_node* info) { pair_of(vdf_next(info, "normals", nullptr), "row1")->value[11] = '\0'; },
         {10, 11, 0, 0, 0},
         {20, 21, 22, 23, 24}},
        {"row2 repeated",
         [](vdf_node* info) { vdf_kv_append(vdf_next(info, "distances", nullptr), "row2", "7 7 7 7 7"); },
         {10, 11, 12, 13, 14},
         {20, 21, 22, 23, 24}},
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Parsed anew for each case, because the edit changes the tree for good.
        const parsed_map map = displaced_box(example_displacement());
        c.edit(dispinfo_of(map));
        mesh m;
        EXPECT_EQ(build(m, map.solids.at(0)).status, SOLIDGEN_OK);
        ASSERT_EQ(m.vertex_count(), kBoxVertices + 25);
        for (uint32_t j = 0; j < 5; ++j) {
            // The face lies at z = 8, and the offsets point straight up.
            EXPECT_EQ(m.vertex(kBoxVertices + at(1, j)).position.z, 8 + c.row1[j]) << "row 1 column " << j;
            EXPECT_EQ(m.vertex(kBoxVertices + at(2, j)).position.z, 8 + c.row2[j]) << "row 2 column " << j;
        }
    }
}

TEST(SolidgenDisp, InfiniteOffsetRefusesTheFace) {
    const parsed_map map = displaced_box(example_displacement());
    vdf_node* distances = vdf_next(dispinfo_of(map), "distances", nullptr);
    // Of two pairs with the same key the first is used, so the old row has to be hidden before the
    // new one is added.
    pair_of(distances, "row3")->key[0] = 'x';
    vdf_kv_append(distances, "row3", "1e39 0 0 0 0"); // beyond single precision
    mesh m;
    const build_result r = build(m, map.solids.at(0));
    // One point that is not finite refuses the whole grid, not just the triangles that touch it.
    EXPECT_EQ(r.status, SOLIDGEN_DEGENERATE);
    EXPECT_EQ(r.errors, error_line("Skipping degenerate displacement\n"));
    EXPECT_EQ(m.vertex_count(), kBoxVertices);
    EXPECT_EQ(m.index_count(), 0u);
}

TEST(SolidgenDisp, DisplacedFaceWithoutFourCornersIsSkipped) {
    // A box with its top-west edge bevelled: the top has four corners, the bevel four, the west
    // face four, but the top is now a pentagon once a second cut takes a corner off it.
    std::vector<std::string> planes;
    {
        // Takes the plane texts from a generated box, so the six faces keep the winding and the
        // order that the writer gives them.
        const parsed_map box = parse_solid(vmf_box({0, 0, 0}, {64, 64, 64}));
        uint32_t it = 0;
        while (const vdf_node* side = vdf_next(box.solids.at(0), "side", &it))
            planes.push_back(kv_get(side, "plane", ""));
    }
    planes.push_back("(0 32 64) (32 0 64) (0 0 32)"); // cuts the corner at (0, 0, 64)
    tree_ptr solid = hand_solid(planes);
    // Children follow the order of the plane texts; the generated box lists its top first and its
    // bottom second.
    vdf_node* top = solid->children[0];
    // Power alone is enough: without a start position the first corner is used, and without rows
    // the grid stays flat.
    vdf_node* info = vdf_create_node(top, "dispinfo");
    vdf_kv_append(info, "power", "2");
    vdf_node* bottom = solid->children[1];
    vdf_node* info2 = vdf_create_node(bottom, "dispinfo");
    vdf_kv_append(info2, "power", "2");
    mesh m;
    const uint32_t before = m.vertex_count();
    const build_result r = build(m, solid.get());
    // One refused face marks the whole solid as degenerate, even though the other displaced face
    // is built.
    EXPECT_EQ(r.status, SOLIDGEN_DEGENERATE);
    EXPECT_EQ(count_of(r.errors, "Skipping degenerate displacement"), 1u);
    EXPECT_EQ(count_of(r.errors, "Skipping degenerate face"), 0u);
    EXPECT_EQ(m.index_count(), 96u); // the bottom still builds
    // The 25 grid vertices of the bottom are there in addition to the plain corners of the solid.
    EXPECT_GT(m.vertex_count(), before + 25);
}

TEST(SolidgenDisp, DispTriAppendsInOrderAndNeverWritesPastTheBuffer) {
    solidgen_ctx ctx{};
    solidgen_ctx_init(&ctx);
    // Raises the count without writing the entries; the test does not read them. With a starting
    // capacity of 128, the third index of the next triangle no longer fits, so the buffer must
    // grow in the middle of it.
    qvl_sb_inc(ctx.indices, 126); // two slots left
    solid_disp_tri(&ctx, 7, 8, 9);
    ASSERT_EQ(qvl_sb_count(ctx.indices), 129u);
    EXPECT_GE(qvl_sb_cap(ctx.indices), 129u);
    // Read through ctx again after the call, because growing may have moved the buffer.
    EXPECT_EQ(ctx.indices[126], 7u);
    EXPECT_EQ(ctx.indices[127], 8u);
    EXPECT_EQ(ctx.indices[128], 9u);
    solidgen_ctx_free(&ctx);
}
