// What a person sees of a run: colour and the progress bar on a terminal and neither in a file,
// the closing summary with its empty-layer warnings, and one line for prop models without a game.
#include "common/process.hpp"
#include "common/terminal.hpp"
#include "fixtures/vmf_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvl_test::contains;
using namespace qvl_fixture;
using qvl_test::success_line;
using qvl_test::warn_line;

// Two visgroups with a brush each, and a prop whose model no game folder supplies.
vmf_document layered_map() {
    vmf_document doc;
    doc.visgroups = {{"layout", 1, {}}, {"cover", 2, {}}};
    vmf_solid west = vmf_box({-1024, -1024, -64}, {0, 1024, 0});
    west.visgroup_ids = {1};
    vmf_solid crate = vmf_box({512, 512, 0}, {1024, 1024, 64});
    crate.visgroup_ids = {2};
    doc.world_solids = {west, crate};
    doc.entities.push_back(vmf_prop("prop_static", "models/props/gone.mdl", {-512, 0, 0}));
    return doc;
}

struct console_fixture {
    qvl_test::temp_dir dir{"console"};
    fs::path map;
    console_fixture() {
        map = dir.path / "map.vmf";
        EXPECT_TRUE(layered_map().write(map));
    }
    std::vector<std::string> args(std::vector<std::string> more) const {
        std::vector<std::string> all = {map.string(), "-r", "32"};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

const std::string kFullTrack = std::string(40, '#');

TEST(Console, OnATerminalLinesAreColouredAndTheDrawPassesShowABar) {
    QVL_SKIP_WITHOUT_TERMINAL();
    console_fixture f;
    const auto r = qvl_test::run_on_terminal(QVL_BIN, f.args({"layout", "cover"}));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "\x1b[0m   info\x1b[37m| \x1b[0moutput_path: '")) << r.output;
    // The bar comes once the extension runs, then moves from band to band, in plain characters.
    const auto first_bar = r.output.find("\r Drawing ");
    ASSERT_NE(first_bar, std::string::npos) << r.output;
    EXPECT_LT(r.output.find("Loading dynamic library"), first_bar) << r.output;
    EXPECT_TRUE(contains(r.output, "\r Drawing 50% |" + std::string(20, '#') + std::string(20, '.') + "|"))
        << r.output;
    for (const char c : r.output.substr(first_bar)) ASSERT_NE(static_cast<unsigned char>(c) & 0x80, 0x80);
    // The bar ends its line before the closing lines.
    EXPECT_TRUE(contains(r.output, "\r Drawing 100% |" + kFullTrack + "|\n\x1b[32msuccess")) << r.output;
}

TEST(Console, RedirectedToAFileTheLogHasNoEscapeBytesAndNoBar) {
    console_fixture f;
    const auto r = qvl_test::run_program(QVL_BIN, f.args({"layout", "cover"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "\x1b")) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, " Drawing 0% |")) << r.out;
    EXPECT_FALSE(contains(r.out, "\r Drawing")) << r.out;

    // Forced colour reaches a file; NO_COLOR does not stop a forced choice.
    const auto forced = qvl_test::run_program(QVL_BIN, f.args({}), {}, {"QVL_COLOR=always", "NO_COLOR=1"});
    ASSERT_EQ(forced.status, 0);
    EXPECT_TRUE(contains(forced.out, "\x1b[0m   info\x1b[37m| \x1b[0m")) << forced.out;
    EXPECT_FALSE(contains(forced.out, "\r Drawing")) << "the bar follows the terminal alone";
}

TEST(Console, NoColorOrNeverKeepTheTerminalPlainButTheBarStays) {
    QVL_SKIP_WITHOUT_TERMINAL();
    console_fixture f;
    qvl_test::temp_dir cwd("console_env");
    for (const char* setting : {"NO_COLOR=1", "QVL_COLOR=never"}) {
        SCOPED_TRACE(setting);
        // The environment goes through env(1), since the terminal runner passes its own unchanged.
        std::vector<std::string> args = {setting, QVL_BIN};
        for (const auto& a : f.args({})) args.push_back(a);
        const auto r = qvl_test::run_on_terminal("/usr/bin/env", args);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(contains(r.output, "\x1b")) << r.output;
        EXPECT_TRUE(contains(r.output, "\r Drawing 100% |")) << r.output;
    }
}

TEST(Console, SummaryNamesTheFilesTheTimeAndEveryEmptyLayer) {
    console_fixture f;
    const std::string d = (f.dir.path / "").string(); // with the platform's separator at its end

    auto r = qvl_test::run_program(QVL_BIN, f.args({}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::regex listed("\\n" +
                            std::regex_replace(success_line("Wrote " + d), std::regex(R"([|.\\])"), "\\$&") +
                            "map_all\\.pfm, .*map_all\\.tga and .*map\\.txt in [0-9]+\\.[0-9]{2} s\\n$");
    EXPECT_TRUE(std::regex_search(r.out, listed)) << r.out;
    EXPECT_FALSE(contains(r.out, "holds no geometry")) << r.out;

    // More files than are listed: their count and folder. Layers that drew nothing are named once
    // each (not once per image), before the closing line.
    r = qvl_test::run_program(QVL_BIN, f.args({"layout", "nothing_here", "cover", "func_none"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string warnings = warn_line("layer 'nothing_here' holds no geometry\n") +
                                 warn_line("layer 'func_none' holds no geometry\n");
    const auto at = r.out.find(warnings);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string last = r.out.substr(at + warnings.size());
    EXPECT_TRUE(std::regex_match(
        last, std::regex("success\\| Wrote 9 files in '.*[/\\\\]' in [0-9]+\\.[0-9]{2} s\\n")))
        << last;
    EXPECT_TRUE(contains(last, "'" + d + "'")) << last;

    // A failed run ends without a summary.
    r = qvl_test::run_program(QVL_BIN, f.args({"--extension=missing"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(contains(r.out, "Wrote ")) << r.out;
}

TEST(Console, PropModelsWithoutAGameAreOneLine) {
    console_fixture f;
    const auto r = qvl_test::run_program(QVL_BIN, f.args({}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, warn_line("1 prop model not loaded: no gameinfo.txt given (-g)\n"))) << r.out;
    EXPECT_FALSE(contains(r.out, "Failed to load model")) << r.out;
    EXPECT_FALSE(contains(r.out, "Done (")) << r.out;
}

} // namespace
