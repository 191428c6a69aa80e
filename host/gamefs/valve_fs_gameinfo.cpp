// Game search paths: the folders around gameinfo.txt, its "Game" search paths, and the package
// directory file found in the first of them that has one.
#include "gamefs/valve_fs.h"
#include "gamefs/valve_fs_given.hpp"

#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"
#include "core/qvl_text.hpp"
#include "keyvalues/vdf.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool g_gameinfo_given = false;

constexpr size_t kField = sizeof(valve_fs{}.gamedir);
constexpr std::string_view kDirectoryName = "pak01_dir.vpk";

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

// The search paths of the first "GameInfo" > "FileSystem" > "SearchPaths" block, in file order.
void collect_search_paths(const vdf_node* root, std::string_view exedir) {
    const vdf_node* paths = vdf_next(vdf_next(vdf_next(root, "GameInfo", nullptr), "FileSystem", nullptr),
                                     "SearchPaths", nullptr);
    if (!paths) return;
    for (const vdf_kv& kv : qvl::sb_span(paths->pairs)) {
        if (std::strcmp(kv.key, "Game") != 0) continue;
        const std::string_view value = kv.value;
        if (value.starts_with('|')) continue; // a path placeholder of the engine
        std::string path;
        if (value.size() > 1 && value[1] == ':')
            path.assign(value).append("/");
        else
            path.assign(exedir).append(value).append("/");
        // Every file fetched from a search path is named in a 512-byte buffer.
        if (path.size() >= kField) {
            log_error("Search path '%s' does not fit in %zu bytes; it is not used\n", path.c_str(), kField);
            continue;
        }
        qvl::sb_push(fs_global.searchpaths, qvl::copy_text(path));
    }
}

// Loads the first package directory file found; returns the path tried last ("" if none was).
std::string load_package_directory() {
    std::string tried;
    for (const char* searchpath : qvl::sb_span(fs_global.searchpaths)) {
        std::string path = std::string(searchpath).append(kDirectoryName);
        if (path.size() >= kField) {
            log_error("Package directory path '%s' does not fit in %zu bytes; it is not tried\n",
                      path.c_str(), kField);
            continue;
        }
        tried = std::move(path);
        int64_t size = 0;
        char* data = fs_disk_open_read(tried.c_str(), 0, &size);
        if (!data) continue;
        fs_global.vpk_dir = reinterpret_cast<uint8_t*>(data);
        fs_global.vpk_dir_size = size;
        set_field(fs_global.vpk_dir_path, tried);
        break;
    }
    return tried;
}

void print_summary(const std::string& pack) {
    log_info("fs_info:\n");
    log_info("  gamedir: %s\n", fs_global.gamedir);
    log_info("   exedir: %s\n", fs_global.exedir);
    log_info("      bin: %s\n", fs_global.bin);
    log_info("     pack: %s\n", pack.c_str());
    log_info("  searchpaths:\n");
    for (const char* searchpath : qvl::sb_span(fs_global.searchpaths)) log_info("    '%s'\n", searchpath);
}

} // namespace

namespace qvl {

bool gameinfo_given() {
    return g_gameinfo_given;
}

void set_gameinfo_given(bool given) {
    g_gameinfo_given = given;
}

} // namespace qvl

extern "C" {

valve_fs fs_global{};

void fs_set_gameinfo(const char* path) {
    if (!path) return;
    qvl::set_gameinfo_given(true);
    const size_t length = std::strlen(path);
    if (length >= kField) {
        log_error("The gameinfo.txt path does not fit in %zu bytes (%zu characters); it is not read: %s\n",
                  kField, length, path);
        return;
    }
    tree_owner tree{vdf_create_node(nullptr, nullptr)};
    if (!vdf_load_into(path, tree.node)) {
        // Without it no stock model can be found; say why rather than fail every model silently.
        log_error("Could not read gameinfo.txt '%s'; stock models will not load\n", path);
        return;
    }
    // A second set-up replaces the first instead of leaking it.
    fs_exit();
    fs_global.archive_index = 0;

    set_field(fs_global.gamedir, path);
    qvl_downlvl(fs_global.gamedir);
    std::memcpy(fs_global.exedir, fs_global.gamedir, kField);
    qvl_downlvl(fs_global.exedir);

    collect_search_paths(tree.node, fs_global.exedir);
    const std::string pack = load_package_directory();
    if (!fs_global.vpk_dir)
        log_error("Could not locate pak01_dir.vpk in %i searchpaths. Stock models will not load!\n",
                  static_cast<int>(qvl_sb_count(fs_global.searchpaths)));
    print_summary(pack);
}

void fs_exit(void) {
    for (char* searchpath : qvl::sb_span(fs_global.searchpaths)) std::free(searchpath);
    qvl_sb_free(fs_global.searchpaths);
    fs_global.searchpaths = nullptr;
    vpk_free(fs_global.vpk_dir); // also drops the lookup index built over it
    fs_global.vpk_dir = nullptr;
    fs_global.vpk_dir_size = 0;
    fs_global.vpk_dir_path[0] = '\0';
    if (fs_global.archive) std::fclose(fs_global.archive);
    fs_global.archive = nullptr;
}

} // extern "C"
