// Standing places and the walk: columns of samples, each a list of solid runs of z taken exactly
// from the brushes' planes at the column's centre, and the runs the brushes make on the segments
// between neighbouring centres (so a wall of any thickness between two centres blocks the way).
#include "space/space_detail.hpp"

#include "core/qvl_core.h"
#include "core/qvl_placement.hpp"
#include "core/qvl_threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace {

using qvl::space::brush;
using qvl::space::place;
using qvl::space::plane;
using qvl::space::zspan;

constexpr float kPlayerHeight = 72.0f;
constexpr float kStepUp = 64.0f;
constexpr float kFloorNormal = 0.70710678f; // cos 45 degrees
constexpr float kStairStep = 18.0f;         // a step a player walks up without jumping
// A fall from higher kills: the engine's fatal fall speed (1024 units/s) under its gravity (800).
constexpr float kFatalFall = 1024.0f * 1024.0f / (2 * 800.0f);
constexpr float kLiftPlatform = 64.0f; // a lift's platform is no thicker: the shaft is right under it
constexpr float kMerge = 0.5f;         // runs this close are one
constexpr double kTouch = 1e-2;        // touching a floor or ceiling is not being inside it
// A point on a wall's face is in the wall: between two brushes that touch there is no way through.
constexpr double kSide = -kTouch;
double touch(const plane& p) {
    return std::fabs(p.n[2]) < 1e-9 ? kSide : kTouch;
}
constexpr float kNearby = 256.0f;   // obstacles this close to a reached floor are shown
constexpr float kNearFloor = 24.0f; // a surface this far under a column's floor still holds it up
constexpr uint64_t kMaxColumns = uint64_t{1} << 24;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Runs of z of a brush on the vertical line through (x, y).
bool point_range(const plane* p, uint32_t n, double x, double y, zspan& out) {
    double lo = -1e30, hi = 1e30;
    uint32_t top = UINT32_MAX;
    for (uint32_t k = 0; k < n; ++k) {
        const double c = p[k].d - touch(p[k]) - p[k].n[0] * x - p[k].n[1] * y;
        const double a = p[k].n[2];
        if (std::fabs(a) < 1e-9) {
            if (c < 0) return false;
        } else if (a > 0) {
            if (c / a < hi) hi = c / a, top = k;
        } else {
            lo = std::max(lo, c / a);
        }
    }
    if (!(lo < hi) || hi > 1e29 || lo < -1e29) return false;
    out = {static_cast<float>(lo), static_cast<float>(hi),
           static_cast<uint32_t>(top != UINT32_MAX && p[top].n[2] >= kFloorNormal)};
    return true;
}

// Range of z of a brush over the vertical strip above the segment a + t (b - a), t in [0, 1]: the
// brush cut by the strip's plane is a convex polygon in (t, z), clipped plane by plane.
bool segment_range(const brush& b, const plane* p, double ax, double ay, double bx, double by, zspan& out) {
    struct tz {
        double t, z;
    };
    tz poly[2][80];
    int count = 4;
    poly[0][0] = {0, b.lo[2] - 1};
    poly[0][1] = {1, b.lo[2] - 1};
    poly[0][2] = {1, b.hi[2] + 1};
    poly[0][3] = {0, b.hi[2] + 1};
    int cur = 0;
    const double dx = bx - ax, dy = by - ay;
    for (uint32_t k = 0; k < b.count && count > 0; ++k) {
        const double A = p[k].n[0] * dx + p[k].n[1] * dy, B = p[k].n[2];
        const double C = p[k].d - touch(p[k]) - p[k].n[0] * ax - p[k].n[1] * ay;
        const tz* in = poly[cur];
        tz* outp = poly[cur ^ 1];
        int m = 0;
        for (int i = 0; i < count && m < 78; ++i) {
            const tz u = in[i], v = in[(i + 1) % count];
            const double fu = A * u.t + B * u.z - C, fv = A * v.t + B * v.z - C;
            if (fu <= 0) outp[m++] = u;
            if ((fu < 0 && fv > 0) || (fu > 0 && fv < 0)) {
                const double s = fu / (fu - fv);
                outp[m++] = {u.t + s * (v.t - u.t), u.z + s * (v.z - u.z)};
            }
        }
        count = m;
        cur ^= 1;
    }
    if (count < 1) return false;
    double lo = 1e30, hi = -1e30;
    for (int i = 0; i < count; ++i) lo = std::min(lo, poly[cur][i].z), hi = std::max(hi, poly[cur][i].z);
    if (!(hi > lo)) return false;
    out = {static_cast<float>(lo), static_cast<float>(hi), 0};
    return true;
}

// Range of z of a triangle over the square [x0, x1] x [y0, y1]: the triangle clipped to it, edges
// included; false when they do not meet.
bool triangle_over_square(const qvl::space::triangle& t, double x0, double y0, double x1, double y1,
                          double& lo, double& hi) {
    struct p3 {
        double x, y, z;
    };
    p3 poly[2][16];
    int n = 3;
    for (int k = 0; k < 3; ++k) poly[0][k] = {t.p[k].x, t.p[k].y, t.p[k].z};
    int cur = 0;
    for (int side = 0; side < 4 && n > 0; ++side) {
        const p3* in = poly[cur];
        p3* out = poly[cur ^ 1];
        int m = 0;
        auto f = [&](const p3& q) {
            return side == 0 ? x0 - q.x : side == 1 ? q.x - x1 : side == 2 ? y0 - q.y : q.y - y1;
        };
        for (int k = 0; k < n && m < 14; ++k) {
            const p3 u = in[k], v = in[(k + 1) % n];
            const double fu = f(u), fv = f(v);
            if (fu <= 0) out[m++] = u;
            if ((fu < 0 && fv > 0) || (fu > 0 && fv < 0)) {
                const double r = fu / (fu - fv);
                out[m++] = {u.x + r * (v.x - u.x), u.y + r * (v.y - u.y), u.z + r * (v.z - u.z)};
            }
        }
        n = m;
        cur ^= 1;
    }
    if (n == 0) return false;
    lo = hi = poly[cur][0].z;
    for (int k = 1; k < n; ++k) lo = std::min(lo, poly[cur][k].z), hi = std::max(hi, poly[cur][k].z);
    return true;
}

struct record {
    uint32_t column;
    zspan span;
};

bool by_column(const record& a, const record& b) {
    if (a.column != b.column) return a.column < b.column;
    if (a.span.lo != b.span.lo) return a.span.lo < b.span.lo;
    return a.span.hi < b.span.hi;
}

