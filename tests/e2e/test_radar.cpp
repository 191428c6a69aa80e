// The radar extension on small fixture levels: its pictures read back by independent decoders,
// the DDS header, the overview text through the project's KeyValues parser, vertical sections,
// the 3D skybox left out of the fit, option refusals, and colours at known pixels.
#include "common/process.hpp"
#include "app/qvl_api.h"
#include "e2e/radar_read.hpp"
#include "fixtures/vmf_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvl_test::contains;
using namespace qvl_fixture;
using qvl_test::error_line;
using qvl_test::rgba_image;

// Tests here write a small level into a temporary folder, run the program on it as a child process
// with the radar extension, and check the exit status and the files left beside the map. Pictures
// go through outside decoders into RGBA pixels, and the text goes through read_overview into an
// overview. Its pos_x, pos_y and scale are what locate needs to turn a world point into a pixel,
// so a run has to succeed and its text be read before a pixel is looked up by world position. The
// map and the extension are put in front of a test's own arguments.
qvl_test::run_result radar(const fs::path& map, std::vector<std::string> args) {
    args.insert(args.begin(), {map.string(), "--extension=qvl_radar"});
    return qvl_test::run_program(QVL_BIN, args);
}

// The overview text as the project's KeyValues parser reads it: the pairs of its one block, and
// the sections' blocks.
struct overview {
    // Empty when the block carries no name.
    std::string name;
    // Values stay as text, so a test can compare them exactly or convert them through number().
    std::map<std::string, std::string> pairs;
    // Keyed by section name, such as "default" and "lower"; empty when the text has no
    // verticalsections block.
    std::map<std::string, std::map<std::string, std::string>> sections;

    // A missing key gives NAN, which fails EXPECT_NEAR, EXPECT_DOUBLE_EQ and the ordered
    // comparisons, where a default of 0 could pass by chance. A value that does not begin with a
    // number makes std::stod throw.
    double number(const std::string& key) const {
        const auto it = pairs.find(key);
        return it == pairs.end() ? NAN : std::stod(it->second);
    }
    bool has(const std::string& key) const { return pairs.count(key) != 0; }
};

// Copies keys and values into std::string, so the result outlives the tree that read_overview
// frees. A key that occurs twice keeps its last value.
std::map<std::string, std::string> pairs_of(const vdf_node* node) {
    std::map<std::string, std::string> out;
    for (uint32_t i = 0; i < qvl_sb_count(node->pairs); ++i) out[node->pairs[i].key] = node->pairs[i].value;
    return out;
}

std::optional<overview> read_overview(const fs::path& path) {
    vdf_node* root = vdf_open_file(path.string().c_str());
    if (!root) return std::nullopt;
    overview o;
    if (vdf_node* block = vdf_next(root, nullptr, nullptr)) {
        o.name = block->name ? block->name : "";
        o.pairs = pairs_of(block);
        if (vdf_node* sections = vdf_next(block, "verticalsections", nullptr)) {
            uint32_t it = 0;
            while (vdf_node* s = vdf_next(sections, nullptr, &it)) o.sections[s->name] = pairs_of(s);
        }
    }
    vdf_free_r(root);
    return o;
}

// Pixel of a world point, placed by the text's corner and pixel size.
struct pixel_at {
    // Column counted from the west edge and row counted from the north edge.
    uint32_t x, y;
};
// Rows grow southwards while world y grows northwards, hence the swapped subtraction for y. With
// the corner at (-1664, 1664) and 13 units a pixel, the point (-700, 0) gives 964 / 13 = 74.15 and
// 1664 / 13 = 128, so pixel (74, 128). The casts drop the fraction and no range is checked, so the
// point has to lie east and south of the corner.
pixel_at locate(const overview& o, double wx, double wy) {
    const double scale = o.number("scale");
    return {static_cast<uint32_t>((wx - o.number("pos_x")) / scale),
            static_cast<uint32_t>((o.number("pos_y") - wy) / scale)};
}

