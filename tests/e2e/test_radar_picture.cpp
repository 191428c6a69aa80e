// What the radar's picture shows on small generated levels: props with their models (the corpus's
// real ones too, when present), tones a person tells apart, outlines along every border and step,
// no specks in the void; read back through the geometry buffer (-x gbuffer=1) and the PNG.
#include "app/qvl_api.h"
#include "common/process.hpp"
#include "e2e/image_read.hpp"
#include "e2e/radar_files.hpp"
#include "e2e/radar_read.hpp"
#include "fixtures/mdl_writer.h"
#include "fixtures/vmf_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qvl_fixture;
using qvl_test::contains;

constexpr const char* kWall = "BRICK/BRICKWALL001";

qvl_test::run_result radar(const fs::path& map, std::vector<std::string> args) {
    args.insert(args.begin(), {map.string(), "--extension=qvl_radar", "-x", "gbuffer=1"});
    return qvl_test::run_program(QVL_BIN, args);
}

using qvl_test::radar_files;

double luminance(const uint8_t* p) {
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
}

// CIE L*a*b* of an sRGB colour (D65 white), and the CIE76 difference of two colours.
struct lab {
    double l, a, b;
};
lab to_lab(const uint8_t* rgb) {
    const auto linear = [](uint8_t c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const double r = linear(rgb[0]), g = linear(rgb[1]), b = linear(rgb[2]);
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    const auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}
double delta_e(const uint8_t* p, const uint8_t* q) {
    const lab a = to_lab(p), b = to_lab(q);
    return std::sqrt((a.l - b.l) * (a.l - b.l) + (a.a - b.a) * (a.a - b.a) + (a.b - b.b) * (a.b - b.b));
}

// A sealed room: floor, roof and four walls 16 units thick around the inside box lo..hi.
void add_room(vmf_document& doc, vmf_point lo, vmf_point hi) {
    vmf_add_room(doc, lo, hi, kWall, kWall);
}

vmf_entity point(const std::string& cls, vmf_point p) {
    vmf_entity e = vmf_entity_of(cls);
    e.origin(p);
    return e;
}

// A closed box model of half width `half` from height `bottom` to `top` over its origin, its faces
// wound clockwise seen from outside.
model_desc box_model(float half, float bottom, float top) {
    std::vector<mdl_vertex> v;
    std::vector<uint16_t> t;
    using vec3 = std::array<float, 3>;
    const auto quad = [&](vec3 a, vec3 b, vec3 c, vec3 d, vec3 n) {
        const auto base = static_cast<uint16_t>(v.size());
        for (const vec3& p : {a, b, c, d}) v.push_back({p, n, {0, 0}});
        for (int i : {0, 1, 2, 0, 2, 3}) t.push_back(static_cast<uint16_t>(base + i));
    };
    const float s = half, lo = bottom, hi = top;
    quad({-s, -s, hi}, {-s, s, hi}, {s, s, hi}, {s, -s, hi}, {0, 0, 1});
    quad({-s, -s, lo}, {s, -s, lo}, {s, s, lo}, {-s, s, lo}, {0, 0, -1});
    quad({s, -s, lo}, {s, -s, hi}, {s, s, hi}, {s, s, lo}, {1, 0, 0});
    quad({-s, s, lo}, {-s, s, hi}, {-s, -s, hi}, {-s, -s, lo}, {-1, 0, 0});
    quad({s, s, lo}, {s, s, hi}, {-s, s, hi}, {-s, s, lo}, {0, 1, 0});
    quad({-s, -s, lo}, {-s, -s, hi}, {s, -s, hi}, {s, -s, lo}, {0, -1, 0});
    model_desc d = model_from_triangles(std::move(v), t);
    d.bounds_min = {-s, -s, lo};
    d.bounds_max = {s, s, hi};
    return d;
}

// A game folder holding the models under models/test/, its gameinfo.txt naming itself.
fs::path write_game(const fs::path& dir, const std::map<std::string, model_desc>& models) {
    const fs::path game = dir / "game";
    for (const auto& [name, desc] : models) save_model(game / "models" / "test" / name, write_model(desc));
    qvl_test::write_file(game / "gameinfo.txt",
                         "\"GameInfo\"\n{\n\t\"FileSystem\"\n\t{\n\t\t\"SearchPaths\"\n"
                         "\t\t{\n\t\t\t\"Game\" \"|gameinfo_path|.\"\n\t\t}\n\t}\n}\n");
    return game / "gameinfo.txt";
}

// A room players walk in with a crate (32 units), a pillar (160), a lamp hanging from 200 units up
// and, through an instance, a second crate.
struct prop_room {
    qvl_test::temp_dir dir{"radar_props"};
    fs::path map = dir.path / "maps" / "m.vmf";
    fs::path gameinfo;
    prop_room() {
        gameinfo = write_game(dir.path, {{"crate", box_model(32, 0, 32)},
                                         {"pillar", box_model(32, 0, 160)},
                                         {"lamp", box_model(32, -32, 0)}});
        vmf_document inner;
        inner.entities.push_back(vmf_prop("prop_physics", "models/test/crate.mdl"));
        EXPECT_TRUE(inner.write(dir.path / "maps" / "crate_here.vmf"));
        vmf_document doc;
        add_room(doc, {-1024, -1024, 0}, {1024, 1024, 512});
        doc.entities.push_back(point("info_player_start", {0, -600, 1}));
        doc.entities.push_back(vmf_prop("prop_static", "models/test/crate.mdl", {300, 300, 0}));
        doc.entities.push_back(vmf_prop("prop_dynamic", "models/test/pillar.mdl", {-300, 300, 0}));
        doc.entities.push_back(vmf_prop("prop_static", "models/test/lamp.mdl", {-300, -300, 200}));
        doc.entities.push_back(vmf_func_instance("crate_here.vmf", {300, -300, 0}));
        EXPECT_TRUE(doc.write(map));
    }
};

TEST(RadarPicture, PropsAreDrawnUnderTheLayerRulesAsTheFloorsAndWallsTheyAre) {
    prop_room room;
    const std::string g = room.gameinfo.string();
    const fs::path out = room.dir.path / "out";
    const double crate[2] = {300, 300}, pillar[2] = {-300, 300}, lamp[2] = {-300, -300},
                 placed[2] = {300, -300};
    // Heights shown at the crate, the pillar, the lamp and the crate placed by the instance.
    const struct {
        std::vector<std::string> args;
        std::string log;
        float at[4];
    } cases[] = {
        {{"-g", g}, "Done (3 of 3 loaded)", {32, 160, 0, 32}},
        {{}, "3 prop models not loaded: no gameinfo.txt given (-g)", {0, 0, 0, 0}},
        {{"-g", g, "--max=16"}, "Done (3 of 3 loaded)", {0, 0, 0, 0}},
        // Without the walk every prop shows, the hanging lamp too.
        {{"-g", g, "--min=100", "-x", "reach=off"}, "Done (3 of 3 loaded)", {NAN, 160, 200, NAN}},
        // A class layer: the static props only; the lamp hangs over the floor.
        {{"-g", g, "-e", "prop_static"}, "Done (2 of 2 loaded)", {32, NAN, NAN, NAN}},
        {{"-g", g, "-e", "prop_physics"}, "Done (1 of 1 loaded)", {NAN, NAN, NAN, 32}},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-r", "256", "-o", out.string()});
        const auto r = radar(room.map, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, c.log)) << r.out << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "holds no geometry")) << r.out << r.err;
        const radar_files f(out);
        ASSERT_TRUE(f.ok());
        int k = 0;
        for (const double* p : {crate, pillar, lamp, placed}) {
            const float expected = c.at[k++];
            const float shown = f.height(p[0], p[1]);
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(shown)) << "prop " << k << " shows " << shown;
            } else {
                EXPECT_NEAR(shown, expected, 0.5) << "prop " << k;
            }
        }
    }

    ASSERT_EQ(radar(room.map, {"-g", g, "-r", "256", "-o", out.string()}).status, 0);
    const radar_files f(out);
    if (!f.png)
        GTEST_SKIP() << qvl_test::no_picture_reader("no PNG decoder (Pillow) to read the picture's colours");
    // The crate's top is a floor a step up: lighter than the floor round it. The pillar's top is
    // out of reach: the dark obstacle tone.
    const double floor = luminance(f.colour(0, 0));
    EXPECT_GT(luminance(f.colour(crate[0], crate[1])), floor + 5);
    EXPECT_GT(luminance(f.colour(placed[0], placed[1])), floor + 5);
    EXPECT_LT(luminance(f.colour(pillar[0], pillar[1])), 50);
    EXPECT_EQ(std::memcmp(f.colour(lamp[0], lamp[1]), f.colour(0, 0), 4), 0) << "the lamp is left out";
}

