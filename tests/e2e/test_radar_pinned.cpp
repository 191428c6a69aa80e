// The radar's files for every corpus map, held to the checksums in tests/e2e/radar_corpus.sha256:
// the DDS, the overview text and the geometry buffers byte for byte, the PNG by its pixels (its
// compressed bytes depend on the zlib at hand). A change meant to alter the radar rewrites the list
// with
//     cmake --build --preset default --target radar_checksums
// (this test with QVL_WRITE_RADAR_CHECKSUMS=1 set).
#include "common/checksums.hpp"
#include "common/corpus.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"
#include "e2e/radar_read.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kChecksums = fs::path(QVL_SOURCE_DIR) / "tests" / "e2e" / "radar_corpus.sha256";
constexpr uint32_t kResolution = 512;

// "<map without .vmf>/<file>" -> checksum, for every file the radar writes for every corpus map,
// with the options given after the map's.
std::map<std::string, std::string> render_corpus(const fs::path& folder, uint32_t resolution = kResolution,
                                                 const std::vector<std::string>& more = {}) {
    std::map<std::string, std::string> sums;
    for (const std::string& name : qvl_test::corpus_maps()) {
        SCOPED_TRACE(name);
        const std::string map = name.substr(0, name.size() - 4);
        const fs::path out = folder / map;
        fs::create_directories(out);
        std::vector<std::string> args = {(fs::path(QVL_CORPUS_DIR) / "maps" / name).string(),
                                         "--extension=qvl_radar",
                                         "-r",
                                         std::to_string(resolution),
                                         "-x",
                                         "gbuffer=1",
                                         "-o",
                                         (out / fs::path(map).stem()).string()};
        args.insert(args.end(), more.begin(), more.end());
        const auto r = qvl_test::run_program(QVL_BIN, args);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::string file = map + "/" + entry.path().filename().string();
            if (entry.path().extension() == ".png") {
                const auto pixels = qvl_test::decode_with_pillow(entry.path(), resolution, resolution);
                EXPECT_TRUE(pixels) << file << " could not be decoded";
                if (pixels) {
                    const std::string bytes(pixels->bytes.begin(), pixels->bytes.end());
                    sums[file + " pixels"] = qvl_test::sha256_hex(bytes);
                }
            } else {
                sums[file] = qvl_test::sha256_hex(qvl_test::slurp(entry.path()));
            }
        }
    }
    return sums;
}

TEST(RadarCorpus, EveryMapGivesThePinnedFiles) {
    if (qvl_test::corpus_maps().empty())
        GTEST_SKIP() << "the shared corpus is not present at " << QVL_CORPUS_DIR;
    if (!qvl_test::have_pillow())
        GTEST_SKIP() << qvl_test::no_picture_reader(
            "Pillow (python3-pil) is not installed to decode the PNGs");
    const bool write = std::getenv("QVL_WRITE_RADAR_CHECKSUMS") != nullptr;
    if (!write && !fs::exists(kChecksums))
        GTEST_SKIP() << "no radar checksums are pinned yet (" << kChecksums.string()
                     << "); cmake --build --preset default --target radar_checksums writes them";

    qvl_test::temp_dir dir("radar_pinned");
    const auto got = render_corpus(dir.path);
    ASSERT_FALSE(got.empty());
    if (write) {
        qvl_test::write_checksums(kChecksums, got);
        std::printf("wrote %zu checksums to %s\n", got.size(), kChecksums.string().c_str());
        return;
    }
    const auto want = qvl_test::read_checksums(kChecksums);
    qvl_test::expect_pinned(want, got, "radar_checksums");
}

// What the radar does on the threads (the walk's parts of the level built ahead, the faces kept and
// cut in parts, the bands drawn, the pictures composed and compressed in slabs) gives what one
// thread gives, on every corpus map.
TEST(RadarCorpus, OneThreadWritesWhatEveryCoreWrites) {
    if (qvl_test::corpus_maps().empty())
        GTEST_SKIP() << "the shared corpus is not present at " << QVL_CORPUS_DIR;
    if (!qvl_test::have_pillow())
        GTEST_SKIP() << qvl_test::no_picture_reader(
            "Pillow (python3-pil) is not installed to decode the PNGs");
    qvl_test::temp_dir dir("radar_threads");
    const auto one = render_corpus(dir.path / "one", 256, {"-j", "1"});
    const auto all = render_corpus(dir.path / "all", 256);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, all);
}

} // namespace
