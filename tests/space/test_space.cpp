// The solid grid, its fill from the entities (what the compiler keeps), the leak report and the
// walk over standing places, on small generated levels.
#include "common/capture.hpp"
#include "core/qvl_core.h"
#include "core/qvl_status.hpp"
#include "core/qvl_walk_budget.hpp"
#include "fixtures/hostile_maps.h"
#include "fixtures/vmf_writer.h"
#include "map/vmf_map.h"
#include "space/qvl_space.h"
#include "space/space_detail.hpp"
#include "space/column_check.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace qvl_fixture;
namespace fs = std::filesystem;

namespace {

// Builds small levels, writes them to disk, loads them and checks which space counts as inside,
// where it leaks and where a player can walk. The calls go in a fixed order: build the solid grid,
// fill it from the entities, walk from the spawns, set a height band, then ask for cuts or clip
// triangles. The fill decides which faces are kept, and the walk which floors are reached; the
// band and the clip rest on the walk's result. The fixture owns the temporary directory and the
// log of the latest fill, while maps and spaces are freed by their smart pointers.
struct map_deleter {
    void operator()(vmf_map* m) const { vmf_free(m); }
};
struct space_deleter {
    void operator()(qvl_space* s) const { qvl_space_free(s); }
};
using map_ptr = std::unique_ptr<vmf_map, map_deleter>;
using space_ptr = std::unique_ptr<qvl_space, space_deleter>;

constexpr const char* kWall = "BRICK/BRICKWALL001";

// A hollow box: inner corners lo..hi, walls `t` thick, every face of one material.
void add_room(vmf_document& doc, vmf_point lo, vmf_point hi, double t = 16, const char* roof = kWall) {
    vmf_add_room(doc, lo, hi, kWall, roof, t);
}

vmf_entity spawn(vmf_point p) {
    return vmf_entity_of("info_player_start").origin(p);
}

// Fixture for the usual path of a test: describe a document, load it, fill it, then query the
// result. Maps are passed on as raw pointers, so the test has to keep the owning map while it
// still fills or walks with it.
class Space : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directories.
        dir_ = fs::temp_directory_path() / ("qvl_space_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Writes the document under the given name and loads it back. A second load with the same name
    // overwrites the first file, so a test that wants two levels on disk passes two names.
    map_ptr load(const vmf_document& doc, const std::string& name = "level") {
        const fs::path path = dir_ / (name + ".vmf");
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return a map. After a failure the caller may hold a null pointer.
        EXPECT_TRUE(doc.write(path));
        map_ptr map;
        // The loader's output is captured and dropped, which keeps it out of both the test output
        // and the log that the leak checks read.
        qvl_test::capture([&] { map.reset(vmf_init(path.string().c_str())); });
        EXPECT_TRUE(map);
        return map;
    }

    // The solid grid, filled from the entities; the log of the fill in `log`.
    space_ptr filled(vmf_map* map, int threads = 0) {
        // Cells are 16 units wide, the same as the default wall thickness. The thread count is
        // handed through so that a test can compare one thread with the default.
        space_ptr s(qvl_space_build(map, 16, threads));
        EXPECT_TRUE(s);
        const auto c = qvl_test::capture([&] { qvl_space_fill_entities(s.get(), map); });
        // Joins both streams, so the checks do not depend on which of them carries the leak
        // report. Each call replaces the log of the fill before it.
        log = c.out + c.err;
        return s;
    }

    fs::path dir_;
    std::string log;
};

// A horizontal triangle around (x, y, z) facing up or down, wound as the brush builder winds it.
std::array<solidgen_vert, 3> flat(float x, float y, float z, bool up) {
    std::array<solidgen_vert, 3> t{};
    t[0].position = {x - 4, y - 4, z};
    // Clockwise seen from the side the triangle faces. For up, the edges (0, 8) and (8, 0) have
    // the cross product 0 * 0 - 8 * 8 = -64, negative and so clockwise from above; for down, the
    // last two corners are swapped.
    t[1].position = up ? v3f{x - 4, y + 4, z} : v3f{x + 4, y - 4, z};
    t[2].position = up ? v3f{x + 4, y - 4, z} : v3f{x - 4, y + 4, z};
    for (auto& v : t) v.normal = {0, 0, up ? 1.0f : -1.0f};
    return t;
}

bool face_kept(const qvl_space* s, float x, float y, float z, bool up) {
    const auto t = flat(x, y, z, up);
    // Compared with 1 so that another non-zero result, such as an error value, would not pass for
    // a kept face.
    return qvl_space_face_inside(s, t.data()) == 1;
}

TEST_F(Space, SealedRoomKeepsTheFacesLookingIntoIt) {
    vmf_document doc;
    add_room(doc, {-256, -256, 0}, {256, 256, 256});
    doc.entities.push_back(spawn({0, 0, 8}));
    auto map = load(doc);
    auto s = filled(map.get());
    qvl_space_info info;
    qvl_space_get_info(s.get(), &info);
    EXPECT_FALSE(info.leaked);
    EXPECT_EQ(info.cell, 16.0f);
    EXPECT_GT(info.inside_cells, 0u);
    EXPECT_EQ(log, "");
    // The query takes a null output when the caller wants just the yes or no.
    EXPECT_FALSE(qvl_space_get_leak(s.get(), nullptr));

    EXPECT_TRUE(face_kept(s.get(), 0, 0, 0, true));     // floor
    EXPECT_TRUE(face_kept(s.get(), 0, 0, 256, false));  // roof's underside
    // The roof spans 256 to 272, so this is its upper face; the one at 256 above is the same brush
    // seen from within the room.
    EXPECT_FALSE(face_kept(s.get(), 0, 0, 272, true));  // roof's top, looking into the void
    EXPECT_FALSE(face_kept(s.get(), 0, 0, -16, false)); // floor's underside
    EXPECT_TRUE(qvl_space_point_inside(s.get(), {100, 100, 100}));
    EXPECT_FALSE(qvl_space_point_inside(s.get(), {0, 0, 1000}));
}

TEST_F(Space, OneCellHoleLeaksNamingTheEntityAndThePlace) {
    vmf_document doc;
    // The roof of the sealed room with a 16-unit hole at (0..16, 0..16).
    add_room(doc, {-256, -256, 0}, {256, 256, 256});
    // Index 1 is the roof that add_room pushed; four slabs take its place.
    doc.world_solids.erase(doc.world_solids.begin() + 1);
    // Two slabs cover everything left of x = 0 and right of x = 16. The two after them fill the
    // strip between, except for y from 0 to 16, which leaves a square one cell wide.
    doc.world_solids.push_back(vmf_box({-272, -272, 256}, {0, 272, 272}, kWall));
    doc.world_solids.push_back(vmf_box({16, -272, 256}, {272, 272, 272}, kWall));
    doc.world_solids.push_back(vmf_box({0, -272, 256}, {16, 0, 272}, kWall));
    doc.world_solids.push_back(vmf_box({0, 16, 256}, {16, 272, 272}, kWall));
    doc.entities.push_back(
        vmf_entity_of("info_player_start").set("targetname", "start_a").origin({-100, 50, 8}));
    auto map = load(doc);
    auto s = filled(map.get());
    qvl_space_leak leak;
    ASSERT_TRUE(qvl_space_get_leak(s.get(), &leak));
    EXPECT_STREQ(leak.classname, "info_player_start");
    EXPECT_STREQ(leak.targetname, "start_a");
    // The centre of the hole is (8, 8, 264). A distance of up to 40 units, two and a half cells,
    // is accepted because the place is found on the grid.
    EXPECT_NEAR(std::hypot(leak.hole.x - 8, leak.hole.y - 8, leak.hole.z - 264), 0, 40)
        << leak.hole.x << " " << leak.hole.y << " " << leak.hole.z;
    EXPECT_NE(log.find("Leak: the space around info_player_start 'start_a' at (-100 50 8)"),
              std::string::npos)
        << log;
    // Once, and every face is kept.
    EXPECT_EQ(log.find("Leak", log.find("Leak") + 1), std::string::npos) << log;
    // After a leak inside and outside can no longer be told apart, so the roof's top, dropped in
    // the sealed room, is kept, and a point far above the level counts as inside.
    EXPECT_TRUE(face_kept(s.get(), 100, 100, 272, true));
    EXPECT_TRUE(qvl_space_point_inside(s.get(), {0, 0, 5000}));
}

// Levels sealed by a toolsskybox hull that is a func_brush named structure_seal rather than
// world brushes: the compiler seals with it; any other brush entity's hull does not seal.
TEST_F(Space, StructureSealHullSealsLikeTheWorld) {
    struct hull_case {
        const char* classname;
        const char* targetname;
        bool leaks;
    };
    // The cases pin three rules: the name is compared without regard to case, it must match as a
    // whole, and the class must be func_brush. A suffix or another class leaves the level open.
    for (const hull_case& c :
         {hull_case{"func_brush", "structure_seal", false}, hull_case{"func_brush", "Structure_Seal", false},
          hull_case{"func_brush", "structure_seal_2", true},
          hull_case{"func_detail", "structure_seal", true}}) {
        SCOPED_TRACE(std::string(c.classname) + " '" + c.targetname + "'");
        vmf_document doc;
        // The level is open at its top; the hull around it closes it.
        add_room(doc, {-256, -256, 0}, {256, 256, 256});
        // Takes off the level's roof, so that whatever is above it is held in by the hull or by
        // nothing.
        doc.world_solids.erase(doc.world_solids.begin() + 1);
        // Built in a document of its own to reuse add_room; its six brushes then move into the
        // entity and never become world brushes.
        vmf_document hull;
        add_room(hull, {-512, -512, -128}, {512, 512, 512}, 16, "TOOLS/TOOLSSKYBOX");
        vmf_entity seal = vmf_entity_of(c.classname).set("targetname", c.targetname);
        for (const auto& b : hull.world_solids) {
            seal.solids.push_back(b);
            // add_room gives the sky material to the roof alone, so the other brushes are
            // repainted side by side to make the whole hull of one material.
            for (auto& side : seal.solids.back().sides) side.material = "TOOLS/TOOLSSKYBOX";
        }
        doc.entities.push_back(seal);
        // The light sits above the level's open top at 256 and below the hull's roof at 512. The
        // fill therefore starts in the space that the hull alone can close.
        doc.entities.push_back(vmf_entity_of("light").origin({0, 0, 300}));
        auto map = load(doc);
        auto s = filled(map.get());
        qvl_space_info info;
        qvl_space_get_info(s.get(), &info);
        EXPECT_EQ(info.leaked != 0, c.leaks) << log;
        EXPECT_EQ(log.find("Leak") != std::string::npos, c.leaks) << log;
        // A leak keeps everything, so these checks of what is kept and dropped make sense in the
        // sealed cases alone.
        if (!c.leaks) {
            EXPECT_TRUE(face_kept(s.get(), 0, 0, 0, true)); // the level's floor
            EXPECT_FALSE(qvl_space_point_inside(s.get(), {0, 0, 1000}));
        }
    }
}

// A wall of two brushes touching along the way through it: wherever their seam falls against the
// walk's columns (one seam lies on a line of column centres), there is no way between them.
TEST_F(Space, NoWayBetweenTwoBrushesThatTouch) {
    // Sixteen seams one unit apart try each whole-unit offset within one 16-unit cell.
    for (int seam = 0; seam < 16; ++seam) {
        SCOPED_TRACE("seam at y = " + std::to_string(seam));
        vmf_document doc;
        add_room(doc, {-512, -256, 0}, {512, 256, 256});
        // Brush entities, so that only the walk (not the fill) stands in the way.
        for (const auto& [y0, y1] : {std::pair<double, double>{-256, seam}, {seam, 256}}) {
            vmf_entity part = vmf_entity_of("func_detail");
            // The two halves meet at the seam and together span the room's depth and height, so
            // the seam is the one place where a way through could appear.
            part.solids.push_back(vmf_box({-64, y0, 0}, {64, y1, 256}, kWall));
            doc.entities.push_back(part);
        }
        doc.entities.push_back(spawn({-300, 0, 8}));
        auto map = load(doc);
        auto s = filled(map.get());
        // The ASSERT inside the lambda leaves the lambda and not the test; a failed walk is
        // recorded and the checks below still run.
        qvl_test::capture([&] { ASSERT_EQ(qvl_space_walk(s.get(), map.get(), 1), 1); });
        float z = 0;
        // Shows that the walk did spread on the spawn's side. Without it, a walk that got nowhere
        // would also pass the check on the far side.
        EXPECT_TRUE(qvl_space_reach_floor(s.get(), -300, 100, INFINITY, &z));
        EXPECT_FALSE(qvl_space_reach_floor(s.get(), 300, 0, INFINITY, &z)) << "walked through the seam";
    }
}

// A func_brush across the way: it blocks the walk unless it starts disabled (a blocker the level
// turns on later) or is never solid.
TEST_F(Space, DisabledFuncBrushDoesNotBlockTheWalk) {
    struct blocker_case {
        const char* key;
        const char* value;
        bool passes;
    };
    // An absent key and a StartDisabled of 0 both block. Solidity 1 lets the walk through and 2
    // blocks, so the value matters and not just the presence of the key.
    for (const blocker_case& c :
         {blocker_case{"", "", false}, blocker_case{"StartDisabled", "0", false},
          blocker_case{"StartDisabled", "1", true}, blocker_case{"Solidity", "1", true},
          blocker_case{"Solidity", "2", false}}) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        vmf_document doc;
        add_room(doc, {-512, -256, 0}, {512, 256, 256});
        vmf_entity blocker = vmf_entity_of("func_brush");
        // The first case has an empty key and leaves the entity without an extra setting, which
        // tests the default.
        if (*c.key) blocker.set(c.key, c.value);
        // Covers the full depth and height of the room, so there is no way round it, under it or
        // over it.
        blocker.solids.push_back(vmf_box({-8, -256, 0}, {8, 256, 256}, "TOOLS/TOOLSCLIP"));
        doc.entities.push_back(blocker);
        doc.entities.push_back(spawn({-300, 0, 8}));
        auto map = load(doc);
        auto s = filled(map.get());
        qvl_test::capture([&] { ASSERT_EQ(qvl_space_walk(s.get(), map.get(), 1), 1); });
        float z = 0;
        // The far side counts as reached on a result of exactly 1, turned into a bool to match the
        // expectation.
        EXPECT_EQ(qvl_space_reach_floor(s.get(), 300, 0, INFINITY, &z) == 1, c.passes);
    }
}

