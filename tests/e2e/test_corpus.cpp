// Every map of the shared corpus renders without a failure, and its image shows something (or
// the run says why not).
#include "common/corpus.hpp"
#include "common/process.hpp"
#include "e2e/image_read.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(Corpus, EveryMapRendersWithCoverage) {
    const auto maps = qvl_test::corpus_maps();
    if (maps.empty()) GTEST_SKIP() << "the shared corpus is not present at " << QVL_CORPUS_DIR;
    qvl_test::temp_dir out("corpus");
    for (const std::string& map : maps) {
        SCOPED_TRACE(map);
        const std::string name = fs::path(map).stem().string();
        const std::string prefix = (out.path / name).string();
        const auto r = qvl_test::run_program(
            QVL_BIN, {(fs::path(QVL_CORPUS_DIR) / "maps" / map).string(), "-r", "256", "-o", prefix});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto tga = qvl_test::read_tga(prefix + "_all.tga");
        ASSERT_TRUE(tga) << "no readable image for " << map;
        // A few test maps are built from tool brushes alone, which the game never draws; the run
        // then says so instead of writing an image that looks like a failure.
        if (tga->covered() == 0) {
            EXPECT_NE(r.out.find("The requested layers hold no geometry"), std::string::npos) << r.out;
            std::printf("note: %s holds only faces the game does not draw\n", map.c_str());
        }
        EXPECT_TRUE(fs::exists(prefix + ".txt"));
    }
}

} // namespace