// A room whose floor is most of it; a pit whose bottom, the lowest floor, is a walkable slope facing
// away from the light (the darkest light a floor gets); a platform a step up; a pillar nobody climbs.
TEST(RadarPicture, EveryFloorToneStandsApartFromTheObstacleAndOutlineTones) {
    if (!qvl_test::have_pillow())
        GTEST_SKIP() << qvl_test::no_picture_reader("no PNG decoder (Pillow) to read the picture's colours");
    qvl_test::temp_dir dir("radar_tones");
    vmf_document doc;
    add_room(doc, {-1024, -1024, -480}, {1024, 1024, 768});
    doc.world_solids.push_back(vmf_box({-512, -1024, -480}, {1024, 1024, 0}, kWall));
    doc.world_solids.push_back(vmf_box({-1024, -1024, -480}, {-512, 0, 0}, kWall));
    doc.world_solids.push_back(vmf_box({-1024, 512, -480}, {-512, 1024, 0}, kWall));
    // The pit's floor rises northwards 0.8 units a unit (39 degrees) from -410 to the floor's 0.
    vmf_solid pit = vmf_box({-1024, 0, -480}, {-512, 512, -410});
    vmf_displacement d;
    d.power = 2;
    d.start_position = {-1024, 0, -410};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            d.normals.push_back({0, 0, 1});
            d.distances.push_back(0.8 * 128 * i);
        }
    vmf_box_side(pit, vmf_box_face::top).displacement = d;
    doc.world_solids.push_back(pit);
    doc.world_solids.push_back(vmf_box({512, -1024, 0}, {1024, -512, 48}, kWall)); // the platform
    doc.world_solids.push_back(vmf_box({-128, -128, 0}, {128, 128, 600}, kWall));  // the pillar
    doc.entities.push_back(point("info_player_start", {400, 400, 1}));
    ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
    ASSERT_EQ(radar(dir.path / "m.vmf", {"-r", "512"}).status, 0);
    const radar_files f(dir.path / "m");
    ASSERT_TRUE(f.ok() && f.png);
    ASSERT_NEAR(f.height(-768, 256), -205, 8) << "the pit's slope";
    const uint8_t* obstacle = f.colour(0, 0);
    // The outline tone: the darkest pixel on the floor just west of the pillar.
    const uint8_t* outline = f.colour(-140, 0);
    for (double x = -150; x < -128; x += 2) {
        const uint8_t* c = f.colour(x, 0);
        if (luminance(c) < luminance(outline)) outline = c;
    }
    EXPECT_GT(luminance(f.colour(-300, 0)), luminance(outline) + 20) << "the floor beside the outline";
    const struct {
        double x, y;
    } floors[] = {{600, 600}, {-600, -600}, {300, -300}, {768, -768}, {-768, 256}, {-900, 400}, {-768, 12}};
    for (const auto& at : floors) {
        SCOPED_TRACE(std::to_string(at.x) + " " + std::to_string(at.y));
        const uint8_t* c = f.colour(at.x, at.y);
        EXPECT_GE(delta_e(c, obstacle), 20.0);
        EXPECT_GE(delta_e(c, outline), 20.0);
    }
}