// Weights the stored red, green and blue bytes without undoing gamma. The weights add up to 1, so
// a grey of 50 gives 50 and the result stays within 0 to 255. Alpha is not looked at, so a
// transparent pixel still has a luminance.
double luminance(const uint8_t* p) {
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
}

// All faces carry the tool material that marks a volume, as a mapper would build a buy zone or a
// bomb target.
vmf_solid trigger_box(vmf_point lo, vmf_point hi) {
    return vmf_box(lo, hi, "TOOLS/TOOLSTRIGGER");
}

// An empty name leaves targetname out altogether instead of writing an empty one, which gives the
// bomb-site test a target with no name to take a letter from.
vmf_entity brush_entity(const std::string& cls, vmf_solid solid, const std::string& name = "") {
    vmf_entity e = vmf_entity_of(cls);
    if (!name.empty()) e.set("targetname", name);
    e.solids.push_back(std::move(solid));
    return e;
}

// For entities that are a position and a class with no solids, such as spawns and hostages.
vmf_entity point(const std::string& cls, vmf_point p) {
    vmf_entity e = vmf_entity_of(cls);
    e.origin(p);
    return e;
}

// Three floors side by side from west to east at heights 0, 64 and 128, a wall on the lowest, a
// buy zone over its south-west corner, T spawns in the level, a CT spawn placed through an
// instance, and two bomb targets named B first, then A.
struct game_level {
    // Declared before map, whose initialiser reads dir.path; members are initialised in the order
    // of their declaration.
    qvl_test::temp_dir dir{"radar"};
    fs::path map = dir.path / "level.vmf";

    // EXPECT is used because googletest's fatal ASSERT macros cannot be used in a constructor. A
    // level that could not be written is reported here and the test goes on to its run.
    game_level() {
        vmf_document spawn;
        // Placed at the instance file's own origin, so its position in the level is the instance's
        // origin, (-800, -600, 0), with nothing to add.
        spawn.entities.push_back(point("info_player_counterterrorist", {0, 0, 0}));
        EXPECT_TRUE(spawn.write(dir.path / "spawn_ct.vmf"));

        vmf_document doc;
        // The floors' undersides share height -64 and their tops are at 0, 64 and 128. Together
        // they cover x from -1536 to 1536 and y from -1024 to 1024, the box the fit is worked out
        // from.
        doc.world_solids = {vmf_box({-1536, -1024, -64}, {-512, 1024, 0}),
                            vmf_box({-512, -1024, -64}, {512, 1024, 64}),
                            vmf_box({512, -1024, -64}, {1536, 1024, 128}),
                            vmf_box({-1024, 256, 0}, {-960, 768, 160})}; // the wall
        doc.entities.push_back(
            brush_entity("func_buyzone", trigger_box({-1536, -1024, 0}, {-1024, -512, 96})));
        // The two spawns average to (1100, 100), a point where neither of them stands, so taking
        // just one of them would show.
        doc.entities.push_back(point("info_player_terrorist", {1000, 0, 128}));
        doc.entities.push_back(point("info_player_terrorist", {1200, 200, 128}));
        doc.entities.push_back(vmf_func_instance("spawn_ct.vmf", {-800, -600, 0}));
        // Centre (800, 600). Coming first in the map, it would become site A if the order decided
        // and not the name.
        doc.entities.push_back(
            brush_entity("func_bomb_target", trigger_box({700, 500, 128}, {900, 700, 200}), "bombsite_b"));
        // Centre (-100, -600). The capitals in this name differ from the other target's, so
        // finding the letter must not depend on case.
        doc.entities.push_back(
            brush_entity("func_bomb_target", trigger_box({-200, -700, 64}, {0, -500, 150}), "BombSite_A"));
        EXPECT_TRUE(doc.write(map));
    }
    // Output names are the map's path without its extension plus a suffix, so "_radar.dds" gives
    // level_radar.dds beside level.vmf.
    fs::path out(const std::string& suffix) const { return dir.path / ("level" + suffix); }
};

