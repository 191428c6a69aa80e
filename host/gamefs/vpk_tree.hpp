// Package directory reading shared by the lookup, the fetch, the tests, benches and fuzzers: the
// header, the tree walk, the lookup index and the reading of an entry's content.
#pragma once

#include "core/qvl_reader.hpp"
#include "gamefs/valve_fs.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::vpk {

inline constexpr uint32_t k_signature = 0x55aa1234;
// Entries with this archive number keep their data in the directory file, after the tree.
inline constexpr uint16_t k_embedded_archive = 0x7fff;
inline constexpr uint16_t k_entry_terminator = 0xffff;
inline constexpr uint64_t k_entry_size = sizeof(vpk_entry);
// Lookup paths and composed file names live in buffers of this size, terminator included.
inline constexpr size_t k_path_capacity = 512;

// Where the parts of a directory file lie.
struct layout {
    uint32_t version = 0;
    uint64_t tree_begin = 0; // the header's size
    uint64_t tree_end = 0;   // tree_begin + the header's tree size; embedded data starts here
};

// The parsed header, or why the file is refused.
struct header_result {
    std::optional<layout> value;
    std::string reason;
};
header_result read_header(bytes dir);

// A lookup path cut into the three names the tree stores; views into the caller's text.
struct wanted {
    std::string_view ext;
    std::string_view folder;
    std::string_view name;
};
// Nothing when the path is too long for its buffer or lacks a dot or a slash.
std::optional<wanted> split_path(const char* path);
// The hash an index keys a path by.
uint64_t hash_of(const wanted& w);

// One file record as the walk meets it.
struct record {
    std::string_view name;
    uint64_t name_at;  // offset of the name in the directory file
    uint64_t entry_at; // offset of the 18-byte entry; preload bytes follow it
    vpk_entry entry;
};

// Calls visitor.ext(view, offset), visitor.folder(view, offset) and visitor.file(record) for every
// group and record in file order. Returns an empty text for a sound tree, else what is wrong and
// where; a tree is sound when every string, entry and preload block lies inside the tree, every
// entry ends with the 0xffff terminator and the closing empty extension is reached.
template <typename Visitor>
std::string walk(bytes dir, const layout& at, Visitor&& visitor);

// The lookup as the format's own reading defines it: a linear walk from the start of the tree
// that stops at the first extension group, and in it the first folder group, whose names match.
// `dir` must have passed walk().
const vpk_entry* find_linear(bytes dir, const layout& at, const wanted& w);

// A hash over (extension, folder, name) built once per directory, holding only the records that
// find_linear can reach: the first group of each extension, the first group of each folder in it
// and the first record of each name. Hits are confirmed against the directory's own bytes.
class index {
public:
    void build(bytes dir, const layout& at);
    const vpk_entry* find(bytes dir, const wanted& w) const;
    // The same with the key's hash_of already computed (one hash for many packages).
    const vpk_entry* find(bytes dir, const wanted& w, uint64_t hash) const;
    size_t size() const { return count_; }
    // Calls f(hash) for every record held.
    template <typename F>
    void each_hash(F&& f) const {
        for (const slot& s : slots_)
            if (s.entry_at != 0) f(s.hash);
    }

private:
    struct slot {
        uint64_t hash = 0;
        uint32_t ext_at = 0;
        uint32_t folder_at = 0;
        uint32_t name_at = 0;
        uint32_t entry_at = 0; // 0 marks an empty slot: no entry can start inside the header
    };
    std::vector<slot> slots_;
    uint64_t mask_ = 0;
    size_t count_ = 0;
};

// A directory file that passed the header and tree checks, with its index.
struct directory {
    bytes data;
    layout at;
    index lookup;
};

// Checks and indexes a directory; nothing (with the reason) when it is refused.
std::optional<directory> open_directory(bytes dir, std::string* reason);

// The checked directory held in fs_global, built once and cached while the buffer stays the same;
// a refused directory is reported once and gives null.
const directory* fs_directory();
// Drops the cached directory when `buffer` is the one it was built from.
void forget_directory(const void* buffer);

