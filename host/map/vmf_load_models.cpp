// Loading the meshes of the prop models that a layer will show, once the bounds pass has marked
// them as used.
#include "map/vmf_map.h"

#include "map/vmf_built.hpp"

#include "core/qvl_core.h"
#include "core/qvl_text.hpp"
#include "gamefs/valve_fs.h"
#include "gamefs/valve_fs_given.hpp"
#include "studiomodel/mdl_loader.hpp"
#include "studiomodel/studiomodel.h"

#include <string>
#include <vector>

namespace {

// A model's files from the map's own files first, then from the game's; each file is released by
// the source that gave it.
int32_t load_model(const vmf_built* built, const char* name, mdl_mesh* mesh) {
    if (!built || !built->files.get) return mdl_from_find_files(name, mesh);
    const qvl::mdl_file_source& own = built->files;
    struct held {
        uint8_t* buffer;
        bool own;
    };
    std::vector<held> given;
    const qvl::mdl_file_source both{[&](const char* path, int64_t* size) -> uint8_t* {
                                        if (uint8_t* b = own.get(path, size)) {
                                            given.push_back({b, true});
                                            return b;
                                        }
                                        uint8_t* b = valve_fs_get_s(path, size);
                                        if (b) given.push_back({b, false});
                                        return b;
                                    },
                                    [&](uint8_t* buffer) {
                                        for (held& h : given) {
                                            if (h.buffer != buffer) continue;
                                            if (h.own) {
                                                own.release(buffer);
                                            } else {
                                                vpk_free(buffer);
                                            }
                                            h.buffer = nullptr;
                                            return;
                                        }
                                    }};
    return qvl::mdl_load_from(name, mesh, both);
}

} // namespace

extern "C" {

void vmf_load_models(vmf_map* map) {
    uint32_t loaded = 0;
    uint32_t attempted = 0;
    const uint32_t count = map ? qvl_sb_count(map->models) : 0;
    const bool refused = qvl::gameinfo_refused();
    const bool own_files = map && map->built && map->built->files.get;
    if (!own_files && (refused || (!qvl::gameinfo_given() && !fs_global.searchpaths && !fs_global.vpk_dir))) {
        // Nothing could be found, so one line says why instead of a warning for every model.
        for (uint32_t i = 1; i < count; ++i) attempted += map->models[i].used ? 1 : 0;
        if (attempted != 0) {
            log_warn("%u prop model%s not loaded: %s\n", attempted, attempted == 1 ? "" : "s",
                     refused ? "-g names no game's gameinfo.txt" : "no gameinfo.txt given (-g)");
            return;
        }
    }
    // A wrong -g fails every model the same way: one line names the count and the first, the
    // full list is for --verbose.
    const bool listed = qvl_verbosity() > 0;
    uint32_t failed = 0;
    std::string first;
    // Entry 0 is the placeholder that props without a known model point at.
    for (uint32_t i = 1; i < count; ++i) {
        vmf_model& model = map->models[i];
        if (!model.used) continue;
        ++attempted;
        const char* name = model.name ? model.name : "";
        if (load_model(map->built, name, &model.mesh) == 1) {
            ++loaded;
            continue;
        }
        if (failed++ == 0) first = qvl::printable(name, qvl::kShownPath);
        if (listed) log_warn("Failed to load model: %s\n", qvl::printable(name, qvl::kShownPath).c_str());
    }
    log_info("Done (%u of %u loaded)\n", loaded, attempted);
    if (failed == 0) return;
    const std::string& gameinfo = qvl::gameinfo_path();
    const std::string where = gameinfo.empty()
                                  ? std::string("the game's search paths")
                                  : "the search paths of '" + qvl::printable(gameinfo, qvl::kShownPath) + "'";
    const std::string more =
        failed == 1 ? ": " + first : " (first: " + first + (listed ? ")" : "; --verbose lists them)");
    log_warn("%u of %u prop model%s not loaded from %s%s%s\n", failed, attempted, attempted == 1 ? "" : "s",
             where.c_str(), more.c_str(),
             loaded == 0 ? "; is -g the gameinfo.txt of the game the map was made for?" : "");
}

} // extern "C"