TEST(Radar, WritesPicturesAndTheFullOverviewText) {
    game_level level;
    const auto r = radar(level.map, {"-r", "256"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(level.out("_radar.dds")));
    ASSERT_TRUE(fs::exists(level.out("_radar.png")));
    // A second picture belongs to a run with sections, and none were asked for.
    EXPECT_FALSE(fs::exists(level.out("_lower_radar.dds")));
    const auto o = read_overview(level.out(".txt"));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->name, "level");
    EXPECT_EQ(o->pairs.at("material"), "overviews/level");
    // The fit is the default extension's: the floors' box, 128 units of padding.
    EXPECT_DOUBLE_EQ(o->number("pos_x"), -1664);
    // The floors are 3072 wide and 2048 deep; with the padding that is 3328 by 2304. The picture
    // is square, so the longer side decides, and the shorter axis is centred: half of 3328 north
    // of y = 0 is 1664.
    EXPECT_DOUBLE_EQ(o->number("pos_y"), 1664);
    EXPECT_DOUBLE_EQ(o->number("scale"), 3328.0 / 256);

    // The text gives places as fractions of the picture's side, measured from its top-left corner.
    // For the CT spawn, across(-800) = 864 / 3328 = 0.2596 and down(-600) = 2264 / 3328 = 0.6803.
    const auto across = [&](double wx) { return (wx + 1664) / 3328; };
    const auto down = [&](double wy) { return (1664 - wy) / 3328; };
    const struct {
        const char* key;
        double value;
    } expected[] = {
        {"CTSpawn_x", across(-800)}, {"CTSpawn_y", down(-600)}, // through the instance
        {"TSpawn_x", across(1100)},  {"TSpawn_y", down(100)},   // the mean of both
        {"bombA_x", across(-100)},   {"bombA_y", down(-600)},   // named A, though second
        {"bombB_x", across(800)},    {"bombB_y", down(600)},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.key);
        // The tolerance leaves room for the decimals the text is rounded to; over a side of 3328
        // units it is about 0.03 of a unit.
        EXPECT_NEAR(o->number(e.key), e.value, 1e-5);
    }
    // The level has no hostages, and their keys must then be left out, not written with a zero
    // that would be a real place in the corner.
    for (const char* absent : {"Hostage1_x", "Hostage1_y"}) EXPECT_FALSE(o->has(absent)) << absent;
    EXPECT_TRUE(o->sections.empty());
}

TEST(Radar, BombSitesWithoutLettersTakeMapOrderAndHostagesAreNumbered) {
    qvl_test::temp_dir dir("radar_sites");
    vmf_document doc;
    doc.world_solids = {vmf_box({-1024, -1024, -64}, {1024, 1024, 0})};
    // Neither target has a site letter to go by: this one is called "north" and the next has no
    // name. The first in the map is then A and the second B.
    doc.entities.push_back(
        brush_entity("func_bomb_target", trigger_box({-512, -512, 0}, {-256, -256, 64}), "north"));
    doc.entities.push_back(brush_entity("func_bomb_target", trigger_box({256, 256, 0}, {512, 512, 64})));
    // Two different classes stand for hostages and share one numbering in map order.
    doc.entities.push_back(point("hostage_entity", {100, 0, 0}));
    doc.entities.push_back(point("info_hostage_spawn", {-100, 0, 0}));
    ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
    ASSERT_EQ(radar(dir.path / "m.vmf", {"-r", "64"}).status, 0);
    const auto o = read_overview(dir.path / "m.txt");
    ASSERT_TRUE(o);
    // 2048 units of floor plus 128 of padding on both sides, with the corner at -1152. Site A's
    // centre is at x = -384, so its fraction is 768 / 2304 = 0.333, and site B's is 1536 / 2304 =
    // 0.667.
    const double side = 2048 + 256;
    EXPECT_NEAR(o->number("bombA_x"), (-384 + 1152) / side, 1e-5);
    EXPECT_NEAR(o->number("bombB_x"), (384 + 1152) / side, 1e-5);
    EXPECT_NEAR(o->number("Hostage1_x"), (100 + 1152) / side, 1e-5);
    EXPECT_NEAR(o->number("Hostage2_x"), (-100 + 1152) / side, 1e-5);
    EXPECT_FALSE(o->has("Hostage3_x"));
    // No spawn of either team is in the level, so there is no mean to take and the keys stay out.
    EXPECT_FALSE(o->has("CTSpawn_x"));
    EXPECT_FALSE(o->has("TSpawn_x"));
}

