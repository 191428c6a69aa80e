// Map loading: the map tree, every instance file it reaches inside its folder tree (each file once, whatever
// the path), and release.
#include "map/vmf_map.h"

#include "map/vmf_built.hpp"

#include "core/qvl_core.h"
#include "core/qvl_fs_path.hpp"
#include "core/qvl_platform.hpp"
#include "core/qvl_sb.hpp"
#include "core/qvl_text.hpp"
#include "keyvalues/vdf.h"
#include "keyvalues/vdf_load.hpp"
#include "map/vmf_paths.hpp"
#include "map/vmf_read.hpp"
#include "studiomodel/studiomodel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr const char* kPathKey = "qvl_path";
constexpr const char* kFailedReport = "Failed to load instance file: %s\n";

int64_t find_instance(const vmf_map* map, const char* path) {
    const uint32_t hash = djb2(path);
    const uint32_t count = qvl_sb_count(map->instances);
    for (uint32_t i = 0; i < count; ++i) {
        const vmf_instance& entry = map->instances[i];
        if (entry.hash == hash && std::strcmp(entry.path, path) == 0) return i;
    }
    return -1;
}

// What the loader keeps about one map beside its records: the instance entries by the file they
// were read from (device and inode), so that a file reached under two spellings ("./a.vmf",
// "d/../a.vmf") is one entry and a cycle through aliases is caught as a cycle; and the folder tree
// instance references must stay in.
struct file_id {
    uint64_t device;
    uint64_t inode;
    bool operator<(const file_id& o) const {
        return device != o.device ? device < o.device : inode < o.inode;
    }
};

struct loader_state {
    std::map<file_id, uint32_t> by_file;
    std::optional<std::filesystem::path> tree; // canonical, set once the top map is known
    std::set<std::string> refused;             // references already reported as refused
};

std::map<const vmf_map*, loader_state>& loader_states() {
    static std::map<const vmf_map*, loader_state> states;
    return states;
}

loader_state& state_of(const vmf_map* map) {
    return loader_states()[map];
}

std::optional<file_id> identify(const char* path) {
    const auto id = qvl::os::identify(path);
    if (!id) return std::nullopt;
    return file_id{id->device, id->index};
}

// The entry already read from the file at `path`, if any.
std::optional<uint32_t> find_same_file(const vmf_map* map, const char* path) {
    const auto id = identify(path);
    if (!id) return std::nullopt;
    const loader_state& state = state_of(map);
    const auto it = state.by_file.find(*id);
    if (it == state.by_file.end()) return std::nullopt;
    return it->second;
}

uint32_t append_instance(vmf_map* map, const char* path) {
    qvl::sb_push(map->instances, vmf_instance{qvl::copy_text(path), djb2(path), nullptr});
    return qvl_sb_count(map->instances) - 1;
}

std::string unreadable(const char* path, const std::string& reason) {
    return "Could not load VMF '" + std::string(path) + "' (" + reason + ")";
}

// Why `path` cannot be read as a file, or nothing when it looks like one.
std::optional<std::string> not_a_file(const char* path) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(qvl::fs_path(path), ec);
    if (ec) return ec.message();
    if (std::filesystem::is_directory(st)) return std::string(std::strerror(EISDIR));
    if (!std::filesystem::is_regular_file(st)) return std::string("not a regular file");
    return std::nullopt;
}

// Appends the entry for `path` and reads its tree; a file that is unreadable or not a map leaves
// the entry without a tree for the rest of the run, so it is never read again. Gives the reason
// it has no tree (empty when it has one); the caller reports it.
uint32_t load_instance(vmf_map* map, const char* path, std::string* error) {
    const uint32_t index = append_instance(map, path);
    if (const auto id = identify(path)) state_of(map).by_file.emplace(*id, index);
    qvl::map::map_file file = qvl::map::read_map_file(path);
    if (error) *error = file.error;
    vdf_node* node = file.tree;
    if (!node) return index;
    // Registered before its own instances are resolved, so files that name each other stop here.
    map->instances[index].root = node;
    vdf_kv_append(node, kPathKey, path);
    return index;
}

void tag_instance(vdf_node* entity, uint32_t index) {
    entity->xref_flags = VMF_XREF_INSTANCE;
    entity->xref_index = static_cast<int32_t>(index);
}

