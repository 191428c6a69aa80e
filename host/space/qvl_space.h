/* Space: the solid grid of a loaded map, its fill from points (what the level compiler keeps),
 * and the places players can stand on and walk to from the spawns. */
#ifndef QVL_SPACE_H
#define QVL_SPACE_H

#include "core/qvl_types.h"
#include "map/vmf_map.h"
#include "brush/solidgen.h"

QVL_EXTERN_C_BEGIN

typedef struct qvl_space qvl_space; /* opaque; made by qvl_space_build, released by qvl_space_free */

/* Receives the triangles the cutting calls hand on. */
typedef void (*qvl_space_emit_fn)(void* user, const solidgen_vert* triangle);

/* Figures of a space, for reports and tests. */
typedef struct qvl_space_info {
    float cell;            /* edge of one grid cell, units */
    uint32_t dims[3];      /* cells along x, y, z */
    v3f origin;            /* lower corner of cell (0, 0, 0) */
    uint64_t cells;        /* dims[0] * dims[1] * dims[2] */
    uint64_t solid_cells;  /* cells a sealing brush covers */
    uint64_t inside_cells; /* cells the fill reached (0 before a fill) */
    uint64_t bytes;        /* memory the space holds */
    uint32_t brushes;      /* sealing brushes in the grid */
    uint32_t filled;       /* 1 after a fill */
    uint32_t leaked;       /* 1 when the fill reached the void */
    float walk_cell;       /* column size of the standing places (0 before a walk) */
    uint32_t walk_dims[2];
    uint64_t places;  /* standing places found where the walk looked (the columns next to reached ones) */
    uint64_t reached; /* standing places reached from the spawns */
    uint32_t spawns;  /* spawns the walk started from */
} qvl_space_info;

/* What a leaking fill reports: the entity it started from and a point near the hole. */
typedef struct qvl_space_leak {
    char classname[64];
    char targetname[64];
    v3f origin; /* the entity's placed origin */
    v3f hole;   /* a point near where the fill left the level */
} qvl_space_leak;

/* Builds the solid grid of the map's world brushes (through instances) whose materials seal.
 * Cells are `cell` units (16 when 0 or less), grown so that the grid stays under 2^28 cells (the
 * walk budget's space_cells).
 * `threads` 0 means the machine's cores. Returns null when memory runs out or the map passes the
 * walk budget of the scene (instance placements, placed planes and triangles; reported, and the
 * run fails). */
qvl_space* qvl_space_build(vmf_map* map, float cell, int32_t threads);
void qvl_space_free(qvl_space* space);
void qvl_space_get_info(const qvl_space* space, qvl_space_info* out);

/* Fills the empty space reachable from the points. Returns 1 when the fill stayed inside the level,
 * 0 when a point is outside the grid or the fill reached its border (a leak), -1 on bad input.
 * Fills accumulate; after a leak every query answers "inside", as the compiler then keeps all. */
int32_t qvl_space_fill(qvl_space* space, const v3f* points, uint32_t count);
/* Fills from the origin of every point entity of the map (through instances; props, overlays and
 * instances themselves excepted). On a leak warns once, naming the entity and a point near the hole.
 * A map without such entities is left unfilled: every query answers "inside". */
int32_t qvl_space_fill_entities(qvl_space* space, vmf_map* map);
/* 1 and the record filled when the fill leaked, else 0. */
int32_t qvl_space_get_leak(const qvl_space* space, qvl_space_leak* out);

/* 1 when the point's cell (or, for a point in a solid cell, a cell next to it) was filled. */
int32_t qvl_space_point_inside(const qvl_space* space, v3f point);
/* World face test: 1 when the space just in front of the triangle (the side its corners wind
 * clockwise from, the brush builder's order) was filled. Brush entity faces, props and
 * displacements are tested by their location with qvl_space_point_inside. */
int32_t qvl_space_face_inside(const qvl_space* space, const solidgen_vert* triangle);