// Merges sorted runs; a merged run's top is a floor when the run reaching highest has one.
void merge(const record* r, size_t n, std::vector<zspan>& out) {
    out.clear();
    for (size_t i = 0; i < n; ++i) {
        const zspan s = r[i].span;
        if (!out.empty() && s.lo <= out.back().hi + kMerge) {
            zspan& m = out.back();
            if (s.hi > m.hi + kMerge) {
                m.hi = s.hi, m.floor = s.floor;
            } else if (s.hi >= m.hi - kMerge) {
                m.floor = m.floor | s.floor;
                m.hi = std::max(m.hi, s.hi);
            }
        } else {
            out.push_back(s);
        }
    }
}

// Records grouped by column (a counting pass keeps brush order within a column), then each
// column's few runs ordered by height.
void sort_by_column(std::vector<record>& r, uint32_t base, uint32_t columns) {
    std::vector<uint32_t> start(columns + 1, 0);
    for (const record& x : r) ++start[x.column - base + 1];
    for (uint32_t k = 0; k < columns; ++k) start[k + 1] += start[k];
    std::vector<record> out(r.size());
    std::vector<uint32_t> at(start.begin(), start.end() - 1);
    for (const record& x : r) out[at[x.column - base]++] = x;
    for (uint32_t k = 0; k < columns; ++k)
        if (start[k + 1] - start[k] > 1)
            std::sort(out.begin() + start[k], out.begin() + start[k + 1], by_column);
    r.swap(out);
}

struct band_out {
    std::vector<uint32_t> first; // per column of the band, into places
    std::vector<place> places;
    std::vector<uint8_t> moves; // per place: it stands on a moving brush
    std::vector<uint32_t> ex_first, ey_first;
    std::vector<zspan> ex, ey;
    std::vector<uint32_t> kill_first; // per column of the band, into kill (empty without kill volumes)
    std::vector<zspan> kill;
};

struct walk_grid {
    const qvl_space& s;
    double cx(uint32_t i) const { return s.column_origin[0] + (i + 0.5) * s.column_size; }
    double cy(uint32_t j) const { return s.column_origin[1] + (j + 0.5) * s.column_size; }
};

