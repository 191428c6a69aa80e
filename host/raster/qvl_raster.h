/* Rasterizer: render targets, the top-down triangle rasterizer, the scene renderer, image writers. */
#ifndef QVL_RASTER_H
#define QVL_RASTER_H

#include "core/qvl_types.h"
#include "keyvalues/vdf.h"
#include "map/vmf_map.h"
#include "brush/solidgen.h"

#include <stddef.h>

QVL_EXTERN_C_BEGIN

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

/* One layer of the run: the whole map, a visgroup or an entity class, as the command line names it. */
enum {
    QVL_LAYER_MAP = 0,
    QVL_LAYER_VISGROUP = 1,
    QVL_LAYER_CLASSNAME = 2,
};

typedef struct qvl_layer {
    const char* name; /* a command-line argument, not owned */
    int32_t type;
} qvl_layer;

/* Scene renderer layer filter. */
typedef struct qvl_filter {
    const char* visgroup;
    const char* classname;
    int32_t compute_bounds;
} qvl_filter;

#if UINTPTR_MAX == 0xffffffffffffffffu
QVL_STATIC_ASSERT(sizeof(qvl_shader) == 24, "qvl_shader layout");
QVL_STATIC_ASSERT(sizeof(qvl_target) == 136, "qvl_target layout");
QVL_STATIC_ASSERT(offsetof(qvl_target, width) == 16 && offsetof(qvl_target, bounds) == 24 &&
                      offsetof(qvl_target, scale) == 48 && offsetof(qvl_target, subsamples) == 52 &&
                      offsetof(qvl_target, num_samples) == 116 &&
                      offsetof(qvl_target, sample_pattern) == 120 && offsetof(qvl_target, shader) == 128,
                  "qvl_target field offsets");
QVL_STATIC_ASSERT(sizeof(qvl_layer) == 16, "qvl_layer layout");
QVL_STATIC_ASSERT(sizeof(qvl_filter) == 24, "qvl_filter layout");
#endif

extern const v2f qvl_msaa_1[1];
extern const v2f qvl_msaa_2x2[4];
extern const v2f qvl_msaa_2x2rgss[4];
extern const v2f qvl_msaa_8rook[8];

/* The sampling modes, one table for the option parser, the help text, the targets and the
 * extensions: entry i is the mode whose run-record sampling_mode is i, named as --multi-sample=
 * takes it, with its samples per pixel and their offsets within the pixel (in pixels, -0.5 to 0.5). */
typedef struct qvl_sampling {
    const char* name;
    const char* pattern; /* the pattern's name for people: "grid", "rotated grid", ... */
    int32_t samples;
    const v2f* offsets;
} qvl_sampling;

#define QVL_SAMPLING_COUNT 4
extern const qvl_sampling qvl_samplings[QVL_SAMPLING_COUNT];
/* The mode of a sampling_mode value; a value outside the table is the one-sample mode. */
const qvl_sampling* qvl_sampling_of(int32_t mode);
/* The sampling_mode value of a name (exact, in its letter case), or -1 when no mode has it. */
int32_t qvl_sampling_named(const char* name);

#if UINTPTR_MAX == 0xffffffffffffffffu
QVL_STATIC_ASSERT(sizeof(qvl_sampling) == 32, "qvl_sampling layout");
#endif

/* Allocates both buffers (not cleared). A size of 0 or a target that cannot be allocated is
 * refused with a message, leaving both buffer pointers null. */
void qvl_create_target(qvl_target* target, uint32_t width, uint32_t height, int32_t mode,
                       const qvl_shader* shader);
void qvl_rt_clear(qvl_target* target);
void qvl_rt_free(qvl_target* target);
void qvl_update_subsamples(qvl_target* target);
void qvl_auto_fit(qvl_target* target, float padding);

void simple_raster(qvl_target* target, const solidgen_vert* triangle);
void qvl_draw(qvl_target* target, const solidgen_vert* triangles, uint32_t count, const m4x3f* transform);

void qvl_vmf_render(qvl_target* target, vmf_map* map, vdf_node* root, const qvl_filter* filter,
                    const m4x3f* parent, const m4x3f* local);
void qvl_filter_update_from_strings(qvl_filter* filter, const qvl_layer* layer);

/* Nodes (world solids, entities) that every later scene walk leaves out, as if the map did not
 * hold them; the nodes are copied, a count of 0 shows everything again. */
