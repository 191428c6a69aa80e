// Loading the meshes of the prop models that a layer will show, once the bounds pass has marked
// them as used.
#include "map/vmf_map.h"

#include "core/qvl_core.h"
#include "studiomodel/studiomodel.h"

extern "C" {

void vmf_load_models(vmf_map* map) {
    uint32_t loaded = 0;
    uint32_t attempted = 0;
    const uint32_t count = map ? qvl_sb_count(map->models) : 0;
    // Entry 0 is the placeholder that props without a known model point at.
    for (uint32_t i = 1; i < count; ++i) {
        vmf_model& model = map->models[i];
        if (!model.used) continue;
        ++attempted;
        const char* name = model.name ? model.name : "";
        if (mdl_from_find_files(name, &model.mesh) == 1) {
            ++loaded;
        } else {
            log_warn("Failed to load model: %s\n", name);
        }
    }
    log_info("Done (%u of %u loaded)\n", loaded, attempted);
}

} // extern "C"