/* Any drawn triangle whose kind is not known (a display list's): 1 when the world face test keeps
 * it, or when the cell holding its centre is free and was filled (a brush entity's or a prop's
 * face in the level). */
int32_t qvl_space_triangle_inside(const qvl_space* space, const solidgen_vert* triangle);

/* Hands on the parts of a placed triangle (a display list's, wound as the brush builder winds) that
 * the compiler keeps: the triangle is cut where sealing brushes touch it, the parts looking into a
 * sealing brush are dropped, and each other part is kept as qvl_space_triangle_inside keeps a
 * triangle. Parts keep the input's winding; a triangle no brush touches is handed on whole or not
 * at all. Safe to call from several threads at once. */
void qvl_space_keep(const qvl_space* space, const solidgen_vert* triangle, qvl_space_emit_fn emit,
                    void* user);

/* Frees the solid grid and its fill, for a caller done judging points and faces (the cuts and the
 * walk's results stay): every later point or face query answers 1, as for an unfilled space, and a
 * fill or walk after it has no grid to go by. */
void qvl_space_drop_grid(qvl_space* space);

/* Walks the standing places from the map's player spawns (through instances): empty space 72 units
 * tall over a floor whose normal points up by 45 degrees or more (world and brush entity brushes,
 * player clips, displacements); a step up of up to 64 units, drops of any height. Returns the
 * number of spawns the walk started from (0 for a map without spawns), -1 on bad input. */
int32_t qvl_space_walk(qvl_space* space, vmf_map* map, int32_t threads);
/* An entity as the space records it: class, target name (both lowered for classes, as read for
 * names, cut to 63 bytes) and placed origin. */
typedef struct qvl_space_entity {
    char classname[64];
    char targetname[64];
    v3f origin;
} qvl_space_entity;

/* The n-th spawn (from 0, in map order) the last walk started from: 1 and *out filled, 0 past the
 * last one. */
int32_t qvl_space_walk_spawn(const qvl_space* space, uint32_t n, qvl_space_entity* out);

/* Highest reached floor of the column holding (x, y) no higher than `below` (+inf for any):
 * 1 and *z set when there is one. */
int32_t qvl_space_reach_floor(const qvl_space* space, float x, float y, float below, float* z);
/* 1 when a reached floor lies within `tolerance` of p.z at p's column or a column next to it. */
int32_t qvl_space_floor_reached(const qvl_space* space, v3f p, float tolerance);
/* Box of the reached floors (columns' extents in x and y, floor heights in z); 0 when none. */
int32_t qvl_space_reach_bounds(const qvl_space* space, v3f out[2]);

/* Height band the cut below works in. Not safe to call while cuts are being taken. */
void qvl_space_set_band(qvl_space* space, float zmin, float zmax);
/* The cut of the column holding (x, y) in the band: the ceiling over the band's highest reached
 * floor; +inf where no floor is reached but one is within reach distance (obstacles are shown
 * whole); -inf where nothing is near (nothing is shown). */
float qvl_space_cut(const qvl_space* space, float x, float y);
/* Hands the parts of the placed triangles below their columns' cuts to `emit`, in order, as
 * triangles with the input's winding. Safe to call from several threads at once. */
void qvl_space_clip(const qvl_space* space, const solidgen_vert* triangles, uint32_t count,
                    const m4x3f* placement, qvl_space_emit_fn emit, void* user);
/* A placed triangle's clip in parts, for cutting a large one on several threads: the rows of
 * columns the clip goes through it by (0 when qvl_space_clip hands it on whole or drops it), and
 * for a triangle with rows, the pieces qvl_space_clip hands on of rows first .. first + count - 1
 * of them, in its order. */
uint32_t qvl_space_clip_rows_of(const qvl_space* space, const solidgen_vert* triangle);
void qvl_space_clip_rows(const qvl_space* space, const solidgen_vert* triangle, uint32_t first,
                         uint32_t count, qvl_space_emit_fn emit, void* user);

QVL_EXTERN_C_END

#endif
