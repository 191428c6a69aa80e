// Letter-case tolerant file lookup shared by the map loader and the game file search.
#include "core/qvl_path_case.hpp"
#include "core/qvl_fs_path.hpp"

#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool has_kind(const fs::file_status& status, bool want_file) {
    return want_file ? fs::is_regular_file(status) : fs::is_directory(status);
}

// Takes the lowest of the matching names, so "Map.bsp" beats "map.bsp" ('M' is 77, 'm' 109) in
// whatever order the folder lists them.
std::optional<std::string> match_entry(const std::string& folder, std::string_view name, bool want_file) {
    std::optional<std::string> best;
    std::error_code ec;
    // An empty folder stands for the working folder. A folder that cannot be opened sets ec, which
    // ends the loop before its first pass.
    for (fs::directory_iterator it(qvl::fs_path(folder.empty() ? "." : folder), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string entry = qvl::fs_text(it->path().filename());
        // Names that cannot beat the current best are dropped here, before their status is looked
        // up.
        if (!qvl::same_ignoring_case(entry, name) || (best && entry >= *best)) continue;
        // Kept apart from ec, so that one entry whose status fails is skipped without ending the
        // scan.
        std::error_code status_ec;
        const fs::file_status status = it->status(status_ec);
        if (!status_ec && has_kind(status, want_file)) best = std::move(entry);
    }
    return best;
}

} // namespace

namespace qvl {

bool is_kind(const std::string& path, bool want_file) {
    std::error_code ec;
    const fs::file_status status = fs::status(qvl::fs_path(path), ec);
    return !ec && has_kind(status, want_file);
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::optional<std::string> find_ignoring_case(std::string_view base, std::string_view relative,
                                              std::string_view separators) {
    // No separator is added after the base, so a base naming a folder must end with one.
    std::string found(base);
    size_t start = 0;
    for (;;) {
        // With separators "/\", "Maps\a.bsp" gives "Maps" (0 to 4), wanted as a folder, then
        // "a.bsp" from 5, wanted as a file.
        const size_t end = relative.find_first_of(separators, start);
        const bool last = end == std::string_view::npos;
        const std::string_view part = relative.substr(start, last ? std::string_view::npos : end - start);
        // These are copied without a look at the disk, so an empty `relative` returns the base
        // unchecked.
        if (part.empty() || part == "." || part == "..") {
            found += part;
        } else if (std::string written = found + std::string(part); is_kind(written, last)) {
            found = std::move(written);
        } else {
            const auto match = match_entry(found, part, last);
            if (!match) return std::nullopt;
            found += *match;
        }
        if (last) return found;
        found += '/';
        start = end + 1;
    }
}

} // namespace qvl