void build_rows(const qvl_space& s, uint32_t j0, uint32_t j1, band_out& out) {
    const walk_grid g{s};
    std::vector<record> centre, ex, ey;
    const std::vector<plane>& planes = s.scene.planes;
    const double c = s.column_size;
    auto index_range = [&](double lo, double hi, double origin, uint32_t n, uint32_t& a, uint32_t& b) {
        // Centres (origin + (i + 0.5) c) within [lo, hi].
        const double fa = std::ceil((lo - origin) / c - 0.5), fb = std::floor((hi - origin) / c - 0.5);
        if (fb < 0 || fa > n - 1.0 || fb < fa) return false;
        a = static_cast<uint32_t>(std::max(0.0, fa));
        b = static_cast<uint32_t>(std::min(n - 1.0, fb));
        return true;
    };
    for (const brush& b : s.scene.brushes) {
        if (!b.collides) continue;
        const plane* p = planes.data() + b.first;
        uint32_t ia = 0, ib = 0, ja = 0, jb = 0;
        // Edges reach one centre further down (their segments start one centre before).
        const bool xs = index_range(b.lo[0] - c, b.hi[0], s.column_origin[0], s.columns_x, ia, ib);
        const bool ys = index_range(b.lo[1] - c, b.hi[1], s.column_origin[1], s.columns_y, ja, jb);
        if (!xs || !ys) continue;
        ja = std::max(ja, j0);
        jb = std::min(jb, j1 - 1);
        if (b.box) {
            // The brush is its box: the same run over every sample within it.
            const zspan z{static_cast<float>(b.lo[2] + kTouch), static_cast<float>(b.hi[2] - kTouch),
                          b.moves ? 3u : 1u};
            const double x0 = b.lo[0] + kSide, x1 = b.hi[0] - kSide, y0 = b.lo[1] + kSide,
                         y1 = b.hi[1] - kSide;
            for (uint32_t j = ja; j <= jb && ja <= jb; ++j) {
                const double y = g.cy(j);
                const bool row_in = y >= y0 && y <= y1;
                for (uint32_t i = ia; i <= ib; ++i) {
                    const double x = g.cx(i);
                    const uint32_t col = j * s.columns_x + i;
                    const bool col_in = x >= x0 && x <= x1;
                    if (row_in && col_in) centre.push_back({col, z});
                    if (row_in && i + 1 < s.columns_x && x + c >= x0 && x <= x1)
                        ex.push_back({col, {z.lo, z.hi, 0}});
                    if (col_in && j + 1 < s.columns_y && y + c >= y0 && y <= y1)
                        ey.push_back({col, {z.lo, z.hi, 0}});
                }
            }
            continue;
        }
        for (uint32_t j = ja; j <= jb && ja <= jb; ++j) {
            const double y = g.cy(j);
            const bool row_in = y >= b.lo[1] && y <= b.hi[1];
            for (uint32_t i = ia; i <= ib; ++i) {
                const double x = g.cx(i);
                const uint32_t col = j * s.columns_x + i;
                const bool col_in = x >= b.lo[0] && x <= b.hi[0];
                zspan z;
                if (row_in && col_in && point_range(p, b.count, x, y, z)) {
                    if (b.moves && z.floor) z.floor |= 2;
                    centre.push_back({col, z});
                }
                if (row_in && i + 1 < s.columns_x && x + c >= b.lo[0] &&
                    segment_range(b, p, x, y, x + c, y, z))
                    ex.push_back({col, z});
                if (col_in && j + 1 < s.columns_y && y + c >= b.lo[1] &&
                    segment_range(b, p, x, y, x, y + c, z))
                    ey.push_back({col, z});
            }
        }
    }
    // Displacement surfaces are thin, and their triangles small: each one gives every column it
    // overlaps the run of its heights over that column, so that no crack between triangles (nor a
    // centre between two of them) lets a player fall through the ground. A steep triangle gives
    // its column a run that blocks like a wall.
    for (const qvl::space::triangle& t : s.scene.displacements) {
        const v3f a = t.p[0], b = t.p[1], d = t.p[2];
        const double xmin = std::min({a.x, b.x, d.x}), xmax = std::max({a.x, b.x, d.x});
        const double ymin = std::min({a.y, b.y, d.y}), ymax = std::max({a.y, b.y, d.y});
        const double fa = std::floor((xmin - s.column_origin[0]) / c),
                     fb = std::floor((xmax - s.column_origin[0]) / c);
        const double ga = std::floor((ymin - s.column_origin[1]) / c),
                     gb = std::floor((ymax - s.column_origin[1]) / c);
        if (fb < 0 || gb < 0 || fa > s.columns_x - 1.0 || ga > s.columns_y - 1.0) continue;
        const uint32_t ia = static_cast<uint32_t>(std::max(0.0, fa)),
                       ib = static_cast<uint32_t>(std::min(s.columns_x - 1.0, fb));
        const uint32_t ja = std::max(j0, static_cast<uint32_t>(std::max(0.0, ga)));
        const uint32_t jb = std::min(j1 - 1, static_cast<uint32_t>(std::min(s.columns_y - 1.0, gb)));
        const double e1x = b.x - a.x, e1y = b.y - a.y, e2x = d.x - a.x, e2y = d.y - a.y;
        const double area = e1x * e2y - e1y * e2x;
        if (!(std::fabs(area) > 1e-9)) continue;
        const double nx = e1y * (d.z - a.z) - (b.z - a.z) * e2y, ny = (b.z - a.z) * e2x - e1x * (d.z - a.z);
        const double nz = area, len = std::sqrt(nx * nx + ny * ny + nz * nz);
        // Clockwise seen from above is facing up.
        const uint32_t floor = area < 0 && -nz / len >= kFloorNormal;
        for (uint32_t j = ja; j <= jb && ja <= jb; ++j) {
            for (uint32_t i = ia; i <= ib; ++i) {
                const double x0 = s.column_origin[0] + i * c, y0 = s.column_origin[1] + j * c;
                double lo = 0, hi = 0;
                if (!triangle_over_square(t, x0, y0, x0 + c, y0 + c, lo, hi)) continue;
                // Over a column a bumpy slope rises a little whatever its steepest triangle: one
                // facing up that rises no more than a stair's step there is stood on.
                const uint32_t stand = floor || (area < 0 && hi - lo <= kStairStep);
                centre.push_back(
                    {j * s.columns_x + i, {static_cast<float>(lo), static_cast<float>(hi), stand}});
            }
        }
    }
    // Kill volumes: the runs of each at the column centres it covers.
    std::vector<record> kill;
    for (const brush& b : s.scene.kills) {
        uint32_t ia = 0, ib = 0, ja = 0, jb = 0;
        if (!index_range(b.lo[0], b.hi[0], s.column_origin[0], s.columns_x, ia, ib) ||
            !index_range(b.lo[1], b.hi[1], s.column_origin[1], s.columns_y, ja, jb))
            continue;
        ja = std::max(ja, j0);
        jb = std::min(jb, j1 - 1);
        for (uint32_t j = ja; j <= jb && ja <= jb; ++j)
            for (uint32_t i = ia; i <= ib; ++i) {
                zspan z;
                if (point_range(planes.data() + b.first, b.count, g.cx(i), g.cy(j), z))
                    kill.push_back({j * s.columns_x + i, z});
            }
    }
    const uint32_t base = j0 * s.columns_x, columns = (j1 - j0) * s.columns_x;
    sort_by_column(kill, base, columns);
    sort_by_column(centre, base, columns);
    sort_by_column(ex, base, columns);
    sort_by_column(ey, base, columns);

    out.first.assign(columns + 1, 0);
    if (!s.scene.kills.empty()) out.kill_first.assign(columns + 1, 0);
    out.ex_first.assign(columns + 1, 0);
    out.ey_first.assign(columns + 1, 0);
    std::vector<zspan> merged;
    size_t ci = 0, xi = 0, yi = 0, ki = 0;
    for (uint32_t k = 0; k < columns; ++k) {
        const uint32_t col = base + k;
        const size_t kill_first = ki;
        while (ki < kill.size() && kill[ki].column == col) ++ki;
        if (!out.kill_first.empty()) {
            out.kill_first[k] = static_cast<uint32_t>(out.kill.size());
            for (size_t q = kill_first; q < ki; ++q) out.kill.push_back(kill[q].span);
        }
        // A player standing there would be in a kill volume: no place.
        const auto deadly = [&](float floor) {
            for (size_t q = kill_first; q < ki; ++q)
                if (kill[q].span.lo < floor + kPlayerHeight && kill[q].span.hi > floor) return true;
            return false;
        };
        size_t e = ci;
        while (e < centre.size() && centre[e].column == col) ++e;
        merge(centre.data() + ci, e - ci, merged);
        ci = e;
        out.first[k] = static_cast<uint32_t>(out.places.size());
        for (size_t m = 0; m < merged.size(); ++m) {
            if (!merged[m].floor) continue;
            const float ceiling = m + 1 < merged.size() ? merged[m + 1].lo : kInf;
            if (ceiling - merged[m].hi >= kPlayerHeight - kMerge && !deadly(merged[m].hi)) {
                out.places.push_back({merged[m].hi, ceiling});
                out.moves.push_back((merged[m].floor & 2) ? 1 : 0);
            }
        }
        e = xi;
        while (e < ex.size() && ex[e].column == col) ++e;
        merge(ex.data() + xi, e - xi, merged);
        xi = e;
        out.ex_first[k] = static_cast<uint32_t>(out.ex.size());
        out.ex.insert(out.ex.end(), merged.begin(), merged.end());
        e = yi;
        while (e < ey.size() && ey[e].column == col) ++e;
        merge(ey.data() + yi, e - yi, merged);
        yi = e;
        out.ey_first[k] = static_cast<uint32_t>(out.ey.size());
        out.ey.insert(out.ey.end(), merged.begin(), merged.end());
    }
    out.first[columns] = static_cast<uint32_t>(out.places.size());
    out.ex_first[columns] = static_cast<uint32_t>(out.ex.size());
    out.ey_first[columns] = static_cast<uint32_t>(out.ey.size());
    if (!out.kill_first.empty()) out.kill_first[columns] = static_cast<uint32_t>(out.kill.size());
}

// The height a player crosses the segment at, starting from `level`: runs on the segment low
// enough to step onto raise it; false when a run blocks the way.
bool cross(const zspan* spans, uint32_t n, float level, float ceiling, float& out) {
    float l = level;
    for (uint32_t k = 0; k < n; ++k) {
        const zspan& s = spans[k];
        if (s.hi <= l + 1.0f || s.lo >= l + kPlayerHeight - 1.0f) continue;
        if (s.hi > level + kStepUp) return false;
        l = s.hi;
    }
    if (ceiling - l < kPlayerHeight - kMerge) return false;
    out = l;
    return true;
}

// f(0) ... f(n - 1) on up to `workers` threads, each index taken by one; a std::bad_alloc on a
// thread comes back to the caller.
template <typename F>
void parallel(uint32_t workers, uint32_t n, F&& f) {
    qvl::parallel_for(workers, n, f);
}

} // namespace

namespace {

// The walk's working state: the bands of columns as build_rows left them (their places gathered
// into the space, their segment runs and kill runs kept here), and the breadth-first queue.
struct walk_state {
    std::vector<band_out> bands;
    std::vector<uint32_t> band_rows;   // first row of each band, then the end
    std::vector<uint32_t> band_of_row; // the band each row of columns is in
    struct entry {
        uint32_t place, column;
    };
    std::vector<entry> queue;
    size_t head = 0;