// Half a room's floor 4 units higher than the other half (the bumps of one floor), and a second room
// 256 units up: the halves keep one tone, the rooms do not.
TEST(RadarPicture, BumpsOfOneFloorKeepItsTone) {
    if (!qvl_test::have_pillow())
        GTEST_SKIP() << qvl_test::no_picture_reader("no PNG decoder (Pillow) to read the picture's colours");
    qvl_test::temp_dir dir("radar_bumps");
    vmf_document doc;
    add_room(doc, {-1024, -1024, 0}, {1024, 1024, 256});
    doc.world_solids.push_back(vmf_box({0, -1024, 0}, {1024, 1024, 4}, kWall));
    add_room(doc, {-1024, 1200, 256}, {-512, 1712, 512});
    doc.entities.push_back(point("info_player_start", {-500, 0, 1}));
    doc.entities.push_back(point("info_player_start", {-768, 1456, 257}));
    ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
    ASSERT_EQ(radar(dir.path / "m.vmf", {"-r", "256"}).status, 0);
    const radar_files f(dir.path / "m");
    ASSERT_TRUE(f.ok() && f.png);
    EXPECT_LT(delta_e(f.colour(-500, 0), f.colour(500, 0)), 5.0);
    EXPECT_GT(delta_e(f.colour(-500, 0), f.colour(-768, 1456)), 30.0);
}