// A pit beside a raised floor, a trigger_hurt at its bottom: a player who drops in and is killed
// does not stand there, so the walk does not reach the pit's floor; one that only hurts, that
// starts disabled, or that moves with a parent (named by its key or by an output's SetParent)
// leaves it a floor like any other.
TEST_F(Space, KillVolumeUnderTheFloorIsNotWalked) {
    struct kill_case {
        const char* damage;
        const char* start_disabled;
        const char* parent; // "key": a parentname; "output": parented by another entity's output
        bool reached;
    };
    for (const kill_case& c :
         {kill_case{"100000", "0", "", false}, kill_case{"100", "0", "", false},
          kill_case{"99", "0", "", true}, kill_case{"100000", "1", "", true},
          kill_case{"100000", "0", "key", true}, kill_case{"100000", "0", "output", true}}) {
        SCOPED_TRACE(std::string("damage ") + c.damage + ", StartDisabled " + c.start_disabled + ", parent " +
                     c.parent);
        vmf_document doc;
        add_room(doc, {-512, -256, -512}, {512, 256, 256});
        doc.world_solids.push_back(vmf_box({-512, -256, -512}, {256, 256, 0}, kWall));
        vmf_entity hurt =
            vmf_entity_of("trigger_hurt").set("damage", c.damage).set("StartDisabled", c.start_disabled);
        hurt.set("targetname", "Pit_Killer");
        if (std::string(c.parent) == "key") hurt.set("parentname", "crusher");
        hurt.solids.push_back(vmf_box({256, -256, -512}, {512, 256, -400}, "TOOLS/TOOLSTRIGGER"));
        doc.entities.push_back(hurt);
        doc.entities.push_back(spawn({-300, 0, 8}));
        if (std::string(c.parent) == "output")
            doc.extra = "entity\n{\n\t\"id\" \"900\"\n\t\"classname\" \"logic_auto\"\n\tconnections\n\t{\n"
                        "\t\t\"OnMapSpawn\" \"pit_killer\x1b"
                        "SetParent\x1b"
                        "crusher\x1b"
                        "0\x1b"
                        "-1\"\n\t}\n}\n";
        auto map = load(doc);
        auto s = filled(map.get());
        qvl_test::capture([&] { ASSERT_EQ(qvl_space_walk(s.get(), map.get(), 1), 1); });
        float z = 0;
        EXPECT_TRUE(qvl_space_reach_floor(s.get(), 100, 0, INFINITY, &z));
        EXPECT_EQ(qvl_space_reach_floor(s.get(), 400, 0, INFINITY, &z) == 1, c.reached);
        v3f box[2];
        ASSERT_TRUE(qvl_space_reach_bounds(s.get(), box));
        EXPECT_NEAR(box[0].z, c.reached ? -512 : 0, 0.5) << "the lowest reached floor";
    }
}