// The whole content of an entry of `dir` (preload bytes then archive or embedded bytes) in a new
// malloc'd buffer, or null when its bytes cannot be read. Uses and switches fs_global's archive;
// `pack` is the entry's package in fs_global.packs (0, the package in vpk_dir, by default), whose
// archives lie beside its directory file.
uint8_t* read_entry(const directory& dir, const vpk_entry* entry, int64_t* size, int32_t pack = 0);
// Forgets which package the open archive belongs to (when fs_global's archive is closed).
void reset_archive_owner();

// Appends a whole directory file read from `path` to fs_global.packs (the first one also becomes
// vpk_dir, which then owns it) after checking and indexing it. A refused directory is kept, so
// vpk_dir still holds the first package found, but is never searched: false, with the reason.
bool add_pack(uint8_t* data, int64_t size, std::string_view path, std::string* reason);
// The index of package `k` of fs_global.packs, built when it was added; for package 0, whatever
// vpk_dir now holds. Null when there is none.
const directory* pack_directory(int32_t k);
// Drops the indexes of every package (the buffers are released by fs_exit).
void forget_packs();
// The first package of fs_global.packs that may hold a path of this hash: every earlier one
// certainly does not. -1 when none does; 0 when the packages cannot be judged together (one of
// them was not added through add_pack, or vpk_dir was replaced), so that all are searched.
int32_t first_pack_for(uint64_t hash);
inline constexpr int32_t k_no_pack = -1;
// Builds the table behind first_pack_for now, so that lookups from then on only read shared state.
void prepare_lookups();

// The file under the first search path that holds it, trying the exact path and then its
// components matched without regard to letter case. Null when none holds it.
uint8_t* loose_get(const char* path, int64_t* size);
// The same under one search path folder `base` (ending with "/").
uint8_t* loose_in(std::string_view base, std::string_view relative, int64_t* size);

// The loose side of the lookup order: the names at the top of every search folder (letters
// folded), read once when the search paths are set, so that a lookup goes to the disk only in the
// folders holding its first component in some letter case (or whose top could not be read), and
// starts at the first source that may answer. Built from fs_global's searchpaths and sources as
// fs_set_gameinfo leaves them; when either array is replaced or resized, every source is tried.
void index_folders();
void forget_folders();
// The first position in fs_global.sources that may give `relative`, given the first package that
// may hold it (k_no_pack when none): every earlier source certainly does not. The number of
// sources when none may.
uint32_t first_source_for(int32_t pack, std::string_view relative);
// Whether search folder `k` may hold `relative` as a loose file.
bool folder_may_hold(int32_t k, std::string_view relative);

// ---- walk ----

namespace detail {
inline std::string at_text(const char* what, uint64_t where) {
    return std::string(what) + " at byte " + std::to_string(where);
}
} // namespace detail

template <typename Visitor>
std::string walk(bytes dir, const layout& at, Visitor&& visitor) {
    if (at.tree_end > dir.size() || at.tree_begin > at.tree_end) return "tree outside the file";
    reader r(dir.first(static_cast<size_t>(at.tree_end)), at.tree_begin);
    auto text = [&](std::string_view& out) {
        auto s = r.cstring();
        if (!s) return false;
        out = std::string_view(s->data(), s->size());
        return true;
    };
    for (;;) {
        const uint64_t ext_at = r.position();
        std::string_view ext;
        if (!text(ext)) return detail::at_text("unterminated extension", ext_at);
        if (ext.empty()) return {};
        visitor.ext(ext, ext_at);
        for (;;) {
            const uint64_t folder_at = r.position();
            std::string_view folder;
            if (!text(folder)) return detail::at_text("unterminated folder", folder_at);
            if (folder.empty()) break;
            visitor.folder(folder, folder_at);
            for (;;) {
                record rec{};
                rec.name_at = r.position();
                if (!text(rec.name)) return detail::at_text("unterminated file name", rec.name_at);
                if (rec.name.empty()) break;
                rec.entry_at = r.position();
                rec.entry = r.read<vpk_entry>();
                if (!r.ok()) return detail::at_text("truncated entry", rec.entry_at);
                if (rec.entry.terminator != k_entry_terminator)
                    return detail::at_text("entry without its 0xffff terminator", rec.entry_at);
                if (!r.skip(rec.entry.preload_bytes))
                    return detail::at_text("truncated preload", rec.entry_at);
                visitor.file(rec);
            }
        }
    }
}

} // namespace qvl::vpk