// A long room split by a partition players cannot climb, a step of 16 units (walked up, no
// outline) and one of 32 (outlined), all reached.
TEST(RadarPicture, OutlinesRunAlongEveryBorderOfThePlayableAreaAndEveryStepNotWalked) {
    if (!qvl_test::have_pillow())
        GTEST_SKIP() << qvl_test::no_picture_reader("no PNG decoder (Pillow) to read the picture's colours");
    qvl_test::temp_dir dir("radar_outlines");
    vmf_document doc;
    add_room(doc, {-1024, -256, 0}, {1024, 256, 384});
    doc.world_solids.push_back(vmf_box({-768, -16, 0}, {768, 16, 128}, kWall));    // the partition
    doc.world_solids.push_back(vmf_box({-1024, -256, 0}, {-896, 256, 16}, kWall)); // 16 up
    doc.world_solids.push_back(vmf_box({896, -256, 0}, {1024, 256, 32}, kWall));   // 32 up
    doc.entities.push_back(point("info_player_start", {0, 128, 1}));
    ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
    ASSERT_EQ(radar(dir.path / "m.vmf", {"-r", "1024"}).status, 0);

    const radar_files f(dir.path / "m");
    ASSERT_TRUE(f.ok() && f.png);
    const double floor = luminance(f.colour(0, 128));
    const double pixel = f.txt.at("scale");
    // The darkest pixel across a line from (x, y) over `units` along y.
    const auto darkest = [&](double x, double y, double units) {
        double dark = 255;
        for (double t = 0; t <= units; t += pixel / 2) dark = std::min(dark, luminance(f.colour(x, y + t)));
        return dark;
    };
    for (double x = -700; x <= 700; x += 20) {
        SCOPED_TRACE(x);
        // The floor on both sides of the partition, along its whole length.
        EXPECT_LT(darkest(x, 16 + pixel / 2, 2.5 * pixel), floor - 30);
        EXPECT_LT(darkest(x, -16 - 3 * pixel, 2.5 * pixel), floor - 30);
        // The room's long walls, where the floor the picture shows ends (under the wall, which
        // shows no face of its own, or at its face).
        EXPECT_LT(darkest(x, 256 - 3 * pixel, 16 + 6 * pixel), floor - 30);
        EXPECT_LT(darkest(x, -272 - 3 * pixel, 16 + 6 * pixel), floor - 30);
    }
    // Steps across the room, away from the partition.
    const auto darkest_across = [&](double x, double y, double units) {
        double dark = 255;
        for (double t = 0; t <= units; t += pixel / 2) dark = std::min(dark, luminance(f.colour(x - t, y)));
        return dark;
    };
    EXPECT_LT(darkest_across(896 + 3 * pixel, 150, 3 * pixel), floor - 30) << "the 32-unit step";
    EXPECT_GT(darkest_across(-896 + 3 * pixel, 150, 6 * pixel), floor - 10) << "the 16-unit step";

    // The darkest 2 % of the drawn pixels are outlines and walls, none a floor's inside (a pixel
    // of the room's inside whose neighbours within 3 pixels all show its height).
    std::vector<std::pair<double, size_t>> drawn;
    for (size_t i = 0; i < size_t{f.png->width} * f.png->height; ++i)
        if (f.png->bytes[i * 4 + 3] != 0) drawn.push_back({luminance(&f.png->bytes[i * 4]), i});
    std::sort(drawn.begin(), drawn.end());
    const auto inside = [&](uint32_t px, uint32_t py) {
        const double wx = f.txt.at("pos_x") + (px + 0.5) * pixel, wy = f.txt.at("pos_y") - (py + 0.5) * pixel;
        if (std::fabs(wx) > 1024 - 4 * pixel || std::fabs(wy) > 256 - 4 * pixel) return false;
        const float h = f.pfm->at(px, py)[2];
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
                const int64_t x = int64_t{px} + dx, y = int64_t{py} + dy;
                if (x < 0 || y < 0 || x >= f.pfm->width || y >= f.pfm->height) return false;
                const auto qx = static_cast<uint32_t>(x), qy = static_cast<uint32_t>(y);
                if (f.tga->at(qx, qy)[3] == 0 || std::fabs(f.pfm->at(qx, qy)[2] - h) > 1) return false;
            }
        return std::fabs(h) < 1 || std::fabs(h - 16) < 1 || std::fabs(h - 32) < 1;
    };
    size_t floors = 0;
    for (size_t k = 0; k < drawn.size() / 50; ++k) {
        const auto px = static_cast<uint32_t>(drawn[k].second % f.png->width);
        const auto py = static_cast<uint32_t>(drawn[k].second / f.png->width);
        floors += inside(px, py) ? 1 : 0;
    }
    EXPECT_EQ(floors, 0u);
}

