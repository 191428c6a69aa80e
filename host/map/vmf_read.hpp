// Reading a map or instance file, with the reason when it cannot be used as one.
#pragma once

#include "map/vmf_map.h"

#include <string>

namespace qvl::map {

// The tree of a map file, or null with the message (naming the file) that says why not: the file
// cannot be read, or it holds neither a "world" nor an "entity" block at its top level. A file
// that ends inside an open block is warned about here and still used.
struct map_file {
    vdf_node* tree = nullptr;
    std::string error;
};
map_file read_map_file(const char* path);

// vmf_init, also giving the message of a failed load.
vmf_map* open_map(const char* path, std::string* error);

} // namespace qvl::map