// Walking off a ledge: a fall the engine's fall speed makes fatal (over 655 units), or one through a
// kill volume on the way down, leaves the floor below unreached; a lift (a func_movelinear, or a
// brush moving with a parent) carries players down its column instead.
TEST_F(Space, FallsThatKillAreNotWalked) {
    struct fall_case {
        const char* what;
        double drop;
        bool kill_on_the_way;
        const char* lift; // the ledge is a thin platform of this class over the lower floor
        bool reached;
    };
    for (const fall_case& c :
         {fall_case{"600 units", 600, false, "", true}, fall_case{"700 units", 700, false, "", false},
          fall_case{"600 units through a kill volume", 600, true, "", false},
          fall_case{"1000 units on a lift", 1000, false, "func_movelinear", true},
          fall_case{"1000 units on a brush moving with its parent", 1000, false, "func_brush", true},
          fall_case{"1000 units off a func_detail", 1000, false, "func_detail", false}}) {
        SCOPED_TRACE(c.what);
        vmf_document doc;
        add_room(doc, {-512, -256, -c.drop}, {512, 256, 256});
        if (*c.lift) {
            vmf_entity lift = vmf_entity_of(c.lift);
            if (std::string(c.lift) == "func_brush") lift.set("parentname", "lift_train");
            lift.solids.push_back(vmf_box({-512, -256, -16}, {0, 256, 0}, kWall));
            doc.entities.push_back(lift);
        } else {
            doc.world_solids.push_back(vmf_box({-512, -256, -c.drop}, {0, 256, 0}, kWall));
        }
        if (c.kill_on_the_way) {
            vmf_entity hurt = vmf_entity_of("trigger_hurt").set("damage", "500");
            hurt.solids.push_back(vmf_box({0, -256, -300}, {512, 256, -200}, "TOOLS/TOOLSTRIGGER"));
            doc.entities.push_back(hurt);
        }
        doc.entities.push_back(spawn({-300, 0, 8}));
        auto map = load(doc);
        auto s = filled(map.get());
        qvl_test::capture([&] { ASSERT_EQ(qvl_space_walk(s.get(), map.get(), 1), 1); });
        float z = 0;
        EXPECT_EQ(qvl_space_reach_floor(s.get(), 300, 0, INFINITY, &z) == 1, c.reached);
    }
}

TEST_F(Space, WallsThinnerThanACellHoldTheFill) {
    vmf_document doc;
    // Two-unit walls off the cell lines, and a wall of one unit parting the room in two.
    add_room(doc, {-251, -253, 3}, {249, 250, 203}, 2);
    // One unit thick and between floor and roof from wall to wall. A grid that marked a cell solid
    // by testing its centre alone could miss it, and the fill would pass.
    doc.world_solids.push_back(vmf_box({37, -253, 3}, {38, 250, 203}, kWall));
    // The fill starts at x = -100, left of the parting wall; the two point checks below lie on
    // either side of it.
    doc.entities.push_back(vmf_entity_of("info_target").origin({-100, 0, 50}));
    auto map = load(doc);
    auto s = filled(map.get());
    qvl_space_info info;
    qvl_space_get_info(s.get(), &info);
    EXPECT_FALSE(info.leaked) << log;
    EXPECT_TRUE(qvl_space_point_inside(s.get(), {-100, 100, 100}));
    EXPECT_FALSE(qvl_space_point_inside(s.get(), {150, 0, 100})); // beyond the thin wall: not reached
}

TEST_F(Space, PropsAndBrushEntitiesInTheVoidAreOutside) {
    vmf_document doc;
    add_room(doc, {-256, -256, 0}, {256, 256, 256});
    doc.entities.push_back(spawn({0, 0, 8}));
    // Stands far outside the room. If props started the fill, it would begin in the void and the
    // level would be reported as leaking.
    doc.entities.push_back(vmf_prop("prop_static", "models/props/crate.mdl", {2000, 0, 0}));
    vmf_entity detail = vmf_entity_of("func_detail");
    detail.solids.push_back(vmf_box({1500, 0, 0}, {1600, 100, 100}));
    doc.entities.push_back(detail);
    vmf_entity inner = vmf_entity_of("func_detail");
    // A brush entity within the room, as a counterpart to the one in the void: the same class has
    // to be kept or dropped by where it stands.
    inner.solids.push_back(vmf_box({0, 0, 0}, {64, 64, 64}));
    doc.entities.push_back(inner);
    auto map = load(doc);
    auto s = filled(map.get());
    qvl_space_info info;
    qvl_space_get_info(s.get(), &info);
    EXPECT_FALSE(info.leaked) << "a static prop does not start the fill";
    EXPECT_FALSE(qvl_space_point_inside(s.get(), {2000, 0, 0}));
    EXPECT_FALSE(qvl_space_point_inside(s.get(), {1550, 50, 100}));
    EXPECT_TRUE(qvl_space_point_inside(s.get(), {32, 32, 64}));
    // Without knowing what drew a triangle: the void brush's top and the hull's outer faces go,
    // the brush entity's top in the room and the floor stay.
    const auto kept = [&](float x, float y, float z, bool up) {
        const auto t = flat(x, y, z, up);
        return qvl_space_triangle_inside(s.get(), t.data()) == 1;
    };
    // The height of 100 is the top of the brush in the void, and 272 on the next line is the
    // outside of the room's roof.
    EXPECT_FALSE(kept(1550, 50, 100, true));
    EXPECT_FALSE(kept(0, 0, 272, true));
    EXPECT_TRUE(kept(32, 32, 64, true));
    EXPECT_TRUE(kept(100, 100, 0, true));
}

// The kept parts of triangles: their area and box, as qvl_space_keep hands them on.
struct kept_parts {
    double area = 0;
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    bool wound_alike = true; // every part turns as the triangle it came from

    static void add(void* user, const solidgen_vert* t) {
        auto* k = static_cast<kept_parts*>(user);
        const v3f a = t[0].position, b = t[1].position, c = t[2].position;
        // Clockwise seen from above for an upward face: a negative area in (x, y).
        const double cross = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        k->wound_alike = k->wound_alike && cross <= 0;
        k->area += -cross / 2;
        for (const v3f& p : {a, b, c}) {
            const float q[3] = {p.x, p.y, p.z};
            for (int w = 0; w < 3; ++w)
                k->lo[w] = std::min(k->lo[w], q[w]), k->hi[w] = std::max(k->hi[w], q[w]);
        }
    }
};

// The top of a slab at z, x0..x1 by y0..y1, as two triangles wound as the brush builder winds them.
kept_parts keep_top(const qvl_space* s, float x0, float y0, float x1, float y1, float z) {
    const v3f q[4] = {{x0, y0, z}, {x0, y1, z}, {x1, y1, z}, {x1, y0, z}};
    kept_parts out;
    for (const auto& tri : {std::array<v3f, 3>{q[0], q[1], q[2]}, std::array<v3f, 3>{q[0], q[2], q[3]}}) {
        solidgen_vert t[3]{};
        for (int k = 0; k < 3; ++k) t[k].position = tri[k], t[k].normal = {0, 0, 1};
        qvl_space_keep(s, t, kept_parts::add, &out);
    }
    return out;
}

// A floor slab wider than the sealed room it lies in, running on under the walls into the void:
// the compiler keeps the part in the room, none under the walls and none outside.
TEST_F(Space, FloorRunningUnderTheWallIntoTheVoidIsKeptInTheRoomOnly) {
    vmf_document doc;
    add_room(doc, {-256, -256, 0}, {256, 256, 256});
    doc.world_solids[0] = vmf_box({-1024, -1024, -16}, {1024, 1024, 0}, kWall);
    // A crate standing on the floor hides the floor under it.
    doc.world_solids.push_back(vmf_box({-64, -64, 0}, {64, 64, 64}, kWall));
    doc.entities.push_back(spawn({100, 100, 8}));
    auto map = load(doc);
    auto s = filled(map.get());
    ASSERT_EQ(log, "");
    const kept_parts floor = keep_top(s.get(), -1024, -1024, 1024, 1024, 0);
    EXPECT_NEAR(floor.area, 512.0 * 512 - 128 * 128, 1);
    EXPECT_TRUE(floor.wound_alike);
    EXPECT_FLOAT_EQ(floor.lo[0], -256);
    EXPECT_FLOAT_EQ(floor.hi[1], 256);
    // The crate's top and the room's roof seen from the room are whole; the hull's top goes.
    EXPECT_NEAR(keep_top(s.get(), -64, -64, 64, 64, 64).area, 128 * 128, 1e-3);
    EXPECT_EQ(keep_top(s.get(), -272, -272, 272, 272, 272).area, 0);
    // A leaking or unfilled space keeps everything whole.
    space_ptr unfilled(qvl_space_build(map.get(), 16, 1));
    EXPECT_NEAR(keep_top(unfilled.get(), -1024, -1024, 1024, 1024, 0).area, 2048.0 * 2048, 1);
}