// A floating box outside the sealed room, kept with outside=keep and shown whole within reach of the
// floor: a speck when small (cleared), a thing when not (kept), at the same ground size on any
// picture size.
TEST(RadarPicture, SpecksInTheVoidAreLeftOutAtAnySize) {
    if (!qvl_test::have_pillow())
        GTEST_SKIP() << qvl_test::no_picture_reader("no PNG decoder (Pillow) to read the picture");
    qvl_test::temp_dir dir("radar_specks");
    const struct {
        double side; // units
        int resolution;
        bool shown;
    } cases[] = {{2, 1024, false}, {12, 1024, true}, {2, 2048, false}, {12, 2048, true}, {12, 256, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.side) + " units at " + std::to_string(c.resolution));
        vmf_document doc;
        add_room(doc, {-512, -512, 0}, {512, 512, 256});
        vmf_entity speck = vmf_entity_of("func_detail");
        speck.solids.push_back(vmf_box({560, 0, 0}, {560 + c.side, c.side, 8}, kWall));
        doc.entities.push_back(speck);
        doc.entities.push_back(point("info_player_start", {0, 0, 1}));
        ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
        const auto r = radar(dir.path / "m.vmf", {"-r", std::to_string(c.resolution), "-x", "outside=keep"});
        ASSERT_EQ(r.status, 0) << r.err;
        const radar_files f(dir.path / "m");
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(std::isfinite(f.height(560 + c.side / 2, c.side / 2)), true)
            << "drawn in the geometry buffer";
        const uint8_t* at = f.colour(560 + c.side / 2, c.side / 2);
        ASSERT_TRUE(at);
        EXPECT_EQ(at[3] != 0, c.shown);
        EXPECT_EQ(f.colour(0, 0)[3], 255) << "the room's floor";
        // The same bytes on one thread.
        const std::string many = qvl_test::slurp(dir.path / "m_radar.png");
        ASSERT_EQ(
            radar(dir.path / "m.vmf", {"-r", std::to_string(c.resolution), "-x", "outside=keep", "-j", "1"})
                .status,
            0);
        EXPECT_EQ(qvl_test::slurp(dir.path / "m_radar.png"), many);
    }
}

