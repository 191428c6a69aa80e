// What the radar shows of a level: the faces the compiler keeps and the floors players reach,
// read back through the geometry buffer (-x gbuffer=1) and the pictures, on generated levels and,
// when present, on every corpus map.
#include "common/corpus.hpp"
#include "app/qvl_api.h"
#include "common/bsp_reference.hpp"
#include "common/capture.hpp"
#include "common/process.hpp"
#include "e2e/image_read.hpp"
#include "e2e/radar_files.hpp"
#include "e2e/radar_read.hpp"
#include "fixtures/hostile_maps.h"
#include "fixtures/vmf_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qvl_fixture;

// Levels are built from boxes, run through the radar with its geometry buffer written out, and
// read back by shown, which places a world point by the overview text and answers with the height
// and coverage there. Tests compare that height with the surface a box puts at the point, such as
// 0 for a floor or 272 for a roof's top, and use reach=off and outside=keep to take single steps
// out. The corpus test asks the same at the spawns of real maps. The files are read in shown's
// constructor, so the run has to be finished before one is made.
constexpr const char* kWall = "BRICK/BRICKWALL001";

// The fixed arguments go in front and the test's own follow, so further -x options add to
// gbuffer=1. The 256 here is also the size the tests pass to the PNG decoder.
qvl_test::run_result radar(const fs::path& map, std::vector<std::string> args) {
    args.insert(args.begin(), {map.string(), "--extension=qvl_radar", "-r", "256", "-x", "gbuffer=1"});
    return qvl_test::run_program(QVL_BIN, args);
}

// What the radar's run shows at world points: the geometry buffer's height and coverage, placed
// by the overview text (the picture itself is not read).
struct shown : qvl_test::radar_files {
    explicit shown(const fs::path& prefix) : radar_files(prefix, "") {}
};

void add_room(vmf_document& doc, vmf_point lo, vmf_point hi, const char* roof = kWall) {
    vmf_add_room(doc, lo, hi, kWall, roof);
}

vmf_entity point(const std::string& cls, vmf_point p) {
    vmf_entity e = vmf_entity_of(cls);
    e.origin(p);
    return e;
}

TEST(RadarSpace, SealedRoomShowsItsFloorNotItsRoof) {
    qvl_test::temp_dir dir("radar_space_room");
    vmf_document doc;
    // Floor at 0 and roof from 256 to 272, so the height shown tells at once which of the two was
    // drawn.
    add_room(doc, {-512, -512, 0}, {512, 512, 256});
    doc.entities.push_back(point("info_player_start", {0, 0, 8}));
    ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
    struct {
        std::vector<std::string> args;
        float centre; // height shown at the room's centre
    } cases[] = {
        {{}, 0},
        {{"-x", "reach=off"}, 0},                         // the outside step alone drops the roof's top
        {{"-x", "reach=off", "-x", "outside=keep"}, 272}, // today's view: the roof
    };
    // The cases write to the same file names, so a run's files are read before the next one
    // replaces them.
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        const auto r = radar(dir.path / "m.vmf", c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const shown s(dir.path / "m");
        ASSERT_TRUE(s.ok());
        EXPECT_NEAR(s.height(0, 0), c.centre, 0.5);
        // A second point off the centre shows that the whole floor is open to view, not just the
        // place around the spawn.
        EXPECT_NEAR(s.height(300, -300), c.centre, 0.5);
    }
}

// The level's floor is a slab running on under the walls into the void, with a trigger's brush of
// a seen material over part of the room: neither the void part of the floor nor the trigger shows,
// and the fit is the room.
TEST(RadarSpace, FloorUnderTheWallStopsAtItAndTriggersAreNotDrawn) {
    qvl_test::temp_dir dir("radar_space_slab");
    vmf_document doc;
    add_room(doc, {-512, -512, 0}, {512, 512, 256});
    doc.world_solids[0] = vmf_box({-2048, -2048, -16}, {2048, 2048, 0}, kWall);
    vmf_entity hurt = vmf_entity_of("trigger_hurt");
    hurt.solids.push_back(vmf_box({-512, -512, 0}, {0, 512, 64}, kWall));
    doc.entities.push_back(hurt);
    doc.entities.push_back(point("info_player_start", {200, 0, 8}));
    ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
    for (const char* reach : {"reach=on", "reach=off"}) {
        SCOPED_TRACE(reach);
        const auto r = radar(dir.path / "m.vmf", {"-x", reach});
        ASSERT_EQ(r.status, 0) << r.err;
        const shown s(dir.path / "m");
        ASSERT_TRUE(s.ok());
        EXPECT_LT(s.txt.at("scale") * s.pfm->width, 1056 + 2 * 128 + 40) << "the fit is the room";
        EXPECT_NEAR(s.height(-300, 0), 0, 0.5) << "the floor under the trigger";
        EXPECT_NEAR(s.height(500, 500), 0, 0.5);
        EXPECT_FALSE(s.covered(600, 0)) << "the floor beyond the wall";
    }
}

