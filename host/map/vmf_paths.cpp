// Instance path candidates and the letter-case tolerant file lookup of the map loader.
#include "map/vmf_paths.hpp"

#include "core/qvl_core.h"
#include "core/qvl_fs_path.hpp"
#include "core/qvl_path_case.hpp"

#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr bool is_sep(char c) {
    return c == '/' || c == '\\';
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
        if (qvl::same_ignoring_case(path.substr(start, i - start), "maps")) return path.substr(0, i + 1);
        start = i + 1;
    }
    return std::nullopt;
}

bool is_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(qvl::fs_path(path), ec)) && !ec;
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

std::filesystem::path instance_tree(std::string_view top) {
    std::error_code ec;
    fs::path tree;
    if (const auto maps = maps_folder(top)) {
        // The prefix up to the "maps" component: cut the component and its separator.
        std::string holder(*maps);
        holder.pop_back();
        holder.resize(holder.size() - 4);
        tree = fs::absolute(qvl::fs_path(holder.empty() ? "." : holder), ec);
    } else {
        tree = fs::absolute(qvl::fs_path(top.empty() ? std::string_view(".") : top), ec)
                   .parent_path()
                   .parent_path();
    }
    const fs::path canonical = fs::weakly_canonical(tree, ec);
    return ec ? tree.lexically_normal() : canonical;
}

std::optional<std::string> locate_file(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::string exact(path);
    if (is_file(exact)) return exact;

    const auto found = qvl::find_ignoring_case("", path, "/\\");
    if (!found || !is_file(*found)) return std::nullopt;
    return found;
}

} // namespace qvl::map
