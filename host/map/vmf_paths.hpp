// Shared internals of the map loader: where an instance entity's "file" value may point to, and
// finding a file on disk when its name is written with other letter case than the file has.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::map {

// Paths are held in 512-byte buffers: at most this many characters plus the terminator.
inline constexpr size_t kPathMax = 511;

// The paths that an instance entity's `file` value names, in the order they are tried: beside
// the containing file, under the containing file's "maps" folder (real instance files name their
// neighbours from there), then beside the top map. Repeated texts are listed once.
std::vector<std::string> instance_candidates(std::string_view containing, std::string_view top,
                                             std::string_view file);

// The folder tree a map's instance files must lie in: the folder holding the first "maps"
// component of the top map's path (any letter case), else the folder holding the top map's
// folder. Absolute and canonical (".." and symlinks resolved).
std::filesystem::path instance_tree(std::string_view top);

// The path under which `path` names a readable-looking regular file: `path` itself when it
// exists, otherwise the path whose components match the written ones ignoring ASCII letter case
// ("/" and "\\" both separate; the result separates with "/" where it had to search). Empty when
// there is no such file.
std::optional<std::string> locate_file(std::string_view path);

} // namespace qvl::map
