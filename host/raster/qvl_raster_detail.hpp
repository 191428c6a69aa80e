// The rasterizer's pieces that the banded renderer shares with the whole-target path (internal
// to the host).
#pragma once

#include "raster/qvl_raster.h"

#include <functional>

struct qvl_display_list;

namespace qvl {

// Sample buffers holding image rows first_row .. first_row + rows - 1 (0 at the top) of a target's
// grid, top row first; the whole target is the band from row 0 with all its rows.
struct band_buffers {
    uint8_t* fragments;
    float* depth;
    uint32_t first_row;
    uint32_t rows;
};

// The image rows (0 at the top) a triangle may draw on, from the same culling and cell extent the
// rasterizer uses; false when it draws nothing.
bool triangle_rows(const qvl_target& target, const v3f& P0, const v3f& P1, const v3f& P2, uint32_t& first_row,
                   uint32_t& last_row);

// The culling the rasterizer applies to placed positions alone: finite, clockwise seen from above,
// an area whose inverse is finite. A triangle failing it draws on no grid.
bool drawable(const v3f& P0, const v3f& P1, const v3f& P2);

// The inverse transpose of a placement's linear part (row by row), as the rasterizer builds it for a
// batch's normals.
void build_normal_matrix(const m4x3f& transform, float n[9]);

// Draws one placed triangle into the rows of `band`: positions already placed, normals still to be
// transformed by n (only once the triangle wins a sample), every vertex carrying `origin`.
void raster_placed(const qvl_target& target, const band_buffers& band, const v3f position[3],
                   const v3f normal[3], const v3f& origin, const float n[9]);

// Display lists recorded during the bounds pass meet props before their models are loaded: a prop
// is kept as a reference at its place in the drawing order until qvl_dl_place_props.
void dl_defer_prop(qvl_display_list* list, int32_t model, const m4x3f& placement);
// Puts each deferred prop's triangles at its place, through place(list, model, placement) called
// in drawing order; place returning false drops that prop and everything after it.
void dl_place_deferred(qvl_display_list* list,
                       const std::function<bool(qvl_display_list&, int32_t, const m4x3f&)>& place);
// Hands each deferred prop to take(model, placement) in drawing order and forgets it, the recorded
// triangles left as they are; take returning false drops that prop and everything after it.
void dl_take_deferred(qvl_display_list* list, const std::function<bool(int32_t, const m4x3f&)>& take);
// The triangles the recording walk counted against its budget.
void dl_set_counted(qvl_display_list* list, uint64_t triangles);
uint64_t dl_counted(const qvl_display_list* list);

} // namespace qvl
