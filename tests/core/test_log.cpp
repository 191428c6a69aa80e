// Exact bytes of the log lines and of the progress bar.
#include "common/capture.hpp"
#include "common/process.hpp"
#include "common/terminal.hpp"
#include "core/qvl_console.hpp"
#include "core/qvl_core.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using qvl_test::capture;

// Sets or clears an environment variable for one test and puts the old value back.
struct env_guard {
    std::string name;
    bool had;
    std::string old;
    env_guard(const char* n, const char* value) : name(n), had(std::getenv(n) != nullptr) {
        if (had) old = std::getenv(n);
        qvl_test::set_env(n, value);
    }
    ~env_guard() { qvl_test::set_env(name.c_str(), had ? old.c_str() : nullptr); }
};

TEST(Log, LevelsWriteTheirColouredPrefixTextAndResetToTheirStream) {
    env_guard colour("QVL_COLOR", "always");
    const auto [out, err] = capture([] {
        log_success("ok %d\n", 1);
        log_info("Indexing all models\n");
        log_warn("careful\n");
        log_error("broken %s\n", "x");
    });
    EXPECT_EQ(out, "\x1b[32msuccess\x1b[37m| \x1b[32mok 1\n\x1b[0m"
                   "\x1b[0m   info\x1b[37m| \x1b[0mIndexing all models\n\x1b[0m"
                   "\x1b[33m   warn\x1b[37m| \x1b[33mcareful\n\x1b[0m");
    // Only the error goes to standard error; the warning is in out with the others.
    EXPECT_EQ(err, "\x1b[31m  error\x1b[37m| \x1b[31mbroken x\n\x1b[0m");
}

TEST(Log, AFileGetsThePlainLabelsWithoutEscapeBytes) {
    env_guard colour("QVL_COLOR", nullptr);
    env_guard no_color("NO_COLOR", nullptr);
    const auto [out, err] = capture([] {
        log_success("ok %d\n", 1);
        log_info("Indexing all models\n");
        log_warn("careful\n");
        log_error("broken %s\n", "x");
    });
    EXPECT_EQ(out, "success| ok 1\n   info| Indexing all models\n   warn| careful\n");
    EXPECT_EQ(err, "  error| broken x\n");
}

TEST(Log, ColourDecision) {
    struct {
        bool terminal;
        const char* no_color;
        const char* qvl_color;
        bool colour;
    } cases[] = {
        {true, nullptr, nullptr, true},     // a terminal
        {false, nullptr, nullptr, false},   // a pipe or a file
        {true, "1", nullptr, false},        // NO_COLOR set
        {true, "", nullptr, true},          // NO_COLOR set but empty counts as unset
        {false, nullptr, "always", true},   // forced on for a file
        {true, "1", "always", true},        // forced on wins over NO_COLOR
        {true, nullptr, "never", false},    // forced off on a terminal
        {true, nullptr, "sometimes", true}, // an unknown choice leaves the decision automatic
        {false, nullptr, "sometimes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal" : "file") +
                     " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)") +
                     " QVL_COLOR=" + (c.qvl_color ? c.qvl_color : "(unset)"));
        // All three inputs are arguments, so the table needs neither a terminal nor changed
        // variables.
        EXPECT_EQ(qvl::colour_wanted(c.terminal, c.no_color, c.qvl_color), c.colour);
    }
}

// The bar in plain characters: `done` cells of the 40 filled, the rest dotted.
std::string bar(const std::string& label, int percent, int done) {
    const int filled = done < 0 ? 0 : done > 40 ? 40 : done;
    return "\r " + label + " " + std::to_string(percent) + "% |" + std::string(filled, '#') +
           std::string(40 - filled, '.') + "|";
}

TEST(Log, ProgressBarFillsItsTrackInPlainCharacters) {
    struct {
        float progress;
        int percent, done;
    } cases[] = {
        {0.0f, 0, 0},       {0.5f, 50, 20},  {1.0f, 100, 40},         {1.5f, 150, 60},
        {-0.25f, -25, -10}, {0.29f, 28, 12}, {1e12f, 2000000000, 40}, {-1e12f, -2000000000, 0},
    };
    qvl_prog_begin("Drawing");
    EXPECT_STREQ(qvl_prog_msg, "Drawing");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        const auto [out, err] = capture([&] { qvl_prog_update(c.progress); });
        EXPECT_EQ(out, bar("Drawing", c.percent, c.done));
        for (const char ch : out) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << "plain characters only";
        EXPECT_EQ(err, "");
    }
    const auto [out, err] = capture([] { qvl_prog_end(); });
    EXPECT_EQ(out, bar("Drawing", 100, 40) + "\n");
}

// What reaches a terminal standing in for standard output while f runs.
template <typename F>
std::string on_terminal(F&& f) {
#ifdef _WIN32
    f();
    return {};
#else
    qvl_test::terminal tty;
    EXPECT_TRUE(tty.ok());
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int slave = open(tty.slave_name.c_str(), O_RDWR | O_NOCTTY);
    dup2(slave, STDOUT_FILENO);
    close(slave);
    f();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return tty.read_all();
#endif
}

TEST(Log, ALineLoggedUnderAnOpenBarOnATerminalStartsOnALineOfItsOwn) {
    QVL_SKIP_WITHOUT_TERMINAL();
    env_guard colour("QVL_COLOR", "never");
    qvl_prog_begin("Drawing");
    const std::string seen = on_terminal([] {
        EXPECT_EQ(qvl_prog_wanted(), 1);
        qvl_prog_update(0.5f);
        log_warn("careful\n");
        qvl_prog_update(1.0f);
        qvl_prog_end();
        log_info("after\n");
    });
    EXPECT_EQ(seen, bar("Drawing", 50, 20) + "\n   warn| careful\n" + bar("Drawing", 100, 40) +
                        bar("Drawing", 100, 40) + "\n   info| after\n");
    // In a file the bar's line takes the message, as it always has.
    const auto [out, err] = capture([] {
        EXPECT_EQ(qvl_prog_wanted(), 0);
        qvl_prog_update(0.5f);
        log_warn("careful\n");
    });
    EXPECT_EQ(out, bar("Drawing", 50, 20) + "   warn| careful\n");
}

} // namespace