bool inside(const std::filesystem::path& tree, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(qvl::fs_path(path), ec), ec);
    if (ec) return false;
    auto t = tree.begin();
    auto r = resolved.begin();
    for (; t != tree.end(); ++t, ++r) {
        if (t->empty()) continue; // a trailing separator
        if (r == resolved.end() || *t != *r) return false;
    }
    return true;
}

// Instance references that are absolute or lead out of the map's folder tree are not followed:
// a map from someone else must not make the program read (and quote) any file the user can read.
bool refused_reference(vmf_map* map, const char* file, const std::vector<std::string>& candidates) {
    loader_state& state = state_of(map);
    if (!state.tree) state.tree = qvl::map::instance_tree(map->root ? kv_get(map->root, kPathKey, "") : "");
    const bool absolute = file[0] == '/' || file[0] == '\\' || (file[0] != '\0' && file[1] == ':');
    bool outside = !absolute;
    if (!absolute) {
        for (const std::string& candidate : candidates) outside = outside && !inside(*state.tree, candidate);
    }
    if (!absolute && !outside) return false;
    if (state.refused.insert(file).second) {
        log_error("Instance file '%s' refused: %s\n", qvl::printable(file, qvl::kShownPath).c_str(),
                  absolute ? "an absolute path is not followed"
                           : ("it lies outside the map's folder tree '" +
                              qvl::printable(qvl::fs_text(*state.tree), qvl::kShownPath) + "'")
                                 .c_str());
    }
    return true;
}

// Gives one "func_instance" entity of the tree `root` its instance. Returns the tree of an
// instance file read by this call (its own entities are resolved next), else null.
vdf_node* resolve_entity(vmf_map* map, const vdf_node* root, vdf_node* entity) {
    const char* classname = kv_get(entity, "classname", nullptr);
    if (!classname || std::strcmp(classname, "func_instance") != 0) return nullptr;
    const char* file = kv_get(entity, "file", nullptr);
    if (!file) return nullptr;
    entity->xref_index = 0;

    const char* top = map->root ? kv_get(map->root, kPathKey, "") : "";
    const std::vector<std::string> all_candidates =
        qvl::map::instance_candidates(kv_get(root, kPathKey, ""), top, file);
    if (refused_reference(map, file, all_candidates)) return nullptr;
    // Only candidates inside the tree are tried.
    std::vector<std::string> candidates;
    for (const std::string& candidate : all_candidates)
        if (inside(*state_of(map).tree, candidate)) candidates.push_back(candidate);
    const bool reported_before = find_instance(map, candidates.front().c_str()) >= 0;

    // A known entry is taken without touching the disk; one that failed is passed over.
    auto known = [&](const std::string& path, bool& failed) {
        const int64_t i = find_instance(map, path.c_str());
        failed = i >= 0 && !map->instances[i].root;
        if (i >= 0 && !failed) tag_instance(entity, static_cast<uint32_t>(i));
        return i >= 0;
    };
    std::string reason; // why the first file found on disk was not used
    for (const std::string& candidate : candidates) {
        if (candidate.size() > qvl::map::kPathMax) { // does not fit a path buffer
            if (reason.empty())
                reason = unreadable(candidate.c_str(), "the path is longer than " +
                                                           std::to_string(qvl::map::kPathMax) + " bytes");
            continue;
        }
        bool failed = false;
        if (known(candidate, failed)) {
            if (failed) continue;
            return nullptr;
        }
        const auto on_disk = qvl::map::locate_file(candidate);
        if (!on_disk) continue;
        if (*on_disk != candidate && known(*on_disk, failed)) {
            if (failed) continue;
            return nullptr;
        }
        if (const auto same = find_same_file(map, on_disk->c_str())) { // the same file, spelt otherwise
            if (!map->instances[*same].root) continue;
            tag_instance(entity, *same);
            return nullptr;
        }
        std::string error;
        const uint32_t index = load_instance(map, on_disk->c_str(), &error);
        if (vdf_node* tree = map->instances[index].root) {
            tag_instance(entity, index);
            return tree;
        }
        if (reason.empty()) reason = std::move(error);
    }
    if (!reported_before) {
        if (find_instance(map, candidates.front().c_str()) < 0)
            append_instance(map, candidates.front().c_str());
        log_error(kFailedReport, qvl::printable(candidates.front(), qvl::kShownPath).c_str());
        if (reason.empty()) reason = unreadable(candidates.front().c_str(), std::strerror(ENOENT));
        log_error("%s\n", qvl::printable(reason, qvl::kShownPath).c_str());
    }
    return nullptr;
}