// Forty thousand entities standing on the roof of a large sealed hull (its top off the cells'
// grid, so each stands in a solid cell and starts from the free cell over it, out in the void):
// each such fill is taken back, and the void it ran into stays known, so they cost next to nothing
// and leave the inside as one entity within leaves it.
TEST_F(Space, ManyEntitiesOnTheRoofCostNothingMore) {
    vmf_document doc;
    add_room(doc, {-8000, -8000, 0}, {8000, 8000, 1000});
    doc.world_solids[1] = vmf_box({-8016, -8016, 1000}, {8016, 8016, 1003}, kWall);
    doc.entities.push_back(vmf_entity_of("light").origin({0, 0, 500}));
    auto one = load(doc, "one");
    std::mt19937 random(3);
    std::uniform_int_distribution<int> across(-8000, 8000);
    for (int k = 0; k < 40000; ++k)
        doc.entities.push_back(
            vmf_entity_of("info_target").origin({double(across(random)), double(across(random)), 1003}));
    auto many = load(doc, "many");
    qvl_space_info alone{}, crowded{};
    auto s = filled(one.get());
    qvl_space_get_info(s.get(), &alone);
    const auto start = std::chrono::steady_clock::now();
    auto t = filled(many.get());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    qvl_space_get_info(t.get(), &crowded);
    EXPECT_EQ(log, "") << "no leak";
    EXPECT_EQ(crowded.inside_cells, alone.inside_cells);
#ifdef QVL_SANITIZED
    EXPECT_LT(seconds, 20.0);
#else
    EXPECT_LT(seconds, 2.0) << "a copy of the grid per entity took seconds";
#endif
}

// The fill starts where the compiler starts it: a unit over each entity's origin, and from no
// entity standing exactly at the world's origin (levels leave game rules there, outside the hull).
TEST_F(Space, FillStartsAUnitOverEachEntityButNoneAtTheOrigin) {
    struct seed_case {
        const char* what;
        std::vector<vmf_point> entities; // info_target origins; the room is 1024..1536 on x and y
        vmf_point instance_at;           // where an instance holding a light at 0 0 0 goes (z < 0: none)
        bool filled;                     // some cell filled
        bool leaks;
    };
    const seed_case cases[] = {
        {"game rules at the origin, outside the room",
         {{0, 0, 0}, {1280, 1280, 64}},
         {0, 0, -1},
         true,
         false},
        {"an entity a unit over the origin, outside", {{0, 0, 1}, {1280, 1280, 64}}, {0, 0, -1}, false, true},
        {"the only entity at the origin: nothing to fill from", {{0, 0, 0}}, {0, 0, -1}, false, false},
        {"at the origin in an instance placed in the room", {}, {1280, 1280, 64}, true, false},
        {"sunk half a unit into the floor", {{1280, 1280, -0.5}}, {0, 0, -1}, true, false},
    };
    for (const seed_case& c : cases) {
        SCOPED_TRACE(c.what);
        vmf_document doc;
        add_room(doc, {1024, 1024, 0}, {1536, 1536, 256});
        for (const vmf_point& p : c.entities) doc.entities.push_back(vmf_entity_of("info_target").origin(p));
        if (c.instance_at.z >= 0) {
            vmf_document inner;
            inner.entities.push_back(vmf_entity_of("light").origin({0, 0, 0}));
            ASSERT_TRUE(inner.write(dir_ / "lamp.vmf"));
            doc.entities.push_back(vmf_func_instance("lamp.vmf", c.instance_at));
        }
        auto map = load(doc);
        auto s = filled(map.get());
        qvl_space_info info;
        qvl_space_get_info(s.get(), &info);
        EXPECT_EQ(info.leaked != 0, c.leaks) << log;
        EXPECT_EQ(log.find("Leak") != std::string::npos, c.leaks) << log;
        EXPECT_EQ(info.inside_cells > 0, c.filled);
        // Filled and sealed, the roof's top looks into the void.
        EXPECT_EQ(face_kept(s.get(), 1280, 1280, 272, true), !c.filled || c.leaks);
    }
}