TEST(Radar, DdsMatchesThePngAndItsHeaderDescribesIt) {
    const bool pillow = qvl_test::have_pillow();
    const bool magick = qvl_test::have_imagemagick();
    if (!pillow && !magick)
        GTEST_SKIP() << qvl_test::no_picture_reader(
            "neither Pillow (python3-pil) nor ImageMagick (/usr/bin/convert) is installed");
    game_level level;
    ASSERT_EQ(radar(level.map, {"-r", "256"}).status, 0);
    const std::string dds = qvl_test::slurp(level.out("_radar.dds"));
    const auto h = qvl_test::read_dds_header(dds);
    EXPECT_EQ(h.magic, 0x20534444u);
    EXPECT_EQ(h.size, 124u);
    EXPECT_EQ(h.flags, 0x81007u);
    EXPECT_EQ(h.width, 256u);
    EXPECT_EQ(h.height, 256u);
    EXPECT_EQ(h.pf_size, 32u);
    EXPECT_EQ(h.pf_flags, 4u);
    EXPECT_EQ(h.fourcc, 0x35545844u); // DXT5: the padding around the level is transparent
    EXPECT_EQ(h.linear_size, 64u * 64u * 16u);
    EXPECT_EQ(h.mip_count, 0u);
    EXPECT_EQ(h.caps, 0x1000u);
    EXPECT_EQ(dds.size(), 128u + h.linear_size);

    std::vector<rgba_image> dds_reads, png_reads;
    for (int decoder = 0; decoder < 2; ++decoder) {
        if (decoder == 0 && !pillow) continue;
        if (decoder == 1 && !magick) continue;
        auto read = decoder == 0 ? qvl_test::decode_with_pillow : qvl_test::decode_with_imagemagick;
        const auto d = read(level.out("_radar.dds"), 256, 256);
        const auto p = read(level.out("_radar.png"), 256, 256);
        ASSERT_TRUE(d && p) << "decoder " << decoder;
        dds_reads.push_back(*d);
        png_reads.push_back(*p);
    }
    // Two decoders agree on both files (the PNG exactly, the DDS within rounding).
    if (dds_reads.size() == 2) {
        EXPECT_EQ(png_reads[0].bytes, png_reads[1].bytes);
        int worst = 0;
        for (size_t i = 0; i < dds_reads[0].bytes.size(); ++i)
            worst = std::max(worst, std::abs(dds_reads[0].bytes[i] - dds_reads[1].bytes[i]));
        EXPECT_LE(worst, 4);
    }
    const rgba_image& d = dds_reads[0];
    const rgba_image& p = png_reads[0];
    double sum[4] = {0, 0, 0, 0};
    double worst_block = 0;
    for (uint32_t by = 0; by < 64; ++by) {
        for (uint32_t bx = 0; bx < 64; ++bx) {
            double block = 0;
            for (uint32_t k = 0; k < 16; ++k) {
                const uint8_t* a = d.at(bx * 4 + k % 4, by * 4 + k / 4);
                const uint8_t* b = p.at(bx * 4 + k % 4, by * 4 + k / 4);
                for (int c = 0; c < 4; ++c) {
                    sum[c] += std::abs(a[c] - b[c]);
                    block += std::abs(a[c] - b[c]);
                }
            }
            worst_block = std::max(worst_block, block / 64);
        }
    }
    for (int c = 0; c < 4; ++c) EXPECT_LT(sum[c] / (256.0 * 256.0), 6.0) << "channel " << c;
    EXPECT_LE(worst_block, 32.0);
}