    const band_out& band_of(uint64_t column, uint64_t columns_x, uint64_t& local) const {
        const uint32_t b = band_of_row[column / columns_x];
        local = column - uint64_t{band_rows[b]} * columns_x;
        return bands[b];
    }
};

// Columns over everything players collide with and the displacements, one free column of margin
// around; the results of an earlier walk are dropped. False when there is nothing to stand on.
bool lay_out_columns(qvl_space& s) {
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (const brush& b : s.scene.brushes) {
        if (!b.collides) continue;
        for (int a = 0; a < 2; ++a) lo[a] = std::min(lo[a], b.lo[a]), hi[a] = std::max(hi[a], b.hi[a]);
    }
    for (const auto& t : s.scene.displacements)
        for (const v3f& p : t.p) {
            lo[0] = std::min<double>(lo[0], p.x), hi[0] = std::max<double>(hi[0], p.x);
            lo[1] = std::min<double>(lo[1], p.y), hi[1] = std::max<double>(hi[1], p.y);
        }
    s.walked = true;
    qvl::space::build_brush_index(s.scene, false, s.walls);
    qvl::space::build_triangle_index(s.scene.displacements, s.ground);
    s.places.clear();
    s.place_moves.clear();
    s.place_first.clear();
    s.reached.clear();
    s.reached_count = 0;
    s.reached_first.clear();
    s.reached_floors.clear();
    s.spawns = 0;
    s.started.clear();
    s.band = false;
    s.columns_x = s.columns_y = 0;
    if (!(lo[0] <= hi[0])) return false;
    s.column_size = 16;
    auto count = [&](float c) {
        return (static_cast<uint64_t>(std::ceil((hi[0] - lo[0]) / c)) + 2) *
               (static_cast<uint64_t>(std::ceil((hi[1] - lo[1]) / c)) + 2);
    };
    while (count(s.column_size) > kMaxColumns) s.column_size *= 1.25f;
    s.columns_x = static_cast<uint32_t>(std::ceil((hi[0] - lo[0]) / s.column_size)) + 2;
    s.columns_y = static_cast<uint32_t>(std::ceil((hi[1] - lo[1]) / s.column_size)) + 2;
    s.column_origin[0] = lo[0] - s.column_size;
    s.column_origin[1] = lo[1] - s.column_size;
    return true;
}

// The standing test on the threads: each band of rows its columns' places and segment runs (more
// bands than threads, so uneven rows even out; each band writes only its own), then the places of
// all bands gathered into the space's one list, each band copied into its own part at once.
void build_columns(qvl_space& s, uint32_t workers, walk_state& w) {
    const uint32_t t = std::min<uint32_t>(workers * 4, s.columns_y);
    w.bands.assign(t, {});
    w.band_rows.resize(t + 1);
    for (uint32_t i = 0; i <= t; ++i) w.band_rows[i] = static_cast<uint32_t>(uint64_t{s.columns_y} * i / t);
    parallel(workers, t, [&](uint32_t b) { build_rows(s, w.band_rows[b], w.band_rows[b + 1], w.bands[b]); });

    const uint64_t columns = uint64_t{s.columns_x} * s.columns_y;
    std::vector<uint32_t> base(t + 1, 0);
    for (uint32_t b = 0; b < t; ++b) base[b + 1] = base[b] + static_cast<uint32_t>(w.bands[b].places.size());
    s.place_first.resize(columns + 1);
    s.places.resize(base[t]);
    s.place_moves.resize(base[t]);
    parallel(workers, t, [&](uint32_t b) {
        const uint64_t col = uint64_t{w.band_rows[b]} * s.columns_x;
        band_out& o = w.bands[b];
        for (size_t k = 0; k + 1 < o.first.size(); ++k) s.place_first[col + k] = base[b] + o.first[k];
        std::copy(o.places.begin(), o.places.end(), s.places.begin() + base[b]);
        std::copy(o.moves.begin(), o.moves.end(), s.place_moves.begin() + base[b]);
        o.places = {};
        o.moves = {};
        o.first = {};
    });
    s.place_first[columns] = base[t];
    w.band_of_row.resize(s.columns_y);
    for (uint32_t b = 0; b < t; ++b)
        for (uint32_t j = w.band_rows[b]; j < w.band_rows[b + 1]; ++j) w.band_of_row[j] = b;
    s.reached.assign(s.places.size(), 0);
}

// Seeds the walk at the place a player standing at `at` has: the highest floor at most 16 units
// over it, at its column or one next to it (a spawn by a wall, or on a ledge narrower than a
// column); one in the air falls to the floor under it. False when there is none.
bool start_at(qvl_space& s, walk_state& w, const v3f& at) {
    const double fx = (at.x - s.column_origin[0]) / s.column_size,
                 fy = (at.y - s.column_origin[1]) / s.column_size;
    if (!(fx >= 0 && fy >= 0 && fx < s.columns_x && fy < s.columns_y)) return false;
    const uint32_t i0 = static_cast<uint32_t>(fx), j0 = static_cast<uint32_t>(fy);
    uint32_t best = UINT32_MAX;
    uint64_t best_column = 0;
    for (int dj = -1; dj <= 1; ++dj)
        for (int di = -1; di <= 1; ++di) {
            const int64_t i = int64_t{i0} + di, j = int64_t{j0} + dj;
            if (i < 0 || j < 0 || i >= s.columns_x || j >= s.columns_y) continue;
            const uint64_t c = static_cast<uint64_t>(j) * s.columns_x + static_cast<uint64_t>(i);
            for (uint32_t p = s.place_first[c]; p < s.place_first[c + 1]; ++p) {
                const float f = s.places[p].floor;
                if (f > at.z + 16) continue;
                if (best == UINT32_MAX || f > s.places[best].floor) best = p, best_column = c;
            }
        }
    if (best == UINT32_MAX) return false;
    if (!s.reached[best]) {
        s.reached[best] = 1;
        w.queue.push_back({best, static_cast<uint32_t>(best_column)});
    }
    return true;
}

// Whether a player on place `a` can go on to place `b` of the neighbouring column `to`, over the
// segment runs `runs` between the two centres.
bool can_enter(const qvl_space& s, const walk_state& w, const place& a, const place& b, uint64_t to,
               const zspan* runs, uint32_t run_count) {
    // The walk stays in the level the compiler keeps: a place the fill did not reach (a pocket
    // under terrain, behind a gap too thin for the grid) is the void.
    const v3f body = {static_cast<float>(s.column_origin[0] + (to % s.columns_x + 0.5) * s.column_size),
                      static_cast<float>(s.column_origin[1] + (to / s.columns_x + 0.5) * s.column_size),
                      b.floor + 36.0f};
    if (!qvl_space_point_inside(&s, body)) return false;
    if (a.floor - b.floor > kFatalFall) return false;
    // Dropping through a kill volume on the way down kills too.
    if (b.floor < a.floor) {
        uint64_t at = 0;
        const band_out& nb = w.band_of(to, s.columns_x, at);
        if (!nb.kill_first.empty())
            for (uint32_t k = nb.kill_first[at]; k < nb.kill_first[at + 1]; ++k)
                if (nb.kill[k].lo < a.floor + kPlayerHeight && nb.kill[k].hi > b.floor) return false;
    }
    float level;
    return cross(runs, run_count, std::max(a.floor, b.floor), std::min(a.ceiling, b.ceiling), level);
}

// The breadth-first walk over places from the queue: from each reached place to the places of the
// four neighbouring columns a player can enter.
void spread(qvl_space& s, walk_state& w) {
    for (; w.head < w.queue.size(); ++w.head) {
        const uint32_t p = w.queue[w.head].place;
        const uint64_t c = w.queue[w.head].column;
        ++s.reached_count;
        const uint32_t i = static_cast<uint32_t>(c % s.columns_x), j = static_cast<uint32_t>(c / s.columns_x);
        const place a = s.places[p];
        // A lift carries players between its platform and the place right under it (the shaft
        // under a platform no thicker than kLiftPlatform), both ways.
        const auto ride = [&](uint32_t q) {
            if (s.reached[q]) return;
            const v3f body = {static_cast<float>(s.column_origin[0] + (i + 0.5) * s.column_size),
                              static_cast<float>(s.column_origin[1] + (j + 0.5) * s.column_size),
                              s.places[q].floor + 36.0f};
            if (!qvl_space_point_inside(&s, body)) return;
            s.reached[q] = 1;
            w.queue.push_back({q, static_cast<uint32_t>(c)});
        };
        if (s.place_moves[p] && p > s.place_first[c] && a.floor - s.places[p - 1].ceiling <= kLiftPlatform)
            ride(p - 1);
        if (p + 1 < s.place_first[c + 1] && s.place_moves[p + 1] &&
            s.places[p + 1].floor - a.ceiling <= kLiftPlatform)
            ride(p + 1);
        for (int dir = 0; dir < 4; ++dir) {
            // The neighbour, and the column whose segment (east or north of it) lies between them.
            uint64_t to, segment;
            if (dir == 0) {
                if (i + 1 >= s.columns_x) continue;
                to = c + 1, segment = c;
            } else if (dir == 1) {
                if (i == 0) continue;
                to = c - 1, segment = c - 1;
            } else if (dir == 2) {
                if (j + 1 >= s.columns_y) continue;
                to = c + s.columns_x, segment = c;
            } else {
                if (j == 0) continue;
                to = c - s.columns_x, segment = c - s.columns_x;
            }
            uint64_t local = 0;
            const band_out& o = w.band_of(segment, s.columns_x, local);
            const std::vector<uint32_t>& first_run = dir < 2 ? o.ex_first : o.ey_first;
            const zspan* runs = (dir < 2 ? o.ex : o.ey).data() + first_run[local];
            const uint32_t run_count = first_run[local + 1] - first_run[local];
            // A column's places are apart and in order of height, so only those whose ceiling
            // clears a player over this floor and whose floor is within a step can be entered: a
            // short range found by a search.
            const place* first = s.places.data() + s.place_first[to];
            const place* last = s.places.data() + s.place_first[to + 1];
            const float need = a.floor + kPlayerHeight - kMerge;
            const place* from =
                std::lower_bound(first, last, need, [](const place& x, float v) { return x.ceiling < v; });
            for (const place* it = from; it < last; ++it) {
                const uint32_t q = static_cast<uint32_t>(it - s.places.data());
                if (it->floor - a.floor > kStepUp + kMerge) break;
                if (s.reached[q] || !can_enter(s, w, a, *it, to, runs, run_count)) continue;
                s.reached[q] = 1;
                w.queue.push_back({q, static_cast<uint32_t>(to)});
            }
        }
    }
}

// A teleport a reached place stands in sends players on: its destinations start the walk again.
// True when one newly fired and started it somewhere. (Doors need nothing here: they are not
// brushes players collide with.)
bool fire_teleports(qvl_space& s, walk_state& w, std::vector<uint8_t>& fired) {
    bool more = false;
    for (size_t k = 0; k < fired.size(); ++k) {
        if (fired[k]) continue;
        const qvl::space::teleport& tp = s.scene.teleports[k];
        const double c = s.column_size;
        const int64_t i0 =
            std::max<int64_t>(0, static_cast<int64_t>(std::floor((tp.lo[0] - s.column_origin[0]) / c)));
        const int64_t i1 = std::min<int64_t>(
            s.columns_x - 1, static_cast<int64_t>(std::floor((tp.hi[0] - s.column_origin[0]) / c)));
        const int64_t j0 =
            std::max<int64_t>(0, static_cast<int64_t>(std::floor((tp.lo[1] - s.column_origin[1]) / c)));
        const int64_t j1 = std::min<int64_t>(
            s.columns_y - 1, static_cast<int64_t>(std::floor((tp.hi[1] - s.column_origin[1]) / c)));
        bool in = false;
        for (int64_t j = j0; j <= j1 && !in; ++j)
            for (int64_t i = i0; i <= i1 && !in; ++i) {
                const uint64_t col = static_cast<uint64_t>(j) * s.columns_x + static_cast<uint64_t>(i);
                for (uint32_t p = s.place_first[col]; p < s.place_first[col + 1] && !in; ++p)
                    in = s.reached[p] && s.places[p].floor <= tp.hi[2] &&
                         s.places[p].floor + kPlayerHeight >= tp.lo[2];
            }
        if (!in) continue;
        fired[k] = 1;
        for (const qvl::space::named_point& n : s.scene.named)
            if (n.name == tp.target) more = start_at(s, w, n.origin) || more;
    }
    return more;
}

// The reached floors by column, packed, for the lookups the drawing makes per sample.
void record_reached(qvl_space& s) {
    const uint64_t columns = uint64_t{s.columns_x} * s.columns_y;
    s.reached_first.assign(columns + 1, 0);
    s.reached_floors.reserve(s.reached_count);
    for (uint64_t c = 0; c < columns; ++c) {
        s.reached_first[c] = static_cast<uint32_t>(s.reached_floors.size());
        for (uint32_t p = s.place_first[c]; p < s.place_first[c + 1]; ++p)
            if (s.reached[p]) s.reached_floors.push_back(s.places[p].floor);
    }
    s.reached_first[columns] = static_cast<uint32_t>(s.reached_floors.size());
}

} // namespace