// The fill walks runs of cells a word at a time; a plain flood over single cells from the same seed
// cells, through the six faces of each, reaches the same cells of the same solid grid.
TEST_F(Space, RunFillReachesWhatAPlainFloodReaches) {
    std::mt19937 random(7);
    int compared = 0;
    for (int level = 0; level < 6; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        vmf_document doc;
        add_room(doc, {-1100, -600, 0}, {1100, 600, 400});
        std::uniform_real_distribution<double> x(-1100, 1100), y(-600, 600), z(0, 400), size(8, 300);
        for (int k = 0; k < 60; ++k) {
            const vmf_point lo{x(random), y(random), z(random)};
            doc.world_solids.push_back(
                vmf_box(lo, {lo.x + size(random), lo.y + size(random), lo.z + size(random)}));
        }
        std::vector<vmf_point> seeds;
        for (int k = 0; k < 5; ++k) {
            seeds.push_back({x(random), y(random), z(random)});
            doc.entities.push_back(vmf_entity_of("info_target").origin(seeds.back()));
        }
        auto map = load(doc, "fill" + std::to_string(level));
        space_ptr s(qvl_space_build(map.get(), 16, 0));
        ASSERT_TRUE(s);
        std::vector<v3f> points;
        for (const vmf_point& p : seeds) points.push_back({float(p.x), float(p.y), float(p.z)});
        qvl_test::capture([&] { qvl_space_fill(s.get(), points.data(), uint32_t(points.size())); });
        const qvl_space& g = *s;
        if (g.leaked) continue;
        const auto at = [&](const qvl::space::bit_grid& bits, uint64_t x0, uint64_t y0, uint64_t z0) {
            const uint64_t row = z0 * g.ny + y0;
            return (bits[row * g.words + x0 / 64] >> (x0 % 64)) & 1;
        };
        // The plain flood from the cells the seeds lie in (those in free cells).
        std::vector<uint8_t> seen(uint64_t{g.nx} * g.ny * g.nz, 0);
        std::vector<uint64_t> queue;
        for (const v3f& p : points) {
            const uint64_t cx = uint64_t((p.x - g.origin[0]) / g.cell),
                           cy = uint64_t((p.y - g.origin[1]) / g.cell),
                           cz = uint64_t((p.z - g.origin[2]) / g.cell);
            const uint64_t id = (cz * g.ny + cy) * g.nx + cx;
            if (at(g.solid, cx, cy, cz) || seen[id]) continue;
            seen[id] = 1;
            queue.push_back(id);
        }
        for (size_t h = 0; h < queue.size(); ++h) {
            const uint64_t id = queue[h], cx = id % g.nx, cy = id / g.nx % g.ny, cz = id / g.nx / g.ny;
            const int64_t d[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
            for (const auto& e : d) {
                const int64_t nx = int64_t(cx) + e[0], ny = int64_t(cy) + e[1], nz = int64_t(cz) + e[2];
                if (nx < 0 || ny < 0 || nz < 0 || nx >= g.nx || ny >= g.ny || nz >= g.nz) continue;
                const uint64_t n = (uint64_t(nz) * g.ny + uint64_t(ny)) * g.nx + uint64_t(nx);
                if (seen[n] || at(g.solid, uint64_t(nx), uint64_t(ny), uint64_t(nz))) continue;
                seen[n] = 1;
                queue.push_back(n);
            }
        }
        uint64_t differ = 0;
        for (uint64_t id = 0; id < seen.size(); ++id)
            differ += seen[id] != at(g.inside, id % g.nx, id / g.nx % g.ny, id / g.nx / g.ny);
        EXPECT_EQ(differ, 0u);
        EXPECT_EQ(g.inside_cells, queue.size());
        ++compared;
    }
    EXPECT_GE(compared, 4) << "levels that did not leak";
}

// The space's walk through the instances counts against the scene's budget: past the placements
// (instance files placing each other twice, 12 deep) or the placed planes and triangles, the
// space is not built, the message names the budget and the run fails.
TEST_F(Space, MapPastTheWalkBudgetBuildsNoSpace) {
    struct budget_case {
        const char* what;
        qvl::walk_budget budget;
        const char* says;
    };
    const budget_case cases[] = {
        {"placements", {1000, 100'000'000}, "more than 1000 instances (the budget of one layer)"},
        {"planes", {1'000'000, 5}, "more than 5 planes and triangles (the budget of one layer)"},
        {"within", {1'000'000, 100'000'000}, nullptr},
    };
    const fs::path chain = qvl_fixture::hostile_doubling_chain(dir_, 12); // 8190 placements
    map_ptr map;
    qvl_test::capture([&] { map.reset(vmf_init(chain.string().c_str())); });
    ASSERT_TRUE(map);
    const qvl::walk_budget saved = qvl::current_walk_budget();
    for (const budget_case& c : cases) {
        SCOPED_TRACE(c.what);
        qvl::reset_run_status();
        qvl::set_walk_budget(c.budget);
        qvl_space* s = nullptr;
        const auto out = qvl_test::capture([&] { s = qvl_space_build(map.get(), 16, 1); });
        EXPECT_EQ(s == nullptr, c.says != nullptr);
        EXPECT_EQ(qvl::run_failed(), c.says != nullptr);
        if (c.says) {
            EXPECT_NE((out.out + out.err).find(c.says), std::string::npos) << out.out + out.err;
        }
        qvl_space_free(s);
    }
    qvl::set_walk_budget(saved);
    qvl::reset_run_status();
}

// A grid past its budget of cells grows its cells until it fits (never below a few cells a side,
// which any cell size reaches) and, while its cells are smaller than the room, still holds it.
TEST_F(Space, GridPastItsCellBudgetGrowsItsCells) {
    vmf_document doc;
    add_room(doc, {-1024, -1024, 0}, {1024, 1024, 256});
    doc.entities.push_back(spawn({0, 0, 8}));
    auto map = load(doc);
    const qvl::walk_budget saved = qvl::current_walk_budget();
    for (const uint64_t most : {uint64_t{1} << 28, uint64_t{20'000}, uint64_t{1}}) {
        SCOPED_TRACE(most);
        qvl::walk_budget budget = saved;
        budget.space_cells = most;
        qvl::set_walk_budget(budget);
        auto s = filled(map.get());
        qvl_space_info info;
        qvl_space_get_info(s.get(), &info);
        EXPECT_LE(info.cells, std::max<uint64_t>(most, 1024));
        EXPECT_EQ(info.cell > 16.0f, most < (uint64_t{1} << 28)) << info.cell;
        if (most >= 20'000) {
            EXPECT_FALSE(info.leaked);
            EXPECT_TRUE(qvl_space_point_inside(s.get(), {0, 0, 128}));
        }
    }
    qvl::set_walk_budget(saved);
}

TEST_F(Space, MapWithoutSealingBrushesLeaksFromItsFirstEntity) {
    vmf_document doc;
    // The one world brush has a clip material, which does not seal, so nothing holds the fill in.
    // The level must still give a leak report rather than an empty result.
    doc.world_solids.push_back(vmf_box({0, 0, 0}, {64, 64, 64}, "TOOLS/TOOLSCLIP"));
    doc.entities.push_back(vmf_entity_of("info_target").origin({500, 0, 0}));
    auto map = load(doc);
    auto s = filled(map.get());
    EXPECT_TRUE(qvl_space_get_leak(s.get(), nullptr));
    EXPECT_NE(log.find("Leak"), std::string::npos);
}

// The hut in the yard: a sky-roofed yard, a closed hut with a roof and a floor 8 units up.
vmf_document yard(vmf_point spawn_at) {
    vmf_document doc;
    add_room(doc, {-1024, -1024, 0}, {1024, 1024, 1024}, 16, "TOOLS/TOOLSSKYBOX");
    // The hut's floor is 8 units thick and its roof spans 128 to 144, which leaves a closed inside
    // from 8 to 128. These heights come back in the tests below.
    doc.world_solids.push_back(vmf_box({-128, -128, 0}, {128, 128, 8}));     // hut floor
    doc.world_solids.push_back(vmf_box({-128, -128, 128}, {128, 128, 144})); // roof
    doc.world_solids.push_back(vmf_box({-128, -128, 8}, {-112, 128, 128}));
    doc.world_solids.push_back(vmf_box({112, -128, 8}, {128, 128, 128}));
    // These walls fit between the two before them, from -112 to 112, so the hut has no gap at its
    // corners.
    doc.world_solids.push_back(vmf_box({-112, -128, 8}, {112, -112, 128}));
    doc.world_solids.push_back(vmf_box({-112, 112, 8}, {112, 128, 128}));
    doc.entities.push_back(spawn(spawn_at));
    // The light starts the fill in the yard even when the spawn is shut in the hut. Without it the
    // outside of the hut's roof would look into unfilled space and be dropped.
    doc.entities.push_back(vmf_entity_of("light").origin({-700, 700, 300}));
    return doc;
}

// What the clip hands on of one triangle: the number of pieces and their highest corner.
struct clipped {
    int pieces = 0;
    // Starts far below any height used here, so the first corner replaces it. With no pieces it
    // stays at this value and must not be read as a height.
    float top = -1e30f;
};

clipped clip_one(const qvl_space* s, const std::array<solidgen_vert, 3>& t) {
    clipped c;
    // The clip hands its pieces to a plain function pointer. The lambda therefore captures nothing
    // and gets the result through the user pointer, which has to stay valid until the call
    // returns.
    qvl_space_clip(
        s, t.data(), 1, nullptr,
        [](void* user, const solidgen_vert* tri) {
            auto* out = static_cast<clipped*>(user);
            ++out->pieces;
            for (int k = 0; k < 3; ++k) out->top = std::max(out->top, tri[k].position.z);
        },
        &c);
    return c;
}

TEST_F(Space, SpawnInsideTheHutShowsItsFloorNotItsRoof) {
    // One unit above the hut's floor at 8, so spawn and floor lie in the same 16-unit layer of
    // heights; the fill still has to find the free space above the floor.
    auto map = load(yard({0, 0, 9}));
    auto s = filled(map.get());
    ASSERT_EQ(qvl_space_walk(s.get(), map.get(), 0), 1);
    float z = 0;
    ASSERT_TRUE(qvl_space_reach_floor(s.get(), 0, 0, INFINITY, &z));
    EXPECT_NEAR(z, 8, 0.1);
    EXPECT_FALSE(qvl_space_reach_floor(s.get(), 600, 600, INFINITY, &z)) << "the hut is closed";
    // Being kept as a face and being shown after the clip are separate answers: the fill keeps
    // this roof because of the yard, while the clip below removes it because it lies over a
    // reached floor.
    EXPECT_TRUE(face_kept(s.get(), 0, 0, 144, true)) << "the hut's roof looks into the yard";
    EXPECT_TRUE(face_kept(s.get(), 0, 0, 8, true)) << "the spawn a unit over the floor fills the hut";
    EXPECT_FALSE(face_kept(s.get(), 0, 0, 1040, true)) << "the sky brush's top looks into the void";
    // The cut and the clip work within a band of heights. An unbounded band puts no limit on the
    // floors, and it is set after the walk that finds them.
    qvl_space_set_band(s.get(), -INFINITY, INFINITY);
    // Over a reached floor the cut is the underside of what lies above it, here the roof at 128.
    // The roof's top at 144 is higher and goes; the floor at 8 stays.
    EXPECT_NEAR(qvl_space_cut(s.get(), 0, 0), 128, 0.1);
    EXPECT_EQ(clip_one(s.get(), flat(0, 0, 144, true)).pieces, 0) << "the roof over the spawn is cut away";
    EXPECT_GT(clip_one(s.get(), flat(0, 0, 8, true)).pieces, 0);
    EXPECT_TRUE(qvl_space_floor_reached(s.get(), {0, 0, 8}, 4));
    v3f box[2];
    ASSERT_TRUE(qvl_space_reach_bounds(s.get(), box));
    // The walk is shut in the hut, so the reached area may not extend past the hut's outer walls
    // at -128 and 128.
    EXPECT_GE(box[0].x, -128);
    EXPECT_LE(box[1].x, 128);
}

TEST_F(Space, SpawnInTheYardShowsTheClosedHutsRoofAsAnObstacle) {
    auto map = load(yard({600, 600, 1}));
    auto s = filled(map.get());
    ASSERT_EQ(qvl_space_walk(s.get(), map.get(), 0), 1);
    float z = 0;
    // The far corner of the yard: the walk has to find its way around the hut to get there.
    EXPECT_TRUE(qvl_space_reach_floor(s.get(), -900, -900, INFINITY, &z));
    EXPECT_FALSE(qvl_space_reach_floor(s.get(), 0, 0, INFINITY, &z));
    qvl_space_set_band(s.get(), -INFINITY, INFINITY);
    // No floor inside the hut was reached, so there is nothing to uncover and the column gets no
    // cut. That is why the roof survives here and not in the test before.
    EXPECT_EQ(qvl_space_cut(s.get(), 0, 0), INFINITY);
    const clipped roof = clip_one(s.get(), flat(0, 0, 144, true));
    EXPECT_GT(roof.pieces, 0);
    // Shown is not the same as reached: the roof gives pieces but is no floor that the walk stood
    // on, unlike the yard's ground checked next.
    EXPECT_FALSE(qvl_space_floor_reached(s.get(), {0, 0, 144}, 4)) << "shown in the obstacle tone";
    EXPECT_TRUE(qvl_space_floor_reached(s.get(), {600, 0, 0}, 4));
}

// Two floors over each other joined by a stair of 16-unit steps, two ledges of 64 and 80 units.
vmf_document storeys() {
    vmf_document doc;
    add_room(doc, {-512, -256, 0}, {512, 256, 512});
    // Covers the left half of the room, from x = -512 to 0, with its underside at 192 and its top
    // at 208.
    doc.world_solids.push_back(vmf_box({-512, -256, 192}, {0, 256, 208})); // upper floor
    // The steps rise towards the upper floor. Step 1 spans x 384 to 416 and is 16 high; step 13
    // spans 0 to 32 and is 16 * 13 = 208 high, level with the floor it meets at x = 0.
    for (int k = 1; k <= 13; ++k)
        doc.world_solids.push_back(vmf_box({32.0 * (13 - k), -256, 0}, {32.0 * (14 - k), -160, 16.0 * k}));
    // The two ledges stand apart from the stair, so the ground is the way onto them: 64 units can
    // be climbed, 80 cannot.
    doc.world_solids.push_back(vmf_box({448, 160, 0}, {512, 256, 64}));
    doc.world_solids.push_back(vmf_box({448, -100, 0}, {512, 0, 80}));
    doc.entities.push_back(spawn({256, 100, 1}));
    return doc;
}

TEST_F(Space, StairsLeadUpAndSectionsPickTheirBandsFloor) {
    auto map = load(storeys());
    auto s = filled(map.get());
    ASSERT_EQ(qvl_space_walk(s.get(), map.get(), 0), 1);
    float z = 0;
    // With no upper limit the highest reached floor of the column is returned, so the ground below
    // it does not hide the result of the stair.
    ASSERT_TRUE(qvl_space_reach_floor(s.get(), -256, 0, INFINITY, &z));
    EXPECT_NEAR(z, 208, 0.1) << "the stair reaches the upper floor";
    // The limit of 150 rules out the floor at 208, and the same column now answers with the ground
    // at 0.
    ASSERT_TRUE(qvl_space_reach_floor(s.get(), -256, 0, 150, &z));
    EXPECT_NEAR(z, 0, 0.1) << "under the upper floor";
    EXPECT_TRUE(qvl_space_reach_floor(s.get(), 480, 200, INFINITY, &z));
    EXPECT_NEAR(z, 64, 0.1) << "a step of 64 is climbed";
    EXPECT_FALSE(qvl_space_reach_floor(s.get(), 480, -50, INFINITY, &z)) << "no way onto a ledge of 80";

    // The band up to 100 picks the ground floor, so the cut falls on the underside of the upper
    // floor at 192 and the floor's top at 208 goes.
    qvl_space_set_band(s.get(), -INFINITY, 100);
    EXPECT_NEAR(qvl_space_cut(s.get(), -256, 0), 192, 0.1);
    EXPECT_EQ(clip_one(s.get(), flat(-256, 0, 208, true)).pieces, 0);
    EXPECT_GT(clip_one(s.get(), flat(-256, 0, 0, true)).pieces, 0);
    // From 100 upwards the same column picks the upper floor instead, and the cut moves to the
    // roof's underside at 512. The band can be changed without walking again.
    qvl_space_set_band(s.get(), 100, INFINITY);
    EXPECT_GT(clip_one(s.get(), flat(-256, 0, 208, true)).pieces, 0);
    EXPECT_NEAR(qvl_space_cut(s.get(), -256, 0), 512, 0.1);

    // The walk and the grid come out the same on one thread and on many.
    auto one = filled(map.get(), 1);
    qvl_space_walk(one.get(), map.get(), 1);
    // Compares the counts of solid, inside, standing and reached places. A result that depended on
    // how the work was split would be likely to change one of them.
    qvl_space_info a, b;
    qvl_space_get_info(s.get(), &a);
    qvl_space_get_info(one.get(), &b);
    EXPECT_EQ(a.solid_cells, b.solid_cells);
    EXPECT_EQ(a.inside_cells, b.inside_cells);
    EXPECT_EQ(a.places, b.places);
    EXPECT_EQ(a.reached, b.reached);
}

TEST_F(Space, ClipSplitsATriangleAlongColumnsWithItsWinding) {
    auto map = load(storeys());
    auto s = filled(map.get());
    qvl_space_walk(s.get(), map.get(), 0);
    // Limits the view to the ground floor, so columns under the upper floor are cut at 192 while
    // the triangle starts at a height of 300.
    qvl_space_set_band(s.get(), -INFINITY, 100);
    // A large sloping triangle over both floors: parts above the upper floor's underside go.
    std::array<solidgen_vert, 3> t{};
    // The height falls by one unit for every three along x, from 300 at x = -500 to 0 at x = 400.
    // It passes 192 at x = -176, so the part left of that has to be cut off.
    t[0].position = {-500, -200, 300};
    t[1].position = {-500, 200, 300};
    t[2].position = {400, -200, 0};
    double area = 0;
    int pieces = 0;
    // Carries the running totals through the clip's user pointer: area and piece count by address,
    // and the highest corner found under the upper floor by value.
    struct acc {
        double* area;
        int* pieces;
        float maxz_left;
    } a{&area, &pieces, -1e30f};
    qvl_space_clip(
        s.get(), t.data(), 1, nullptr,
        [](void* user, const solidgen_vert* tri) {
            auto* r = static_cast<acc*>(user);
            // Twice the signed area seen from above, negative for a clockwise piece. The whole
            // triangle gives 0 * 0 - 400 * 900 = -360000, so halving and subtracting adds a
            // positive area.
            const double A =
                (tri[1].position.x - tri[0].position.x) * (tri[2].position.y - tri[0].position.y) -
                (tri[1].position.y - tri[0].position.y) * (tri[2].position.x - tri[0].position.x);
            // A small positive value is let through, because a sliver of almost no area can change
            // sign by rounding.
            EXPECT_LE(A, 1e-3) << "clockwise seen from above";
            *r->area -= A / 2;
            ++*r->pieces;
            for (int k = 0; k < 3; ++k)
                if (tri[k].position.x < -16) r->maxz_left = std::max(r->maxz_left, tri[k].position.z);
        },
        &a);
    EXPECT_GT(pieces, 1);
    // Corners within 16 units of the upper floor's edge at x = 0 were left out above, so this
    // bound concerns columns well under it. The extra 0.01 allows for rounding where a slope meets
    // the cut.
    EXPECT_LE(a.maxz_left, 192.01f);
    EXPECT_GT(area, 0);
    // The uncut triangle covers 900 * 400 / 2 = 180000 square units. The result must be strictly
    // smaller, which proves that something was removed and that the pieces do not overlap into
    // more.
    EXPECT_LT(area, 900.0 * 400 / 2);
}

TEST_F(Space, MapWithoutSpawnsKeepsEverythingTheOutsideStepKept) {
    vmf_document doc;
    add_room(doc, {-256, -256, 0}, {256, 256, 256});
    // Starts the fill but is no spawn, so inside and outside are known while the walk has nowhere
    // to begin.
    doc.entities.push_back(vmf_entity_of("info_target").origin({0, 0, 64}));
    auto map = load(doc);
    auto s = filled(map.get());
    // Zero tells of a walk without a start; it differs from the 1 of a completed walk and from the
    // -1 given for a null space.
    EXPECT_EQ(qvl_space_walk(s.get(), map.get(), 0), 0);
    v3f box[2];
    EXPECT_FALSE(qvl_space_reach_bounds(s.get(), box));
    qvl_space_set_band(s.get(), -INFINITY, INFINITY);
    // The clip passes this outside face on whole, while the next line drops it. The clip does not
    // repeat the inside test, so a caller needs both.
    EXPECT_EQ(clip_one(s.get(), flat(0, 0, 272, true)).pieces, 1) << "no cut without a walk's result";
    EXPECT_FALSE(face_kept(s.get(), 0, 0, 272, true));
}

TEST_F(Space, TeleportsTakeTheWalkToTheirDestinations) {
    vmf_document doc;
    add_room(doc, {-256, -256, 0}, {256, 256, 256});
    add_room(doc, {1024, -256, 0}, {1536, 256, 256});
    add_room(doc, {2048, -256, 0}, {2560, 256, 256}); // reached by nothing
    doc.entities.push_back(spawn({0, 0, 8}));
    vmf_entity trigger = vmf_entity_of("trigger_teleport");
    // Spelled with a capital here and in lower case at the destination, so the names have to match
    // without regard to case.
    trigger.set("target", "Arrival");
    trigger.solids.push_back(vmf_box({100, 100, 0}, {200, 200, 128}, "TOOLS/TOOLSTRIGGER"));
    doc.entities.push_back(trigger);
    doc.entities.push_back(
        vmf_entity_of("info_teleport_destination").set("targetname", "arrival").origin({1280, 0, 8}));
    vmf_entity idle = vmf_entity_of("trigger_teleport");
    // Names a target that no entity has, and stands in the third room. It must neither lead
    // anywhere nor make its own room reached.
    idle.set("target", "nowhere");
    idle.solids.push_back(vmf_box({2100, 100, 0}, {2200, 200, 128}, "TOOLS/TOOLSTRIGGER"));
    doc.entities.push_back(idle);
    auto map = load(doc);
    auto s = filled(map.get());
    ASSERT_EQ(qvl_space_walk(s.get(), map.get(), 0), 1);
    float z = 0;
    // The rooms are separate boxes with void between them, so this floor can be reached through
    // the teleport alone.
    EXPECT_TRUE(qvl_space_reach_floor(s.get(), 1280, 100, INFINITY, &z));
    EXPECT_FALSE(qvl_space_reach_floor(s.get(), 2300, 0, INFINITY, &z));
}

TEST_F(Space, DoorsOpenForTheWalkWallsDoNot) {
    vmf_document doc;
    add_room(doc, {-512, -256, 0}, {512, 256, 256});
    doc.entities.push_back(spawn({-256, 0, 8}));
    for (const char* cls : {"func_door", "func_wall"}) {
        SCOPED_TRACE(cls);
        // A fresh copy for each class, so the door of the first round is not still there in the
        // second.
        vmf_document d = doc;
        vmf_entity e = vmf_entity_of(cls);
        // Fills the room from wall to wall and from floor to roof; the class alone decides whether
        // the far half is reached.
        e.solids.push_back(vmf_box({0, -256, 0}, {16, 256, 256}));
        d.entities.push_back(e);
        auto map = load(d, cls);
        auto s = filled(map.get());
        ASSERT_EQ(qvl_space_walk(s.get(), map.get(), 0), 1);
        float z = 0;
        EXPECT_EQ(qvl_space_reach_floor(s.get(), 256, 0, INFINITY, &z),
                  std::string(cls) == "func_door" ? 1 : 0);
    }
}

// A level of everything the standing test takes in, laid out at random from the seed: boxes at many
// heights, ramps and boxes with a seventh side (brushes that are no boxes), bumpy terrain, a lift
// and a kill volume, with spawns among them.
vmf_document mixed_level(unsigned seed) {
    std::mt19937 random(seed);
    vmf_document doc;
    add_room(doc, {-1200, -1000, -200}, {1200, 1000, 600});
    std::uniform_real_distribution<double> x(-1200, 1000), y(-1000, 800), z(-200, 400), size(8, 400),
        rise(4, 160), bump(-40, 40);
    const auto some_box = [&] {
        const vmf_point lo{x(random), y(random), z(random)};
        return vmf_box(lo, {lo.x + size(random), lo.y + size(random), lo.z + size(random) / 4});
    };
    for (int k = 0; k < 40; ++k) doc.world_solids.push_back(some_box());
    for (int k = 0; k < 10; ++k) {
        // The top rises eastwards.
        vmf_solid ramp = some_box();
        vmf_box_side(ramp, vmf_box_face::top).plane[2].z += rise(random);
        doc.world_solids.push_back(ramp);
    }
    for (int k = 0; k < 6; ++k) {
        vmf_solid seven = some_box();
        vmf_side side = vmf_box_side(seven, vmf_box_face::top);
        for (vmf_point& p : side.plane) p.z += 300;
        seven.sides.push_back(side);
        doc.world_solids.push_back(seven);
    }
    // Its east and north edges lie on the columns' sides (the columns start a wall and a column
    // west and south of the room), where a triangle touches a column's square along an edge.
    vmf_solid ground = vmf_box({-1200, -1000, -200}, {-208, -8, -150});
    vmf_displacement d;
    d.power = 3;
    d.start_position = {-1200, -1000, -150};
    for (int k = 0; k < 81; ++k) {
        d.normals.push_back({0, 0, 1});
        d.distances.push_back(bump(random) + 40);
    }
    vmf_box_side(ground, vmf_box_face::top).displacement = d;
    doc.world_solids.push_back(ground);
    vmf_entity lift = vmf_entity_of("func_movelinear");
    lift.solids.push_back(vmf_box({500, 500, 100}, {600, 600, 116}));
    doc.entities.push_back(lift);
    vmf_entity hurt = vmf_entity_of("trigger_hurt").set("damage", "1000");
    hurt.solids.push_back(vmf_box({0, -1000, -200}, {1200, 0, -120}, "TOOLS/TOOLSTRIGGER"));
    doc.entities.push_back(hurt);
    for (int k = 0; k < 4; ++k) doc.entities.push_back(spawn({x(random), y(random), z(random)}));
    doc.entities.push_back(spawn({-700, -500, 0}));
    return doc;
}

} // namespace

namespace {

TEST_F(Space, BlocksOfColumnsHoldWhatEachColumnTestedAloneHolds) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto map = load(mixed_level(seed), "mixed" + std::to_string(seed));
        auto s = filled(map.get());
        ASSERT_GT(qvl_space_walk(s.get(), map.get(), 1), 0);
        std::vector<uint64_t> all(uint64_t{s->columns_x} * s->columns_y);
        for (uint64_t c = 0; c < all.size(); ++c) all[c] = c;
        EXPECT_GT(qvl_test::compare_columns_with_plain(*s, all), all.size() / 20) << "columns to stand on";
    }
}

// The walk builds the parts of the level it goes to as it goes (on one thread), or every part at
// once (on more); built whole first, it reaches the same places, and the places it counts are those
// of the parts it looked at whichever way they were built.
TEST_F(Space, WalkAsItGoesReachesWhatTheWholeLevelBuiltFirstReaches) {
    std::vector<std::pair<std::string, vmf_document>> levels = {{"storeys", storeys()},
                                                                {"yard", yard({600, 600, 1})}};
    for (unsigned seed : {4u, 5u}) levels.push_back({"mixed" + std::to_string(seed), mixed_level(seed)});
    for (const auto& [name, doc] : levels) {
        SCOPED_TRACE(name);
        auto map = load(doc, name);
        struct way {
            bool on_demand;
            int threads;
        };
        std::vector<std::pair<qvl_space_info, std::vector<qvl::space::place>>> results;
        std::vector<std::vector<uint32_t>> firsts;
        for (const way w : {way{true, 1}, way{true, 0}, way{false, 1}}) {
            qvl::space::set_walk_on_demand(w.on_demand);
            auto s = filled(map.get(), w.threads);
            qvl_space_walk(s.get(), map.get(), w.threads);
            qvl::space::set_walk_on_demand(true);
            qvl_space_info info;
            qvl_space_get_info(s.get(), &info);
            results.push_back({info, s->reached_places});
            firsts.push_back(s->reached_first);
        }
        EXPECT_GT(results[0].first.reached, 0u);
        for (size_t k = 1; k < results.size(); ++k) {
            SCOPED_TRACE("way " + std::to_string(k));
            EXPECT_EQ(results[k].first.reached, results[0].first.reached);
            EXPECT_EQ(results[k].first.places, results[0].first.places);
            EXPECT_EQ(firsts[k], firsts[0]);
            ASSERT_EQ(results[k].second.size(), results[0].second.size());
            EXPECT_TRUE(qvl_test::same_bytes(results[k].second.data(), results[0].second.data(),
                                             results[0].second.size()));
        }
    }
}

// The columns near a reached floor (within 256 units, a square) are found by spreading squares
// along the rows and then the columns; a breadth-first distance over the columns finds the same
// cuts. A reached floor near a point is looked up by the least and greatest floors around its
// column first; floor by floor gives the same answers.
TEST_F(Space, BandCutsAndFloorLookupsAreWhatThePlainWaysGive) {
    std::vector<std::pair<std::string, vmf_document>> levels = {{"storeys", storeys()},
                                                                {"yard", yard({600, 600, 1})}};
    for (unsigned seed : {6u, 7u}) levels.push_back({"mixed" + std::to_string(seed), mixed_level(seed)});
    for (const auto& [name, doc] : levels) {
        SCOPED_TRACE(name);
        auto map = load(doc, name);
        auto s = filled(map.get());
        ASSERT_GT(qvl_space_walk(s.get(), map.get(), 0), 0);
        qvl_test::compare_band_cuts(*s);
        EXPECT_GT(qvl_test::compare_floor_lookups(*s), 100u);
    }
}

// On several threads a first fill joins the free cells' components and fills those of the points;
// on one it fills breadth-first from each point. Both fill the same cells, take back the same
// fills from points by a face that reach the void, and report a leak alike (the threads leave a
// leak to the breadth-first fill, which finds the way to the hole).
// The fill by the free cells' components, on one thread and on every core, against the
// breadth-first fill alone.
TEST_F(Space, ComponentFillFillsWhatTheBreadthFirstFillFills) {
    std::vector<std::pair<std::string, vmf_document>> levels = {{"storeys", storeys()},
                                                                {"yard", yard({600, 600, 1})}};
    for (unsigned seed : {8u, 9u}) levels.push_back({"mixed" + std::to_string(seed), mixed_level(seed)});
    vmf_document roofs = storeys();
    // A roof 3 units thick, entities standing on it (in its cells: started over it, and taken back
    // as the void), one in a wall, one inside by a wall.
    roofs.world_solids[1] = vmf_box({-528, -272, 512}, {528, 272, 515}, kWall);
    for (int k = 0; k < 20; ++k)
        roofs.entities.push_back(vmf_entity_of("info_target").origin({-500.0 + 50 * k, 10, 515}));
    roofs.entities.push_back(vmf_entity_of("info_target").origin({-520, 0, 100}));
    roofs.entities.push_back(vmf_entity_of("info_target").origin({-511, 0, 100}));
    levels.push_back({"roofs", roofs});
    vmf_document leak = storeys();
    leak.world_solids.erase(leak.world_solids.begin() + 2); // a wall of the room
    levels.push_back({"leak", leak});
    for (const auto& [name, doc] : levels) {
        SCOPED_TRACE(name);
        auto map = load(doc, name);
        qvl::space::set_component_fill(false);
        auto plain = filled(map.get(), 1);
        qvl::space::set_component_fill(true);
        EXPECT_EQ(plain->leaked, name == "leak");
        EXPECT_GT(plain->inside_cells, 0u);
        for (const int threads : {1, 0}) {
            SCOPED_TRACE(threads == 1 ? "one thread" : "every core");
            auto joined = filled(map.get(), threads);
            ASSERT_EQ(plain->solid.size(), joined->solid.size());
            EXPECT_EQ(plain->leaked, joined->leaked);
            EXPECT_EQ(plain->inside_cells, joined->inside_cells);
            EXPECT_TRUE(
                qvl_test::same_bytes(plain->inside.data(), joined->inside.data(), plain->inside.size()));
            EXPECT_EQ(std::memcmp(&plain->leak, &joined->leak, sizeof plain->leak), 0);
        }
    }
}

// A large triangle is cut on several threads in parts of a few rows of columns: the parts in order
// hand on the pieces the whole clip hands on, bit for bit.
TEST_F(Space, ClipInRowsHandsOnWhatTheWholeClipHandsOn) {
    auto map = load(mixed_level(10), "mixed10");
    auto s = filled(map.get());
    ASSERT_GT(qvl_space_walk(s.get(), map.get(), 0), 0);
    qvl_space_set_band(s.get(), -INFINITY, INFINITY);
    std::mt19937 random(12);
    std::uniform_real_distribution<float> x(-1300, 1300), y(-1100, 1100), z(-250, 650);
    const auto pieces_of = [&](auto&& clip) {
        std::vector<solidgen_vert> out;
        clip(
            [](void* user, const solidgen_vert* t) {
                auto* v = static_cast<std::vector<solidgen_vert>*>(user);
                v->insert(v->end(), t, t + 3);
            },
            &out);
        return out;
    };
    size_t split = 0;
    for (int k = 0; k < 300; ++k) {
        std::array<solidgen_vert, 3> t{};
        for (auto& v : t) v.position = {x(random), y(random), z(random)}, v.normal = {0, 0, 1};
        const auto whole = pieces_of([&](qvl_space_emit_fn emit, void* user) {
            qvl_space_clip(s.get(), t.data(), 1, nullptr, emit, user);
        });
        const uint32_t rows = qvl_space_clip_rows_of(s.get(), t.data());
        if (rows == 0) continue;
        ++split;
        for (const uint32_t step : {1u, 3u, 1000u}) {
            std::vector<solidgen_vert> parts;
            for (uint32_t first = 0; first < rows; first += step) {
                const auto more = pieces_of([&](qvl_space_emit_fn emit, void* user) {
                    qvl_space_clip_rows(s.get(), t.data(), first, step, emit, user);
                });
                parts.insert(parts.end(), more.begin(), more.end());
            }
            ASSERT_EQ(parts.size(), whole.size()) << k << " in rows of " << step;
            EXPECT_TRUE(qvl_test::same_bytes(parts.data(), whole.data(), whole.size()));
        }
    }
    EXPECT_GT(split, 100u);
}

// A caller done judging faces drops the grid: the walk's results and the cuts stay, every point
// and face answers inside, the memory goes.
TEST_F(Space, DroppingTheGridKeepsTheWalksResults) {
    auto map = load(yard({600, 600, 1}));
    auto s = filled(map.get());
    ASSERT_EQ(qvl_space_walk(s.get(), map.get(), 0), 1);
    EXPECT_FALSE(face_kept(s.get(), 0, 0, 1040, true)) << "the yard's roof looks into the void";
    qvl_space_set_band(s.get(), -INFINITY, INFINITY);
    const clipped before = clip_one(s.get(), flat(0, 0, 144, true));
    float floor_before = 0;
    ASSERT_TRUE(qvl_space_reach_floor(s.get(), 600, 600, INFINITY, &floor_before));
    qvl_space_info held{}, after{};
    qvl_space_get_info(s.get(), &held);
    qvl_space_drop_grid(s.get());
    qvl_space_get_info(s.get(), &after);
    EXPECT_LT(after.bytes + uint64_t{held.cells} / 8, held.bytes + 64);
    EXPECT_TRUE(face_kept(s.get(), 0, 0, 1040, true));
    EXPECT_TRUE(qvl_space_point_inside(s.get(), {5000, 5000, 5000}));
    float floor_after = 0;
    ASSERT_TRUE(qvl_space_reach_floor(s.get(), 600, 600, INFINITY, &floor_after));
    EXPECT_EQ(floor_after, floor_before);
    const clipped now = clip_one(s.get(), flat(0, 0, 144, true));
    EXPECT_EQ(now.pieces, before.pieces);
    EXPECT_EQ(now.top, before.top);
}

TEST_F(Space, NullAndEmptyInputsAreHarmless) {
    EXPECT_EQ(qvl_space_fill(nullptr, nullptr, 0), -1);
    EXPECT_EQ(qvl_space_walk(nullptr, nullptr, 0), -1);
    // A null map and a cell size of 0 still give a usable space and not a null pointer.
    space_ptr s(qvl_space_build(nullptr, 0, 1));
    ASSERT_TRUE(s);
    // With nothing to seal it the fill answers 1 and the origin counts as inside, in line with a
    // leaking level where everything is kept.
    EXPECT_EQ(qvl_space_fill(s.get(), nullptr, 0), 1);
    EXPECT_EQ(qvl_space_walk(s.get(), nullptr, 1), 0);
    EXPECT_TRUE(qvl_space_point_inside(s.get(), {0, 0, 0}));
    // Left without a value on purpose of the check below: the query fails, so the height must not
    // be read.
    float z;
    EXPECT_FALSE(qvl_space_reach_floor(s.get(), 0, 0, 0, &z));
}

} // namespace

