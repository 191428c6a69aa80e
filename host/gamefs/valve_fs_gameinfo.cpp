// Game search paths: the folders around gameinfo.txt, its game search paths as the game reads them,
// and every package directory file they name or hold, in lookup order.
#include "gamefs/valve_fs.h"
#include "gamefs/valve_fs_given.hpp"
#include "gamefs/valve_fs_search.hpp"

#include "core/qvl_console.hpp"
#include "core/qvl_core.h"
#include "core/qvl_fs_path.hpp"
#include "core/qvl_path_case.hpp"
#include "core/qvl_platform.hpp"
#include "core/qvl_sb.hpp"
#include "core/qvl_text.hpp"
#include "gamefs/vpk_tree.hpp"
#include "keyvalues/vdf.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

bool g_gameinfo_given = false;
bool g_not_gameinfo = false; // the file given with -g was read and is no game's gameinfo.txt
std::string g_gameinfo_path;

constexpr size_t kField = sizeof(valve_fs{}.gamedir);
constexpr std::string_view kDirectoryName = "pak01_dir.vpk";
constexpr std::string_view kGameinfoPath = "|gameinfo_path|";
constexpr std::string_view kEnginePaths = "|all_source_engine_paths|";

static_assert(sizeof(valve_fs{}.vpk_dir_path) == kField, "path fields share one size");

// Callers have checked that `text` fits.
void set_field(char (&field)[kField], std::string_view text) {
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
}

struct tree_owner {
    vdf_node* node;
    ~tree_owner() { vdf_free_r(node); }
};

bool starts_with_ignoring_case(std::string_view text, std::string_view head) {
    return text.size() >= head.size() && qvl::same_ignoring_case(text.substr(0, head.size()), head);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() &&
           qvl::same_ignoring_case(text.substr(text.size() - tail.size()), tail);
}

// The first child block of that name, in any letter case.
const vdf_node* child_block(const vdf_node* node, std::string_view name) {
    if (!node) return nullptr;
    for (const vdf_node* child : qvl::sb_span(node->children))
        if (child && child->name && qvl::same_ignoring_case(child->name, name)) return child;
    return nullptr;
}

// "Game", "game+mod", "GAME+game_write": a key with "game" among its "+" parts.
bool is_game_key(std::string_view key) {
    for (size_t start = 0;;) {
        const size_t plus = key.find('+', start);
        const std::string_view part = key.substr(start, plus == std::string_view::npos ? plus : plus - start);
        if (qvl::same_ignoring_case(part, "game")) return true;
        if (plus == std::string_view::npos) return false;
        start = plus + 1;
    }
}

// Windows hands the game's folder over with backslashes between its parts.
#ifdef _WIN32
constexpr bool kBackslashSeparates = true;
#else
constexpr bool kBackslashSeparates = false;
#endif

bool is_absolute(std::string_view path) {
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return path.starts_with('/') || drive;
}

// Drops "." components ("./x", "x/./y", a trailing "."), keeping every other component as written.
std::string without_dot_components(std::string_view path) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part != ".") {
            out.append(part);
            if (slash != std::string_view::npos) out.push_back('/');
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// The sub-folders of `folder` (ending with "/"), sorted by name so the order is the same on every
// disk; none when it cannot be listed.
std::vector<std::string> sub_folders(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(qvl::fs_path(folder.empty() ? "." : folder), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind)) names.push_back(qvl::fs_text(it->path().filename()));
    }
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = folder + name + "/";
    return names;
}

// What a path names on disk (device and inode, links followed); nothing when it cannot be looked
// at, and then the path's text stands for it.
std::optional<std::pair<uint64_t, uint64_t>> identity(const std::string& path) {
    const auto id = qvl::os::identify(path.empty() ? "." : path.c_str());
    if (!id) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{id->device, id->index};
}

// The search paths in order, each folder or package once: by its text, and by what it names on
// disk, so that links and other spellings of one folder (a -> ., b -> .) are one entry, kept
// under the first spelling.
class path_list {
public:
    void add(bool package, std::string path) {
        if (path.size() >= kField) {
            log_error("Search path '%s' does not fit in %zu bytes; it is not used\n",
                      qvl::printable(path, qvl::kShownPath).c_str(), kField);
            return;
        }
        // A folder named through the game's folder ("C:\\Games\\x\\" on Windows) and through a value
        // ("x/") is one folder.
        std::string key = path;
        if (kBackslashSeparates) std::replace(key.begin(), key.end(), '\\', '/');
        if (!seen_.insert({package, key}).second) return; // already in the list
        if (const auto id = identity(path))
            if (!seen_files_.insert({package, *id}).second) return;
        list_.push_back({package, std::move(path)});
    }
    std::vector<qvl::gamefs::search_path> take() { return std::move(list_); }

private:
    std::vector<qvl::gamefs::search_path> list_;
    std::set<std::pair<bool, std::string>> seen_;
    std::set<std::pair<bool, std::pair<uint64_t, uint64_t>>> seen_files_;
};

} // namespace

