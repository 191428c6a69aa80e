// Points the game file state at loose folders only, for one test, and puts it back afterwards.
#pragma once

#include "core/qvl_sb.hpp"
#include "gamefs/valve_fs.h"
#include "gamefs/valve_fs_given.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qvl_test {

// Swaps the global game file state for one holding just the given folders, and restores it on
// destruction. The saved copy still points at the original lists, so guards must end in reverse
// order of creation.
class loose_game {
public:
    explicit loose_game(const std::vector<std::string>& folders) {
        saved_ = fs_global;
        saved_given_ = qvl::gameinfo_given();
        qvl::set_gameinfo_given(true); // as after -g
        // Clearing the pointers first keeps the pushes below, and the destructor's frees, away
        // from the saved lists.
        fs_global.vpk_dir = nullptr;
        fs_global.vpk_dir_size = 0;
        fs_global.archive = nullptr;
        fs_global.searchpaths = nullptr;
        fs_global.packs = nullptr;
        fs_global.sources = nullptr;
        for (const auto& f : folders) qvl::sb_push(fs_global.searchpaths, strdup((f + "/").c_str()));
    }
    ~loose_game() {
        // Frees the duplicated folder strings before the restore overwrites the only pointer to
        // them.
        for (char* s : qvl::sb_span(fs_global.searchpaths)) std::free(s);
        qvl_sb_free(fs_global.searchpaths);
        fs_global = saved_;
        qvl::set_gameinfo_given(saved_given_);
    }
    loose_game(const loose_game&) = delete;
    loose_game& operator=(const loose_game&) = delete;

private:
    valve_fs saved_;
    bool saved_given_ = false;
};

} // namespace qvl_test
