// Looking a path up in the loaded package directory, through an index built once per directory.
#include "core/qvl_core.h"
#include "gamefs/vpk_tree.hpp"

#include <algorithm>
#include <array>

namespace {

using qvl::vpk::directory;

// Bytes compared on every use of the cache, so a directory released without vpk_free and replaced
// by another of the same size at the same address is still noticed in all practical cases.
constexpr size_t k_probe = 32;

struct cached_directory {
    const uint8_t* buffer = nullptr;
    int64_t size = -1;
    std::array<uint8_t, k_probe> head{};
    std::array<uint8_t, k_probe> tail{};
    std::optional<directory> dir; // empty when the directory was refused
};

cached_directory& cache() {
    static cached_directory c;
    return c;
}

size_t probe_size(int64_t size) {
    return static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(k_probe)));
}

bool cache_holds(const cached_directory& c, const uint8_t* buffer, int64_t size) {
    if (c.buffer != buffer || c.size != size) return false;
    const size_t n = probe_size(size);
    return std::memcmp(c.head.data(), buffer, n) == 0 &&
           std::memcmp(c.tail.data(), buffer + (size - static_cast<int64_t>(n)), n) == 0;
}

const char* directory_name() {
    return fs_global.vpk_dir_path[0] ? fs_global.vpk_dir_path : "pak01_dir.vpk";
}

} // namespace

namespace qvl::vpk {

const directory* fs_directory() {
    const uint8_t* buffer = fs_global.vpk_dir;
    const int64_t size = fs_global.vpk_dir_size;
    if (!buffer || size < 0) return nullptr;
    cached_directory& c = cache();
    if (!cache_holds(c, buffer, size)) {
        c = cached_directory{};
        c.buffer = buffer;
        c.size = size;
        const size_t n = probe_size(size);
        std::memcpy(c.head.data(), buffer, n);
        std::memcpy(c.tail.data(), buffer + (size - static_cast<int64_t>(n)), n);
        std::string reason;
        c.dir = open_directory(bytes(buffer, static_cast<size_t>(size)), &reason);
        if (!c.dir) log_error("Package directory %s refused: %s\n", directory_name(), reason.c_str());
    }
    return c.dir ? &*c.dir : nullptr;
}

void forget_directory(const void* buffer) {
    if (buffer && cache().buffer == buffer) cache() = cached_directory{};
}

} // namespace qvl::vpk

extern "C" {

// Only the directory held in fs_global can be bounded (its size is kept beside it), so any
// other buffer is not searched.
const vpk_entry* vpk_find(const uint8_t* dir, const char* path) {
    if (!dir || dir != fs_global.vpk_dir) return nullptr;
    const directory* d = qvl::vpk::fs_directory();
    if (!d) return nullptr;
    const auto w = qvl::vpk::split_path(path);
    return w ? d->lookup.find(d->data, *w) : nullptr;
}

} // extern "C"
