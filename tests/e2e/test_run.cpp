// The whole program on small fixture maps: output files and their names, layer types, options,
// the radar text, and the ways a run fails.
#include "common/process.hpp"
#include "e2e/image_read.hpp"
#include "fixtures/vmf_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvl_test::contains;
using namespace qvl_fixture;
using qvl_test::error_line;
using qvl_test::run_program;
using qvl_test::warn_line;

// Arguments go to the program in the order given, and the tests read back its exit status, stdout
// and stderr. An extension is looked up relative to the working directory, so tests that load a
// test library pass the folder holding it as cwd. The others leave cwd empty and name their files
// by full path.
qvl_test::run_result quorvel(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    return run_program(QVL_BIN, args, cwd);
}

// A floor from (-1024, -1024) to (1024, 1024), top at height 0.
vmf_document floor_map() {
    // The square is centred on the origin, has no visgroups or entities and is 2048 units wide.
    // With --padding=0 the fit is the floor itself, so at -r 64 one pixel is 32 units and the
    // expected numbers can be worked out by hand.
    vmf_document doc;
    doc.world_solids.push_back(vmf_box({-1024, -1024, -64}, {1024, 1024, 0}));
    return doc;
}

// Two visgroups, a brush in each, and a func_detail entity in neither:
//   layout: west half floor; cover: a crate in the north-east; func_detail: a pillar in the south-east.
vmf_document layered_map() {
    vmf_document doc;
    // Brushes refer to a visgroup by its number, so the ids given to west and crate below must
    // match these.
    doc.visgroups = {{"layout", 1, {}}, {"cover", 2, {}}};
    vmf_solid west = vmf_box({-1024, -1024, -64}, {0, 1024, 0});
    west.visgroup_ids = {1};
    vmf_solid crate = vmf_box({512, 512, 0}, {1024, 1024, 64});
    crate.visgroup_ids = {2};
    // The list takes copies, so the visgroup ids have to be set before this line.
    doc.world_solids = {west, crate};
    // With no visgroup id, this brush can only be picked by its entity's class name.
    vmf_entity pillar = vmf_entity_of("func_detail");
    pillar.solids.push_back(vmf_box({512, -1024, 0}, {1024, -512, 128}));
    doc.entities.push_back(pillar);
    return doc;
}

// Coverage of the pixel that holds a world point, placed by the run's radar text (top-left
// corner and world size of one pixel).
bool covered_at(const qvl_test::tga_image& img, const std::string& radar_txt, double x, double y) {
    // Reads the text again for each key, so the file on disk must still be the one written by the
    // run that drew the image. The offset skips the key, its two quotes, the space and the value's
    // opening quote (size + 4), and stod stops at the closing quote. A missing key fails the test
    // and gives 0.
    const auto value = [&](const std::string& key) {
        const std::string text = qvl_test::slurp(radar_txt);
        const auto at = text.find("\"" + key + "\" \"");
        EXPECT_NE(at, std::string::npos) << key << " missing in " << radar_txt;
        return at == std::string::npos ? 0.0 : std::stod(text.substr(at + key.size() + 4));
    };
    const double left = value("pos_x"), top = value("pos_y"), pixel = value("scale");
    // Tested before the casts, because converting a negative double to an unsigned integer is
    // undefined.
    if (x < left || y > top) return false;
    const auto px = static_cast<uint32_t>((x - left) / pixel);
    // World y grows upwards while rows count down from the top, hence top - y. With the corner at
    // (-1024, 1024) and 32 units a pixel, the point (768, 768) falls in column 1792 / 32 = 56 and
    // row 256 / 32 = 8.
    const auto py = static_cast<uint32_t>((top - y) / pixel);
    // A point outside the image is not drawn in it.
    return px < img.width && py < img.height && img.alpha(px, py) != 0;
}

// Gives each test its own folder for maps and output. A map saved under the default name, run
// without -o, leaves map_all.pfm, map_all.tga and map.txt beside it. A failed write marks the test
// as failed but still returns the path, so the test goes on to its run.
struct fixture_dir {
    qvl_test::temp_dir dir{"e2e"};
    fs::path map(const vmf_document& doc, const std::string& name = "map.vmf") {
        const fs::path path = dir.path / name;
        EXPECT_TRUE(doc.write(path));
        return path;
    }
};

