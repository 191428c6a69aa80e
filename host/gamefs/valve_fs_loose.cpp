// Loose game files under the search paths, found whatever the letter case a map writes.
#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"
#include "gamefs/vpk_tree.hpp"

#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_kind(const fs::path& p, bool want_file) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec) return false;
    return want_file ? fs::is_regular_file(st) : fs::is_directory(st);
}

// Reads a regular file whole; folders and other special files are not game files.
uint8_t* read_regular(const std::string& name, int64_t* size) {
    if (name.size() >= qvl::vpk::k_path_capacity || !is_kind(name, true)) return nullptr;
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

// `relative` under `base` with every component matched without regard to letter case. An exact
// name is preferred; among several spellings the lowest in byte order wins, so the result does
// not depend on the order the folder lists its entries in. Nothing when a component is missing.
std::optional<std::string> match_case(std::string_view base, std::string_view relative) {
    std::string current(base);
    size_t start = 0;
    while (start <= relative.size()) {
        const size_t slash = relative.find('/', start);
        const size_t stop = slash == std::string_view::npos ? relative.size() : slash;
        const std::string_view part = relative.substr(start, stop - start);
        const bool last = slash == std::string_view::npos;
        if (part.empty() || part == "." || part == "..") {
            current.append(part);
        } else if (is_kind(current + std::string(part), last)) {
            current.append(part);
        } else {
            std::optional<std::string> best;
            std::error_code ec;
            fs::directory_iterator it(current.empty() ? fs::path(".") : fs::path(current), ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::string entry = it->path().filename().string();
                if (!same_ignoring_case(entry, part) || (best && entry >= *best)) continue;
                if (is_kind(current + entry, last)) best = std::move(entry);
            }
            if (!best) return std::nullopt;
            current.append(*best);
        }
        if (last) break;
        current.push_back('/');
        if (current.size() >= qvl::vpk::k_path_capacity) return std::nullopt;
        start = slash + 1;
    }
    return current;
}

} // namespace

namespace qvl::vpk {

uint8_t* loose_get(const char* path, int64_t* size) {
    const size_t len = strnlen(path, k_path_capacity);
    if (len >= k_path_capacity) return nullptr;
    const std::string_view relative(path, len);
    for (char* search : sb_span(fs_global.searchpaths)) {
        if (!search) continue;
        const std::string_view base(search, strnlen(search, k_path_capacity));
        if (base.size() >= k_path_capacity) continue;
        std::string exact(base);
        exact.append(relative);
        if (uint8_t* data = read_regular(exact, size)) return data;
        if (exact.size() >= k_path_capacity) continue;
        if (const auto found = match_case(base, relative))
            if (uint8_t* data = read_regular(*found, size)) return data;
    }
    return nullptr;
}

} // namespace qvl::vpk
