/* Brush geometry: mesh builder context, material filter, brush faces and displacements. */
#ifndef QVL_SOLIDGEN_H
#define QVL_SOLIDGEN_H

#include "core/qvl_types.h"
#include "keyvalues/vdf.h"

QVL_EXTERN_C_BEGIN

/* One triangle vertex as the brush builder writes it and the rasterizer reads it. */
typedef struct solidgen_vert {
    v3f position;
    v3f normal;
    v3f origin;
} solidgen_vert;

/* Brush builder output. */
typedef struct solidgen_ctx {
    solidgen_vert* vertices; /* stretchy buffer */
    uint32_t* indices;       /* stretchy buffer */
} solidgen_ctx;

#if UINTPTR_MAX == 0xffffffffffffffffu
QVL_STATIC_ASSERT(sizeof(solidgen_vert) == 36, "solidgen_vert layout");
QVL_STATIC_ASSERT(sizeof(solidgen_ctx) == 16, "solidgen_ctx layout");
#endif

typedef struct vmf_ignore_entry {
    char* name;
    uint32_t hash;
} vmf_ignore_entry;

typedef struct vmf_api_state {
    vmf_ignore_entry* ignore_list; /* stretchy buffer, null while empty */
    double bisectors[512][4];
    uint32_t bisector_count;
} vmf_api_state;

extern vmf_api_state vmf_api;

typedef struct solidgen_side {
    uint32_t* vertices; /* stretchy buffer of indices into the context's vertices */
    vdf_node* dispinfo;
    const char* material;
    int32_t ignored;
} solidgen_side;

enum {
    SOLIDGEN_OK = 0,
    SOLIDGEN_MAXSIDES = 1,
    SOLIDGEN_DEGENERATE = 5,
    SOLIDGEN_MAXCORNERS = 6, /* more corners than one solid may have: the solid is skipped */
};

void solidgen_ctx_init(solidgen_ctx* ctx);
void solidgen_ctx_reset(solidgen_ctx* ctx);
void solidgen_ctx_free(solidgen_ctx* ctx);
void solidgen_bounds(const solidgen_ctx* ctx, float out[6]);
void face_add_indice(uint32_t** list, uint32_t index);

void vmf_ignore_mat(const char* name);
/* Ignores every material whose name begins with the prefix, in any letter case (such as "tools/");
 * vmf_clearignore empties both lists. */
void vmf_ignore_prefix(const char* prefix);
void vmf_clearignore(void);
int32_t mat_blacklisted(const char* name);
void vmf_addbisector(const double plane[4]);
void vmf_clearbisectors(void);

void sort_coplanar(const double plane[4], const solidgen_vert* vertices, uint32_t* list, uint32_t count);
int32_t solidgen_push(solidgen_ctx* ctx, const vdf_node* solid);

int32_t solid_has_displacement(const vdf_node* solid);
void solid_disp_tri(solidgen_ctx* ctx, uint32_t a, uint32_t b, uint32_t c);

QVL_EXTERN_C_END

#endif
