/* Map scene: map and instance loading, prop model index, placements and visgroups. */
#ifndef QVL_VMF_MAP_H
#define QVL_VMF_MAP_H

#include "core/qvl_types.h"

/* Indexing tags each prop entity with its entry in the model table, and loading later reads meshes
   only for entries marked used. */
QVL_EXTERN_C_BEGIN

vmf_map* vmf_init(const char* path);
void vmf_free(vmf_map* map);
int32_t vmf_init_subvmf(vmf_map* map, const char* path);
void vmf_load_all_instances(vmf_map* map, vdf_node* root);

/* Gives 0, the placeholder entry, for an unknown name. */
int32_t vmf_get_mdl(const vmf_map* map, const char* name);
int32_t vmf_class_is_prop(const vdf_node* node);
void vmf_populate_models(vdf_node* root, vmf_map* map);
void vmf_index_models(vmf_map* map);

/* The placement is composed onto what m already holds, so m must be initialised first. */
void vmf_entity_transform(const vdf_node* node, m4x3f* m);
int32_t vmf_visgroup_id(const vdf_node* root, const char* name);
int32_t vmf_visgroup_match(const vdf_node* node, int32_t id);

void vmf_load_models(vmf_map* map);

QVL_EXTERN_C_END

#endif