namespace qvl::gamefs {

std::vector<search_path> resolve_search_paths(const vdf_node* root, std::string_view gamedir,
                                              std::string_view exedir) {
    const vdf_node* paths =
        child_block(child_block(child_block(root, "GameInfo"), "FileSystem"), "SearchPaths");
    if (!paths) return {};
    path_list list;
    std::set<std::string> unknown_placeholders;
    for (const vdf_kv& kv : qvl::sb_span(paths->pairs)) {
        if (!kv.key || !kv.value || !is_game_key(kv.key)) continue;
        std::string value(kv.value);
        std::replace(value.begin(), value.end(), '\\', '/');
        std::string path;
        if (starts_with_ignoring_case(value, kGameinfoPath)) {
            path.assign(gamedir).append(
                without_dot_components(std::string_view(value).substr(kGameinfoPath.size())));
        } else if (starts_with_ignoring_case(value, kEnginePaths)) {
            path.assign(exedir).append(
                without_dot_components(std::string_view(value).substr(kEnginePaths.size())));
        } else if (value.starts_with('|')) {
            const std::string name = value.substr(0, value.find('|', 1) + 1);
            if (unknown_placeholders.insert(name).second)
                log_warn("Search paths starting with %s are not used (the placeholder is not known here)\n",
                         qvl::printable(name).c_str());
            continue;
        } else if (is_absolute(value)) {
            path = without_dot_components(value);
        } else {
            path.assign(exedir).append(without_dot_components(value));
        }

        if (path.ends_with("/*")) {
            path.pop_back();
            for (std::string& folder : sub_folders(path)) list.add(false, std::move(folder));
        } else if (ends_with_ignoring_case(path, ".vpk")) {
            // "X.vpk" names the package whose directory file is "X_dir.vpk".
            if (!ends_with_ignoring_case(path, "_dir.vpk")) path.insert(path.size() - 4, "_dir");
            list.add(true, std::move(path));
        } else {
            if (path.empty()) path = "./";
            if (!path.ends_with('/') && !(kBackslashSeparates && path.ends_with('\\'))) path.push_back('/');
            list.add(false, std::move(path));
        }
    }
    return list.take();
}

} // namespace qvl::gamefs

namespace {

// Reads and indexes one package directory file; its place in the lookup order is returned
// (-1 when it was not loaded). A file that is missing is reported only when `named`.
int32_t load_package(const std::string& path, bool named) {
    if (!named && !qvl::is_kind(path, true)) return -1;
    int64_t size = 0;
    errno = 0;
    char* data = qvl::is_kind(path, true) ? fs_disk_open_read(path.c_str(), 0, &size) : nullptr;
    if (!data) {
        const int code = errno ? errno : ENOENT;
        log_error("Could not read package directory %s (%s)\n", qvl::printable(path, qvl::kShownPath).c_str(),
                  std::strerror(code));
        return -1;
    }
    std::string reason;
    const uint32_t before = qvl_sb_count(fs_global.packs);
    if (!qvl::vpk::add_pack(reinterpret_cast<uint8_t*>(data), size, path, &reason))
        log_error("Package directory %s refused: %s\n", qvl::printable(path, qvl::kShownPath).c_str(),
                  reason.c_str());
    if (qvl_sb_count(fs_global.packs) == before) {
        std::free(data);
        return -1;
    }
    return static_cast<int32_t>(before);
}

// Loads the search paths in order: a folder becomes a search path whose package (when it holds
// pak01_dir.vpk) is looked in before its loose files; a named package is looked in where it
// stands. Returns the package path tried last ("" if none was).
std::string load_search_paths(const std::vector<qvl::gamefs::search_path>& paths) {
    std::string tried;
    // A package file met again (named, and held by a folder too) is already searched where it
    // was first met.
    std::set<std::pair<uint64_t, uint64_t>> loaded;
    auto first_time = [&loaded](const std::string& file) {
        const auto id = identity(file);
        return !id || loaded.insert(*id).second;
    };
    for (const qvl::gamefs::search_path& entry : paths) {
        if (entry.package) {
            tried = entry.path;
            if (!first_time(entry.path)) continue;
            const int32_t pack = load_package(entry.path, true);
            if (pack >= 0) qvl::sb_push(fs_global.sources, valve_fs_source{pack, -1});
            continue;
        }
        qvl::sb_push(fs_global.searchpaths, qvl::copy_text(entry.path));
        const auto folder = static_cast<int32_t>(qvl_sb_count(fs_global.searchpaths) - 1);
        std::string directory = entry.path + std::string(kDirectoryName);
        if (directory.size() >= kField) {
            log_error("Package directory path '%s' does not fit in %zu bytes; it is not tried\n",
                      qvl::printable(directory, qvl::kShownPath).c_str(), kField);
        } else {
            tried = directory;
            const int32_t pack = first_time(directory) ? load_package(directory, false) : -1;
            if (pack >= 0) qvl::sb_push(fs_global.sources, valve_fs_source{pack, -1});
        }
        qvl::sb_push(fs_global.sources, valve_fs_source{-1, folder});
    }
    return tried;
}

void print_summary(const std::string& tried) {
    log_info("fs_info:\n");
    log_info("  gamedir: %s\n", fs_global.gamedir);
    log_info("   exedir: %s\n", fs_global.exedir);
    log_info("      bin: %s\n", fs_global.bin);
    if (qvl_sb_count(fs_global.packs) == 0) {
        log_info("     pack: %s\n", qvl::printable(tried, qvl::kShownPath).c_str());
    } else {
        for (const valve_fs_pack& pack : qvl::sb_span(fs_global.packs))
            log_info("     pack: %s\n", qvl::printable(pack.dir_path, qvl::kShownPath).c_str());
    }
    log_info("  searchpaths:\n");
    for (const char* searchpath : qvl::sb_span(fs_global.searchpaths))
        log_info("    '%s'\n", qvl::printable(searchpath, qvl::kShownPath).c_str());
}

} // namespace