extern "C" {

int32_t qvl_space_walk(qvl_space* space, vmf_map* map, int32_t threads) {
    if (!space) return -1;
    qvl_space& s = *space;
    try {
        std::vector<qvl::space::point_entity> points, spawns;
        if (map && map != s.source) {
            if (!qvl::space::collect_points(map, points, spawns)) return -1;
        } else {
            spawns = s.scene.spawns;
        }
        if (!lay_out_columns(s)) return 0;
        walk_state w;
        build_columns(s, qvl::space::thread_count(threads), w);
        for (const qvl::space::point_entity& sp : spawns) {
            if (!start_at(s, w, sp.origin)) continue;
            ++s.spawns;
            s.started.push_back(sp);
        }
        std::vector<uint8_t> fired(s.scene.teleports.size(), 0);
        do spread(s, w);
        while (fire_teleports(s, w, fired));
        record_reached(s);
    } catch (const std::bad_alloc&) {
        log_error("Out of memory for the standing places\n");
        s.places.clear();
        s.place_first.clear();
        s.reached.clear();
        s.columns_x = s.columns_y = 0;
        return -1;
    }
    return static_cast<int32_t>(s.spawns);
}

} // extern "C"

namespace {

bool column_at(const qvl_space& s, double x, double y, uint32_t& i, uint32_t& j) {
    if (!s.walked || s.columns_x == 0) return false;
    const double fx = (x - s.column_origin[0]) / s.column_size, fy = (y - s.column_origin[1]) / s.column_size;
    if (!(fx >= 0 && fy >= 0 && fx < s.columns_x && fy < s.columns_y)) return false;
    i = static_cast<uint32_t>(fx), j = static_cast<uint32_t>(fy);
    return true;
}

} // namespace