void qvl_scene_hide(const vdf_node* const* nodes, uint32_t count);

/* Layer rules shared by the drawing extensions. qvl_tool_filter sets the material ignore list to
 * the tool materials the game never draws (hide_tools non-zero) or empties it. qvl_layer_prepare
 * sets the filter for one layer entry (the map entry: everything) and the tool rule that goes with
 * it: hidden for the map and visgroups, shown for class layers. qvl_layers_fit widens the target's
 * bounds over what the run's layers show (the map entry when count is 1, else entries 1 to
 * count - 1) and fits the square with padding (qvl_auto_fit). */
void qvl_tool_filter(int32_t hide_tools);
void qvl_layer_prepare(qvl_filter* filter, const qvl_layer* layer);
void qvl_layers_fit(qvl_target* target, vmf_map* map, const qvl_layer* layers, int32_t count, float padding);

/* Banded rendering. A display list holds placed triangles in drawing order; qvl_render_bands
 * rasterizes it in horizontal bands of the image, each into a band-sized buffer of its own, and hands
 * every finished band to the caller's resolve function. The bytes drawn are those qvl_vmf_render
 * gives on a whole target of the same geometry. The shader's frag and clear, and the resolve
 * function, are called from several threads at once: each band on one thread, so a band's rows are
 * only ever touched by the thread that has it. Each thread clears one row of samples with clear and
 * copies it into every row it draws, so clear must give every sample the same bytes. */
typedef struct qvl_display_list qvl_display_list;

typedef struct qvl_band {
    const qvl_target* target; /* the image's geometry; its own buffers are not used */
    const uint8_t* fragments; /* rows x width x num_samples fragments of the shader's stride, top row first */
    const float* depth;       /* one float per sample, in the same order */
    uint32_t first_row;       /* image row of the band's first row, 0 at the top */
    uint32_t rows;
} qvl_band;

/* Returns 0 when the band was taken care of; anything else stops the remaining bands. */
typedef int32_t (*qvl_band_fn)(void* user, const qvl_band* band);

qvl_display_list* qvl_dl_create(void);
void qvl_dl_free(qvl_display_list* list);
/* Appends a batch exactly as qvl_draw would draw it. */
void qvl_dl_draw(qvl_display_list* list, const solidgen_vert* triangles, uint32_t count,
                 const m4x3f* transform);
/* Moves everything the `count` lists of `from` hold to the end of `list`, in order, and leaves each
 * of them empty (null entries and `list` itself are passed over): lists recorded apart (on several
 * threads) joined into the one a single recording would have made. */
void qvl_dl_append(qvl_display_list* list, qvl_display_list* const* from, uint32_t count);
/* Appends what qvl_vmf_render would draw of the tree (the filter's compute_bounds is ignored). */
void qvl_dl_vmf(qvl_display_list* list, vmf_map* map, vdf_node* root, const qvl_filter* filter,
                const m4x3f* parent, const m4x3f* local);
/* Hands every triangle of the list to fn in drawing order, placed: positions, normals turned by the
 * placement and of unit length, the batch's placed origin. For passes that pick or cut triangles of
 * a walked scene into lists of their own. */
typedef void (*qvl_dl_triangle_fn)(void* user, const solidgen_vert* triangle);
void qvl_dl_each(const qvl_display_list* list, qvl_dl_triangle_fn fn, void* user);
/* The bounds pass and the recording in one walk: widens the target's bounds as qvl_vmf_render with
 * compute_bounds does (marking the props' models used) and appends what qvl_dl_vmf would append,
 * except that each prop stays a reference at its place until qvl_dl_place_props, called once the
 * models are loaded, puts its triangles there. The filter's compute_bounds is ignored. */
void qvl_dl_vmf_bounds(qvl_display_list* list, qvl_target* target, vmf_map* map, vdf_node* root,
                       const qvl_filter* filter, const m4x3f* parent, const m4x3f* local);
void qvl_dl_place_props(qvl_display_list* list, const vmf_map* map);
/* As qvl_dl_place_props, except that the props' triangles are appended to `props` (one batch per prop,
 * in the order the walk met them, each batch's origin the prop's placed origin) and `list` keeps only
 * what it recorded: for extensions that draw props apart from the level's brushes. */
