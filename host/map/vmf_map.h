/* Map scene: map and instance loading, prop model index, placements and visgroups. */
#ifndef QVL_VMF_MAP_H
#define QVL_VMF_MAP_H

#include "core/qvl_types.h"
#include "keyvalues/vdf.h"
#include "studiomodel/studiomodel.h"

/* Indexing tags each prop entity with its entry in the model table, and loading later reads meshes
   only for entries marked used. */
QVL_EXTERN_C_BEGIN

/* Map scene. */
typedef struct vmf_model {
    char* name;
    uint32_t hash;
    mdl_mesh mesh;
    int32_t used;
} vmf_model;

typedef struct vmf_instance {
    char* path;
    uint32_t hash;
    vdf_node* root;
} vmf_instance;

/* Geometry a map brings built (a compiled map's faces); opaque to extensions. */
typedef struct vmf_built vmf_built;

typedef struct vmf_map {
    vdf_node* root;
    vmf_model* models;       /* stretchy buffer; entry 0 reserved */
    vmf_instance* instances; /* stretchy buffer */
    /* Added later; the fields above keep their places. */
    vmf_built* built; /* null for a map read from its editor text */
} vmf_map;

enum {
    VMF_XREF_PROP = 1,
    VMF_XREF_INSTANCE = 2,
    VMF_XREF_BUILT = 4, /* the node's faces come built: xref_index is their group */
};

#if UINTPTR_MAX == 0xffffffffffffffffu
QVL_STATIC_ASSERT(sizeof(vmf_model) == 80, "vmf_model layout");
QVL_STATIC_ASSERT(sizeof(vmf_instance) == 24, "vmf_instance layout");
QVL_STATIC_ASSERT(sizeof(vmf_map) == 32, "vmf_map layout");
#endif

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

/* 1 when the map's faces come as a level compiler left them (a compiled map): the faces that look
 * into the void are already gone, and the map keeps no visgroups. */
int32_t vmf_map_compiled(const vmf_map* map);

QVL_EXTERN_C_END

#endif
