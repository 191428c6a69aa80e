// Instance path candidates and the letter-case tolerant file lookup of the map loader.
#include "map/vmf_paths.hpp"

#include "core/qvl_core.h"

#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr bool is_sep(char c) {
    return c == '/' || c == '\\';
}

constexpr char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII only, so that a match never changes the byte length of a path.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// The folder part of a file path, cut the way every path in the system is cut (qvl_downlvl).
std::string folder_of(std::string_view path) {
    std::string folder(path);
    qvl_downlvl(folder.data());
    folder.resize(std::char_traits<char>::length(folder.c_str()));
    return folder;
}

// `path` up to and including the separator after its first folder named "maps", if any.
std::optional<std::string_view> maps_folder(std::string_view path) {
    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (!is_sep(path[i])) continue;
        if (same_ignoring_case(path.substr(start, i - start), "maps")) return path.substr(0, i + 1);
        start = i + 1;
    }
    return std::nullopt;
}

bool has_kind(const fs::file_status& status, bool want_file) {
    return want_file ? fs::is_regular_file(status) : fs::is_directory(status);
}

// The entry of `folder` whose name equals `name` ignoring case and has the wanted kind. When
// several do, the smallest name wins, so the choice does not depend on the listing order.
std::optional<std::string> match_entry(const std::string& folder, std::string_view name, bool want_file) {
    std::optional<std::string> best;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (!same_ignoring_case(entry, name)) continue;
        std::error_code status_ec;
        if (!has_kind(it->status(status_ec), want_file) || status_ec) continue;
        if (!best || entry < *best) best = std::move(entry);
    }
    return best;
}

bool is_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec)) && !ec;
}

} // namespace

namespace qvl::map {

std::vector<std::string> instance_candidates(std::string_view containing, std::string_view top,
                                             std::string_view file) {
    std::vector<std::string> candidates;
    auto add = [&](std::string path) {
        for (const std::string& known : candidates)
            if (known == path) return;
        candidates.push_back(std::move(path));
    };
    add(folder_of(containing).append(file));
    if (const auto maps = maps_folder(containing)) add(std::string(*maps).append(file));
    add(folder_of(top).append(file));
    return candidates;
}

std::optional<std::string> locate_file(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::string exact(path);
    if (is_file(exact)) return exact;

    std::string found;
    found.reserve(path.size());
    size_t start = 0;
    for (;;) {
        const size_t end = path.find_first_of("/\\", start);
        const bool last = end == std::string_view::npos;
        const std::string_view part = path.substr(start, last ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") {
            found += part;
        } else {
            std::string written = found + std::string(part);
            std::error_code ec;
            if (has_kind(fs::status(written, ec), last) && !ec) {
                found = std::move(written);
            } else {
                const auto match = match_entry(found.empty() ? std::string(".") : found, part, last);
                if (!match) return std::nullopt;
                found += *match;
            }
        }
        if (last) break;
        found += '/';
        start = end + 1;
    }
    if (!is_file(found)) return std::nullopt;
    return found;
}

} // namespace qvl::map