namespace {

// The same level with every brush given a seventh side that cuts nothing (a copy of its top
// plane far above), so that no brush takes the box shortcuts of the grid and the walk.
vmf_document without_boxes(vmf_document doc) {
    for (vmf_solid& solid : doc.world_solids) {
        // Taken as a copy, so raising its plane leaves the real top side as it is.
        vmf_side side = vmf_box_side(solid, vmf_box_face::top);
        // Moves the three points that define the plane straight up. The brush lies wholly below
        // the new plane: a top at 144 gets an extra side at 644, and the shape stays the same.
        for (vmf_point& p : side.plane) p.z += 500;
        solid.sides.push_back(side);
    }
    return doc;
}

TEST_F(Space, BoxShortcutsGiveWhatThePlanesGive) {
    // One level with stairs and ledges and one with a closed hut, so that the two ways of
    // computing are compared on steps as well as on shut-off space.
    for (const vmf_document& doc : {storeys(), yard({600, 600, 1})}) {
        auto fast_map = load(doc, "boxes");
        auto plain_map = load(without_boxes(doc), "planes");
        auto fast = filled(fast_map.get());
        auto plain = filled(plain_map.get());
        qvl_space_walk(fast.get(), fast_map.get(), 0);
        qvl_space_walk(plain.get(), plain_map.get(), 0);
        qvl_space_info a, b;
        qvl_space_get_info(fast.get(), &a);
        qvl_space_get_info(plain.get(), &b);
        // Stops on unequal grids, because the loops below take the origin, cell and size of the
        // first space to query both.
        ASSERT_EQ(a.dims[0], b.dims[0]);
        ASSERT_EQ(a.dims[1], b.dims[1]);
        ASSERT_EQ(a.dims[2], b.dims[2]);
        EXPECT_EQ(a.solid_cells, b.solid_cells);
        EXPECT_EQ(a.inside_cells, b.inside_cells);
        EXPECT_EQ(a.places, b.places);
        EXPECT_EQ(a.reached, b.reached);
        // Every cell and every column answer alike.
        for (float z = a.origin.z + 8; z < a.origin.z + a.cell * a.dims[2]; z += a.cell)
            for (float y = a.origin.y + 8; y < a.origin.y + a.cell * a.dims[1]; y += a.cell)
                for (float x = a.origin.x + 8; x < a.origin.x + a.cell * a.dims[0]; x += a.cell)
                    ASSERT_EQ(qvl_space_point_inside(fast.get(), {x, y, z}),
                              qvl_space_point_inside(plain.get(), {x, y, z}))
                        << x << " " << y << " " << z;
        // The cells above were asked at their centres, 8 units in; here the columns are asked at
        // the grid's own lines, 16 units apart, where rounding is most likely to pick different
        // sides.
        for (float y = a.origin.y; y < a.origin.y + a.cell * a.dims[1]; y += 16)
            for (float x = a.origin.x; x < a.origin.x + a.cell * a.dims[0]; x += 16) {
                // NaN marks a height that no query wrote. Columns without a reached floor keep it
                // and skip the comparison below.
                float za = NAN, zb = NAN;
                ASSERT_EQ(qvl_space_reach_floor(fast.get(), x, y, INFINITY, &za),
                          qvl_space_reach_floor(plain.get(), x, y, INFINITY, &zb))
                    << x << " " << y;
                if (!std::isnan(za)) {
                    // Heights worked out from planes can differ slightly from the box's own
                    // values, so a small tolerance is allowed here, while the answers on reach
                    // have to be equal.
                    EXPECT_NEAR(za, zb, 0.02) << x << " " << y;
                }
            }
    }
}

} // namespace
