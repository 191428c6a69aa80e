// The whole program on small hostile maps (written by the generators in tools/fixtures): each run
// ends in bounded time with a clear message, and a failed part fails the run.
#include "common/process.hpp"
#include "fixtures/hostile_maps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qvl_fixture;
using qvl_test::run_program;

qvl_test::run_result quorvel(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    return run_program(QVL_BIN, args, cwd);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Hostile, PlacementsPastTheBudgetFailTheRunNamingTheBudget) {
    qvl_test::temp_dir dir("hostile");
    const fs::path map = hostile_doubling_chain(dir.path, 30); // 2^30 placements
    const auto r = quorvel({map.string(), "-r", "64", "-o", (dir.path / "out").string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "more than 1000000 instances (the budget of one layer)")) << r.err;
}

TEST(Hostile, FileTextInMessagesCannotDriveTheTerminal) {
    qvl_test::temp_dir dir("hostile");
    const fs::path map = hostile_escape_map(dir.path);
    const auto r = quorvel({map.string(), "-r", "64", "-o", (dir.path / "out").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The log's own colour codes are the only escape sequences on the terminal.
    EXPECT_FALSE(contains(r.err, "\x1b]")) << r.err;
    EXPECT_FALSE(contains(r.err, "\x1b[2J")) << r.err;
    EXPECT_FALSE(contains(r.err, "\x07")) << r.err;
    EXPECT_TRUE(contains(r.err, "Unexpected token '\\x1b]0;owned\\x07\\x1b[2J\\x1b[H'")) << r.err;
    EXPECT_TRUE(contains(r.err, "Unexpected token '" + std::string(80, 'A') + "...'")) << r.err;
}

} // namespace
