// Map scene fuzzer: the input is split at "\n--\n" into a map and up to three instance files,
// written as maps/level.vmf, maps/instances/a.vmf, maps/instances/B.vmf and maps/instances/c/c.vmf
// under a private folder, then loaded. Checks that every tag points into its table, that the
// tables hold no repeated key, and that placements and visgroup look-ups stay well defined.
#include "fuzz_util.hpp"
#include "core/qvl_core.h"
#include "core/qvl_placement.hpp"
#include "core/qvl_sb.hpp"
#include "keyvalues/vdf.h"
#include "map/vmf_map.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / ("qvl_fuzz_scene_" + std::to_string(getpid()));
        fs::create_directories(p / "maps/instances/c");
        return p;
    }();
    return path;
}

void check_tree(const vmf_map* map, const vdf_node* root) {
    const uint32_t models = qvl_sb_count(map->models);
    const uint32_t instances = qvl_sb_count(map->instances);
    uint32_t next = 0;
    while (const vdf_node* e = vdf_next(root, "entity", &next)) {
        if (e->xref_flags == VMF_XREF_PROP) {
            if (e->xref_index < 1 || static_cast<uint32_t>(e->xref_index) >= models) std::abort();
            if (std::strcmp(map->models[e->xref_index].name, kv_get(e, "model", "")) != 0) std::abort();
        } else if (e->xref_flags == VMF_XREF_INSTANCE) {
            if (e->xref_index < 0 || static_cast<uint32_t>(e->xref_index) >= instances) std::abort();
            if (!map->instances[e->xref_index].root) std::abort();
        } else if (e->xref_flags != 0) {
            std::abort();
        }
        m4x3f m = qvl::kIdentityPlacement;
        vmf_entity_transform(e, &m);
        volatile float sink = m.m[0] + m.m[11];
        (void)sink;
        const int32_t id = vmf_visgroup_id(map->root, kv_get(e, "targetname", ""));
        (void)vmf_visgroup_match(e, id);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = qvl_fuzz::silence_console();
    (void)quiet;
    static const char* names[] = {"maps/level.vmf", "maps/instances/a.vmf", "maps/instances/B.vmf",
                                  "maps/instances/c/c.vmf"};
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const char* name : names) {
        const size_t cut = input.find("\n--\n");
        qvl_fuzz::write_file(folder() / name, input.substr(0, cut));
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 4);
    }

    vmf_map* map = vmf_init((folder() / names[0]).c_str());
    if (!map) return 0; // the file was just written, so it holds no world or entity block
    check_tree(map, map->root);
    const uint32_t instances = qvl_sb_count(map->instances);
    for (uint32_t i = 0; i < instances; ++i) {
        for (uint32_t j = 0; j < i; ++j)
            if (std::strcmp(map->instances[i].path, map->instances[j].path) == 0) std::abort();
        if (map->instances[i].root) check_tree(map, map->instances[i].root);
    }
    const uint32_t models = qvl_sb_count(map->models);
    if (models < 1 || map->models[0].name) std::abort();
    for (uint32_t i = 1; i < models; ++i)
        if (vmf_get_mdl(map, map->models[i].name) != static_cast<int32_t>(i)) std::abort();
    vmf_free(map);
    return 0;
}
