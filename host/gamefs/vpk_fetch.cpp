// Fetching a game file: from the package (preload bytes, then archive or embedded bytes), else loose.
#include "core/qvl_core.h"
#include "core/qvl_files.hpp"
#include "core/qvl_memory.hpp"
#include "core/qvl_platform.hpp"
#include "core/qvl_sb.hpp"
#include "gamefs/vpk_tree.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

using qvl::vpk::directory;

uint8_t* allocate(uint64_t bytes) {
    if (bytes > SIZE_MAX - 1) qvl::out_of_memory("a file from the game's packages", bytes);
    auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes ? bytes : 1)));
    if (!p) qvl::out_of_memory("a file from the game's packages", bytes);
    return p;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The package whose archive fs_global.archive is: 0 is the one in vpk_dir.
int32_t g_archive_pack = 0;

// The directory file of package `pack`: vpk_dir_path for the first, as it always was.
const char* directory_path(int32_t pack) {
    if (pack > 0 && static_cast<uint32_t>(pack) < qvl_sb_count(fs_global.packs))
        return fs_global.packs[pack].dir_path;
    return fs_global.vpk_dir_path;
}

// Archives lie beside the directory file that was loaded ("pak01_dir.vpk" -> "pak01_003.vpk").
// Without a recorded directory path, the game's own "csgo" folder under exedir is assumed.
std::optional<std::string> archive_name(int32_t pack, uint16_t number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(number));
    std::string name;
    const char* recorded = directory_path(pack);
    constexpr size_t kCapacity = sizeof fs_global.vpk_dir_path;
    static_assert(sizeof(valve_fs_pack{}.dir_path) == kCapacity, "directory paths share one size");
    const std::string_view dir_path(recorded, strnlen(recorded, kCapacity));
    if (dir_path.size() >= kCapacity) return std::nullopt;
    if (dir_path.empty()) {
        const std::string_view exedir(fs_global.exedir, strnlen(fs_global.exedir, sizeof fs_global.exedir));
        if (exedir.size() >= sizeof fs_global.exedir) return std::nullopt;
        name.append(exedir).append("csgo/pak01_").append(digits).append(".vpk");
    } else if (ends_with(dir_path, "_dir.vpk")) {
        name.append(dir_path.substr(0, dir_path.size() - 8)).append("_").append(digits).append(".vpk");
    } else {
        const std::string_view stem =
            ends_with(dir_path, ".vpk") ? dir_path.substr(0, dir_path.size() - 4) : dir_path;
        name.append(stem).append("_").append(digits).append(".vpk");
    }
    if (name.size() >= qvl::vpk::k_path_capacity) return std::nullopt;
    return name;
}

// Makes fs_global.archive the open file of archive `number` of package `pack`, switching as the
// cache rules say: a different number or package closes the open one; the same number with
// nothing open tries again.
FILE* open_archive(int32_t pack, uint16_t number) {
    if (number != fs_global.archive_index || pack != g_archive_pack) {
        if (fs_global.archive) std::fclose(fs_global.archive);
        fs_global.archive = nullptr;
        fs_global.archive_index = number;
        g_archive_pack = pack;
    }
    if (fs_global.archive) return fs_global.archive;
    const auto name = archive_name(pack, number);
    if (!name) return nullptr;
    fs_global.archive = qvl::open_regular_file(name->c_str());
    if (!fs_global.archive) log_error("Could not locate %s\n", name->c_str());
    return fs_global.archive;
}

// True when [offset, offset + length) lies inside the open archive; checked before the buffer is
// allocated, so a bad entry never asks for more memory than the file holds.
bool archive_holds(FILE* file, uint64_t offset, uint64_t length) {
    const int64_t end = qvl::os::stream_size(file);
    return end >= 0 && offset <= static_cast<uint64_t>(end) && length <= static_cast<uint64_t>(end) - offset;
}

bool read_archive(FILE* file, uint64_t offset, uint64_t length, uint8_t* out) {
    if (!qvl::os::stream_seek(file, offset)) return false;
    return std::fread(out, 1, static_cast<size_t>(length), file) == length;
}