TEST(Radar, ColoursFollowHeightAndMarkWallsAndBuyZones) {
    const bool pillow = qvl_test::have_pillow();
    if (!pillow && !qvl_test::have_imagemagick())
        GTEST_SKIP() << qvl_test::no_picture_reader("neither Pillow nor ImageMagick is installed");
    game_level level;
    ASSERT_EQ(radar(level.map, {"-r", "256"}).status, 0);
    const auto o = read_overview(level.out(".txt"));
    ASSERT_TRUE(o);
    const auto img = pillow ? qvl_test::decode_with_pillow(level.out("_radar.png"), 256, 256)
                            : qvl_test::decode_with_imagemagick(level.out("_radar.png"), 256, 256);
    ASSERT_TRUE(img);
    const auto px = [&](double wx, double wy) {
        const pixel_at at = locate(*o, wx, wy);
        return img->at(at.x, at.y);
    };
    // Floors at 0, 64 and 128: lighter the higher.
    const double low = luminance(px(-700, 0)), mid = luminance(px(0, 0)), high = luminance(px(1000, -500));
    EXPECT_LT(low + 10, mid);
    EXPECT_LT(mid + 10, high);
    // The wall's top edge, 160 units above the floor, is outlined dark.
    EXPECT_LT(luminance(px(-1024 + 2, 512)), 40.0);
    // The buy zone tints its floor green; the same floor outside it is not.
    const uint8_t* buy = px(-1280, -768);
    const uint8_t* plain = px(-1280, 0);
    EXPECT_GT(buy[1], plain[1] + 30);
    EXPECT_GT(buy[1], buy[0] + 30);
    // Outside the level the picture is transparent; the floors are opaque.
    EXPECT_EQ(img->at(2, 2)[3], 0);
    EXPECT_EQ(px(0, 0)[3], 255);
}

TEST(Radar, WalkableSlopesAreShadedNotOutlined) {
    const bool pillow = qvl_test::have_pillow();
    if (!pillow && !qvl_test::have_imagemagick())
        GTEST_SKIP() << qvl_test::no_picture_reader("neither Pillow nor ImageMagick is installed");
    qvl_test::temp_dir dir("radar_slope");
    // A displaced hillside rising 0.88 units a unit (41 degrees, still walkable), seen at 36 units a
    // pixel: neighbouring pixels differ by more than a step, though no step is there.
    vmf_solid hill = vmf_box({-1024, -1024, -64}, {1024, 1024, 0});
    vmf_displacement d;
    d.power = 2;
    d.start_position = {-1024, -1024, 0};
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            d.normals.push_back({0, 0, 1});
            d.distances.push_back(0.88 * 512 * i);
        }
    }
    vmf_box_side(hill, vmf_box_face::top).displacement = d;
    vmf_document doc;
    doc.world_solids = {hill};
    ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
    ASSERT_EQ(radar(dir.path / "m.vmf", {"-r", "64"}).status, 0);
    const auto o = read_overview(dir.path / "m.txt");
    ASSERT_TRUE(o);
    auto read = pillow ? qvl_test::decode_with_pillow : qvl_test::decode_with_imagemagick;
    const auto img = read(dir.path / "m_radar.png", 64, 64);
    ASSERT_TRUE(img);
    for (double wx : {-600.0, 0.0, 600.0}) {
        for (double wy : {-600.0, 0.0, 600.0}) {
            const pixel_at at = locate(*o, wx, wy);
            EXPECT_GT(luminance(img->at(at.x, at.y)), 45.0) << wx << " " << wy;
        }
    }
}