namespace qvl {

bool gameinfo_given() {
    return g_gameinfo_given;
}

void set_gameinfo_given(bool given) {
    g_gameinfo_given = given;
    if (!given) g_not_gameinfo = false;
}

bool gameinfo_refused() {
    return g_not_gameinfo;
}

const std::string& gameinfo_path() {
    return g_gameinfo_path;
}

} // namespace qvl

extern "C" {

valve_fs fs_global{};

void fs_set_gameinfo(const char* path) {
    if (!path) return;
    qvl::set_gameinfo_given(true);
    g_not_gameinfo = false;
    g_gameinfo_path = path;
    const size_t length = std::strlen(path);
    if (length >= kField) {
        log_error("The gameinfo.txt path does not fit in %zu bytes (%zu characters); it is not read: %s\n",
                  kField, length, path);
        return;
    }
    tree_owner tree{vdf_create_node(nullptr, nullptr)};
    errno = 0;
    // A file that is no gameinfo.txt (a README given by mistake) would complain on every line:
    // its complaints wait until the tree shows what the file is.
    qvl::held_lines held;
    const bool read = vdf_load_into(path, tree.node) != 0;
    const int code = errno;
    std::vector<qvl::held_lines::line> complaints = held.release();
    if (!read) {
        // Without it no stock model can be found; say why rather than fail every model silently.
        if (code == ENXIO || code == EISDIR)
            log_error("Could not read gameinfo.txt '%s': it is %s; stock models will not load\n", path,
                      code == EISDIR ? "a folder" : "not a regular file");
        else
            log_error("Could not read gameinfo.txt '%s'; stock models will not load\n", path);
        return;
    }
    if (!child_block(child_block(tree.node, "GameInfo"), "FileSystem")) {
        for (const auto& line : complaints) {
            if (line.error) {
                qvl::held_lines::print(line);
                break;
            }
        }
        log_error(
            "'%s' is not a game's gameinfo.txt (it has no GameInfo block with a FileSystem block); stock "
            "models will not load\n",
            qvl::printable(path, qvl::kShownPath).c_str());
        g_not_gameinfo = true;
        return;
    }
    // A game's own file: each complaint once.
    std::set<std::string> said;
    for (const auto& line : complaints) {
        if (said.insert(line.text).second) qvl::held_lines::print(line);
    }
    // A second set-up replaces the first instead of leaking it.
    fs_exit();
    fs_global.archive_index = 0;

    set_field(fs_global.gamedir, path);
    qvl_downlvl(fs_global.gamedir);
    std::memcpy(fs_global.exedir, fs_global.gamedir, kField);
    qvl_downlvl(fs_global.exedir);

    const std::string tried =
        load_search_paths(qvl::gamefs::resolve_search_paths(tree.node, fs_global.gamedir, fs_global.exedir));
    qvl::vpk::prepare_lookups();
    qvl::vpk::index_folders();
    if (!fs_global.vpk_dir)
        log_error("Could not locate pak01_dir.vpk in %i searchpaths. Stock models will not load!\n",
                  static_cast<int>(qvl_sb_count(fs_global.searchpaths)));
    print_summary(tried);
}

void fs_exit(void) {
    for (char* searchpath : qvl::sb_span(fs_global.searchpaths)) std::free(searchpath);
    qvl_sb_free(fs_global.searchpaths);
    fs_global.searchpaths = nullptr;
    // The first package is the one in vpk_dir, released with it below.
    const uint32_t packs = qvl_sb_count(fs_global.packs);
    for (uint32_t k = 1; k < packs; ++k) std::free(fs_global.packs[k].dir);
    qvl_sb_free(fs_global.packs);
    fs_global.packs = nullptr;
    qvl_sb_free(fs_global.sources);
    fs_global.sources = nullptr;
    qvl::vpk::forget_packs();
    qvl::vpk::forget_folders();
    vpk_free(fs_global.vpk_dir); // also drops the lookup index built over it
    fs_global.vpk_dir = nullptr;
    fs_global.vpk_dir_size = 0;
    fs_global.vpk_dir_path[0] = '\0';
    if (fs_global.archive) std::fclose(fs_global.archive);
    fs_global.archive = nullptr;
    qvl::vpk::reset_archive_owner();
}

} // extern "C"