extern "C" {

int32_t qvl_space_walk_spawn(const qvl_space* space, uint32_t n, qvl_space_entity* out) {
    if (!space || n >= space->started.size()) return 0;
    if (out) {
        const qvl::space::point_entity& e = space->started[n];
        *out = qvl_space_entity{};
        std::snprintf(out->classname, sizeof out->classname, "%s", e.classname.c_str());
        std::snprintf(out->targetname, sizeof out->targetname, "%s", e.targetname.c_str());
        out->origin = e.origin;
    }
    return 1;
}

int32_t qvl_space_reach_floor(const qvl_space* space, float x, float y, float below, float* z) {
    if (!space) return 0;
    const qvl_space& s = *space;
    uint32_t i, j;
    if (!column_at(s, x, y, i, j)) return 0;
    const uint64_t c = uint64_t{j} * s.columns_x + i;
    bool found = false;
    float best = -kInf;
    for (uint32_t p = s.place_first[c]; p < s.place_first[c + 1]; ++p) {
        if (!s.reached[p] || s.places[p].floor > below) continue;
        if (!found || s.places[p].floor > best) best = s.places[p].floor, found = true;
    }
    if (found && z) *z = best;
    return found ? 1 : 0;
}

int32_t qvl_space_floor_reached(const qvl_space* space, v3f p, float tolerance) {
    if (!space) return 0;
    const qvl_space& s = *space;
    uint32_t i0, j0;
    if (!column_at(s, p.x, p.y, i0, j0) || s.reached_first.empty()) return 0;
    // The three columns of a row next to each other hold their floors next to each other.
    const uint32_t ia = i0 > 0 ? i0 - 1 : 0, ib = std::min(i0 + 1, s.columns_x - 1);
    for (uint32_t j = j0 > 0 ? j0 - 1 : 0; j <= std::min(j0 + 1, s.columns_y - 1); ++j) {
        const uint64_t row = uint64_t{j} * s.columns_x;
        const float* f = s.reached_floors.data();
        for (uint32_t q = s.reached_first[row + ia]; q < s.reached_first[row + ib + 1]; ++q)
            if (std::fabs(f[q] - p.z) <= tolerance) return 1;
    }
    return 0;
}

int32_t qvl_space_reach_bounds(const qvl_space* space, v3f out[2]) {
    if (!space || !out) return 0;
    const qvl_space& s = *space;
    if (!s.walked || s.reached_count == 0) return 0;
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    const uint64_t columns = uint64_t{s.columns_x} * s.columns_y;
    for (uint64_t c = 0; c < columns; ++c) {
        for (uint32_t p = s.place_first[c]; p < s.place_first[c + 1]; ++p) {
            if (!s.reached[p]) continue;
            const double x = s.column_origin[0] + static_cast<double>(c % s.columns_x) * s.column_size;
            const double y = s.column_origin[1] + static_cast<double>(c / s.columns_x) * s.column_size;
            lo[0] = std::min(lo[0], x), hi[0] = std::max(hi[0], x + s.column_size);
            lo[1] = std::min(lo[1], y), hi[1] = std::max(hi[1], y + s.column_size);
            lo[2] = std::min<double>(lo[2], s.places[p].floor),
            hi[2] = std::max<double>(hi[2], s.places[p].floor);
        }
    }
    out[0] = {static_cast<float>(lo[0]), static_cast<float>(lo[1]), static_cast<float>(lo[2])};
    out[1] = {static_cast<float>(hi[0]), static_cast<float>(hi[1]), static_cast<float>(hi[2])};
    return 1;
}

void qvl_space_set_band(qvl_space* space, float zmin, float zmax) {
    if (!space) return;
    qvl_space& s = *space;
    s.band = false;
    s.cut.clear();
    s.cut_floor.clear();
    // With nothing reached (no spawns) there is nothing to cut by: everything kept is shown.
    if (!s.walked || s.columns_x == 0 || s.reached_count == 0) return;
    const uint64_t columns = uint64_t{s.columns_x} * s.columns_y;
    try {
        s.cut.assign(columns, -kInf);
        s.cut_floor.assign(columns, -kInf);
        // Distance in columns to the nearest column with a reached floor in the band.
        std::vector<uint16_t> dist(columns, UINT16_MAX);
        std::vector<uint32_t> queue;
        for (uint64_t c = 0; c < columns; ++c) {
            float best = -kInf, ceiling = -kInf;
            for (uint32_t p = s.place_first[c]; p < s.place_first[c + 1]; ++p) {
                const place& q = s.places[p];
                if (!s.reached[p] || q.floor < zmin || q.floor > zmax) continue;
                if (q.floor > best) best = q.floor, ceiling = q.ceiling;
            }
            if (best > -kInf) {
                s.cut[c] = ceiling;
                s.cut_floor[c] = best;
                dist[c] = 0;
                queue.push_back(static_cast<uint32_t>(c));
            }
        }
        const uint16_t reach = static_cast<uint16_t>(std::ceil(kNearby / s.column_size));
        for (size_t h = 0; h < queue.size(); ++h) {
            const uint32_t c = queue[h];
            const uint16_t d = dist[c];
            if (d >= reach) continue;
            const uint32_t i = c % s.columns_x, j = c / s.columns_x;
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di) {
                    const int64_t x = int64_t{i} + di, y = int64_t{j} + dj;
                    if (x < 0 || y < 0 || x >= s.columns_x || y >= s.columns_y) continue;
                    const uint32_t n = static_cast<uint32_t>(y * s.columns_x + x);
                    if (dist[n] != UINT16_MAX) continue;
                    dist[n] = static_cast<uint16_t>(d + 1);
                    s.cut[n] = kInf;
                    queue.push_back(n);
                }
        }
        s.band = true;
    } catch (const std::bad_alloc&) {
        log_error("Out of memory for the band's cuts\n");
        s.cut.clear();
    }
}