TEST(Radar, OpaquePictureIsDxt1AndAnyThreadCountGivesTheSameBytes) {
    qvl_test::temp_dir dir("radar_opaque");
    vmf_document doc;
    doc.world_solids = {vmf_box({-1024, -1024, -64}, {1024, 1024, 0}), vmf_box({0, 0, 0}, {512, 512, 64})};
    ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
    // Negative padding crops into the floor, so no pixel is left uncovered.
    ASSERT_EQ(radar(dir.path / "m.vmf", {"-r", "128", "--padding=-64", "-j", "1"}).status, 0);
    // Kept in memory before the second run, which writes to the same path.
    const std::string one = qvl_test::slurp(dir.path / "m_radar.dds");
    const auto h = qvl_test::read_dds_header(one);
    EXPECT_EQ(h.fourcc, 0x31545844u);
    // 128 pixels are 32 blocks a side, and a block without the separate alpha part takes 8 bytes
    // where the other format takes 16.
    EXPECT_EQ(h.linear_size, 32u * 32u * 8u);
    ASSERT_EQ(radar(dir.path / "m.vmf", {"-r", "128", "--padding=-64", "-j", "7"}).status, 0);
    // Work shared among seven threads must not change a byte, so neither the split nor the order
    // of finishing may reach the picture.
    EXPECT_EQ(qvl_test::slurp(dir.path / "m_radar.dds"), one);
    EXPECT_EQ(qvl_test::slurp(dir.path / "m_radar.png").size() > 0, true);
}

// The bounds are tested before the pixel is read, and a point beyond the east or south edge counts
// as not covered. Any alpha above 0 counts as covered.
bool covered(const rgba_image& img, const overview& o, double wx, double wy) {
    const pixel_at at = locate(o, wx, wy);
    return at.x < img.width && at.y < img.height && img.at(at.x, at.y)[3] != 0;
}