TEST(Run, MapOnlyWritesTheAllLayerAndTheRadarTextBesideTheMap) {
    fixture_dir f;
    const fs::path map = f.map(floor_map());
    const auto r = quorvel({map.string(), "-r", "64", "--padding=0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_TRUE(fs::exists(f.dir.path / "map_all.pfm"));
    const auto tga = qvl_test::read_tga(f.dir.path / "map_all.tga");
    ASSERT_TRUE(tga);
    EXPECT_EQ(tga->width, 64u);
    EXPECT_EQ(tga->height, 64u);
    // Without padding the floor fills the square to its edges, so all 4096 pixels must be drawn.
    EXPECT_EQ(tga->covered(), 64u * 64u);
    // A flat floor: the upward normal mapped to 0.5, 0.5, 1.0 and full coverage, as blue, green, red, alpha.
    const uint8_t* px = tga->at(10, 20);
    EXPECT_EQ(px[0], 0xFF);
    // A zero component maps to 0.5, and 0.5 * 255 = 127.5 is expected as 0x7F, rounded down.
    EXPECT_EQ(px[1], 0x7F);
    EXPECT_EQ(px[2], 0x7F);
    EXPECT_EQ(px[3], 0xFF);

    const auto pfm = qvl_test::read_pfm(f.dir.path / "map_all.pfm");
    ASSERT_TRUE(pfm);
    EXPECT_FLOAT_EQ(pfm->at(5, 7)[0], 0.5f); // the floor's centre lies at the middle of the square
    // Pixel (5, 7) is far from the middle of the image and still holds 0.5, so the first two
    // channels tell where the floor's centre lies in the square, not where the pixel does.
    EXPECT_FLOAT_EQ(pfm->at(5, 7)[1], 0.5f);
    EXPECT_FLOAT_EQ(pfm->at(5, 7)[2], 0.0f); // height of the top face

    // The whole file is compared, so the order of keys, the tabs and the eight decimals all count.
    // The scale is 2048 units / 64 pixels = 32.
    EXPECT_EQ(qvl_test::slurp(f.dir.path / "map.txt"),
              qvl_test::text_file("\"map\"\n{\n"
                                  "\t\"material\" \"overviews/map\"\n"
                                  "\t\"pos_x\" \"-1024.00000000\"\n"
                                  "\t\"pos_y\" \"1024.00000000\"\n"
                                  "\t\"scale\" \"32.00000000\"\n"
                                  "}\n"));
}

TEST(Run, NamedLayersWriteOneImagePairEachInCommandLineOrder) {
    fixture_dir f;
    const fs::path map = f.map(layered_map());
    // The folder must exist before the run, since the program refuses an output folder that is
    // missing.
    fs::create_directories(f.dir.path / "out");
    const std::string out = (f.dir.path / "out" / "radar").string();
    const auto r =
        quorvel({map.string(), "layout", "func_detail", "cover", "-o", out, "-r", "64", "--padding=0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_FALSE(fs::exists(out + "_all.tga"));
    const char* names[] = {"layout", "func_detail", "cover"};
    // The earliest possible time, so the first file passes whatever its own time is.
    fs::file_time_type previous = fs::file_time_type::min();
    for (const char* name : names) {
        for (const char* ext : {".pfm", ".tga"}) {
            const fs::path file = out + "_" + name + ext;
            // Stops the test here if the file is missing, since last_write_time would throw.
            ASSERT_TRUE(fs::exists(file)) << file;
            const auto written = fs::last_write_time(file);
            // Equal times are accepted because files written in quick succession can share a
            // timestamp. The loop also holds each layer's .pfm to be no later than its .tga.
            EXPECT_LE(previous, written) << file << " was written before the layer ahead of it";
            previous = written;
        }
    }
    const auto layout = qvl_test::read_tga(out + "_layout.tga");
    const auto detail = qvl_test::read_tga(out + "_func_detail.tga");
    const auto cover = qvl_test::read_tga(out + "_cover.tga");
    ASSERT_TRUE(layout && detail && cover);
    // The fitted square is the union of the three layers: (-1024, -1024)..(1024, 1024).
    EXPECT_TRUE(covered_at(*layout, out + ".txt", -512, 0));
    EXPECT_FALSE(covered_at(*layout, out + ".txt", 768, 768));
    EXPECT_FALSE(covered_at(*layout, out + ".txt", 768, -768));
    EXPECT_TRUE(covered_at(*detail, out + ".txt", 768, -768));
    EXPECT_FALSE(covered_at(*detail, out + ".txt", -512, 0));
    EXPECT_FALSE(covered_at(*detail, out + ".txt", 768, 768));
    EXPECT_TRUE(covered_at(*cover, out + ".txt", 768, 768));
    EXPECT_FALSE(covered_at(*cover, out + ".txt", -512, 0));

    const std::string txt = qvl_test::lines_of(qvl_test::slurp(out + ".txt"));
    // Searching backwards from position 0 can match only at the start, so this checks the opening
    // lines alone. The block's name and the material come from the last part of -o, not from the
    // map's name.
    EXPECT_EQ(txt.rfind("\"radar\"\n{\n\t\"material\" \"overviews/radar\"\n", 0), 0u) << txt;
}

TEST(Run, ClassOptionKeepsAClassLayerWhenAVisgroupHasTheSameName) {
    fixture_dir f;
    vmf_document doc;
    // The visgroup takes the name of an entity class. Its brush fills the west half and the
    // entity's the east half, so the covered half tells which of the two a run picked.
    doc.visgroups = {{"func_detail", 7, {}}};
    vmf_solid west = vmf_box({-1024, -1024, -64}, {0, 1024, 0});
    west.visgroup_ids = {7};
    doc.world_solids.push_back(west);
    vmf_entity east = vmf_entity_of("func_detail");
    east.solids.push_back(vmf_box({0, -1024, -64}, {1024, 1024, 0}));
    doc.entities.push_back(east);
    const fs::path map = f.map(doc);

    // Each run gets its own prefix, so the second does not overwrite the first, and each image is
    // later placed by the text of its own run.
    const std::string by_name = (f.dir.path / "name").string();
    ASSERT_EQ(quorvel({map.string(), "func_detail", "-o", by_name, "-r", "32", "--padding=0"}).status, 0);
    const std::string by_class = (f.dir.path / "class").string();
    ASSERT_EQ(quorvel({map.string(), "-e", "func_detail", "-o", by_class, "-r", "32", "--padding=0"}).status,
              0);

    const auto visgroup = qvl_test::read_tga(by_name + "_func_detail.tga");
    const auto klass = qvl_test::read_tga(by_class + "_func_detail.tga");
    ASSERT_TRUE(visgroup && klass);
    EXPECT_TRUE(covered_at(*visgroup, by_name + ".txt", -512, 0));
    EXPECT_FALSE(covered_at(*visgroup, by_name + ".txt", 512, 0));
    EXPECT_FALSE(covered_at(*klass, by_class + ".txt", -512, 0));
    EXPECT_TRUE(covered_at(*klass, by_class + ".txt", 512, 0));
}

TEST(Run, NoTxtLeavesTheRadarTextOut) {
    fixture_dir f;
    const fs::path map = f.map(floor_map());
    ASSERT_EQ(quorvel({map.string(), "--no-txt", "-r", "16"}).status, 0);
    EXPECT_TRUE(fs::exists(f.dir.path / "map_all.tga"));
    EXPECT_FALSE(fs::exists(f.dir.path / "map.txt"));
}

TEST(Run, HeightRangeDropsSurfacesOutsideIt) {
    fixture_dir f;
    vmf_document doc;
    doc.world_solids.push_back(vmf_box({-1024, -1024, -64}, {0, 1024, 0}));  // top at 0
    doc.world_solids.push_back(vmf_box({0, -1024, -64}, {1024, 1024, 256})); // top at 256
    const fs::path map = f.map(doc);
    const std::string txt = (f.dir.path / "map.txt").string();
    // The taller brush runs from -64 to 256 and so crosses the limit, but its top at 256 is above
    // it, and nothing of the brush may show in its place.
    ASSERT_EQ(quorvel({map.string(), "--max=128", "-r", "32", "--padding=0"}).status, 0);
    const auto low = qvl_test::read_tga(f.dir.path / "map_all.tga");
    ASSERT_TRUE(low);
    // These checks must come before the next run, which writes the same image and text names
    // again.
    EXPECT_TRUE(covered_at(*low, txt, -512, 0));
    EXPECT_FALSE(covered_at(*low, txt, 512, 0));

    ASSERT_EQ(quorvel({map.string(), "--min=128", "-r", "32", "--padding=0"}).status, 0);
    const auto high = qvl_test::read_tga(f.dir.path / "map_all.tga");
    ASSERT_TRUE(high);
    EXPECT_FALSE(covered_at(*high, txt, -512, 0));
    EXPECT_TRUE(covered_at(*high, txt, 512, 0));
    // The background keeps the map's lowest height, not the option's.
    const auto pfm = qvl_test::read_pfm(f.dir.path / "map_all.pfm");
    ASSERT_TRUE(pfm);
    // At 64 units a pixel, column 2 starts at x = -896, in the west half whose top at 0 was
    // dropped, so this pixel is background. The value is the underside of both brushes.
    EXPECT_FLOAT_EQ(pfm->at(2, 2)[2], -64.0f);
}

TEST(Run, NewerInterfaceVersionIsRefusedByTheDefaultExtension) {
    fixture_dir f;
    const fs::path map = f.map(floor_map());
    const auto r = quorvel({map.string(), "--extension=qvl_testext_v2", "-r", "16"}, QVL_TEST_LIB_DIR);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Warnings are looked for on stdout, while the errors in the tests below are looked for on
    // stderr.
    EXPECT_TRUE(contains(r.out, warn_line("API Version out of date. Host: 2, Plugin: 1\n"))) << r.out;
    EXPECT_FALSE(fs::exists(f.dir.path / "map_all.tga"));
    EXPECT_FALSE(fs::exists(f.dir.path / "map.txt")); // nothing was fitted, so there is nothing to describe
}

TEST(Run, AnExtensionsScanResumesWhereTheHostsEnded) {
    fixture_dir f;
    const fs::path map = f.map(floor_map());
    const auto r =
        quorvel({map.string(), "-r", "16", "--extension=qvl_testext_scan", "--no-txt"}, QVL_TEST_LIB_DIR);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The program's own name counts as the first argument and -r and its value as two, which makes
    // six. Position 6 of 6 is the end of the list, so the second scan finds nothing left.
    EXPECT_TRUE(contains(r.out, qvl_test::info_line("second scan: 0 more, at argument 6 of 6\n"))) << r.out;
}

TEST(Run, DefaultExtensionRefusesExtensionOptionsWithTheUsageStatus) {
    fixture_dir f;
    const fs::path map = f.map(floor_map());
    const auto r = quorvel({map.string(), "-x", "sections=64", "-r", "16"});
    // Status 2 marks a wrong command line, where the other failures tested here give 1. The option
    // is well formed, so it is the extension that turns it down, by name.
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, error_line("qvl_substance takes no extension options: 'sections=64'\n")))
        << r.err;
    EXPECT_FALSE(fs::exists(f.dir.path / "map_all.tga"));
    EXPECT_FALSE(fs::exists(f.dir.path / "map.txt"));

    const auto malformed = quorvel({map.string(), "-x", "sections"});
    EXPECT_EQ(malformed.status, 2);
    // Without a "=" the option is refused while the command line is read. The line printed on
    // loading a library must therefore be absent.
    EXPECT_FALSE(contains(malformed.out, "Loading dynamic library")) << malformed.out;
}

TEST(Run, FailedRunsExitWithStatusOne) {
    fixture_dir f;
    const fs::path map = f.map(floor_map());
    // Shared by two cases below: a library that is not there and one that lacks its exit entry
    // both end in this message.
    const std::string refused = error_line("Could not load that DLL (Windows unkown)\n");

    // A map that cannot be read, or that is not a map, names the file and says why.
    const fs::path missing = f.dir.path / "missing.vmf";
    const fs::path picture = f.dir.path / "picture.vmf";
    {
        std::ofstream png(picture, std::ios::binary);
        // The stream is binary so that the line endings in the signature stay as they are. The
        // zero bytes come from a std::string because a plain literal would be cut at its first
        // zero.
        png << "\x89PNG\r\n\x1a\n" << std::string(16, '\0') << "IHDR";
    }
    // The first two paths cannot be read as files and give the system's reason. The third is read
    // without trouble and refused for its content.
    const struct {
        fs::path map;
        std::string message;
    } refusals[] = {
        {missing, "Could not load VMF '" + missing.string() + "' (No such file or directory)\n"},
        {f.dir.path, "Could not load VMF '" + f.dir.path.string() + "' (Is a directory)\n"},
        {picture, "'" + picture.string() + "' is not a VMF map (no world or entity block)\n"},
    };
    for (const auto& r : refusals) {
        const auto run = quorvel({r.map.string(), "-r", "16"});
        EXPECT_EQ(run.status, 1) << r.map;
        EXPECT_TRUE(contains(run.err, error_line(r.message))) << run.err;
    }

    const auto missing_ext = quorvel({map.string(), "--extension=missing"});
    EXPECT_EQ(missing_ext.status, 1);
    // The name of the library being tried goes to stdout before the attempt, and the reason it
    // failed goes to stderr.
    EXPECT_TRUE(contains(missing_ext.out, "Loading dynamic library (" + qvl_test::ext_file("missing") + ")"))
        << missing_ext.out;
    EXPECT_TRUE(contains(missing_ext.err, refused)) << missing_ext.err;

    // Without its exit entry the library is refused before its main entry runs.
    qvl_test::temp_dir cwd("noexit");
    // The library is copied under the same relative name into a new folder, which becomes the
    // working directory. A .called file found there afterwards could only come from this run.
    fs::create_directories(cwd.path / "ext");
    fs::copy_file(fs::path(QVL_TEST_LIB_DIR) / qvl_test::ext_file("qvl_testext_noexit"),
                  cwd.path / qvl_test::ext_file("qvl_testext_noexit"));
    const auto no_exit = quorvel({map.string(), "--extension=qvl_testext_noexit"}, cwd.path);
    EXPECT_EQ(no_exit.status, 1);
    EXPECT_TRUE(contains(no_exit.err, refused)) << no_exit.err;
    EXPECT_FALSE(fs::exists(cwd.path / "qvl_testext_noexit.called"));

    // The output folder is checked before the map is read.
    const std::string lost = (f.dir.path / "no_such_folder" / "radar").string();
    const auto no_folder = quorvel({map.string(), "-o", lost, "-r", "16"});
    EXPECT_EQ(no_folder.status, 1);
    // Compares all of stderr, so a second message, such as one from reading the map, would fail
    // here. Joining an empty path adds the trailing separator that the message shows.
    EXPECT_EQ(no_folder.err, error_line("Output folder '" + (f.dir.path / "no_such_folder" / "").string() +
                                        "' does not exist\n"));

    // Files that cannot be put in place, in a folder that exists: folders stand where they would go.
    const std::string out = (f.dir.path / "radar").string();
    // A folder in the way blocks the file even for a privileged user, whom permission bits might
    // not stop.
    for (const char* file : {"_all.pfm", "_all.tga", ".txt"}) fs::create_directories(out + file);
    const auto unwritable = quorvel({map.string(), "-o", out, "-r", "16"});
    EXPECT_EQ(unwritable.status, 1);
    // All three files must be reported, so the run has to carry on to the next file after one
    // fails.
    for (const char* file : {"_all.pfm", "_all.tga", ".txt"}) {
        EXPECT_TRUE(
            contains(unwritable.err, error_line("File write error (Is a directory): '" + out + file + "'\n")))
            << file << "\n"
            << unwritable.err;
    }
}

TEST(Run, InstanceThatPlacesItselfIsReportedOnceAndSkipped) {
    fixture_dir f;
    vmf_document loop;
    loop.world_solids.push_back(vmf_box({0, 0, 0}, {64, 64, 64}));
    // The map names its own file, found beside it. The top map places it once, and the copy it
    // then asks for at (128, 0, 0) closes the cycle.
    loop.entities.push_back(vmf_func_instance("loop.vmf", {128, 0, 0}));
    f.map(loop, "loop.vmf");
    vmf_document top = floor_map();
    top.entities.push_back(vmf_func_instance("loop.vmf", {0, 0, 0}));
    const fs::path map = f.map(top);

    const auto r = quorvel({map.string(), "-r", "32"});
    // A cycle is reported on stdout and does not fail the run, and the rest of the map is still
    // drawn.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string report = "Instance cycle: '" + (f.dir.path / "loop.vmf").string() + "'";
    const auto first = r.out.find(report);
    EXPECT_NE(first, std::string::npos) << r.out;
    // The search starts one character past the first report, so it finds only a second one.
    EXPECT_EQ(r.out.find(report, first + 1), std::string::npos) << "reported more than once:\n" << r.out;
    EXPECT_TRUE(fs::exists(f.dir.path / "map_all.tga"));
}

} // namespace