// Instance files that each place the next one twice, 30 deep: the level's space stops at the
// scene's budget of placements as the drawing does, in a moment, and the run fails naming it.
TEST(RadarSpace, PlacementsPastTheBudgetStopTheSpace) {
    qvl_test::temp_dir dir("radar_space_budget");
    const fs::path map = qvl_fixture::hostile_doubling_chain(dir.path, 30);
    const auto start = std::chrono::steady_clock::now();
    const auto r = radar(map, {"-r", "64", "-o", (dir.path / "out").string()});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(qvl_test::contains(r.err, "more than 1000000 instances (the budget of one layer)")) << r.err;
    EXPECT_LT(seconds, 60) << "a million placements, not a billion";
}

TEST(RadarSpace, HoleLeaksNamingTheEntityAndKeepsEverything) {
    qvl_test::temp_dir dir("radar_space_leak");
    vmf_document doc;
    add_room(doc, {-512, -512, 0}, {512, 512, 256});
    // Index 1 is the roof only because add_room filled an empty level.
    doc.world_solids.erase(doc.world_solids.begin() + 1); // the roof, rebuilt round a 16-unit hole
    // The four slabs leave open just the square from (0, 0) to (16, 16), whose middle is the (8 8)
    // in the expected message.
    doc.world_solids.push_back(vmf_box({-528, -528, 256}, {0, 528, 272}, kWall));
    doc.world_solids.push_back(vmf_box({16, -528, 256}, {528, 528, 272}, kWall));
    doc.world_solids.push_back(vmf_box({0, -528, 256}, {16, 0, 272}, kWall));
    doc.world_solids.push_back(vmf_box({0, 16, 256}, {16, 528, 272}, kWall));
    // The only entity in the level, so the leak can be traced from nowhere else, and its
    // targetname has to turn up in the message.
    vmf_entity light = point("light", {-200, 100, 128});
    light.set("targetname", "lamp");
    doc.entities.push_back(light);
    ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
    const auto r = radar(dir.path / "m.vmf", {"-x", "reach=off"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both streams are joined, so the check does not depend on which one carries the message.
    const std::string log = r.out + r.err;
    EXPECT_NE(
        log.find("Leak: the space around light 'lamp' at (-200 100 128) reaches the void near (8 8 280)"),
        std::string::npos)
        << log;
    const shown s(dir.path / "m");
    ASSERT_TRUE(s.ok());
    // The point is well away from the hole. Seeing the roof's top here means its outer faces were
    // kept although the outside step was not switched off.
    EXPECT_NEAR(s.height(-300, 300), 272, 0.5) << "a leaking level keeps every face";
}

// A sky-roofed yard with a closed hut (floor 8, roof 128..144) in its middle, a light in the yard.
vmf_document yard(vmf_point spawn) {
    // The spawn is the one thing that varies: it decides whether the walk begins in the hut or in
    // the yard, while the brushes stay the same.
    vmf_document doc;
    add_room(doc, {-1024, -1024, 0}, {1024, 1024, 1024}, "TOOLS/TOOLSSKYBOX");
    // Raised 8 units above the yard's ground, so a height of 8 can only be the hut's floor.
    doc.world_solids.push_back(vmf_box({-128, -128, 0}, {128, 128, 8}));
    doc.world_solids.push_back(vmf_box({-128, -128, 128}, {128, 128, 144}));
    doc.world_solids.push_back(vmf_box({-128, -128, 8}, {-112, 128, 128}));
    doc.world_solids.push_back(vmf_box({112, -128, 8}, {128, 128, 128}));
    doc.world_solids.push_back(vmf_box({-112, -128, 8}, {112, -112, 128}));
    doc.world_solids.push_back(vmf_box({-112, 112, 8}, {112, 128, 128}));
    doc.entities.push_back(point("info_player_start", spawn));
    // Keeps an entity in the yard even when the spawn is in the hut, so the yard is a space in use
    // and only the walk can leave it out.
    doc.entities.push_back(point("light", {-700, 700, 300}));
    return doc;
}

TEST(RadarSpace, HutInTheYard) {
    qvl_test::temp_dir dir("radar_space_hut");
    // The only spawn shut in the hut, whose floor is about a hundredth of the level's: the walk reaches too
    // little, says so once, and the picture and its fit are the whole level's as without the walk;
    // with reach=strict, the hut's floor shows alone, not its roof.
    ASSERT_TRUE(yard({0, 0, 9}).write(dir.path / "inside.vmf"));
    const struct {
        const char* reach;
        bool warns;
        double side_below, side_above; // the fitted square's side
    } walks[] = {{"reach=on", true, 2200, 2600}, {"reach=strict", false, 0, 600}};
    for (const auto& w : walks) {
        SCOPED_TRACE(w.reach);
        const auto r = radar(dir.path / "inside.vmf", {"-x", w.reach});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string log = r.out + r.err;
        const char* warning =
            "the walk from info_player_start at (0 0 9) reached 1.2% of the level's floor area";
        EXPECT_EQ(qvl_test::contains(log, warning), w.warns) << log;
        const size_t first = log.find("reached ");
        EXPECT_EQ(log.find("floor area", log.find("floor area", first) + 1), std::string::npos) << "once";
        const shown in(dir.path / "inside");
        ASSERT_TRUE(in.ok());
        EXPECT_NEAR(in.height(0, 0), w.warns ? 144 : 8, 0.5) << "the hut's roof when the yard shows";
        const double side = in.txt.at("scale") * in.pfm->width;
        EXPECT_GT(side, w.side_below);
        EXPECT_LT(side, w.side_above);
    }

    // The only spawn in the yard: the closed hut's roof shows, in the dark obstacle tone.
    ASSERT_TRUE(yard({600, 600, 1}).write(dir.path / "outside.vmf"));
    ASSERT_EQ(radar(dir.path / "outside.vmf", {}).status, 0);
    const shown out(dir.path / "outside");
    ASSERT_TRUE(out.ok());
    EXPECT_NEAR(out.height(0, 0), 144, 0.5);
    EXPECT_NEAR(out.height(600, 0), 0, 0.5);
    auto png = qvl_test::have_pillow()
                   ? qvl_test::decode_with_pillow(dir.path / "outside_radar.png", 256, 256)
                   : std::optional<qvl_test::rgba_image>{};
    if (!png)
        GTEST_SKIP() << qvl_test::no_picture_reader("no PNG decoder (Pillow) to read the picture's colours");
    uint32_t rx, ry, yx, yy;
    ASSERT_TRUE(out.pixel(0, 0, rx, ry) && out.pixel(600, 0, yx, yy));
    const uint8_t* roof = png->at(rx, ry);
    const uint8_t* ground = png->at(yx, yy);
    EXPECT_LT(roof[0] + roof[1] + roof[2], 3 * 50) << "obstacle tone";
    EXPECT_EQ(roof[3], 255);
    EXPECT_NE(std::vector<uint8_t>(roof, roof + 3), std::vector<uint8_t>(ground, ground + 3));
}

// Where a reached floor ends inside a column of the walk (at a thin wall up to the roof, or at the
// edge of a pit whose bottom is not drawn), the part of the column beside the floor shows what
// stands there (the roof over the wall, over the pit) rather than a crack: along a line across
// the floor's end every point is drawn, as it is without the walk.
TEST(RadarSpace, FloorsEndingInsideAColumnLeaveNoCrack) {
    qvl_test::temp_dir dir("radar_space_cracks");
    struct crack_case {
        const char* what;
        bool pit;
    };
    for (const crack_case& c :
         {crack_case{"a thin wall with a doorway", false}, crack_case{"a pit's edge", true}}) {
        SCOPED_TRACE(c.what);
        vmf_document doc = yard({-60, -60, 9});
        if (c.pit) {
            // The hut's floor ends at x = 44, within a column; beyond it, through a hole in the
            // ground, a pit 600 deep whose bottom (not drawn) kills.
            doc.world_solids[6] = vmf_box({-128, -128, 0}, {44, 128, 8}); // after the yard's six
            doc.world_solids[0] = vmf_box({-1040, -1040, -16}, {44, 1040, 0});
            doc.world_solids.push_back(vmf_box({112, -1040, -16}, {1040, 1040, 0}));
            doc.world_solids.push_back(vmf_box({44, -1040, -16}, {112, -112, 0}));
            doc.world_solids.push_back(vmf_box({44, 112, -16}, {112, 1040, 0}));
            doc.world_solids.push_back(vmf_box({44, -112, -616}, {112, 112, -600}, "TOOLS/TOOLSNODRAW"));
            doc.world_solids.push_back(vmf_box({28, -128, -616}, {44, 128, -16}));
            doc.world_solids.push_back(vmf_box({112, -128, -616}, {128, 128, -16}));
            doc.world_solids.push_back(vmf_box({44, -128, -616}, {112, -112, -16}));
            doc.world_solids.push_back(vmf_box({44, 112, -616}, {112, 128, -16}));
            vmf_entity hurt = vmf_entity_of("trigger_hurt").set("damage", "1000");
            hurt.solids.push_back(vmf_box({44, -112, -600}, {112, 112, -500}, "TOOLS/TOOLSTRIGGER"));
            doc.entities.push_back(hurt);
        } else {
            // Off the columns' grid (two columns hold a part of it each), from the floor up to the roof, a
            // doorway at its north end.
            doc.world_solids.push_back(vmf_box({42, -112, 8}, {50, 64, 128}));
        }
        ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
        for (const char* reach : {"reach=strict", "reach=off"}) {
            SCOPED_TRACE(reach);
            const auto r = radar(dir.path / "m.vmf", {"-r", "1024", "-x", reach});
            ASSERT_EQ(r.status, 0) << r.err;
            const shown s(dir.path / "m");
            ASSERT_TRUE(s.ok());
            int uncovered = 0;
            for (double x = 0; x <= 80; x += 0.25) uncovered += !s.covered(x, -50);
            EXPECT_EQ(uncovered, 0);
            EXPECT_NEAR(s.height(-60, -60), std::string(reach) == "reach=off" ? 144 : 8, 0.5)
                << "the walk shows the floor, not the roof";
        }
    }
}

TEST(RadarSpace, SectionsShowEachStoreysReachedFloor) {
    qvl_test::temp_dir dir("radar_space_storeys");
    vmf_document doc;
    add_room(doc, {-512, -256, 0}, {512, 256, 512});
    doc.world_solids.push_back(vmf_box({-512, -256, 192}, {0, 256, 208}));
    for (int k = 1; k <= 13; ++k)
        doc.world_solids.push_back(vmf_box({32.0 * (13 - k), -256, 0}, {32.0 * (14 - k), -160, 16.0 * k}));
    doc.entities.push_back(point("info_player_start", {256, 100, 1}));
    ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
    ASSERT_EQ(radar(dir.path / "m.vmf", {"-x", "sections=100"}).status, 0);
    const shown s(dir.path / "m");
    ASSERT_TRUE(s.ok());
    EXPECT_NEAR(s.height(-256, 0), 208, 0.5) << "all heights together: the upper floor";
    if (!qvl_test::have_pillow())
        GTEST_SKIP() << qvl_test::no_picture_reader("no PNG decoder (Pillow) to read the sections' pictures");
    const auto upper = qvl_test::decode_with_pillow(dir.path / "m_radar.png", 256, 256);
    const auto lower = qvl_test::decode_with_pillow(dir.path / "m_lower_radar.png", 256, 256);
    ASSERT_TRUE(upper && lower);
    uint32_t ux, uy, lx, ly;
    ASSERT_TRUE(s.pixel(-256, 0, ux, uy) && s.pixel(256, 0, lx, ly));
    EXPECT_EQ(upper->at(ux, uy)[3], 255) << "the upper floor in the upper section";
    EXPECT_EQ(lower->at(ux, uy)[3], 255) << "the ground under it in the lower section";
    EXPECT_EQ(std::memcmp(lower->at(ux, uy), lower->at(lx, ly), 4), 0)
        << "the ground's colour in both places";
}

TEST(RadarSpace, BrushEntityInTheVoidAndMapWithoutSpawns) {
    qvl_test::temp_dir dir("radar_space_void");
    vmf_document doc;
    add_room(doc, {-512, -512, 0}, {512, 512, 256});
    doc.entities.push_back(point("info_target", {0, 0, 64})); // no spawn: the outside step only
    vmf_entity detail = vmf_entity_of("func_detail");
    // Far outside the room, with nothing but void around it, so it should count neither for the
    // picture nor for the fit.
    detail.solids.push_back(vmf_box({4000, 4000, 0}, {4200, 4200, 100}));
    doc.entities.push_back(detail);
    ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
    const auto r = radar(dir.path / "m.vmf", {});
    ASSERT_EQ(r.status, 0) << r.err;
    const shown s(dir.path / "m");
    ASSERT_TRUE(s.ok());
    EXPECT_NEAR(s.height(0, 0), 0, 0.5) << "the roof's top looks into the void";
    // 1056 is the room's outer width: 1024 plus two walls of 16. The limit comes to 1608 units,
    // while a fit that reached the box at 4000 would be well over twice that.
    EXPECT_LT(s.txt.at("scale") * s.pfm->width, 1056 + 2 * 256 + 40) << "the fit leaves the void brush out";
    ASSERT_EQ(radar(dir.path / "m.vmf", {"-x", "outside=keep"}).status, 0);
    const shown kept(dir.path / "m");
    ASSERT_TRUE(kept.ok());
    // With the outside step off, the fit has to stretch from the room's edge at -528 to the box's
    // at 4200, which is 4728 units before padding.
    EXPECT_GT(kept.txt.at("scale") * kept.pfm->width, 4000);
}

// Collects the world positions of the player spawns, going into instances with the matrix built up
// so far. The depth limit of 16 ends the recursion when instance files include one another in a
// circle.
void spawns(const vmf_map* map, const vdf_node* root, const m4x3f& m, int depth, std::vector<v3f>& out) {
    if (!root || depth > 16) return;
    uint32_t it = 0;
    while (const vdf_node* e = vdf_next(root, "entity", &it)) {
        const std::string cls = kv_get(e, "classname", "");
        // A fresh copy of the parent's matrix for each entity, so one entity's transform does not
        // carry over to the next.
        m4x3f local = m;
        if (e->xref_flags & VMF_XREF_INSTANCE) {
            // The sign is tested before the cast; a negative index means there is no loaded map to
            // go into, and the instance is passed over.
            if (e->xref_index < 0 || static_cast<uint32_t>(e->xref_index) >= qvl_sb_count(map->instances))
                continue;
            vmf_entity_transform(e, &local);
            spawns(map, map->instances[e->xref_index].root, local, depth + 1, out);
        } else if (cls.starts_with("info_player_") && cls != "info_player_logo") {
            vmf_entity_transform(e, &local);
            // The last three of the twelve values are the translation, which is the spawn's place
            // in the world.
            out.push_back({local.m[9], local.m[10], local.m[11]});
        }
    }
}

TEST(RadarSpace, EveryCorpusSpawnStandsOnWhatThePictureShows) {
    const auto maps = qvl_test::corpus_maps();
    if (maps.empty()) GTEST_SKIP() << "the shared corpus is not present at " << QVL_CORPUS_DIR;
    qvl_test::temp_dir dir("radar_space_corpus");
    std::printf("%-46s %6s %12s %s\n", "map", "spawns", "worst below", "spawns in the air");
    for (const std::string& name : maps) {
        SCOPED_TRACE(name);
        const fs::path path = fs::path(QVL_CORPUS_DIR) / "maps" / name;
        const fs::path prefix = dir.path / fs::path(name).stem();
        const auto r = qvl_test::run_program(QVL_BIN, {path.string(), "--extension=qvl_radar", "-r", "1024",
                                                       "-x", "gbuffer=1", "-o", prefix.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const shown s(prefix);
        ASSERT_TRUE(s.ok());
        vmf_map* map = nullptr;
        qvl_space* space = nullptr;
        qvl_test::capture([&] {
            map = vmf_init(path.string().c_str());
            space = map ? qvl_space_build(map, 16, 0) : nullptr;
            qvl_space_fill_entities(space, map);
            qvl_space_walk(space, map, 0);
        });
        ASSERT_TRUE(map && space);
        std::vector<v3f> at;
        const m4x3f identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
        spawns(map, map->root, identity, 0, at);
        float worst = 0;
        int in_air = 0;
        for (const v3f& p : at) {
            // A spawn placed in the air (the game drops the player) has no floor within reach to
            // show; it is counted apart.
            if (!qvl_space_floor_reached(space, {p.x, p.y, p.z - 16}, 16.0f)) {
                ++in_air;
                continue;
            }
            const float z = s.height(p.x, p.y);
            EXPECT_TRUE(z <= p.z + 0.5f && z >= p.z - 32)
                << "shown " << z << " at the spawn " << p.x << " " << p.y << " " << p.z;
            if (std::isfinite(z)) worst = std::max(worst, p.z - z);
        }
        std::printf("%-46s %6zu %12.1f %d\n", name.c_str(), at.size(), static_cast<double>(worst), in_air);
        // Its spawns and paths span about 12 000 units; a kill volume under the whole level holds a
        // pit floor far beyond them that nobody walks on.
        if (name == "alienswarm/ASI-Jac2-Deima.vmf") {
            EXPECT_LE(s.txt.at("scale"), 12.6);
        }
        qvl_space_free(space);
        vmf_free(map);
    }
}

// The radar's view of the whole map (no walk, the skybox kept) against the compiled map of the same
// source, drawn by the tests' own reader, sampled at the geometry buffer's own points (one sample a
// pixel, at the pixel's lower left corner). On sealed maps the radar draws what the compiled map
// holds: most of what it draws is there (precision), most of what is there is drawn (recall), and
// the heights agree.
TEST(RadarSpace, CompiledMapsOfTheCorpusHoldWhatTheRadarDraws) {
    const fs::path bsps = fs::path(QVL_CORPUS_DIR) / "bsp";
    std::ifstream index(bsps / "INDEX.tsv");
    if (!index) GTEST_SKIP() << "the shared corpus's compiled maps are not present at " << bsps;
    std::string line;
    std::getline(index, line);
    const auto field = [](const std::string& row, int n) {
        size_t at = 0;
        for (int k = 0; k < n; ++k) at = row.find('\t', at) + 1;
        return row.substr(at, row.find('\t', at) - at);
    };
    int vmf_column = 0;
    for (int k = 0; !field(line, k).empty() && k < 64; ++k)
        if (field(line, k) == "vmf_pair") vmf_column = k;
    ASSERT_GT(vmf_column, 0) << "no vmf_pair column in " << bsps / "INDEX.tsv";
    qvl_test::temp_dir dir("radar_space_compiled");
    std::printf("%-28s %7s %9s %7s %7s\n", "map", "sealed", "precision", "recall", "heights");
    int pairs = 0;
    while (std::getline(index, line)) {
        const std::string vmf = field(line, vmf_column);
        if (vmf.empty() || vmf == "-") continue;
        ++pairs;
        const std::string bsp = field(line, 0);
        SCOPED_TRACE(vmf);
        const fs::path prefix = dir.path / fs::path(vmf).stem();
        const auto r = qvl_test::run_program(
            QVL_BIN, {(bsps / vmf).string(), "--extension=qvl_radar", "-r", "1024", "--multi-sample=none",
                      "-x", "reach=off", "-x", "skybox=keep", "-x", "gbuffer=1", "-o", prefix.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const shown s(prefix);
        ASSERT_TRUE(s.ok());
        std::string error;
        const auto level = qvl_test::bsp::read(bsps / bsp, error);
        ASSERT_TRUE(level) << error;
        const double step = s.txt.at("scale");
        const auto ref =
            qvl_test::bsp::draw_top_down(qvl_test::bsp::visible_models(*level, false), s.txt.at("pos_x"),
                                         s.txt.at("pos_y") - step, step, s.pfm->width, s.pfm->height);
        size_t drawn = 0, there = 0, both = 0, level_heights = 0;
        for (uint32_t y = 0; y < ref.height; ++y)
            for (uint32_t x = 0; x < ref.width; ++x) {
                const bool d = s.tga->at(x, y)[3] > 0, t = ref.covered(x, y);
                drawn += d, there += t, both += d && t;
                level_heights += d && t && std::fabs(s.pfm->at(x, y)[2] - ref.at(x, y)) <= 1;
            }
        const bool sealed = !qvl_test::contains(r.out + r.err, "Leak:");
        const double precision = static_cast<double>(both) / std::max<size_t>(drawn, 1);
        const double recall = static_cast<double>(both) / std::max<size_t>(there, 1);
        const double heights = static_cast<double>(level_heights) / std::max<size_t>(both, 1);
        std::printf("%-28s %7s %9.4f %7.4f %7.4f\n", fs::path(vmf).stem().string().c_str(),
                    sealed ? "yes" : "no", precision, recall, heights);
        if (!sealed) continue;
        EXPECT_GE(precision, 0.96);
        EXPECT_GE(recall, 0.9);
        EXPECT_GE(heights, 0.8);
    }
    EXPECT_GT(pairs, 0) << "no compiled map of the corpus has its source beside it";
}

} // namespace