TEST(Radar, SectionsSplitTheLevelIntoPicturesThatShareOneFit) {
    const bool pillow = qvl_test::have_pillow();
    if (!pillow && !qvl_test::have_imagemagick())
        GTEST_SKIP() << qvl_test::no_picture_reader("neither Pillow nor ImageMagick is installed");
    qvl_test::temp_dir dir("radar_sections");
    vmf_document doc;
    // A ground floor over the whole level, an upper floor over its east half.
    doc.world_solids = {vmf_box({-1024, -1024, -64}, {1024, 1024, 0}),
                        vmf_box({0, -1024, 224}, {1024, 1024, 256})};
    ASSERT_TRUE(doc.write(dir.path / "m.vmf"));
    const auto r = radar(dir.path / "m.vmf", {"-r", "64", "-x", "sections=128"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto o = read_overview(dir.path / "m.txt");
    ASSERT_TRUE(o);
    ASSERT_EQ(o->sections.size(), 2u);
    EXPECT_DOUBLE_EQ(std::stod(o->sections.at("default").at("AltitudeMin")), 128);
    EXPECT_DOUBLE_EQ(std::stod(o->sections.at("default").at("AltitudeMax")), 16384);
    EXPECT_DOUBLE_EQ(std::stod(o->sections.at("lower").at("AltitudeMax")), 128);
    EXPECT_DOUBLE_EQ(std::stod(o->sections.at("lower").at("AltitudeMin")), -16384);
    // One fit for both: the whole level's square.
    EXPECT_DOUBLE_EQ(o->number("pos_x"), -1152);
    auto read = pillow ? qvl_test::decode_with_pillow : qvl_test::decode_with_imagemagick;
    const auto upper = read(dir.path / "m_radar.png", 64, 64);
    const auto lower = read(dir.path / "m_lower_radar.png", 64, 64);
    ASSERT_TRUE(upper && lower);
    EXPECT_TRUE(fs::exists(dir.path / "m_lower_radar.dds"));
    EXPECT_TRUE(covered(*upper, *o, 512, 0));
    EXPECT_FALSE(covered(*upper, *o, -512, 0));
    EXPECT_TRUE(covered(*lower, *o, -512, 0));
    // Under the upper floor the lower picture shows the ground floor, at the ground's colour.
    EXPECT_TRUE(covered(*lower, *o, 512, 0));
    const pixel_at w = locate(*o, -512, 0), e = locate(*o, 512, 0);
    EXPECT_EQ(std::memcmp(lower->at(w.x, w.y), lower->at(e.x, e.y), 4), 0);
}

// A level floor round the origin and, 8 000 units away, a sealed sky room holding a sky_camera and
// a little terrain of its own.
vmf_document level_with_skybox(bool with_room) {
    // Without the room the result is the same floor alone, which serves as the reference the fit
    // is compared with.
    vmf_document doc;
    doc.world_solids = {vmf_box({-1024, -1024, -64}, {1024, 1024, 0})};
    if (with_room) {
        // c is the room's centre on both axes and s is half its inner side. The six slabs, 16
        // units thick, enclose a cube from 7488 to 8512 with no gap, so the room's space is cut
        // off from the void.
        const double c = 8000, s = 512;
        const std::string sky = "TOOLS/TOOLSSKYBOX";
        doc.world_solids.push_back(vmf_box({c - s, c - s, -s - 16}, {c + s, c + s, -s}, sky));
        doc.world_solids.push_back(vmf_box({c - s, c - s, s}, {c + s, c + s, s + 16}, sky));
        doc.world_solids.push_back(vmf_box({c - s - 16, c - s, -s}, {c - s, c + s, s}, sky));
        doc.world_solids.push_back(vmf_box({c + s, c - s, -s}, {c + s + 16, c + s, s}, sky));
        doc.world_solids.push_back(vmf_box({c - s, c - s - 16, -s}, {c + s, c - s, s}, sky));
        doc.world_solids.push_back(vmf_box({c - s, c + s, -s}, {c + s, c + s + 16, s}, sky));
        doc.world_solids.push_back(vmf_box({c - 256, c - 256, -s}, {c + 256, c + 256, -400})); // its ground
        // This entity is what tells the room apart from an ordinary one; the prop gives the room
        // an object besides brushes.
        doc.entities.push_back(point("sky_camera", {c, c, 0}));
        doc.entities.push_back(point("prop_static", {c + 100, c, -400}).model("models/rock.mdl"));
    }
    return doc;
}

TEST(Radar, SkyboxRoomIsLeftOutOfTheFitUnlessKept) {
    qvl_test::temp_dir dir("radar_sky");
    ASSERT_TRUE(level_with_skybox(false).write(dir.path / "plain.vmf"));
    ASSERT_TRUE(level_with_skybox(true).write(dir.path / "sky.vmf"));
    // The level is an open floor with no entity of its own: the only space to fill from is the sky
    // room's, which would leave the floor out, so the void-facing faces are kept here.
    ASSERT_EQ(radar(dir.path / "plain.vmf", {"-r", "64", "-x", "outside=keep"}).status, 0);
    // The same options as for the plain level, so the room is the only difference between the two
    // runs.
    const auto r = radar(dir.path / "sky.vmf", {"-r", "64", "-x", "outside=keep"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto plain = read_overview(dir.path / "plain.txt");
    const auto sky = read_overview(dir.path / "sky.txt");
    ASSERT_TRUE(plain && sky);
    for (const char* key : {"pos_x", "pos_y", "scale"})
        EXPECT_EQ(plain->pairs.at(key), sky->pairs.at(key)) << key;

    // The fit is the reached floors' box; without the walk it is what the outside step keeps.
    ASSERT_EQ(radar(dir.path / "sky.vmf",
                    {"-r", "64", "-x", "skybox=keep", "-x", "reach=off", "-x", "outside=keep"})
                  .status,
              0);
    // The run before has overwritten sky.txt; the earlier values were already copied into sky.
    const auto kept = read_overview(dir.path / "sky.txt");
    ASSERT_TRUE(kept);
    // The floor begins at x = -1024 and the room's ground ends at 8256, so a fit that holds both
    // spans at least 9280 + 256 = 9536 units, over four times the plain level's 2304.
    EXPECT_GT(kept->number("scale"), 3 * plain->number("scale"));
}

// "0,1,2,..." for n heights (short enough for one argument of the system's).
std::string heights(int n) {
    std::string list;
    for (int k = 0; k < n; ++k) list += (k ? "," : "") + std::to_string(k);
    return list;
}

TEST(Radar, UnusableOptionsEndTheRunWithTheUsageStatus) {
    qvl_test::temp_dir dir("radar_refusals");
    ASSERT_TRUE(level_with_skybox(false).write(dir.path / "m.vmf"));
    // Windows cuts a command line at 32 767 characters; 3000 heights stay within it.
#ifdef _WIN32
    const int kManyHeights = 3000;
#else
    const int kManyHeights = 20000;
#endif
    const std::string known = "known options: sections=Z1,Z2,...|auto skybox=keep|leave reach=on|off|strict "
                              "outside=remove|keep gbuffer=1|0\n";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-x", "colour=red"}, "qvl_radar does not know the option 'colour=red'; " + known},
        {{"-x", "sections=abc"}, "'sections=abc' is not a list of distinct heights"},
        {{"-x", "sections=64,64"}, "'sections=64,64' is not a list of distinct heights"},
        {{"-x", "sections="}, "'sections=' is not a list of distinct heights"},
        // The game shows a handful of sections; 20 000 once took minutes and wrote 40 003 files.
        {{"-x", "sections=" + heights(8)},
         "-x sections gives 9 sections; the game shows at most 8 (7 heights)"},
        {{"-x", "sections=" + heights(kManyHeights)},
         "-x sections gives " + std::to_string(kManyHeights + 1) + " sections; the game shows at most 8"},
        {{"-x", "skybox=maybe"}, "'skybox=maybe' is not usable"},
        {{"-x", "reach=maybe"}, "'reach=maybe' is not usable; reach takes on, off or strict"},
        {{"-x", "outside=drop"}, "'outside=drop' is not usable"},
        {{"-x", "gbuffer=yes"}, "'gbuffer=yes' is not usable"},
        {{"-r", "1000"}, "resolution 1000 is not usable"},
        {{"-r", "8192"}, "resolution 8192 is not usable"},
        {{"-r", "32"}, "resolution 32 is not usable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1].substr(0, 40));
        const auto r = radar(dir.path / "m.vmf", c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(fs::exists(dir.path / "m_radar.dds"));
        EXPECT_FALSE(fs::exists(dir.path / "m.txt"));
    }
    // As many as the game shows are drawn.
    const auto most = radar(dir.path / "m.vmf", {"-r", "64", "-x", "sections=" + heights(7)});
    EXPECT_EQ(most.status, 0) << most.err;
    EXPECT_TRUE(fs::exists(dir.path / "m_lower7_radar.png"));
}

TEST(Radar, NoTxtWritesPicturesOnly) {
    qvl_test::temp_dir dir("radar_notxt");
    ASSERT_TRUE(level_with_skybox(false).write(dir.path / "m.vmf"));
    // The option drops the text alone; with the same arguments otherwise, the picture must still
    // come out.
    ASSERT_EQ(radar(dir.path / "m.vmf", {"-r", "64", "--no-txt"}).status, 0);
    EXPECT_TRUE(fs::exists(dir.path / "m_radar.dds"));
    EXPECT_FALSE(fs::exists(dir.path / "m.txt"));
}

} // namespace
