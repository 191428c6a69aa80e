// The bundled example level, rendered as the README's main job renders it, in every sampling
// mode: every file must have the checksum kept in examples/checksums.sha256 (the radar's PNG by its
// pixels, since its compressed bytes depend on the zlib at hand). A change that is
// meant to alter the output rewrites that file with
//     cmake --build --preset default --target example_checksums
// (the same renders, with QVL_WRITE_CHECKSUMS=1 set).
#include "common/checksums.hpp"
#include "common/png_pixels.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kChecksums = fs::path(QVL_SOURCE_DIR) / "examples" / "checksums.sha256";

// The default mode is rendered without the option, exactly as the main job runs.
const char* const kModes[] = {"none", "2x", "rgss", "8r"};

// The three runs of examples/CMakeLists.txt (run_example), into folder/<mode>/.
std::map<std::string, std::string> render_all(const fs::path& folder) {
    const std::string game = (folder / "game").string();
    const auto made = qvl_test::run_program(QVL_BUILD_DIR "/make_example_game", {game});
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string gameinfo = game + "/quorvel_example/gameinfo.txt";
    const std::string map = QVL_SOURCE_DIR "/examples/maps/qvl_example.vmf";

    std::map<std::string, std::string> sums; // "<mode>/<file>" -> checksum
    for (const std::string mode : kModes) {
        const fs::path out = folder / mode;
        fs::create_directories(out / "layers");
        fs::create_directories(out / "radar");
        std::vector<std::string> whole = {map, "-g", gameinfo, "-o", (out / "qvl_example").string()};
        std::vector<std::string> layers = {map,
                                           "buildings",
                                           "ground",
                                           "-e",
                                           "prop_static",
                                           "-e",
                                           "func_buyzone",
                                           "-g",
                                           gameinfo,
                                           "-o",
                                           (out / "layers" / "qvl_example").string()};
        std::vector<std::string> radar = {
            map, "-g", gameinfo, "--extension=qvl_radar", "-o", (out / "radar" / "qvl_example").string()};
        if (mode != "rgss") {
            for (auto* args : {&whole, &layers, &radar}) args->push_back("--multi-sample=" + mode);
        }
        for (const auto& args : {whole, layers, radar}) {
            const auto r = qvl_test::run_program(QVL_BIN, args);
            EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
            // Both packages are read: the crate from the mod's own, the barrel from the base game's.
            for (const char* pack : {"/quorvel_example/pak01_dir.vpk\n", "/quorvel_base/pak01_dir.vpk\n"})
                EXPECT_NE(r.out.find("     pack: " + game + pack), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Done (2 of 2 loaded)"), std::string::npos) << r.out;
        }
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            if (!entry.is_regular_file()) continue;
            const std::string name = mode + "/" + fs::relative(entry.path(), folder / mode).generic_string();
            // The radar text is written in text mode: pinned with "\n" line ends, whatever the platform.
            if (entry.path().extension() == ".png") {
                const auto pixels = qvl_test::read_png_pixels(entry.path());
                EXPECT_TRUE(pixels) << name << " could not be read";
                if (pixels)
                    sums[name + " pixels"] =
                        qvl_test::sha256_hex(std::string(pixels->rgba.begin(), pixels->rgba.end()));
                continue;
            }
            const std::string bytes = qvl_test::slurp(entry.path());
            sums[name] =
                qvl_test::sha256_hex(entry.path().extension() == ".txt" ? qvl_test::lines_of(bytes) : bytes);
        }
    }
    return sums;
}

TEST(ExampleLevel, EveryModeGivesThePinnedFiles) {
    qvl_test::temp_dir dir("example");
    const auto got = render_all(dir.path);
    ASSERT_EQ(got.size(), 4u * 15u)
        << "each mode writes 3 files for the whole level, 9 for the layers and 3 for the radar";

    if (std::getenv("QVL_WRITE_CHECKSUMS")) {
        qvl_test::write_checksums(kChecksums, got);
        std::printf("wrote %zu checksums to %s\n", got.size(), kChecksums.string().c_str());
        return;
    }
    const auto want = qvl_test::read_checksums(kChecksums);
    ASSERT_FALSE(want.empty()) << "no checksums in " << kChecksums;
    qvl_test::expect_pinned(want, got, "example_checksums");
}

} // namespace
