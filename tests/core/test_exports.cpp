// The program's dynamic symbol table offers the whole toolkit to extensions by name.
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

// Runs nm on the built program and checks that a fixed list of names stands in its dynamic symbol
// table. The name is what follows the last space of a line, so "0000000000001139 T djb2" gives
// djb2, and a line without a space is dropped. When nm yields nothing the set is empty, which the
// test checks before it looks up names.
std::set<std::string> exported_names() {
    const auto r = qvl_test::run_program("/usr/bin/nm", {"-D", "--defined-only", QVL_BIN});
    std::set<std::string> names;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto space = line.rfind(' ');
        if (space != std::string::npos) names.insert(line.substr(space + 1));
    }
    return names;
}

TEST(Exports, CoreNamesAreInTheDynamicSymbolTable) {
    const char* names[] = {
        // scanner, with its shared state
        "qvl_argp", "qvl_arg", "qvl_opt", "qvl_opt_arg", "qvl_long_opt", "qvl_long_opt_arg", "qvl_argc",
        "qvl_argv", "qvl_argi", "qvl_argj", "qvl_consume_next", "delta_i", "delta_j",
        // console
        "log_success", "log_info", "log_warn", "log_error", "qvl_prog_begin", "qvl_prog_update",
        "qvl_prog_end", "qvl_prog_msg", "qvl_prog_wanted",
        // files, paths, libraries
        "fs_file_size", "fs_disk_open_read", "fs_disk_load_text", "qvl_asset_read", "qvl_asset_read_s",
        "qvl_textasset_read", "qvl_textasset_read_s", "qvl_findext", "qvl_findsep", "qvl_stripext",
        "qvl_downlvl", "qvl_filename", "qvl_path_is_abs", "qvl_comb_init", "qvl_comb", "qvl_libopen",
        "qvl_get_proc", "qvl_libclose", "qvl_liberr",
        // memory
        "qvl_malloc", "qvl_calloc", "qvl_sb_raw", "qvl_sb_count", "qvl_sb_cap", "qvl_sb_use", "qvl_sb_inc",
        "qvl_sb_reserve", "qvl_sb_free", "qvl_sb_clear", "djb2"};
    const auto exported = exported_names();
    // Stops the test on an empty set; otherwise every name would be reported missing and hide that
    // nm gave nothing.
    ASSERT_FALSE(exported.empty()) << "nm printed nothing for " << QVL_BIN;
    // EXPECT carries on after a miss, so one run reports all the missing names.
    for (const char* name : names) EXPECT_TRUE(exported.count(name)) << name << " is not exported";
}

} // namespace
