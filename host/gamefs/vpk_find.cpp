// Looking a path up in the loaded package directory, through an index built once per directory.
#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"
#include "gamefs/vpk_tree.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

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

namespace {

// The index of each package in fs_global.packs, by position, with the buffer it was built from.
struct pack_index {
    const uint8_t* buffer;
    int64_t size;
    std::optional<directory> dir; // empty when the directory was refused
};

std::vector<pack_index>& pack_indexes() {
    static std::vector<pack_index> packs;
    return packs;
}

// For every hash some package holds, the first package holding it: a lookup that misses every
// package costs one probe here instead of one per package. Built when first asked after a change.
struct first_holders {
    struct slot {
        uint64_t hash = 0; // 0 marks an empty slot; index hashes are never 0
        int32_t pack = 0;
    };
    std::vector<slot> slots;
    uint64_t mask = 0;
    bool built = false;
};

first_holders& holders() {
    static first_holders h;
    return h;
}

void build_holders(first_holders& h, const std::vector<pack_index>& indexes) {
    size_t total = 0;
    for (const pack_index& p : indexes)
        if (p.dir) total += p.dir->lookup.size();
    const uint64_t capacity = std::bit_ceil(std::max<uint64_t>(16, static_cast<uint64_t>(total) * 2));
    h.slots.assign(static_cast<size_t>(capacity), {});
    h.mask = capacity - 1;
    for (size_t k = 0; k < indexes.size(); ++k) {
        if (!indexes[k].dir) continue;
        indexes[k].dir->lookup.each_hash([&](uint64_t hash) {
            uint64_t i = hash & h.mask;
            for (; h.slots[i].hash != 0; i = (i + 1) & h.mask)
                if (h.slots[i].hash == hash) return; // an earlier package holds it
            h.slots[i] = {hash, static_cast<int32_t>(k)};
        });
    }
    h.built = true;
}

} // namespace

bool add_pack(uint8_t* data, int64_t size, std::string_view path, std::string* reason) {
    if (!data || size < 0 || path.size() >= sizeof(valve_fs_pack{}.dir_path)) {
        if (reason) *reason = "not readable";
        return false;
    }
    std::string why;
    std::optional<directory> dir = open_directory(bytes(data, static_cast<size_t>(size)), &why);
    const bool sound = dir.has_value();
    if (!sound && reason) *reason = why;
    valve_fs_pack pack{data, size, {}};
    std::memcpy(pack.dir_path, path.data(), path.size());
    pack.dir_path[path.size()] = '\0';
    // Records appended by someone else have no index; they are never searched.
    pack_indexes().resize(qvl_sb_count(fs_global.packs), pack_index{nullptr, -1, {}});
    pack_indexes().push_back(pack_index{data, size, std::move(dir)});
    holders() = first_holders{};
    qvl::sb_push(fs_global.packs, pack);
    if (qvl_sb_count(fs_global.packs) == 1) {
        fs_global.vpk_dir = data;
        fs_global.vpk_dir_size = size;
        std::memcpy(fs_global.vpk_dir_path, pack.dir_path, sizeof pack.dir_path);
    }
    return sound;
}

const directory* pack_directory(int32_t k) {
    if (k < 0 || static_cast<uint32_t>(k) >= qvl_sb_count(fs_global.packs)) return nullptr;
    const valve_fs_pack& pack = fs_global.packs[k];
    // An extension may have put another directory in vpk_dir; that one is searched instead.
    if (k == 0 && (fs_global.vpk_dir != pack.dir || fs_global.vpk_dir_size != pack.dir_size))
        return fs_directory();
    std::vector<pack_index>& indexes = pack_indexes();
    if (static_cast<size_t>(k) >= indexes.size()) return nullptr;
    const pack_index& held = indexes[static_cast<size_t>(k)];
    if (held.buffer != pack.dir || held.size != pack.dir_size) return nullptr;
    return held.dir ? &*held.dir : nullptr;
}

void forget_packs() {
    pack_indexes().clear();
    holders() = first_holders{};
}

void prepare_lookups() {
    first_holders& h = holders();
    if (!h.built) build_holders(h, pack_indexes());
}

int32_t first_pack_for(uint64_t hash) {
    const std::vector<pack_index>& indexes = pack_indexes();
    const uint32_t count = qvl_sb_count(fs_global.packs);
    if (indexes.size() != count) return 0;
    // A package whose record no longer holds the buffer it was indexed from is never searched
    // (pack_directory), so the table still tells which earlier packages cannot hold the path; only
    // a directory put in vpk_dir, which package 0 then searches, is not in it. Checking that alone
    // keeps a lookup's cost the same whatever the number of packages.
    if (count > 0 && (fs_global.vpk_dir != fs_global.packs[0].dir ||
                      fs_global.vpk_dir_size != fs_global.packs[0].dir_size))
        return 0;
    first_holders& h = holders();
    if (!h.built) build_holders(h, indexes);
    for (uint64_t i = hash & h.mask; h.slots[i].hash != 0; i = (i + 1) & h.mask)
        if (h.slots[i].hash == hash) return h.slots[i].pack;
    return k_no_pack;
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
