/* Records shared by the host program and its extensions. The layouts are part of the
 * extension interface: field order and sizes must not change. */
#ifndef QVL_TYPES_H
#define QVL_TYPES_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
#define QVL_EXTERN_C_BEGIN extern "C" {
#define QVL_EXTERN_C_END }
#define QVL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QVL_EXTERN_C_BEGIN
#define QVL_EXTERN_C_END
#define QVL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(__GNUC__)
#define QVL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QVL_PRINTF(fmt, args)
#endif

QVL_EXTERN_C_BEGIN

typedef struct v2f {
    float x, y;
} v2f;

typedef struct v3f {
    float x, y, z;
} v3f;

/* Affine placement as four columns of three: x axis image (m[0..2]), y axis image (m[3..5]),
 * z axis image (m[6..8]) and translation (m[9..11]). */
typedef struct m4x3f {
    float m[12];
} m4x3f;

/* One triangle vertex as the brush builder writes it and the rasterizer reads it. */
typedef struct solidgen_vert {
    v3f position;
    v3f normal;
    v3f origin;
} solidgen_vert;

typedef struct mdl_vert {
    v3f position;
    v3f normal;
    v2f uv;
} mdl_vert;

/* A loaded prop model: level-of-detail-0 triangles. An empty mesh has null arrays and zero counts. */
typedef struct mdl_mesh {
    uint16_t* indices;
    uint32_t num_indices;
    mdl_vert* vertices;
    uint32_t num_vertices;
    v3f bounds[2]; /* min, max */
} mdl_mesh;

enum {
    QVL_LAYER_MAP = 0,
    QVL_LAYER_VISGROUP = 1,
    QVL_LAYER_CLASSNAME = 2,
};

typedef struct qvl_layer {
    const char* name; /* a command-line argument, not owned */
    int32_t type;
} qvl_layer;

/* KeyValues tree. */
typedef struct vdf_kv {
    char* key;   /* owns one block: key, terminator, value, terminator */
    char* value; /* points into the key's block */
} vdf_kv;

typedef struct vdf_node {
    char* name;
    struct vdf_node* parent;
    struct vdf_node** children; /* stretchy buffer */
    vdf_kv* pairs;              /* stretchy buffer */
    int32_t xref_flags;
    int32_t xref_index;
} vdf_node;

/* Render target shader, supplied by the caller. */
typedef struct qvl_shader {
    int32_t stride;
    void (*frag)(void* fragment, const solidgen_vert* triangle, float b0, float b1, float b2);
    void (*clear)(void* fragment);
} qvl_shader;

typedef struct qvl_target {
    uint8_t* fragments;
    float* depth;
    uint32_t width;
    uint32_t height;
    v3f bounds[2]; /* min, max */
    float scale;
    v2f subsamples[8];
    int32_t num_samples;
    const v2f* sample_pattern;
    const qvl_shader* shader;
} qvl_target;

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

typedef struct vmf_map {
    vdf_node* root;
    vmf_model* models;       /* stretchy buffer; entry 0 reserved */
    vmf_instance* instances; /* stretchy buffer */
} vmf_map;

enum {
    VMF_XREF_PROP = 1,
    VMF_XREF_INSTANCE = 2,
};

/* Brush builder output. */
typedef struct solidgen_ctx {
    solidgen_vert* vertices; /* stretchy buffer */
    uint32_t* indices;       /* stretchy buffer */
} solidgen_ctx;

/* Scene renderer layer filter. */
typedef struct qvl_filter {
    const char* visgroup;
    const char* classname;
    int32_t compute_bounds;
} qvl_filter;

#if UINTPTR_MAX == 0xffffffffffffffffu
QVL_STATIC_ASSERT(sizeof(v2f) == 8 && sizeof(v3f) == 12 && sizeof(m4x3f) == 48, "vector layout");
QVL_STATIC_ASSERT(sizeof(solidgen_vert) == 36, "solidgen_vert layout");
QVL_STATIC_ASSERT(sizeof(mdl_vert) == 32, "mdl_vert layout");
QVL_STATIC_ASSERT(sizeof(mdl_mesh) == 56, "mdl_mesh layout");
QVL_STATIC_ASSERT(sizeof(qvl_layer) == 16, "qvl_layer layout");
QVL_STATIC_ASSERT(sizeof(vdf_kv) == 16, "vdf_kv layout");
QVL_STATIC_ASSERT(sizeof(vdf_node) == 40, "vdf_node layout");
QVL_STATIC_ASSERT(sizeof(qvl_shader) == 24, "qvl_shader layout");
QVL_STATIC_ASSERT(sizeof(qvl_target) == 136, "qvl_target layout");
QVL_STATIC_ASSERT(sizeof(vmf_model) == 80, "vmf_model layout");
QVL_STATIC_ASSERT(sizeof(vmf_instance) == 24, "vmf_instance layout");
QVL_STATIC_ASSERT(sizeof(vmf_map) == 24, "vmf_map layout");
QVL_STATIC_ASSERT(sizeof(solidgen_ctx) == 16, "solidgen_ctx layout");
QVL_STATIC_ASSERT(sizeof(qvl_filter) == 24, "qvl_filter layout");
#endif

QVL_EXTERN_C_END

#endif
