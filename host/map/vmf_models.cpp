// Prop model index: one table entry per distinct model name, and the prop entities tagged with it.
#include "map/vmf_map.h"

#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"
#include "core/qvl_text.hpp"
#include "keyvalues/vdf.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

constexpr const char kPropPrefix[] = "prop_";

bool is_prop_class(const char* classname) {
    return classname && std::strncmp(classname, kPropPrefix, sizeof kPropPrefix - 1) == 0;
}

// Entries by hash, so that a map with many distinct models is indexed in linear time; the
// first entry with a name still wins, as with a scan from index 1.
using model_lookup = std::unordered_multimap<uint32_t, uint32_t>;

model_lookup lookup_of(const vmf_map* map) {
    model_lookup lookup;
    const uint32_t count = qvl_sb_count(map->models);
    lookup.reserve(count);
    for (uint32_t i = 1; i < count; ++i) lookup.emplace(map->models[i].hash, i);
    return lookup;
}

uint32_t find_or_add(vmf_map* map, model_lookup& lookup, const char* name) {
    const uint32_t hash = djb2(name);
    uint32_t found = 0;
    const auto [first, last] = lookup.equal_range(hash);
    for (auto it = first; it != last; ++it)
        if (std::strcmp(map->models[it->second].name, name) == 0 && (!found || it->second < found))
            found = it->second;
    if (found) return found;
    vmf_model entry{};
    entry.name = qvl::copy_text(name);
    entry.hash = hash;
    qvl::sb_push(map->models, entry);
    const uint32_t index = qvl_sb_count(map->models) - 1;
    lookup.emplace(hash, index);
    return index;
}

} // namespace

extern "C" {

int32_t vmf_get_mdl(const vmf_map* map, const char* name) {
    if (!map || !name) return 0;
    const uint32_t hash = djb2(name);
    const uint32_t count = qvl_sb_count(map->models);
    for (uint32_t i = 1; i < count; ++i)
        if (map->models[i].hash == hash && std::strcmp(map->models[i].name, name) == 0)
            return static_cast<int32_t>(i);
    return 0;
}

int32_t vmf_class_is_prop(const vdf_node* node) {
    return is_prop_class(kv_get(node, "classname", nullptr)) ? 1 : 0;
}

void vmf_populate_models(vdf_node* root, vmf_map* map) {
    if (!root || !map) return;
    // Index 0 stays the reserved placeholder even when called before the table exists.
    if (!map->models) qvl::sb_push(map->models, vmf_model{});
    model_lookup lookup = lookup_of(map);
    uint32_t next = 0;
    while (vdf_node* entity = vdf_next(root, "entity", &next)) {
        if (!vmf_class_is_prop(entity)) continue;
        const uint32_t index = find_or_add(map, lookup, kv_get(entity, "model", ""));
        entity->xref_flags = VMF_XREF_PROP;
        entity->xref_index = static_cast<int32_t>(index);
    }
}

void vmf_index_models(vmf_map* map) {
    if (!map) return;
    log_info("Indexing all models\n");
    qvl::sb_push(map->models, vmf_model{});
    vmf_populate_models(map->root, map);
    // Read by index: the table may grow (never shrink) while each tree is walked.
    for (uint32_t i = 0; i < qvl_sb_count(map->instances); ++i)
        vmf_populate_models(map->instances[i].root, map);
    log_info("Indexed (%u) models\n", qvl_sb_count(map->models) - 1);
}

} // extern "C"