float qvl_space_cut(const qvl_space* space, float x, float y) {
    if (!space) return kInf;
    const qvl_space& s = *space;
    if (!s.band) return kInf;
    uint32_t i, j;
    if (!column_at(s, x, y, i, j)) return -kInf;
    return s.cut[uint64_t{j} * s.columns_x + i];
}

} // extern "C"

namespace {

v3f placed(const m4x3f* m, v3f p) {
    return m ? qvl::place_point(*m, p) : p;
}

v3f turned(const m4x3f* m, v3f n) {
    if (!m) return n;
    return {m->m[0] * n.x + m->m[3] * n.y + m->m[6] * n.z, m->m[1] * n.x + m->m[4] * n.y + m->m[7] * n.z,
            m->m[2] * n.x + m->m[5] * n.y + m->m[8] * n.z};
}

solidgen_vert lerp(const solidgen_vert& a, const solidgen_vert& b, float t) {
    auto mix = [t](v3f u, v3f v) {
        return v3f{u.x + t * (v.x - u.x), u.y + t * (v.y - u.y), u.z + t * (v.z - u.z)};
    };
    return {mix(a.position, b.position), mix(a.normal, b.normal), a.origin};
}

// Keeps the part of a polygon where f(v) <= 0.
template <typename F>
int clip(const solidgen_vert* in, int n, solidgen_vert* out, F&& f) {
    int m = 0;
    for (int i = 0; i < n; ++i) {
        const solidgen_vert& u = in[i];
        const solidgen_vert& v = in[(i + 1) % n];
        const float fu = f(u), fv = f(v);
        if (fu <= 0) out[m++] = u;
        if ((fu < 0 && fv > 0) || (fu > 0 && fv < 0)) out[m++] = lerp(u, v, fu / (fu - fv));
    }
    return m;
}

// A convex polygon of triangle vertices, as the cut's parts are.
struct part {
    solidgen_vert v[40];
    int n = 0;
};

// A half-plane of (x, y): a x + b y <= c.
struct half {
    double a, b, c;
};

// Appends to `out` the parts of `in` outside the convex region the half-planes bound; false when
// a part would need more corners than a part holds or `out` would pass `limit`.
bool subtract_region(const part& in, const half* h, int count, std::vector<part>& out, size_t limit) {
    part cur = in, next;
    for (int k = 0; k < count && cur.n >= 3; ++k) {
        if (cur.n + 1 >= 40) return false;
        const half q = h[k];
        const auto side = [q](const solidgen_vert& v) {
            return static_cast<float>(q.a * v.position.x + q.b * v.position.y - q.c);
        };
        part outside;
        outside.n = clip(cur.v, cur.n, outside.v, [&](const solidgen_vert& v) { return -side(v); });
        if (outside.n >= 3) {
            if (out.size() >= limit) return false;
            out.push_back(outside);
        }
        next.n = clip(cur.v, cur.n, next.v, side);
        cur = next;
    }
    return true;
}

// The section of a brush at height z, as half-planes; false when the height misses the brush.
int section(const qvl_space& s, const brush& b, double z, half* out, int room) {
    int n = 0;
    for (uint32_t k = 0; k < b.count; ++k) {
        const plane& p = s.scene.planes[b.first + k];
        const double c = p.d - p.n[2] * z;
        if (std::fabs(p.n[0]) < 1e-9 && std::fabs(p.n[1]) < 1e-9) {
            if (c < 0) return 0;
            continue;
        }
        if (n == room) return 0;
        out[n++] = {p.n[0], p.n[1], c};
    }
    return n;
}

// The parts of a polygon over the cut that lie where nobody stands on the run's reached floor are
// handed on: over a wall or pillar standing on it (a brush players collide with at a height no step
// reaches above the floor), or over no floor at all (past the floor's edge). So a column that is only
// partly floor shows what is beside the floor, rather than a crack. Without a way to tell within the
// bounds of the work, nothing is handed on, as the column's cut says.
void beside_floor(const qvl_space& s, const solidgen_vert* poly, int n, float floor, const float rect[4],
                  qvl_space_emit_fn emit, void* user) {
    if (n < 3 || n >= 40) return;
    constexpr size_t kParts = 256;
    constexpr int kRoom = 64;
    const double lo[3] = {rect[0], rect[1], static_cast<double>(floor) - kNearFloor},
                 hi[3] = {rect[2], rect[3], static_cast<double>(floor) + kStepUp + 1};
    thread_local std::vector<uint32_t> near, tris;
    thread_local std::vector<part> parts, next;
    qvl::space::nearby(s, s.walls, lo, hi, near);
    qvl::space::candidates(s.ground, lo, hi, tris);
    half h[kRoom];
    const auto put = [&](const part& q) {
        for (int v = 1; v + 1 < q.n; ++v) {
            const solidgen_vert piece[3] = {q.v[0], q.v[v], q.v[v + 1]};
            emit(user, piece);
        }
    };
    part whole;
    std::memcpy(whole.v, poly, sizeof(solidgen_vert) * static_cast<size_t>(n));
    whole.n = n;
    // Over walls and pillars.
    for (const uint32_t bi : near) {
        const int m = section(s, s.scene.brushes[bi], hi[2], h, kRoom);
        if (m == 0) continue;
        part in = whole, out;
        for (int k = 0; k < m && in.n >= 3 && in.n + 1 < 40; ++k) {
            const half q = h[k];
            out.n = clip(in.v, in.n, out.v, [q](const solidgen_vert& v) {
                return static_cast<float>(q.a * v.position.x + q.b * v.position.y - q.c);
            });
            in = out;
        }
        if (in.n >= 3 && in.n + 1 < 40) put(in);
    }
    // Past the floor: what the floor's brushes (their sections a little under it, so a slope or a
    // thin slab counts whole) and the ground's triangles near its height do not hold up.
    parts.assign(1, whole);
    const double under[] = {floor - 0.5, floor - 8.0, floor - 16.0, floor - kNearFloor};
    for (const uint32_t bi : near) {
        for (const double z : under) {
            const int m = section(s, s.scene.brushes[bi], z, h, kRoom);
            if (m == 0) continue;
            next.clear();
            for (const part& q : parts)
                if (!subtract_region(q, h, m, next, kParts)) return;
            parts.swap(next);
            if (parts.empty()) return;
        }
    }
    for (const uint32_t ti : tris) {
        const qvl::space::triangle& t = s.scene.displacements[ti];
        const float zlo = std::min({t.p[0].z, t.p[1].z, t.p[2].z}),
                    zhi = std::max({t.p[0].z, t.p[1].z, t.p[2].z});
        if (zhi < floor - kNearFloor || zlo > floor + kStairStep) continue;
        // The triangle's (x, y) as three half-planes, inside on the left of its edges in either turn.
        const double area =
            (t.p[1].x - t.p[0].x) * (t.p[2].y - t.p[0].y) - (t.p[1].y - t.p[0].y) * (t.p[2].x - t.p[0].x);
        if (!(std::fabs(area) > 1e-9)) continue;
        const double sg = area > 0 ? 1 : -1;
        for (int k = 0; k < 3; ++k) {
            const v3f u = t.p[k], v = t.p[(k + 1) % 3];
            // Left of u -> v: (v - u) x (p - u) >= 0, as a x + b y <= c.
            const double a = sg * (v.y - u.y), b = -sg * (v.x - u.x);
            h[k] = {a, b, a * u.x + b * u.y};
        }
        next.clear();
        for (const part& q : parts)
            if (!subtract_region(q, h, 3, next, kParts)) return;
        parts.swap(next);
        if (parts.empty()) return;
    }
    for (const part& q : parts) put(q);
}

} // namespace

