// Compiled maps through the whole program: both extensions on a small written map (a room, a
// brush entity, a displacement, compressed lumps, a packed model), what the run says about
// visgroup names and damaged files, and on the corpus's compiled maps: what is read, the
// agreement with the tests' own reader of the same files, and with the maps' VMF sources.
#include "bsp/bsp_read.hpp"
#include "common/bsp_reference.hpp"
#include "common/corpus.hpp"
#include "common/process.hpp"
#include "e2e/image_read.hpp"
#include "fixtures/bsp_writer.h"
#include "fixtures/mdl_writer.h"
#include "map/vmf_map.h"
#include "space/qvl_space.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qvl_fixture;
using qvl_test::contains;
using qvl_test::run_program;
using qvl_test::temp_dir;

const fs::path kCorpus = fs::path(QVL_CORPUS_DIR) / "bsp";

// pos_x, pos_y and scale of an overview text.
struct overview {
    double pos_x = 0, pos_y = 0, scale = 0;
};

overview read_overview(const fs::path& path) {
    overview o;
    const std::string text = qvl_test::slurp(path);
    auto value = [&](const char* key) {
        const size_t at = text.find(std::string("\"") + key + "\"");
        if (at == std::string::npos) return std::nan("");
        const size_t open = text.find('"', at + std::strlen(key) + 2);
        return std::strtod(text.c_str() + open + 1, nullptr);
    };
    o.pos_x = value("pos_x");
    o.pos_y = value("pos_y");
    o.scale = value("scale");
    return o;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The written map of these tests: the box room, a func_brush placed by its origin, a displaced
// floor tile outside the room, a prop whose model is packed (deflated), planes and faces compressed.
bsp_map fixture_map() {
    bsp_map m = bsp_box_room(21);
    bsp_model brush;
    bsp_add_box(brush, {-32, -32, 0}, {32, 32, 64}, "METAL/CRATE");
    m.models.push_back(brush);
    m.entities.push_back({{"classname", "func_brush"}, {"model", "*1"}, {"origin", "128 384 16"}});
    std::vector<float> distances;
    for (int i = 0; i < 25; ++i) distances.push_back(static_cast<float>(8 * (i / 5)));
    m.displacements.push_back({2, {512, 0, 16}, {}, distances});
    m.models[0].faces.push_back(
        {{{512, 0, 16}, {512, 256, 16}, {768, 256, 16}, {768, 0, 16}}, {{0, 0, 1}, 16}, "NATURE/DIRT", 0, 0});
    m.prop_version = 10;
    m.props.push_back({"models/packed/tri.mdl", {384, 128, 16}, {0, 0, 0}, 1});
    const model_files model =
        write_model(model_from_triangles({{{0, 0, 40}}, {{0, 64, 40}}, {{64, 0, 40}}}, {0, 1, 2}));
    auto pack = [&](const char* ext, const std::vector<uint8_t>& data) {
        m.packed.push_back({std::string("models/packed/tri") + ext, std::string(data.begin(), data.end())});
    };
    pack(".mdl", model.mdl);
    pack(".vvd", model.vvd);
    pack(".dx90.vtx", model.vtx);
    m.compressed_lumps = {1, 7};
    m.entities.push_back({{"classname", "info_player_terrorist"}, {"origin", "256 256 17"}});
    // A player clip over part of the floor, its faces without hiding flags: the tool rule hides it.
    bsp_add_box(m.models[0], {280, 280, 100}, {320, 320, 110}, "TOOLS/TOOLSPLAYERCLIP", 0x10000);
    return m;
}

// The default extension on the written map: everything drawn at its place, the displacement's
// heights, the packed prop as its own class layer, the brush entity's position channel at its
// brush's centre.
TEST(BspRun, DrawsTheWrittenMapWithThePackedProp) {
    temp_dir dir("bsp_run");
    bsp_write(dir.path / "room.bsp", fixture_map());
    const std::vector<std::string> args = {(dir.path / "room.bsp").string(),
                                           "-o",
                                           (dir.path / "room").string(),
                                           "-r",
                                           "256",
                                           "--multi-sample=none"};
    const auto r = run_program(QVL_BIN, args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Compiled map, version 21: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "Done (1 of 1 loaded)")) << r.out;
    const auto pfm = qvl_test::read_pfm(dir.path / "room_all.pfm");
    const auto tga = qvl_test::read_tga(dir.path / "room_all.tga");
    ASSERT_TRUE(pfm && tga);
    const overview o = read_overview(dir.path / "room.txt");
    const double width = o.scale * pfm->width;
    auto pixel = [&](double x, double y) {
        return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>((x - o.pos_x) / o.scale),
                                             static_cast<uint32_t>((o.pos_y - y) / o.scale)};
    };
    // The room's floor (under the clip), the crate's top, the displacement near its last row (rows
    // rise 8 units from y = 0 to y = 256) and the prop's triangle.
    const struct {
        double x, y, height;
    } points[] = {{300, 300, 16}, {128, 384, 80}, {700, 255, 47.875}, {400, 144, 56}};
    for (const auto& p : points) {
        const auto [i, j] = pixel(p.x, p.y);
        EXPECT_NEAR(pfm->at(i, j)[2], p.height, 0.6) << p.x << " " << p.y;
        EXPECT_EQ(tga->alpha(i, j), 255) << p.x << " " << p.y;
    }
    // The position channel of the crate's top: its brush's centre within the square.
    const auto [ci, cj] = pixel(128, 384);
    EXPECT_NEAR(pfm->at(ci, cj)[0] * width + o.pos_x, 128, 0.01);
    EXPECT_NEAR(o.pos_y - (1 - pfm->at(ci, cj)[1]) * width, 384, 0.01);
    // The class layer holds the prop alone.
    std::vector<std::string> layer = args;
    layer.insert(layer.end(), {"-e", "prop_static"});
    ASSERT_EQ(run_program(QVL_BIN, layer).status, 0);
    const auto props = qvl_test::read_tga(dir.path / "room_prop_static.tga");
    const auto prop_heights = qvl_test::read_pfm(dir.path / "room_prop_static.pfm");
    ASSERT_TRUE(props && prop_heights);
    EXPECT_GT(props->covered(), 0u);
    for (uint32_t j = 0; j < props->height; ++j) {
        for (uint32_t i = 0; i < props->width; ++i) {
            if (!props->alpha(i, j)) continue;
            ASSERT_NEAR(prop_heights->at(i, j)[2], 56, 1e-3) << i << " " << j;
        }
    }
}

