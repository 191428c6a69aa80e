// Visgroups: a name's editor id, and whether a solid or entity is listed in one.
#include "map/vmf_map.h"

#include "keyvalues/vdf.h"

#include <cstring>

extern "C" {

int32_t vmf_visgroup_id(const vdf_node* root, const char* name) {
    if (!name) return -1;
    // Only the direct "visgroup" children count: nested groups are not looked into.
    const vdf_node* groups = vdf_next(root, "visgroups", nullptr);
    uint32_t next = 0;
    while (const vdf_node* group = vdf_next(groups, "visgroup", &next))
        if (std::strcmp(kv_get(group, "name", ""), name) == 0) return kv_get_int(group, "visgroupid", 0);
    return -1;
}

int32_t vmf_visgroup_match(const vdf_node* node, int32_t id) {
    const vdf_node* editor = vdf_next(node, "editor", nullptr);
    if (!editor) return 0;
    uint32_t next = 0;
    while (const char* value = kv_iter(editor, "visgroupid", &next)) {
        int32_t listed = 0;
        vdf_str_to_int(value, &listed);
        if (listed == id) return 1;
    }
    return 0;
}

} // extern "C"
