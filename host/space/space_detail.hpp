// Shared internals of the space subsystem: the collected scene, the solid grid and the walk.
#pragma once

#include "space/qvl_space.h"

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace qvl::space {

struct plane {
    double n[3];
    double d; // inside where n . p <= d
};

struct brush {
    uint32_t first = 0; // planes
    uint32_t count = 0;
    double lo[3] = {0, 0, 0};
    double hi[3] = {0, 0, 0};
    bool seals = false;    // world brush of sealing materials: part of the solid grid
    bool collides = false; // players collide with it: part of the walk
    bool box = false;      // six planes along the axes: its box is the brush
    bool moves = false;    // a lift or train (or moves with a parent): it carries players along
};

struct triangle {
    v3f p[3];
};

struct point_entity {
    std::string classname;
    std::string targetname;
    v3f origin;
};

// A trigger that moves players elsewhere: the box of its brushes and the name of where to.
struct teleport {
    double lo[3], hi[3];
    std::string target; // lowered
};

struct named_point {
    std::string name; // lowered
    v3f origin;
};

// Everything of a map the space computations read, placed through instances.
struct scene {
    std::vector<plane> planes;
    std::vector<brush> brushes;
    std::vector<triangle> displacements;
    std::vector<point_entity> points; // point entities that seed the fill
    std::vector<point_entity> spawns;
    std::vector<teleport> teleports;
    std::vector<named_point> named; // point entities with a target name
    std::vector<brush> kills;       // brushes of triggers that kill whoever enters them
};

// Both false (reported, the run failed) when the map passes the walk budget: what was collected
// up to there is kept.
bool collect_scene(vmf_map* map, scene& out);
bool collect_points(vmf_map* map, std::vector<point_entity>& points, std::vector<point_entity>& spawns);

// A run of z over one sample of a column: the part of a solid (or a surface point) there.
struct zspan {
    float lo, hi;
    uint32_t floor; // 1 when the top is a face players can stand on, | 2 when a moving brush's
};

struct place {
    float floor, ceiling;
};

uint32_t thread_count(int32_t requested);

// Sealing brushes by square buckets of the (x, y) plane, for cutting faces against the brushes
// near them; brushes over more buckets than a few are listed apart, for every lookup.
struct brush_index {
    double origin[2] = {0, 0};
    double cell = 0;
    uint32_t nx = 0, ny = 0;
    std::vector<uint32_t> first; // nx * ny + 1 offsets into items
    std::vector<uint32_t> items; // brush indices, ascending within a bucket
    std::vector<uint32_t> wide;
};

// Of the brushes `seals` (true) or players collide with (false).
void build_brush_index(const scene& sc, bool seals, brush_index& out);
void build_triangle_index(const std::vector<triangle>& tris, brush_index& out);
// The items whose buckets the (x, y) box meets, ascending.
void candidates(const brush_index& ix, const double lo[2], const double hi[2], std::vector<uint32_t>& out);
// The indexed brushes whose box meets the box, ascending.
void nearby(const qvl_space& s, const brush_index& ix, const double lo[3], const double hi[3],
            std::vector<uint32_t>& out);

// The fill's answer for a polygon of a face (corners in order, `normal` its outward side): whether
// the first free cell in front of its centre or of a corner drawn towards it was filled.
bool polygon_front_inside(const qvl_space& s, const double (*corners)[3], int count, const double normal[3]);
// Whether the cell holding p is free and was filled.
bool cell_filled(const qvl_space& s, v3f p);
// Whether the space answers "inside" for everything (unfilled, leaked or without a sealing brush).
bool keeps_everything(const qvl_space& s);

// One column's standing test: its places (and whether each stands on a moving brush), the runs on
// the segments to the columns east and north of it, and the kill volumes' runs at its centre.
struct column_runs {
    std::vector<place> places;
    std::vector<uint8_t> moves;
    std::vector<zspan> ex, ey, kill;
};
// After a walk has laid out the columns: columns (x fastest) as the walk builds them, with their
// blocks, and one column plainly, alone against every brush, triangle and kill volume.
std::vector<column_runs> built_columns(const qvl_space& s, const std::vector<uint64_t>& columns);
column_runs plain_column(const qvl_space& s, uint32_t i, uint32_t j);

// Whether a reached floor of column (i, j) or one next to it lies within tolerance of z, looked up
// floor by floor: the plain form of qvl_space_floor_reached.
bool floor_reached_plain(const qvl_space& s, uint32_t i, uint32_t j, float z, float tolerance);

// qvl_space_set_band; plain: the columns near a reached floor found by a breadth-first distance
// over the columns (the reference for the spread of squares along rows and columns).
void set_band(qvl_space& s, float zmin, float zmax, bool plain);

// The first fill of a space joins the free cells' components (on any thread count); off, it is the
// breadth-first fill alone: the plain way, for the tests to compare with.
void set_component_fill(bool on);

// The walk builds the standing places of a part of the level when it first goes there (on one
// thread; on more every part is built at once). Off, every part is built before the walk: the
// plain way, for the tests to compare with.
void set_walk_on_demand(bool on);

// The words of a bit grid, every bit clear until set: memory the system hands out cleared, so that
// the pages of a large grid only a part of which is ever written are never touched.
class bit_grid {
public:
    // Clear words, or throws std::bad_alloc.
    void assign(size_t words);
    void clear() { words_.reset(), size_ = 0; }
    uint64_t* data() { return words_.get(); }
    const uint64_t* data() const { return words_.get(); }
    uint64_t& operator[](size_t i) { return words_[i]; }
    const uint64_t& operator[](size_t i) const { return words_[i]; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    struct release {
        void operator()(uint64_t* p) const;
    };
    std::unique_ptr<uint64_t[], release> words_;
    size_t size_ = 0;
};

} // namespace qvl::space

struct qvl_space {
    qvl::space::scene scene;
    const vmf_map* source = nullptr; // the map the scene was collected from

    // Solid grid: bit rows along x, rows indexed z * ny + y.
    float cell = 16;
    double origin[3] = {0, 0, 0};
    uint32_t nx = 0, ny = 0, nz = 0;
    uint32_t words = 0; // per row
    qvl::space::bit_grid solid;
    qvl::space::bit_grid inside;
    uint32_t threads = 1; // the threads the space's work may use
    uint64_t solid_cells = 0;
    uint64_t inside_cells = 0;
    uint32_t sealing = 0;
    bool filled = false;
    bool leaked = false;
    qvl_space_leak leak{};
    qvl::space::brush_index seals; // the sealing brushes, for cutting faces against them

    // The walk's result by column (x fastest) and the band's cuts.
    bool walked = false;
    float column_size = 16;           // edge of a column's square, units
    double column_origin[2] = {0, 0}; // lower corner of column (0, 0)
    uint32_t columns_x = 0, columns_y = 0;
    uint64_t places_found = 0;           // standing places in the parts of the level the walk looked at
    std::vector<uint32_t> reached_first; // columns_x * columns_y + 1 offsets into reached_places
    std::vector<qvl::space::place> reached_places; // each column's reached places, lowest first
    std::vector<float> near_lo,
        near_hi; // the least and greatest reached floor of a column and those next to it
    uint32_t spawns = 0;
    std::vector<qvl::space::point_entity> started; // the spawns the walk started from
    uint64_t reached_count = 0;
    std::vector<float> cut;         // per column for the band
    std::vector<float> cut_floor;   // per column: the reached floor under a finite cut
    qvl::space::brush_index walls;  // brushes players collide with, for what stands on the floors
    qvl::space::brush_index ground; // displacement triangles, likewise
    bool band = false;
};
