// Loose game files under the search paths, found whatever the letter case a map writes.
#include "core/qvl_core.h"
#include "core/qvl_path_case.hpp"
#include "core/qvl_sb.hpp"
#include "gamefs/vpk_tree.hpp"

namespace {

// Reads a regular file whole; folders and other special files are not game files.
uint8_t* read_regular(const std::string& name, int64_t* size) {
    if (name.size() >= qvl::vpk::k_path_capacity || !qvl::is_kind(name, true)) return nullptr;
    int64_t bytes = 0;
    char* data = fs_disk_open_read(name.c_str(), 0, &bytes);
    if (!data) return nullptr;
    if (bytes < 0) {
        std::free(data);
        return nullptr;
    }
    *size = bytes;
    return reinterpret_cast<uint8_t*>(data);
}

} // namespace

namespace qvl::vpk {

uint8_t* loose_in(std::string_view base, std::string_view relative, int64_t* size) {
    if (base.size() >= k_path_capacity || relative.size() >= k_path_capacity) return nullptr;
    std::string exact(base);
    exact.append(relative);
    if (uint8_t* data = read_regular(exact, size)) return data;
    if (exact.size() >= k_path_capacity) return nullptr;
    if (const auto found = qvl::find_ignoring_case(base, relative, "/"))
        if (uint8_t* data = read_regular(*found, size)) return data;
    return nullptr;
}

uint8_t* loose_get(const char* path, int64_t* size) {
    const size_t len = strnlen(path, k_path_capacity);
    if (len >= k_path_capacity) return nullptr;
    const std::string_view relative(path, len);
    for (char* search : sb_span(fs_global.searchpaths)) {
        if (!search) continue;
        if (uint8_t* data =
                loose_in(std::string_view(search, strnlen(search, k_path_capacity)), relative, size))
            return data;
    }
    return nullptr;
}

} // namespace qvl::vpk