// Layer names on a compiled map are entity classes: a name that is none (a visgroup of the source)
// is said once, in one line for all of them, and draws nothing.
TEST(BspRun, VisgroupNamesMatchNothingAndTheRunSaysSoOnce) {
    temp_dir dir("bsp_visgroup");
    bsp_write(dir.path / "room.bsp", fixture_map());
    const auto r = run_program(QVL_BIN, {(dir.path / "room.bsp").string(), "-o", (dir.path / "room").string(),
                                         "-r", "64", "ground", "func_brush", "buildings"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string line =
        "Layers 'ground', 'buildings' match nothing: a compiled map keeps no visgroups, and no "
        "entity of it has that class; --list-layers lists its classes";
    EXPECT_EQ(count(r.out + r.err, line), 1u) << r.out << r.err;
    EXPECT_EQ(count(r.out + r.err, "keeps no visgroups"), 1u);
    EXPECT_TRUE(contains(r.out + r.err, "layer 'ground' holds no geometry"));
    const auto brush = qvl_test::read_tga(dir.path / "room_func_brush.tga");
    ASSERT_TRUE(brush);
    EXPECT_GT(brush->covered(), 0u);
}

// --list-layers lists a compiled map's classes (its static props and detail brushes among them).
TEST(BspRun, ListLayersListsTheClasses) {
    temp_dir dir("bsp_list");
    bsp_write(dir.path / "room.bsp", fixture_map());
    const auto r = run_program(QVL_BIN, {(dir.path / "room.bsp").string(), "--list-layers"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, ": none")) << r.out;
    for (const char* line : {"func_brush                     1 solid, 1 entity, 0 props",
                             "prop_static                    0 solids, 1 entity, 1 prop"})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
}

// A damaged compiled map ends the run with status 1 and a message naming the file and the fault;
// a file that is not there is refused as a map file is.
TEST(BspRun, DamagedFileFailsTheRunSayingWhy) {
    temp_dir dir("bsp_damaged");
    std::vector<uint8_t> bytes = bsp_build(fixture_map());
    bytes.resize(bytes.size() / 2);
    const fs::path path = dir.path / "cut.bsp";
    qvl_test::write_file(path, std::string(bytes.begin(), bytes.end()));
    const auto r = run_program(QVL_BIN, {path.string(), "-o", (dir.path / "cut").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "'" + path.string() + "' is not a usable compiled map: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "lies outside the file")) << r.err;
    const auto missing =
        run_program(QVL_BIN, {(dir.path / "none.bsp").string(), "-o", (dir.path / "x").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "Could not load BSP '")) << missing.err;
}

// The radar on the written map: no outside step (the compiler's faces), the walk from the spawn,
// the picture written.
TEST(BspRun, RadarDrawsTheWrittenMap) {
    temp_dir dir("bsp_radar");
    bsp_write(dir.path / "room.bsp", fixture_map());
    const auto r =
        run_program(QVL_BIN, {(dir.path / "room.bsp").string(), "-o", (dir.path / "room").string(), "-r",
                              "128", "--extension=qvl_radar", "-x", "gbuffer=1", "--verbose"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "faces looking into the void are left out")) << r.out;
    EXPECT_TRUE(contains(r.out, "standing places reached from 2 spawns")) << r.out;
    EXPECT_TRUE(fs::exists(dir.path / "room_radar.png"));
    const auto g = qvl_test::read_tga(dir.path / "room_radar_all.tga");
    ASSERT_TRUE(g);
    EXPECT_GT(g->covered(), 0u);
}

// A compiled map's displacements are floors of the walk, as a map file's are: a displaced tile 48
// units over the floor, a spawn on it, and the walk's floor there is the tile's.
TEST(BspSpace, DisplacementsAreFloorsOfTheWalk) {
    bsp_map m = bsp_box_room(20);
    m.entities[1] = {{"classname", "info_player_counterterrorist"}, {"origin", "200 200 65"}};
    m.displacements.push_back({2, {128, 128, 16}, {}, std::vector<float>(25, 48.0f)});
    m.models[0].faces.push_back({{{128, 128, 16}, {128, 384, 16}, {384, 384, 16}, {384, 128, 16}},
                                 {{0, 0, 1}, 16},
                                 "NATURE/DIRT",
                                 0,
                                 0});
    const std::vector<uint8_t> bytes = bsp_build(m);
    std::string error;
    vmf_map* map = qvl::bsp::read_compiled_map({bytes.data(), bytes.size()}, "t.bsp", &error);
    ASSERT_NE(map, nullptr) << error;
    qvl_space* space = qvl_space_build(map, 16, 1);
    ASSERT_NE(space, nullptr);
    qvl_space_fill_entities(space, map);
    EXPECT_EQ(qvl_space_walk(space, map, 1), 1);
    float z = 0;
    ASSERT_EQ(qvl_space_reach_floor(space, 250, 250, INFINITY, &z), 1);
    EXPECT_NEAR(z, 64, 1);
    qvl_space_free(space);
    vmf_free(map);
}

std::string corpus_skip() {
    return fs::is_directory(kCorpus) ? std::string() : "no compiled maps at " + kCorpus.string();
}

// Every compiled map of the corpus reads, holding what its index says: version, displacements,
// static props and their version, the directory order of the one Left 4 Dead 2 map.
TEST(BspCorpus, EveryMapReadsWhatItsIndexSays) {
    if (!corpus_skip().empty()) GTEST_SKIP() << corpus_skip();
    const auto maps = qvl_test::corpus_bsp_maps();
    ASSERT_EQ(maps.size(), 10u);
    for (const qvl_test::corpus_bsp& c : maps) {
        SCOPED_TRACE(c.path);
        std::string error;
        qvl::bsp::summary s;
        vmf_map* map = qvl::bsp::open_compiled_map((kCorpus / c.path).string().c_str(), &error, &s);
        ASSERT_NE(map, nullptr) << error;
        EXPECT_EQ(s.version, c.version);
        EXPECT_EQ(s.version_first, contains(c.path, "l4d2_")) << "only the Left 4 Dead 2 map has that order";
        EXPECT_EQ(s.prop_version, c.prop_version);
        EXPECT_EQ(s.static_props, static_cast<uint32_t>(c.static_props));
        EXPECT_EQ(s.displacements, static_cast<uint64_t>(c.displacements));
        EXPECT_EQ(s.embedded_models, static_cast<uint64_t>(c.pak_models));
        EXPECT_GT(s.faces_drawn, 0u);
        std::printf(
            "[ corpus   ] %s: version %d, %llu faces (%llu drawn, %llu displaced), %llu brushes, %llu "
            "models, %u static props (version %d), %llu embedded files\n",
            c.path.c_str(), s.version, static_cast<unsigned long long>(s.faces),
            static_cast<unsigned long long>(s.faces_drawn), static_cast<unsigned long long>(s.displacements),
            static_cast<unsigned long long>(s.brushes), static_cast<unsigned long long>(s.models),
            s.static_props, s.prop_version, static_cast<unsigned long long>(s.embedded_files));
        vmf_free(map);
    }
}

struct gbuffer {
    qvl_test::pfm_image pfm;
    qvl_test::tga_image tga;
    overview o;

    // The sample nearest a world point: the pixel whose lower-left corner (where the one-sample
    // mode samples) is nearest.
    bool sample(double x, double y, bool& covered, float& height) const {
        const double i = std::round((x - o.pos_x) / o.scale), j = std::round((o.pos_y - y) / o.scale) - 1;
        if (i < 0 || j < 0 || i >= pfm.width || j >= pfm.height) return false;
        covered = tga.alpha(static_cast<uint32_t>(i), static_cast<uint32_t>(j)) != 0;
        height = pfm.at(static_cast<uint32_t>(i), static_cast<uint32_t>(j))[2];
        return true;
    }
};

std::optional<gbuffer> read_gbuffer(const fs::path& stem, const std::string& suffix) {
    auto pfm = qvl_test::read_pfm(stem.string() + suffix + ".pfm");
    auto tga = qvl_test::read_tga(stem.string() + suffix + ".tga");
    if (!pfm || !tga) return std::nullopt;
    fs::path txt = stem;
    txt += ".txt";
    return gbuffer{*pfm, *tga, read_overview(txt)};
}

// The program's images of a compiled map against the tests' own reader of the same file, drawing
// the same faces top-down: coverage and height agree at 99 % of the sampled points or more. The
// radar's geometry buffer without the walk and with the 3D skybox kept draws every face the flags
// keep except those of tools/ materials and of triggers, as the reader draws them.
TEST(BspCorpus, AgreesWithAnIndependentReaderOfTheSameFile) {
    if (!corpus_skip().empty()) GTEST_SKIP() << corpus_skip();
    temp_dir dir("bsp_agree");
    for (const qvl_test::corpus_bsp& c : qvl_test::corpus_bsp_maps()) {
        SCOPED_TRACE(c.path);
        std::string error;
        const auto level = qvl_test::bsp::read(kCorpus / c.path, error);
        ASSERT_TRUE(level) << error;
        const fs::path stem = dir.path / fs::path(c.path).stem();
        const auto r = run_program(QVL_BIN, {(kCorpus / c.path).string(), "-o", stem.string(), "-r", "512",
                                             "--multi-sample=none", "--extension=qvl_radar", "-x",
                                             "reach=off", "-x", "skybox=keep", "-x", "gbuffer=1"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto g = read_gbuffer(stem, "_radar_all");
        ASSERT_TRUE(g);
        const qvl_test::bsp::top_down ref =
            qvl_test::bsp::draw_top_down(qvl_test::bsp::visible_models(*level, false), g->o.pos_x,
                                         g->o.pos_y - g->o.scale, g->o.scale, g->pfm.width, g->pfm.height);
        uint64_t agree = 0, total = 0, covered_points = 0;
        for (uint32_t j = 0; j < ref.height; ++j)
            for (uint32_t i = 0; i < ref.width; ++i) {
                const bool ours = g->tga.alpha(i, j) != 0;
                const bool theirs = ref.covered(i, j);
                ++total;
                covered_points += theirs;
                if (ours != theirs) continue;
                if (ours && std::fabs(g->pfm.at(i, j)[2] - ref.at(i, j)) > 0.5f) continue;
                ++agree;
            }
        const double share = static_cast<double>(agree) / static_cast<double>(total);
        std::printf("[ agree    ] %s: %.3f %% of %llu points (%llu covered)\n", c.path.c_str(), 100 * share,
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(covered_points));
        // The two readers agree exactly today; the bound is stricter than the 99 % asked for, so that
        // a fault over a few faces (a tool face drawn) shows.
        EXPECT_GE(share, 0.999);
    }
}

// Where the compiler kept faces, the compiled map's radar geometry buffer and that of its VMF
// source (no walk) agree on coverage and height; the sources are not guaranteed to be the
// revision compiled, so the figures are reported and held to a lower bound.
TEST(BspCorpus, AgreesWithItsVmfSourceWhereTheCompilerKeptFaces) {
    if (!corpus_skip().empty()) GTEST_SKIP() << corpus_skip();
    temp_dir dir("bsp_pairs");
    int pairs = 0;
    for (const qvl_test::corpus_bsp& c : qvl_test::corpus_bsp_maps()) {
        if (c.vmf_pair == "-") continue;
        SCOPED_TRACE(c.path);
        ++pairs;
        const std::vector<std::string> radar = {
            "-r", "512",      "--multi-sample=none", "--extension=qvl_radar", "-x", "reach=off",
            "-x", "gbuffer=1"};
        auto run = [&](const fs::path& input, const fs::path& stem) {
            std::vector<std::string> args{input.string(), "-o", stem.string()};
            args.insert(args.end(), radar.begin(), radar.end());
            return run_program(QVL_BIN, args);
        };
        const fs::path bsp_stem = dir.path / ("bsp_" + std::to_string(pairs));
        const fs::path vmf_stem = dir.path / ("vmf_" + std::to_string(pairs));
        ASSERT_EQ(run(kCorpus / c.path, bsp_stem).status, 0);
        ASSERT_EQ(run(kCorpus / c.vmf_pair, vmf_stem).status, 0);
        const auto b = read_gbuffer(bsp_stem, "_radar_all");
        const auto v = read_gbuffer(vmf_stem, "_radar_all");
        ASSERT_TRUE(b && v);
        uint64_t kept = 0, agree = 0;
        for (uint32_t j = 0; j < b->pfm.height; ++j)
            for (uint32_t i = 0; i < b->pfm.width; ++i) {
                if (b->tga.alpha(i, j) == 0) continue;
                const double x = b->o.pos_x + i * b->o.scale, y = b->o.pos_y - (j + 1) * b->o.scale;
                bool covered = false;
                float height = 0;
                if (!v->sample(x, y, covered, height)) continue;
                ++kept;
                agree += covered && std::fabs(height - b->pfm.at(i, j)[2]) <= 1.0f;
            }
        const double share = kept ? static_cast<double>(agree) / static_cast<double>(kept) : 0;
        std::printf("[ vmf pair ] %s: %.2f %% of %llu kept points agree\n", c.path.c_str(), 100 * share,
                    static_cast<unsigned long long>(kept));
        EXPECT_GE(share, 0.8);
    }
    EXPECT_EQ(pairs, 4);
}

} // namespace
