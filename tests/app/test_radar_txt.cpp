// The radar text: where the game puts the image and how large one pixel is.
#include "common/process.hpp"
#include "app/qvl_api.h"

#include <gtest/gtest.h>

namespace {

// Builds a target whose bounds are a square with sides of 2 * scale world units, its lowest corner
// at (min_x, min_y), over an image of width by width pixels. One pixel thus covers 2 * scale /
// width units.
qvl_target fitted(float min_x, float min_y, float scale, uint32_t width) {
    qvl_target t{};
    t.bounds[0] = {min_x, min_y, -100};
    t.bounds[1] = {min_x + 2 * scale, min_y + 2 * scale, 100};
    t.scale = scale;
    t.width = width;
    t.height = width;
    return t;
}

TEST(RadarText, TopLeftCornerAndWorldSizeOfOnePixel) {
    qvl_test::temp_dir dir("radar");
    const std::string path = (dir.path / "de_test.txt").string();
    // The square runs from -2048 to -2048 + 2 * 2048 = 2048 in y. The text gives the top left
    // corner, so pos_x is the smallest x and pos_y the largest y. One pixel is 4096 / 1024 = 4
    // units.
    const qvl_target t = fitted(-1024, -2048, 2048, 1024);
    ASSERT_EQ(qvl_write_txt(path.c_str(), "de_test", &t), 1);
    // Written in text mode: the platform's line ends.
    EXPECT_EQ(qvl_test::slurp(path), qvl_test::text_file("\"de_test\"\n{\n"
                                                         "\t\"material\" \"overviews/de_test\"\n"
                                                         "\t\"pos_x\" \"-1024.00000000\"\n"
                                                         "\t\"pos_y\" \"2048.00000000\"\n"
                                                         "\t\"scale\" \"4.00000000\"\n"
                                                         "}\n"));
}

TEST(RadarText, NothingIsWrittenWithoutATargetOrAFolder) {
    qvl_test::temp_dir dir("radar");
    // A zeroed target has no size to write, which is told on standard output and not as an error.
    const qvl_target untouched{};
    const std::string path = (dir.path / "empty.txt").string();
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvl_write_txt(path.c_str(), "empty", &untouched), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("is not written"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(path));

    // This target is usable, so the failure can come from the missing folder alone.
    const qvl_target t = fitted(0, 0, 512, 256);
    const std::string nowhere = (dir.path / "missing" / "radar.txt").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvl_write_txt(nowhere.c_str(), "radar", &t), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              qvl_test::error_line("File write error (No such file or directory): '" + nowhere + "'\n"));
}

} // namespace
