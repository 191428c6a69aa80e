// Loose game files under the search paths, found whatever the letter case a map writes.
#include "core/qvl_core.h"
#include "core/qvl_fs_path.hpp"
#include "core/qvl_path_case.hpp"
#include "core/qvl_sb.hpp"
#include "gamefs/vpk_tree.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Reads a regular file whole; folders and other special files are not game files.
uint8_t* read_regular(const std::string& name, int64_t* size) {
    if (name.size() >= qvl::vpk::k_path_capacity || !qvl::is_kind(name, true)) return nullptr;
    int64_t bytes = 0;
    char* data = fs_disk_open_read(name.c_str(), 0, &bytes);
    if (!data) return nullptr;
    // The caller releases the buffer with std::free, so a negative size has to free it here before
    // reporting nothing.
    if (bytes < 0) {
        std::free(data);
        return nullptr;
    }
    *size = bytes;
    return reinterpret_cast<uint8_t*>(data);
}

// Folds ASCII letters only, leaving the other bytes of UTF-8 names alone. Listed names and
// looked-up names both pass through here, so their keys compare equal.
std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The component a lookup meets first, or nothing when it is one the case-tolerant match keeps as
// written ("", ".", ".."), which no listing holds.
std::optional<std::string> first_component(std::string_view relative) {
    // With no slash, find gives npos and the whole text is the component; "Models/props/a.mdl"
    // gives "models", and a leading slash gives an empty part.
    const std::string_view part = relative.substr(0, relative.find('/'));
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    return folded(part);
}

constexpr uint32_t kNowhere = UINT32_MAX;

// A snapshot of the lookup order with each folder's top-level names, used to skip sources that
// cannot hold a path. It may only rule a source out when certain; in doubt the source is searched.
struct folder_index {
    char** texts = nullptr; // fs_global.searchpaths when built
    uint32_t folders = 0;
    valve_fs_source* sources = nullptr; // fs_global.sources when built
    uint32_t source_count = 0;
    std::vector<const char*> text_of;                  // each folder's text when built
    std::vector<uint32_t> folder_source;               // each folder's position in sources
    std::vector<uint32_t> pack_source;                 // each package's first position in sources
    std::vector<std::unordered_set<std::string>> tops; // each folder's top names, folded
    std::vector<bool> listed;
    std::unordered_map<std::string, uint32_t> first_holder; // top name -> first source position
    uint32_t first_unlisted = kNowhere;                     // first source of an unlisted folder
    bool built = false;
};

folder_index& folders() {
    static folder_index f;
    return f;
}

// Compares array addresses and counts, so a stretchy buffer that has grown or moved makes the
// index count as stale, and lookups then skip nothing.
bool matches_fs(const folder_index& f) {
    return f.built && f.texts == fs_global.searchpaths && f.folders == qvl_sb_count(fs_global.searchpaths) &&
           f.sources == fs_global.sources && f.source_count == qvl_sb_count(fs_global.sources);
}

} // namespace

namespace qvl::vpk {

// Runs after the search paths and packages are loaded, since it records their arrays as they
// stand. Top names are read once, so an entry added later at the top of a listed folder is not
// seen until the next call.
void index_folders() {
    folder_index f;
    f.texts = fs_global.searchpaths;
    f.folders = qvl_sb_count(fs_global.searchpaths);
    f.sources = fs_global.sources;
    f.source_count = qvl_sb_count(fs_global.sources);
    f.text_of.assign(f.texts, f.texts + f.folders);
    f.folder_source.assign(f.folders, kNowhere);
    f.pack_source.assign(qvl_sb_count(fs_global.packs), kNowhere);
    f.tops.resize(f.folders);
    f.listed.assign(f.folders, false);
    for (uint32_t i = 0; i < f.source_count; ++i) {
        const valve_fs_source& s = f.sources[i];
        if (s.pack >= 0 && static_cast<uint32_t>(s.pack) < f.pack_source.size())
            f.pack_source[s.pack] = std::min(f.pack_source[s.pack], i);
        if (s.pack >= 0 || s.searchpath < 0 || static_cast<uint32_t>(s.searchpath) >= f.folders) continue;
        const uint32_t k = static_cast<uint32_t>(s.searchpath);
        if (f.folder_source[k] != kNowhere) continue; // listed at its first place already
        f.folder_source[k] = i;
        const char* text = f.texts[k];
        if (!text) continue;
        std::error_code ec;
        std::filesystem::directory_iterator it(qvl::fs_path(*text ? text : "."), ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            f.tops[k].insert(folded(qvl::fs_text(it->path().filename())));
        // The error can also come partway through the listing; a partial set of names would
        // wrongly rule files out, so it is dropped.
        if (ec) {
            // A folder that cannot be listed may still be entered: probed on every lookup.
            f.tops[k].clear();
            f.first_unlisted = std::min(f.first_unlisted, i);
            continue;
        }
        f.listed[k] = true;
        // Positions only grow, and emplace keeps an existing entry: "models" held at positions 1
        // and 3 stays at 1.
        for (const std::string& name : f.tops[k]) f.first_holder.emplace(name, i);
    }
    f.built = true;
    folders() = std::move(f);
}

void forget_folders() {
    folders() = folder_index{};
}

// Gives a position before which no source can hold the path. With sources pack 0, folder 0, pack
// 1, folder 1, a path possible from pack 1 on and a top name held only by folder 1 gives min(2, 3)
// = 2.
uint32_t first_source_for(int32_t pack, std::string_view relative) {
    const folder_index& f = folders();
    if (!matches_fs(f)) return 0;
    // Unlisted folders can hold anything, so the search may never start after the first of them.
    uint32_t first = f.first_unlisted;
    if (pack != k_no_pack) {
        if (pack < 0 || static_cast<uint32_t>(pack) >= f.pack_source.size()) return 0;
        first = std::min(first, f.pack_source[pack]);
    }
    if (const auto top = first_component(relative)) {
        if (const auto it = f.first_holder.find(*top); it != f.first_holder.end())
            first = std::min(first, it->second);
    } else {
        // The listings say nothing about such a path, so the search starts no later than the first
        // folder.
        first = std::min(first, f.folders ? *std::min_element(f.folder_source.begin(), f.folder_source.end())
                                          : kNowhere);
    }
    // When nothing can hold the path, kNowhere becomes the source count, which leaves the caller
    // an empty range.
    return std::min(first, f.source_count);
}

bool folder_may_hold(int32_t k, std::string_view relative) {
    const folder_index& f = folders();
    if (!matches_fs(f) || k < 0 || static_cast<uint32_t>(k) >= f.folders) return true;
    // The address check catches a folder text swapped in place, which leaves the array address and
    // count unchanged.
    if (!f.listed[k] || f.text_of[k] != fs_global.searchpaths[k]) return true;
    const auto top = first_component(relative);
    return !top || f.tops[k].count(*top) != 0;
}

// The path as written wins over a match in another letter case, and spares the directory search
// when it exists.
uint8_t* loose_in(std::string_view base, std::string_view relative, int64_t* size) {
    if (base.size() >= k_path_capacity || relative.size() >= k_path_capacity) return nullptr;
    std::string exact(base);
    exact.append(relative);
    if (uint8_t* data = read_regular(exact, size)) return data;
    // Both parts can fit on their own while the joined path does not.
    if (exact.size() >= k_path_capacity) return nullptr;
    if (const auto found = qvl::find_ignoring_case(base, relative, "/"))
        if (uint8_t* data = read_regular(*found, size)) return data;
    return nullptr;
}

// Serves lookups when no source order exists: it walks the search paths directly, without the
// index, and the first folder with a readable file wins.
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
