// Exact bytes of the log lines and of the progress bar.
#include "common/capture.hpp"
#include "common/process.hpp"
#include "core/qvl_core.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kTrain = "\xF0\x9F\x9A\x82\xF0\x9F\x9A\x83\xF0\x9F\x9A\x83\xF0\x9F\x9A\x83\xF0\x9F\x9A\x83";

using qvl_test::capture;

TEST(Log, LevelsWriteTheirPrefixTextAndResetToTheirStream) {
    const auto [out, err] = capture([] {
        log_success("ok %d\n", 1);
        log_info("Indexing all models\n");
        log_warn("careful\n");
        log_error("broken %s\n", "x");
    });
    EXPECT_EQ(out, "\x1b[32msuccess\x1b[37m| \x1b[32mok 1\n\x1b[0m"
                   "\x1b[0m   info\x1b[37m| \x1b[0mIndexing all models\n\x1b[0m"
                   "\x1b[33m   warn\x1b[37m| \x1b[33mcareful\n\x1b[0m");
    EXPECT_EQ(err, "\x1b[31m  error\x1b[37m| \x1b[31mbroken x\n\x1b[0m");
    EXPECT_EQ(std::string("\x1b[0m   info\x1b[37m| \x1b[0m").size(), 22u);
    EXPECT_EQ(std::string("\x1b[32msuccess\x1b[37m| \x1b[32m").size(), 24u);
}

std::string bar(const std::string& label, int percent, int before, int after) {
    return "\r " + label + " " + std::to_string(percent) + "% |" + std::string(before > 0 ? before : 0, ' ') +
           kTrain + std::string(after > 0 ? after : 0, ' ') + "|";
}

TEST(Log, ProgressBarDrawsTheTrainOnItsTrack) {
    struct {
        float progress;
        int percent, before, after;
    } cases[] = {
        {0.0f, 0, 40, 0},     {0.5f, 50, 20, 20},     {1.0f, 100, 0, 40},
        {1.5f, 150, -20, 60}, {-0.25f, -25, 50, -10}, {0.29f, 28, 28, 12},
    };
    qvl_prog_begin("Drawing");
    EXPECT_STREQ(qvl_prog_msg, "Drawing");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        const auto [out, err] = capture([&] { qvl_prog_update(c.progress); });
        EXPECT_EQ(out, bar("Drawing", c.percent, c.before, c.after));
        EXPECT_EQ(err, "");
    }
    const auto [out, err] = capture([] { qvl_prog_end(); });
    EXPECT_EQ(out, bar("Drawing", 100, 0, 40) + "\n");
}

} // namespace
