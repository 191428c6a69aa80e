// Shared internals of the brush builder: the number-list reader and the displaced face builder.
#pragma once

#include "brush/solidgen.h"
#include "core/qvl_sb.hpp"

#include <cstdint>

namespace qvl::brush {

// Reads up to `count` numbers from `text` with the KeyValues number tokenizer's rules (kv_parse_array
// with the double or float converter) and returns how many were written; elements past that are
// untouched. Faster than the generic tokenizer on the long rows of displacement data.
uint32_t read_doubles(const char* text, uint32_t count, double* out);
uint32_t read_floats(const char* text, uint32_t count, float* out);

// The triangles of a displacement grid of size x size points numbered from `base` in row order:
// 6 (size - 1)^2 indices, two triangles a quad in row order, each clockwise seen from the face's
// front; the diagonals alternate in a checkerboard, which is the same from every corner because size
// is odd. The one triangulation of a grid: its normals (displacement_normals) walk these triangles.
void displacement_triangles(uint32_t size, uint32_t base, uint32_t* out);

// Each grid vertex's normal from the grid's triangles (`triangles`, `count` indices from `base`, as
// displacement_triangles gives them): the unit sum of (C - A) x (B - A) over the triangles (A, B, C)
// that use it, which points out of the displaced surface since they are clockwise seen from its front,
// weighted by the triangles' areas. A vertex whose sum vanishes (a grid folded flat onto itself)
// takes `face_normal`.
void displacement_normals(solidgen_vert* grid, uint32_t size, const uint32_t* triangles, uint32_t count,
                          uint32_t base, v3f face_normal);

// Builds the grid surface of one displaced face from its four corners in clockwise order;
// `face_normal` is the face's outward plane normal, kept where the grid has no surface normal.
// Returns false (nothing appended) when the face's power is outside what is built.
bool build_displacement(solidgen_ctx* ctx, const vdf_node* dispinfo, const uint32_t corners[4], v3f centre,
                        v3f face_normal);

// A displaced face's points: the grid is (2^power + 1) points a side, stored row after row, each
// moved from its place on the flat face along its direction by its distance. The grid's first
// corner is the face corner nearest `start` (the first corner when start is null).
struct displacement_points {
    int32_t power;
    const float* start;     // 3 floats, or null
    const float* normals;   // 3 floats a point
    const float* distances; // 1 float a point
};
// The grid of build_displacement from points already read (a compiled map's).
bool build_displacement_grid(solidgen_ctx* ctx, const displacement_points& points, const uint32_t corners[4],
                             v3f centre, v3f face_normal);

} // namespace qvl::brush
