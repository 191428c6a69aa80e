/* Rasterizer: render targets, the top-down triangle rasterizer, the scene renderer, image writers. */
#ifndef QVL_RASTER_H
#define QVL_RASTER_H

#include "core/qvl_types.h"

QVL_EXTERN_C_BEGIN

extern const v2f qvl_msaa_1[1];
extern const v2f qvl_msaa_2x2[4];
extern const v2f qvl_msaa_2x2rgss[4];
extern const v2f qvl_msaa_8rook[8];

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

/* Image writers. The target writers return 1 when the file was written, 0 when it was not
 * (the failure has been reported). */
int32_t qvl_rt_save_c32f(const qvl_target* target, const char* path, int32_t offset);
int32_t qvl_rt_save_tga(const qvl_target* target, const char* path, int32_t offset, uint32_t channels);
int32_t qvl_32f_write(const char* path, uint32_t width, uint32_t height, const float* data);
int32_t qvl_tga_write(const char* path, uint32_t width, uint32_t height, uint32_t channels,
                      const uint32_t* data);
void qvl_write_filerr(const char* path);

QVL_EXTERN_C_END

#endif