// A building of `storeys` storeys, 208 units apart, on a 1024 by 512 plan: each upper storey over the
// west part of the one below (the first over half the plan, the second over three eighths), and
// stairs of 16-unit steps up to each along the east side of the storey below; the ground floor's
// top of the material given.
vmf_document building(int storeys, const std::string& ground = kWall) {
    vmf_document doc;
    add_room(doc, {-512, -256, 0}, {512, 256, 256.0 * storeys});
    vmf_box_side(doc.world_solids[0], vmf_box_face::top).material = ground;
    for (int s = 1; s < storeys; ++s) {
        const double z = 208.0 * s, west_end = s == 1 ? 0 : -128;
        doc.world_solids.push_back(vmf_box({-512, -256, z - 16}, {west_end, 256, z}, kWall));
        // Steps climbing westwards (the first storey's) or northwards (the second's) to the floor.
        for (int k = 1; k <= 13; ++k) {
            if (s == 1)
                doc.world_solids.push_back(
                    vmf_box({32.0 * (13 - k), -256, 0}, {32.0 * (14 - k), -160, 16.0 * k}));
            else
                doc.world_solids.push_back(vmf_box({-128, -256 + 32.0 * (k - 1), z - 208},
                                                   {0, -256 + 32.0 * k, z - 208 + 16.0 * k}));
        }
    }
    doc.entities.push_back(point("info_player_start", {256, 100, 1}));
    return doc;
}

// The heights a run printed after "sections=auto splits at ".
std::vector<double> printed_splits(const std::string& log) {
    std::vector<double> out;
    const std::string mark = "sections=auto splits at ";
    const size_t at = log.find(mark);
    if (at == std::string::npos) return out;
    std::string list = log.substr(at + mark.size(), log.find(' ', at + mark.size()) - at - mark.size());
    for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        out.push_back(std::stod(list.substr(start, comma - start)));
        start = comma + 1;
    }
    return out;
}

TEST(RadarPicture, AutoSectionsSplitBetweenStackedStoreysAndWriteWhatTheHeightsWrite) {
    qvl_test::temp_dir dir("radar_auto_sections");
    const struct {
        int storeys;
        std::string ground;
        size_t splits;
        bool sliver = false;
    } cases[] = {{1, kWall, 0},
                 {2, kWall, 1},
                 {3, kWall, 2},
                 // The ground is walked on but never drawn: nothing drawn lies under the upper floor.
                 {2, "TOOLS/TOOLSNODRAW", 0},
                 // Drawn only along a sliver across the room (its box the whole room), the ground
                 // lies drawn under a few per cent of the upper floor.
                 {2, "TOOLS/TOOLSNODRAW", 0, true}};
    for (const auto& c : cases) {
        const int storeys = c.storeys;
        SCOPED_TRACE(std::to_string(storeys) + " storeys on " + c.ground +
                     (c.sliver ? " with a sliver" : ""));
        vmf_document doc = building(storeys, c.ground);
        if (c.sliver) {
            // Two units high, 16 wide, from the south-west corner to the north-east one.
            vmf_solid sliver = vmf_box({-512, -256, 0}, {512, 256, 2}, kWall);
            vmf_box_side(sliver, vmf_box_face::north).plane = {
                {{-512, -240, 0}, {512, 256, 0}, {512, 256, 2}}};
            vmf_box_side(sliver, vmf_box_face::south).plane = {
                {{512, 240, 0}, {-512, -256, 0}, {-512, -256, 2}}};
            doc.world_solids.push_back(sliver);
        }
        ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
        fs::create_directories(dir.path / "auto");
        fs::create_directories(dir.path / "given");
        const auto found = radar(dir.path / "m.vmf", {"-r", "256", "-x", "sections=auto", "-o",
                                                      (dir.path / "auto" / "m").string()});
        ASSERT_EQ(found.status, 0) << found.out << found.err;
        const std::vector<double> splits = printed_splits(found.out);
        ASSERT_EQ(splits.size(), c.splits) << found.out;
        if (c.splits == 0) {
            EXPECT_TRUE(contains(
                found.out, c.sliver ? "sections=auto finds no floors stacked over 20% of the plan or "
                                      "more: one section"
                                    : "sections=auto finds no floors stacked over each other: one section"))
                << found.out;
            EXPECT_FALSE(fs::exists(dir.path / "auto" / "m_lower_radar.png"));
            fs::remove_all(dir.path / "auto");
            continue;
        }
        // Each split lies between two storeys' floors, above the stairs' lowest steps and below their
        // highest.
        for (size_t k = 0; k < splits.size(); ++k) {
            EXPECT_GT(splits[k], 208.0 * k + 16) << k;
            EXPECT_LT(splits[k], 208.0 * (k + 1) - 16) << k;
        }
        std::string given = "sections=";
        for (const double z : splits) given += (given.back() == '=' ? "" : ",") + vmf_number(z);
        const auto explicit_run =
            radar(dir.path / "m.vmf", {"-r", "256", "-x", given, "-o", (dir.path / "given" / "m").string()});
        ASSERT_EQ(explicit_run.status, 0) << explicit_run.err;
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(dir.path / "given")) {
            const fs::path twin = dir.path / "auto" / entry.path().filename();
            EXPECT_EQ(qvl_test::slurp(entry.path()), qvl_test::slurp(twin)) << entry.path().filename();
            ++files;
        }
        EXPECT_EQ(files, 2 * storeys + 3u) << "a PNG and a DDS per section, the text and the geometry buffer";
        fs::remove_all(dir.path / "auto");
        fs::remove_all(dir.path / "given");
    }
}

