// The search paths a gameinfo.txt names, resolved as the game reads them (internal to the host).
#pragma once

#include "keyvalues/vdf.h"

#include <string>
#include <string_view>
#include <vector>

namespace qvl::gamefs {

// One resolved search path: a folder (ending with "/": its loose files, and its pak01_dir.vpk
// when it holds one) or a package directory file named by a ".vpk" value.
struct search_path {
    bool package;
    std::string path;
};

// The game search paths of the first "GameInfo" > "FileSystem" > "SearchPaths" block (names
// compared ignoring case), in file order: pairs whose key holds "game" among its "+" parts.
// `gamedir` is the folder of gameinfo.txt and `exedir` the one above it, each empty or ending
// with "/". Values with a placeholder other than |gameinfo_path| and |all_source_engine_paths|
// are left out (reported once per placeholder), as are texts longer than the path buffers.
std::vector<search_path> resolve_search_paths(const vdf_node* root, std::string_view gamedir,
                                              std::string_view exedir);

} // namespace qvl::gamefs