// Depth first over the instance files, in the order the entities appear, with an explicit stack
// so that a long chain of nested files costs heap rather than call stack.
void resolve_tree(vmf_map* map, vdf_node* root) {
    struct frame {
        vdf_node* tree;
        uint32_t next;
    };
    std::vector<frame> stack{{root, 0}};
    while (!stack.empty()) {
        frame& top = stack.back();
        vdf_node* entity = vdf_next(top.tree, "entity", &top.next);
        if (!entity) {
            stack.pop_back();
            continue;
        }
        if (vdf_node* loaded = resolve_entity(map, top.tree, entity)) stack.push_back({loaded, 0});
    }
}

} // namespace

namespace qvl::map {

map_file read_map_file(const char* path) {
    if (const auto why = not_a_file(path)) return {nullptr, unreadable(path, *why)};
    vdf_node* node = vdf_create_node(nullptr, nullptr);
    errno = 0;
    const qvl::vdf::file_read read = qvl::vdf::load_into(path, node);
    if (!read.read) {
        const int code = errno;
        vdf_free_r(node);
        return {nullptr, unreadable(path, code ? std::strerror(code) : "it could not be read")};
    }
    // Any text parses to some tree; a map has at least one of these at its top level.
    if (!vdf_next(node, "world", nullptr) && !vdf_next(node, "entity", nullptr)) {
        vdf_free_r(node);
        return {nullptr, "'" + std::string(path) + "' is not a VMF map (no world or entity block)"};
    }
    if (read.open_block)
        log_warn("'%s' ends inside a block (line %u): the file may be cut short\n",
                 qvl::printable(path, qvl::kShownPath).c_str(), read.last_line);
    return {node, {}};
}

vmf_map* open_map(const char* path, std::string* error) {
    if (!path) return nullptr;
    map_file file = read_map_file(path);
    if (!file.tree) {
        if (error) *error = std::move(file.error);
        return nullptr;
    }
    auto* map = static_cast<vmf_map*>(qvl_calloc(sizeof(vmf_map)));
    vdf_node* node = file.tree;
    map->root = node;
    vdf_kv_append(node, kPathKey, path);
    vmf_load_all_instances(map, node);
    vmf_index_models(map);
    return map;
}

} // namespace qvl::map

extern "C" {

vmf_map* vmf_init(const char* path) {
    return qvl::map::open_map(path, nullptr);
}

void vmf_free(vmf_map* map) {
    if (!map) return;
    loader_states().erase(map);
    for (vmf_instance& entry : qvl::sb_span(map->instances)) {
        if (entry.root) vdf_free_r(entry.root);
        std::free(entry.path);
    }
    const uint32_t models = qvl_sb_count(map->models);
    for (uint32_t i = 1; i < models; ++i) {
        std::free(map->models[i].name);
        mdl_free(&map->models[i].mesh);
    }
    if (map->root) vdf_free_r(map->root);
    delete map->built;
    qvl_sb_free(map->instances);
    qvl_sb_free(map->models);
    std::free(map);
}

int32_t vmf_init_subvmf(vmf_map* map, const char* path) {
    if (!map || !path) return 0;
    const int64_t known = find_instance(map, path);
    if (known >= 0) return map->instances[known].root ? static_cast<int32_t>(known + 1) : 0;
    if (const auto same = find_same_file(map, path))
        return map->instances[*same].root ? static_cast<int32_t>(*same + 1) : 0;
    std::string error;
    const uint32_t index = load_instance(map, path, &error);
    vdf_node* tree = map->instances[index].root;
    if (!tree) {
        log_error(kFailedReport, qvl::printable(path, qvl::kShownPath).c_str());
        log_error("%s\n", qvl::printable(error, qvl::kShownPath).c_str());
        return 0;
    }
    resolve_tree(map, tree);
    return static_cast<int32_t>(index + 1);
}

int32_t vmf_map_compiled(const vmf_map* map) {
    return map && map->built ? 1 : 0;
}

void vmf_load_all_instances(vmf_map* map, vdf_node* root) {
    if (!map || !root) return;
    resolve_tree(map, root);
}

} // extern "C"