// Real compiled models of the corpus's Portal 2 mod, found through its own gameinfo.txt, its
// package and loose files laid out as the game's folders are.
TEST(RadarPicture, RealModelsFromTheCorpusGameAreDrawn) {
    QVL_SKIP_ON_WINDOWS("symbolic links into the corpus, which Windows grants only to administrators");
    const fs::path corpus = QVL_CORPUS_DIR;
    if (!fs::exists(corpus / "gameinfo/tn2/gameinfo.txt") || !fs::exists(corpus / "models/tn2/models"))
        GTEST_SKIP() << "the shared corpus's tn2 game is not present at " << QVL_CORPUS_DIR;
    qvl_test::temp_dir dir("radar_tn2");
    fs::create_directories(dir.path / "tn2");
    fs::create_directories(dir.path / "portal2");
    fs::create_symlink(corpus / "gameinfo/tn2/gameinfo.txt", dir.path / "tn2/gameinfo.txt");
    fs::create_symlink(corpus / "vpk/tn2/pak01_dir.vpk", dir.path / "portal2/pak01_dir.vpk");
    fs::create_directory_symlink(corpus / "models/tn2/models", dir.path / "portal2/models");
    const std::vector<std::string> models = {
        "models/props/switch001.mdl", "models/aperture/computer_1980.mdl", "models/props_c17/door01_left.mdl",
        "models/humans/corpse1.mdl", "models/props_bts/fan01_broken.mdl"};
    vmf_document doc;
    add_room(doc, {-512, -512, 0}, {512, 512, 256});
    doc.entities.push_back(point("info_player_start", {0, -300, 1}));
    for (size_t i = 0; i < models.size(); ++i)
        doc.entities.push_back(vmf_prop("prop_static", models[i], {-300.0 + 150 * i, 200, 0}));
    ASSERT_TRUE(doc.write(dir.path / "tn2/maps/props.vmf"));
    const fs::path out = dir.path / "out";
    const auto r = radar(dir.path / "tn2/maps/props.vmf",
                         {"-g", (dir.path / "tn2/gameinfo.txt").string(), "-r", "512", "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Done (5 of 5 loaded)")) << r.out;
    const radar_files f(out);
    ASSERT_TRUE(f.ok());
    // Each model raises what the picture shows somewhere within 48 units of where it stands.
    for (size_t i = 0; i < models.size(); ++i) {
        SCOPED_TRACE(models[i]);
        float highest = -INFINITY;
        for (double dx = -48; dx <= 48; dx += 2)
            for (double dy = -48; dy <= 48; dy += 2) {
                const float z = f.height(-300.0 + 150 * i + dx, 200 + dy);
                if (std::isfinite(z)) highest = std::max(highest, z);
            }
        EXPECT_GT(highest, 0.5f);
    }
}

} // namespace
