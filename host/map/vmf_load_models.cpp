// Loading the meshes of the prop models that a layer will show, once the bounds pass has marked
// them as used.
#include "map/vmf_map.h"

#include "core/qvl_core.h"
#include "core/qvl_text.hpp"
#include "gamefs/valve_fs.h"
#include "gamefs/valve_fs_given.hpp"
#include "studiomodel/studiomodel.h"

extern "C" {

void vmf_load_models(vmf_map* map) {
    uint32_t loaded = 0;
    uint32_t attempted = 0;
    const uint32_t count = map ? qvl_sb_count(map->models) : 0;
    if (!qvl::gameinfo_given() && !fs_global.searchpaths && !fs_global.vpk_dir) {
        // Nothing could be found, so one line says why instead of a warning for every model.
        for (uint32_t i = 1; i < count; ++i) attempted += map->models[i].used ? 1 : 0;
        if (attempted != 0) {
            log_warn("%u prop model%s not loaded: no gameinfo.txt given (-g)\n", attempted,
                     attempted == 1 ? "" : "s");
            return;
        }
    }
    // Entry 0 is the placeholder that props without a known model point at.
    for (uint32_t i = 1; i < count; ++i) {
        vmf_model& model = map->models[i];
        if (!model.used) continue;
        ++attempted;
        const char* name = model.name ? model.name : "";
        if (mdl_from_find_files(name, &model.mesh) == 1) {
            ++loaded;
        } else {
            log_warn("Failed to load model: %s\n", qvl::printable(name, qvl::kShownPath).c_str());
        }
    }
    log_info("Done (%u of %u loaded)\n", loaded, attempted);
    if (attempted != 0 && loaded == 0)
        log_warn("No prop model loaded: check that -g names the gameinfo.txt in the folder of the game the "
                 "map was made for%s%s%s\n",
                 fs_global.gamedir[0] ? " (now '" : "", fs_global.gamedir, fs_global.gamedir[0] ? "')" : "");
}

} // extern "C"