extern "C" void qvl_space_clip(const qvl_space* space, const solidgen_vert* triangles, uint32_t count,
                               const m4x3f* placement, qvl_space_emit_fn emit, void* user) {
    if (!emit || (count && !triangles)) return;
    for (uint32_t t = 0; t < count; ++t) {
        solidgen_vert tri[3];
        for (int k = 0; k < 3; ++k) {
            tri[k] = triangles[3 * static_cast<size_t>(t) + k];
            tri[k].position = placed(placement, tri[k].position);
            tri[k].normal = turned(placement, tri[k].normal);
            tri[k].origin = placed(placement, tri[k].origin);
        }
        if (!space || !space->band) {
            emit(user, tri);
            continue;
        }
        const qvl_space& s = *space;
        float xmin = tri[0].position.x, xmax = xmin, ymin = tri[0].position.y, ymax = ymin;
        float zmin = tri[0].position.z, zmax = zmin;
        for (int k = 1; k < 3; ++k) {
            xmin = std::min(xmin, tri[k].position.x), xmax = std::max(xmax, tri[k].position.x);
            ymin = std::min(ymin, tri[k].position.y), ymax = std::max(ymax, tri[k].position.y);
            zmin = std::min(zmin, tri[k].position.z), zmax = std::max(zmax, tri[k].position.z);
        }
        if (!std::isfinite(xmin + xmax + ymin + ymax + zmin + zmax)) continue;
        const double c = s.column_size;
        const int64_t i0 = static_cast<int64_t>(std::floor((xmin - s.column_origin[0]) / c));
        const int64_t i1 = static_cast<int64_t>(std::floor((xmax - s.column_origin[0]) / c));
        const int64_t j0 = static_cast<int64_t>(std::floor((ymin - s.column_origin[1]) / c));
        const int64_t j1 = static_cast<int64_t>(std::floor((ymax - s.column_origin[1]) / c));
        auto cut_of = [&](int64_t i, int64_t j) {
            if (i < 0 || j < 0 || i >= s.columns_x || j >= s.columns_y) return -kInf;
            return s.cut[static_cast<uint64_t>(j) * s.columns_x + static_cast<uint64_t>(i)];
        };
        auto floor_of = [&](int64_t i, int64_t j) {
            if (i < 0 || j < 0 || i >= s.columns_x || j >= s.columns_y) return -kInf;
            return s.cut_floor[static_cast<uint64_t>(j) * s.columns_x + static_cast<uint64_t>(i)];
        };
        bool whole = true, none = true;
        for (int64_t j = j0; j <= j1 && (whole || none); ++j)
            for (int64_t i = i0; i <= i1 && (whole || none); ++i) {
                const float k = cut_of(i, j);
                whole = whole && k >= zmax;
                none = none && k == -kInf;
            }
        if (whole) {
            emit(user, tri);
            continue;
        }
        if (none) continue;
        // Runs of columns with one cut and one floor along each row; each run's part of the
        // triangle below the cut, and above it the part over what stands on the run's floor.
        for (int64_t j = j0; j <= j1; ++j) {
            const float y0 = static_cast<float>(s.column_origin[1] + j * c),
                        y1 = static_cast<float>(s.column_origin[1] + (j + 1) * c);
            for (int64_t i = i0; i <= i1;) {
                const float k = cut_of(i, j), f = floor_of(i, j);
                int64_t e = i + 1;
                while (e <= i1 && cut_of(e, j) == k && floor_of(e, j) == f) ++e;
                if (k == -kInf || (k <= zmin && !std::isfinite(f))) {
                    i = e;
                    continue;
                }
                const float x0 = static_cast<float>(s.column_origin[0] + i * c),
                            x1 = static_cast<float>(s.column_origin[0] + e * c);
                solidgen_vert a[16], b[16];
                int n = 3;
                std::memcpy(a, tri, sizeof tri);
                n = clip(a, n, b, [x0](const solidgen_vert& v) { return x0 - v.position.x; });
                n = clip(b, n, a, [x1](const solidgen_vert& v) { return v.position.x - x1; });
                n = clip(a, n, b, [y0](const solidgen_vert& v) { return y0 - v.position.y; });
                n = clip(b, n, a, [y1](const solidgen_vert& v) { return v.position.y - y1; });
                if (n < 3) {
                    i = e;
                    continue;
                }
                if (k > zmin) {
                    int below = n;
                    if (k < zmax)
                        below = clip(a, n, b, [k](const solidgen_vert& v) { return v.position.z - k; });
                    const solidgen_vert* part = k < zmax ? b : a;
                    for (int v = 1; v + 1 < below; ++v) {
                        const solidgen_vert piece[3] = {part[0], part[v], part[v + 1]};
                        emit(user, piece);
                    }
                }
                if (k < zmax && std::isfinite(f)) {
                    const int above = clip(a, n, b, [k](const solidgen_vert& v) { return k - v.position.z; });
                    const float rect[4] = {x0, y0, x1, y1};
                    beside_floor(s, b, above, f, rect, emit, user);
                }
                i = e;
            }
        }
    }
}