std::string lowercase(const char* path) {
    std::string s(path, strnlen(path, qvl::vpk::k_path_capacity));
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A lookup path as written and in lowercase (maps name models in any letter case; packages
// store lowercase paths), each with its hash and the first package that may hold it.
struct lookup_key {
    std::optional<qvl::vpk::wanted> w;
    uint64_t hash = 0;
    int32_t first = qvl::vpk::k_no_pack;

    explicit lookup_key(std::optional<qvl::vpk::wanted> wanted) : w(wanted) {
        if (!w) return;
        hash = qvl::vpk::hash_of(*w);
        first = qvl::vpk::first_pack_for(hash);
    }
    bool may_hold(int32_t pack) const { return w && first != qvl::vpk::k_no_pack && pack >= first; }
    const vpk_entry* find(const directory& d, int32_t pack) const {
        return may_hold(pack) ? d.lookup.find(d.data, *w, hash) : nullptr;
    }
};

uint8_t* search_in_order(const char* path, int64_t* bytes);

} // namespace

namespace qvl::vpk {

void reset_archive_owner() {
    g_archive_pack = 0;
}

uint8_t* read_entry(const directory& dir, const vpk_entry* entry, int64_t* size, int32_t pack) {
    const auto* base = reinterpret_cast<const uint8_t*>(entry);
    if (base < dir.data.data() || base >= dir.data.data() + dir.data.size()) return nullptr;
    const uint64_t entry_at = static_cast<uint64_t>(base - dir.data.data());
    const vpk_entry e = *entry;
    const auto preload =
        sub_records(dir.data, static_cast<int64_t>(entry_at + k_entry_size), e.preload_bytes, 1);
    if (!preload) return nullptr;
    const uint64_t length = e.length;
    const uint64_t total = preload->size() + length;

    if (length == 0) {
        uint8_t* out = allocate(total);
        if (!preload->empty()) std::memcpy(out, preload->data(), preload->size());
        *size = static_cast<int64_t>(total);
        return out;
    }
    if (e.archive_index == k_embedded_archive) {
        const auto data = sub_records(dir.data, static_cast<int64_t>(dir.at.tree_end + e.offset),
                                      static_cast<int64_t>(length), 1);
        if (!data) return nullptr;
        uint8_t* out = allocate(total);
        if (!preload->empty()) std::memcpy(out, preload->data(), preload->size());
        std::memcpy(out + preload->size(), data->data(), data->size());
        *size = static_cast<int64_t>(total);
        return out;
    }
    FILE* archive = open_archive(pack, e.archive_index);
    if (!archive || !archive_holds(archive, e.offset, length)) return nullptr;
    uint8_t* out = allocate(total);
    if (!preload->empty()) std::memcpy(out, preload->data(), preload->size());
    if (!read_archive(archive, e.offset, length, out + preload->size())) {
        std::free(out);
        return nullptr;
    }
    *size = static_cast<int64_t>(total);
    return out;
}

} // namespace qvl::vpk

namespace {

// Every step of the lookup order: a package's entry, once found, is the answer even when its bytes
// cannot be read; a folder's loose file is taken as found.
uint8_t* search_in_order(const char* path, int64_t* bytes) {
    const size_t length = strnlen(path, qvl::vpk::k_path_capacity);
    if (length >= qvl::vpk::k_path_capacity) return nullptr;
    const std::string lower = lowercase(path);
    const lookup_key exact(qvl::vpk::split_path(path));
    const lookup_key low(lower != path ? qvl::vpk::split_path(lower.c_str()) : std::nullopt);
    const uint32_t folders = qvl_sb_count(fs_global.searchpaths);
    const int32_t first_pack = exact.first == qvl::vpk::k_no_pack ? low.first
                               : low.first == qvl::vpk::k_no_pack ? exact.first
                                                                  : std::min(exact.first, low.first);
    const std::span<const valve_fs_source> sources = qvl::sb_span(fs_global.sources);
    const uint32_t start = qvl::vpk::first_source_for(first_pack, std::string_view(path, length));
    for (const valve_fs_source& source : sources.subspan(std::min<size_t>(start, sources.size()))) {
        if (source.pack >= 0) {
            if (!exact.may_hold(source.pack) && !low.may_hold(source.pack)) continue; // cannot hold it
            const directory* d = qvl::vpk::pack_directory(source.pack);
            if (!d) continue;
            const vpk_entry* entry = exact.find(*d, source.pack);
            if (!entry) entry = low.find(*d, source.pack);
            if (entry) return qvl::vpk::read_entry(*d, entry, bytes, source.pack);
        } else if (source.searchpath >= 0 && static_cast<uint32_t>(source.searchpath) < folders) {
            const char* base = fs_global.searchpaths[source.searchpath];
            if (!base || !qvl::vpk::folder_may_hold(source.searchpath, std::string_view(path, length)))
                continue;
            const std::string_view folder(base, strnlen(base, qvl::vpk::k_path_capacity));
            if (uint8_t* data = qvl::vpk::loose_in(folder, std::string_view(path, length), bytes))
                return data;
        }
    }
    return nullptr;
}

} // namespace

extern "C" {

uint8_t* valve_fs_get_s(const char* path, int64_t* size) {
    int64_t ignored = 0;
    int64_t& bytes = size ? *size : ignored;
    bytes = 0;
    if (!path) return nullptr;
    if (qvl_sb_count(fs_global.sources) > 0) return search_in_order(path, &bytes);
    if (fs_global.vpk_dir) {
        if (const directory* d = qvl::vpk::fs_directory()) {
            // Maps name models in any letter case; packages store lowercase paths.
            const vpk_entry* entry = nullptr;
            if (const auto w = qvl::vpk::split_path(path)) entry = d->lookup.find(d->data, *w);
            if (!entry) {
                const std::string lower = lowercase(path);
                if (lower != path)
                    if (const auto w = qvl::vpk::split_path(lower.c_str()))
                        entry = d->lookup.find(d->data, *w);
            }
            // A path the package holds is never looked for loose, even when its bytes are missing.
            if (entry) return qvl::vpk::read_entry(*d, entry, &bytes);
        }
    }
    return qvl::vpk::loose_get(path, &bytes);
}

uint8_t* valve_fs_get(const char* path) {
    int64_t size = 0;
    return valve_fs_get_s(path, &size);
}

void vpk_free(void* buffer) {
    qvl::vpk::forget_directory(buffer);
    std::free(buffer);
}

} // extern "C"