void qvl_dl_take_props(qvl_display_list* list, const vmf_map* map, qvl_display_list* props);
/* Draws the list on the target's geometry (width, height, bounds, samples, shader; its buffers may be
 * null). Returns 0 when every band was drawn and resolved. */
int32_t qvl_render_bands(const qvl_target* target, const qvl_display_list* list, qvl_band_fn resolve,
                         void* user);
/* Threads for banded rendering: 0 for one per core, 1 to draw on the calling thread. */
void qvl_set_threads(int32_t count);
/* The threads banded rendering uses: the count set, or one per core. */
int32_t qvl_thread_count(void);
/* Fills a target's geometry as qvl_create_target does, without buffers (for banded rendering). */
void qvl_target_geometry(qvl_target* target, uint32_t width, uint32_t height, int32_t mode,
                         const qvl_shader* shader);

/* The geometry buffer: one fragment per sample holding where the drawn object's origin lies in the
 * fitted square (0 to 1), the surface height, the surface normal mapped by x 0.5 + 0.5, and the
 * coverage. The PFM takes the three floats at QVL_GBUFFER_PFM_OFFSET, the TGA the four at
 * QVL_GBUFFER_TGA_OFFSET, so the field order is part of both files' format. */
typedef struct qvl_gbuffer_fragment {
    v2f position;
    float height;
    v3f normal;
    float coverage;
    float unused; /* never written or read: keeps the stride at 32 bytes */
} qvl_gbuffer_fragment;

#define QVL_GBUFFER_PFM_OFFSET 0
#define QVL_GBUFFER_TGA_OFFSET 12
#define QVL_GBUFFER_TGA_CHANNELS 4

#if UINTPTR_MAX == 0xffffffffffffffffu
QVL_STATIC_ASSERT(sizeof(qvl_gbuffer_fragment) == 32 && offsetof(qvl_gbuffer_fragment, height) == 8 &&
                      offsetof(qvl_gbuffer_fragment, normal) == 12 &&
                      offsetof(qvl_gbuffer_fragment, coverage) == 24,
                  "qvl_gbuffer_fragment layout read by the image writers");
#endif

/* A triangle's fragment at weights b0, b1, b2: fit is the fitted square's x origin, y origin, x
 * extent and y extent; each value is formed in double precision and stored once as a float. */
void qvl_gbuffer_draw(void* fragment, const solidgen_vert* triangle, float b0, float b1, float b2,
                      const float fit[4]);
/* The background fragment: nothing drawn, at the given height, with the upward normal. */
void qvl_gbuffer_blank(void* fragment, float height);

/* A shader for callers that hold no fit of their own: it draws with the fit and background height
 * last given to qvl_gbuffer_use (all 0 before). Set them before drawing, not while a target is
 * drawn: the drawing threads read them. */
void qvl_gbuffer_use(const float fit[4], float background_height);
extern const qvl_shader qvl_gbuffer_shader;

/* Image writers. The target writers return 1 when the file was written, 0 when it was not
 * (the failure has been reported). */
int32_t qvl_rt_save_c32f(const qvl_target* target, const char* path, int32_t offset);
int32_t qvl_rt_save_tga(const qvl_target* target, const char* path, int32_t offset, uint32_t channels);
int32_t qvl_32f_write(const char* path, uint32_t width, uint32_t height, const float* data);
int32_t qvl_tga_write(const char* path, uint32_t width, uint32_t height, uint32_t channels,
                      const uint32_t* data);
void qvl_write_filerr(const char* path);

/* Band writers: the file is opened under a temporary name, takes the bands' rows in any order and
 * from any thread, and is put in place by qvl_image_close only when every row was written. Open
 * checks what the target writers check and reports (returning null) the same way. */
typedef struct qvl_image_file qvl_image_file;
qvl_image_file* qvl_pfm_open(const qvl_target* target, const char* path, int32_t offset);
qvl_image_file* qvl_tga_open(const qvl_target* target, const char* path, int32_t offset, uint32_t channels);
/* Resolves a band's samples into its rows of the file; 1 when written, 0 when not. */
int32_t qvl_band_save(qvl_image_file* file, const qvl_band* band);
/* keep = 0 discards the file. Returns 1 when the complete file is in place; a failure is reported. */
int32_t qvl_image_close(qvl_image_file* file, int32_t keep);

QVL_EXTERN_C_END

#endif
