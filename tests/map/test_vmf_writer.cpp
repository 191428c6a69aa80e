// The VMF fixture writer: other tests build their maps with it, so its geometry and layout
// must match what the level editor saves.
#include "fixtures/vmf_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

using namespace qvl_fixture;

namespace {

// Outward normal with the brush builder's rule: (p2 - p3) x (p1 - p3), normalised.
vmf_point plane_normal(const std::array<vmf_point, 3>& p) {
    const double ux = p[1].x - p[2].x, uy = p[1].y - p[2].y, uz = p[1].z - p[2].z;
    const double vx = p[0].x - p[2].x, vy = p[0].y - p[2].y, vz = p[0].z - p[2].z;
    vmf_point n{uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
    // For the corner points (5568 -448 -80) (5568 640 -80) (6656 640 -80) the z part is (-1088) *
    // (-1088), which is positive, so the face looks up. Three points on one line give length 0 and
    // NaN parts, which fail every EXPECT_NEAR.
    const double len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    return {n.x / len, n.y / len, n.z / len};
}

// The search resumes one character after each hit, so overlapping hits count as well.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

} // namespace

TEST(VmfWriter, BoxFacesPointOutwardInEditorOrder) {
    const vmf_solid box = vmf_box({-16, 8, 0}, {48, 72, 32});
    // Must stop the test on failure, as the loop below indexes six sides.
    ASSERT_EQ(box.sides.size(), 6u);
    // Top, bottom, west, east, north, south: the same order in which vmf_box takes its materials.
    const std::array<vmf_point, 6> expected = {
        {{0, 0, 1}, {0, 0, -1}, {-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}}};
    for (size_t i = 0; i < 6; ++i) {
        const vmf_point n = plane_normal(box.sides[i].plane);
        EXPECT_NEAR(n.x, expected[i].x, 1e-12) << "side " << i;
        EXPECT_NEAR(n.y, expected[i].y, 1e-12) << "side " << i;
        EXPECT_NEAR(n.z, expected[i].z, 1e-12) << "side " << i;
    }
    // Same text as a block the editor saved (corpus map box13, first world solid).
    const vmf_solid real = vmf_box({5568, -448, -96}, {6656, 640, -80});
    vmf_document doc;
    doc.world_solids.push_back(real);
    const std::string text = doc.text();
    // Exact text checks more than the normals can: starting the three points at another corner in
    // the same turning direction gives the same normal. This is the top face at z -80, the next
    // one the south face at y -448.
    EXPECT_NE(text.find("\"plane\" \"(5568 -448 -80) (5568 640 -80) (6656 640 -80)\""), std::string::npos);
    EXPECT_NE(text.find("\"plane\" \"(6656 -448 -96) (5568 -448 -96) (5568 -448 -80)\""), std::string::npos);
}

TEST(VmfWriter, PerFaceMaterials) {
    vmf_solid box = vmf_box({0, 0, 0}, {64, 64, 64}, {"TOP", "BOTTOM", "W", "E", "N", "S"});
    EXPECT_EQ(vmf_box_side(box, vmf_box_face::top).material, "TOP");
    EXPECT_EQ(vmf_box_side(box, vmf_box_face::south).material, "S");
    // Checks the position as well as the label: the north side must lie on the box's largest y.
    EXPECT_EQ(vmf_box_side(box, vmf_box_face::north).plane[0].y, 64);
}

TEST(VmfWriter, NumbersAndLayout) {
    EXPECT_EQ(vmf_number(64), "64");
    // Negative zero must lose its sign, or a computed coordinate could be written as "-0".
    EXPECT_EQ(vmf_number(-0.0), "0");
    EXPECT_EQ(vmf_number(0.25), "0.25");
    EXPECT_EQ(vmf_number(-4.04823e-06), "-4.04823e-06");

    vmf_document doc;
    doc.visgroups.push_back({"Outer", 3, {{"Inner", 9, {}}}});
    vmf_solid box = vmf_box({0, 0, 0}, {64, 64, 64});
    box.visgroup_ids = {3, 9};
    doc.world_solids.push_back(box);
    vmf_solid hidden = vmf_box({0, 0, 0}, {8, 8, 8});
    hidden.hidden = true;
    doc.world_solids.push_back(hidden);
    vmf_entity prop = vmf_prop("prop_static", "models/a.mdl", {1, 2, 3}, {0, 90, 0});
    prop.uniformscale(2);
    doc.entities.push_back(prop);
    doc.entities.push_back(vmf_func_instance("instances/door.vmf", {100, 0, 0}));
    const std::string text = doc.text();

    // The needle starts with one tab and ends at the line break, so it finds the nested group
    // behind its two tabs once, and neither the "visgroups" block nor a "visgroupid" key.
    EXPECT_EQ(count_of(text, "\tvisgroup\n"), 2u);
    EXPECT_NE(text.find("\t\tvisgroup\n\t\t{\n\t\t\t\"name\" \"Inner\"\n"), std::string::npos);
    EXPECT_EQ(count_of(text, "\"visgroupid\" \"9\""), 2u); // the group and the solid
    // A hidden solid is wrapped in a block of its own, which moves it one level deeper.
    EXPECT_NE(text.find("\thidden\n\t{\n\t\tsolid\n"), std::string::npos);
    // One search over several lines also fixes the order of the keys and that nothing stands
    // between them.
    EXPECT_NE(
        text.find("\"classname\" \"prop_static\"\n\t\"angles\" \"0 90 0\"\n\t\"model\" \"models/a.mdl\"\n"
                  "\t\"origin\" \"1 2 3\"\n\t\"uniformscale\" \"2\"\n"),
        std::string::npos);
    EXPECT_NE(text.find("\"file\" \"instances/door.vmf\""), std::string::npos);
    EXPECT_EQ(count_of(text, "{"), count_of(text, "}"));

    doc.crlf = true;
    const std::string crlf = doc.text();
    // The text above was made before crlf was set, so each of its line breaks must have a
    // counterpart here; one left as a bare "\n" would make the counts differ.
    EXPECT_EQ(count_of(crlf, "\r\n"), count_of(text, "\n"));
}

TEST(VmfWriter, DisplacementRows) {
    vmf_solid box = vmf_box({0, 0, 0}, {64, 64, 8});
    vmf_displacement disp;
    disp.power = 3;
    disp.start_position = {0, 0, 8};
    // Power 3 gives 2^3 + 1 = 9 points a side, so 9 * 9 = 81 distances.
    disp.distances.assign(81, 0);
    // Distances are stored row by row: index 9 * 2 + 4 = 22 is the fifth value of "row2", as the
    // search below expects.
    disp.distances[9 * 2 + 4] = 12.5;
    vmf_box_side(box, vmf_box_face::top).displacement = disp;
    vmf_document doc;
    doc.world_solids.push_back(box);
    const std::string text = doc.text();
    EXPECT_NE(text.find("\"power\" \"3\""), std::string::npos);
    EXPECT_NE(text.find("\"startposition\" \"[0 0 8]\""), std::string::npos);
    EXPECT_NE(text.find("\"row2\" \"0 0 0 0 12.5 0 0 0 0\""), std::string::npos);
    // Vectors take three numbers a point, so a row holds 27. The test sets none of them, and they
    // come out pointing up.
    EXPECT_NE(text.find("\"row8\" \"0 0 1 0 0 1 0 0 1 0 0 1 0 0 1 0 0 1 0 0 1 0 0 1 0 0 1\""),
              std::string::npos);
    // Rows count from 0, so "row8" is the last of the nine.
    EXPECT_EQ(text.find("\"row9\""), std::string::npos);
}
