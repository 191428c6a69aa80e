// Standing places and the walk: columns of samples, each a list of solid runs of z taken exactly
// from the brushes' planes at the column's centre, and the runs the brushes make on the segments
// between neighbouring centres (so a wall of any thickness between two centres blocks the way).
#include "space/space_detail.hpp"

#include "core/qvl_core.h"
#include "core/qvl_placement.hpp"
#include "core/qvl_thread_scratch.hpp"
#include "core/qvl_threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>
#include <thread>
#include <system_error>
#include <mutex>
#include <memory>
#include <deque>
#include <condition_variable>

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
    // Two buffers used in turn, one read while the other is written. The inner loop stops at 78
    // and a pass of it writes at most two points, so 80 slots are enough.
    tz poly[2][80];
    int count = 4;
    // The starting rectangle covers the whole segment and goes one unit past the brush's bounds,
    // so that the brush's planes and not the rectangle set the range found.
    poly[0][0] = {0, b.lo[2] - 1};
    poly[0][1] = {1, b.lo[2] - 1};
    poly[0][2] = {1, b.hi[2] + 1};
    poly[0][3] = {0, b.hi[2] + 1};
    int cur = 0;
    const double dx = bx - ax, dy = by - ay;
    for (uint32_t k = 0; k < b.count && count > 0; ++k) {
        // Putting x = ax + t dx and y = ay + t dy into the plane gives A t + B z <= C, a
        // half-plane in (t, z).
        const double A = p[k].n[0] * dx + p[k].n[1] * dy, B = p[k].n[2];
        const double C = p[k].d - touch(p[k]) - p[k].n[0] * ax - p[k].n[1] * ay;
        const tz* in = poly[cur];
        tz* outp = poly[cur ^ 1];
        int m = 0;
        for (int i = 0; i < count && m < 78; ++i) {
            const tz u = in[i], v = in[(i + 1) % count];
            // Signed excess over the plane: negative inside, zero on it, positive outside.
            const double fu = A * u.t + B * u.z - C, fv = A * v.t + B * v.z - C;
            if (fu <= 0) outp[m++] = u;
            // Strict signs on both sides keep a corner lying on the plane from being written
            // twice, and keep fu - fv away from zero. With fu = -1 and fv = 3 the cut is at s =
            // 0.25.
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
    // A segment that meets the brush in a single height has no run to block with.
    if (!(hi > lo)) return false;
    // The floor flag is 0 because runs on segments are obstacles for cross(); places are made from
    // the runs at column centres.
    out = {static_cast<float>(lo), static_cast<float>(hi), 0};
    return true;
}

// A polygon of a triangle clipped to a column's square, side by side (x0, x1, then y0, y1; edges
// included): the clip to a column's two x sides serves every row of that column.
struct square_clip {
    struct p3 {
        double x, y, z;
    };
    p3 buf[2][16];
    int n = 0, cur = 0;

    explicit square_clip(const qvl::space::triangle& t) : n(3) {
        for (int k = 0; k < 3; ++k) buf[0][k] = {t.p[k].x, t.p[k].y, t.p[k].z};
    }
    square_clip(const square_clip& o) : n(o.n) { std::copy(o.buf[o.cur], o.buf[o.cur] + o.n, buf[0]); }
    square_clip& operator=(const square_clip&) = delete;

    const p3* corners() const { return buf[cur]; }
    // Keeps the part where f(q) <= 0 for side 0 (x0 - x), 1 (x - x1), 2 (y0 - y) or 3 (y - y1).
    template <int side>
    void clip(double bound) {
        const auto f = [bound](const p3& q) {
            return side == 0 ? bound - q.x : side == 1 ? q.x - bound : side == 2 ? bound - q.y : q.y - bound;
        };
        if (n == 0) return;
        const p3* v = buf[cur];
        double fs[16];
        // A side with every corner inside leaves the polygon as it is, one with every corner
        // outside leaves nothing.
        bool all_in = true, all_out = true;
        for (int k = 0; k < n; ++k) {
            fs[k] = f(v[k]);
            all_in = all_in && fs[k] <= 0;
            all_out = all_out && fs[k] > 0;
        }
        if (all_in) return;
        if (all_out) {
            n = 0;
            return;
        }
        p3* out = buf[cur ^ 1];
        int m = 0;
        for (int k = 0; k < n && m < 14; ++k) {
            const int l = k + 1 < n ? k + 1 : 0;
            const p3 u = v[k], w = v[l];
            const double fu = fs[k], fv = fs[l];
            if (fu <= 0) out[m++] = u;
            if ((fu < 0 && fv > 0) || (fu > 0 && fv < 0)) {
                const double r = fu / (fu - fv);
                out[m++] = {u.x + r * (w.x - u.x), u.y + r * (w.y - u.y), u.z + r * (w.z - u.z)};
            }
        }
        n = m;
        cur ^= 1;
    }
    // The range of z of what is left; false when nothing is.
    bool range(double& lo, double& hi) const {
        if (n == 0) return false;
        const p3* v = buf[cur];
        lo = hi = v[0].z;
        for (int k = 1; k < n; ++k) lo = std::min(lo, v[k].z), hi = std::max(hi, v[k].z);
        return true;
    }
};

// Range of z of a triangle over the square [x0, x1] x [y0, y1]: the triangle clipped to it, edges
// included; false when they do not meet. The plain form of square_clip, for plain_column.
bool triangle_over_square(const qvl::space::triangle& t, double x0, double y0, double x1, double y1,
                          double& lo, double& hi) {
    struct p3 {
        double x, y, z;
    };
    // A triangle cut by four lines has at most seven corners, well within the 16 slots.
    p3 poly[2][16];
    int n = 3;
    for (int k = 0; k < 3; ++k) poly[0][k] = {t.p[k].x, t.p[k].y, t.p[k].z};
    int cur = 0;
    for (int side = 0; side < 4 && n > 0; ++side) {
        const p3* in = poly[cur];
        p3* out = poly[cur ^ 1];
        int m = 0;
        // How far a point lies outside the current side of the square; zero or less is kept, which
        // is what counts a triangle that just touches the edge.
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
    // Height is linear over the triangle, so its extremes over the square are found at the corners
    // of the clipped polygon.
    lo = hi = poly[cur][0].z;
    for (int k = 1; k < n; ++k) lo = std::min(lo, poly[cur][k].z), hi = std::max(hi, poly[cur][k].z);
    return true;
}

// A run with the column it belongs to, numbered over the whole grid and not from the start of the
// band.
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
    // The runs must come ordered by lo, as comparing with the last merged run alone depends on it.
    // With n = 0 the result is empty.
    out.clear();
    for (size_t i = 0; i < n; ++i) {
        const zspan s = r[i].span;
        // Runs of 0 to 64 and 64.3 to 80 become one of 0 to 80, so a hairline gap between stacked
        // brushes is not taken for a ceiling.
        if (!out.empty() && s.lo <= out.back().hi + kMerge) {
            zspan& m = out.back();
            // A clearly higher top replaces the floor flag, so a steep cap over a flat brush takes
            // its floor away. Tops within 0.5 of each other count as level and either may supply
            // the floor: a floor at 64 joined by a plain run up to 64.3 stays a floor, now at
            // 64.3. A run ending lower changes nothing.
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

// Records of one row of columns grouped by column (a counting pass keeps brush order within a
// column): start[i] .. start[i + 1] - 1 are column i's. `sorted` is scratch.
void group_by_column(std::vector<record>& r, uint32_t base, uint32_t columns, std::vector<record>& sorted,
                     std::vector<uint32_t>& start) {
    start.assign(columns + 1, 0);
    for (const record& x : r) ++start[x.column - base + 1];
    for (uint32_t k = 0; k < columns; ++k) start[k + 1] += start[k];
    sorted.resize(r.size());
    for (const record& x : r) sorted[start[x.column - base]++] = x;
    // start[k] now holds where column k + 1 begins.
    for (uint32_t k = columns; k > 0; --k) start[k] = start[k - 1];
    start[0] = 0;
    r.swap(sorted);
}

// What the standing test finds over a block of columns: per column (x fastest within the block)
// its places, the runs on the segments east and north of its centre, and the kill volumes' runs.
struct block_out {
    uint32_t i0 = 0, j0 = 0, w = 0, h = 0; // columns i0 .. i0 + w - 1 of rows j0 .. j0 + h - 1
    std::vector<uint32_t> first;           // per column, into places
    std::vector<place> places;
    std::vector<uint8_t> moves; // per place: it stands on a moving brush
    std::vector<uint32_t> ex_first, ey_first;
    std::vector<zspan> ex, ey;
    std::vector<uint32_t> kill_first; // per column, into kill (empty without kill volumes)
    std::vector<zspan> kill;
};

struct walk_grid {
    const qvl_space& s;
    double cx(uint32_t i) const { return s.column_origin[0] + (i + 0.5) * s.column_size; }
    double cy(uint32_t j) const { return s.column_origin[1] + (j + 0.5) * s.column_size; }
};

// Columns (ia..ib) and rows (ja..jb) an item gives runs to.
struct row_item {
    uint32_t index;
    uint32_t ia, ib, ja, jb;
    uint32_t floor; // triangles: 1 facing up at a walkable slope, | 2 facing up at all
};

// Centres (origin + (i + 0.5) c) within [lo, hi].
bool centre_range(double lo, double hi, double origin, double c, uint32_t n, uint32_t& a, uint32_t& b) {
    const double fa = std::ceil((lo - origin) / c - 0.5), fb = std::floor((hi - origin) / c - 0.5);
    if (fb < 0 || fa > n - 1.0 || fb < fa) return false;
    a = static_cast<uint32_t>(std::max(0.0, fa));
    b = static_cast<uint32_t>(std::min(n - 1.0, fb));
    return true;
}

// The columns a brush players collide with gives runs to: its centres, and one centre further
// down for the segments that start one centre before.
bool brush_item(const qvl_space& s, uint32_t k, row_item& it) {
    const brush& b = s.scene.brushes[k];
    if (!b.collides) return false;
    const double c = s.column_size;
    it = {k, 0, 0, 0, 0, 0};
    return centre_range(b.lo[0] - c, b.hi[0], s.column_origin[0], c, s.columns_x, it.ia, it.ib) &&
           centre_range(b.lo[1] - c, b.hi[1], s.column_origin[1], c, s.columns_y, it.ja, it.jb);
}

// A displacement triangle gives every column it overlaps the run of its heights over it; false for
// one of no area seen from above (it gives none).
bool triangle_item(const qvl_space& s, uint32_t k, row_item& it) {
    const qvl::space::triangle& t = s.scene.displacements[k];
    const double c = s.column_size;
    const v3f a = t.p[0], b = t.p[1], d = t.p[2];
    const double xmin = std::min({a.x, b.x, d.x}), xmax = std::max({a.x, b.x, d.x});
    const double ymin = std::min({a.y, b.y, d.y}), ymax = std::max({a.y, b.y, d.y});
    const double fa = std::floor((xmin - s.column_origin[0]) / c),
                 fb = std::floor((xmax - s.column_origin[0]) / c);
    const double ga = std::floor((ymin - s.column_origin[1]) / c),
                 gb = std::floor((ymax - s.column_origin[1]) / c);
    if (fb < 0 || gb < 0 || fa > s.columns_x - 1.0 || ga > s.columns_y - 1.0) return false;
    it = {k,
          static_cast<uint32_t>(std::max(0.0, fa)),
          static_cast<uint32_t>(std::min(s.columns_x - 1.0, fb)),
          static_cast<uint32_t>(std::max(0.0, ga)),
          static_cast<uint32_t>(std::min(s.columns_y - 1.0, gb)),
          0};
    const double e1x = b.x - a.x, e1y = b.y - a.y, e2x = d.x - a.x, e2y = d.y - a.y;
    const double area = e1x * e2y - e1y * e2x;
    if (!(std::fabs(area) > 1e-9)) return false;
    const double nx = e1y * (d.z - a.z) - (b.z - a.z) * e2y, ny = (b.z - a.z) * e2x - e1x * (d.z - a.z);
    const double nz = area, len = std::sqrt(nx * nx + ny * ny + nz * nz);
    // Clockwise seen from above is facing up.
    it.floor = (area < 0 && -nz / len >= kFloorNormal ? 1u : 0u) | (area < 0 ? 2u : 0u);
    return true;
}

// The column centres a kill volume covers.
bool kill_item(const qvl_space& s, uint32_t k, row_item& it) {
    const brush& b = s.scene.kills[k];
    const double c = s.column_size;
    it = {k, 0, 0, 0, 0, 0};
    return centre_range(b.lo[0], b.hi[0], s.column_origin[0], c, s.columns_x, it.ia, it.ib) &&
           centre_range(b.lo[1], b.hi[1], s.column_origin[1], c, s.columns_y, it.ja, it.jb);
}

// Columns are built in square blocks of this many columns a side, each when the walk first needs
// it: a walk that keeps to a part of the level builds that part only.
constexpr uint32_t kBlock = 16;

// The items of the standing test by the blocks they reach (brushes, triangles, kill volumes).
struct block_index {
    uint32_t bx = 0, by = 0;
    std::vector<uint32_t> first[3]; // per block, into items
    std::vector<uint32_t> items[3];

    void build(const qvl_space& s) {
        bx = (s.columns_x + kBlock - 1) / kBlock, by = (s.columns_y + kBlock - 1) / kBlock;
        const uint32_t counts[3] = {static_cast<uint32_t>(s.scene.brushes.size()),
                                    static_cast<uint32_t>(s.scene.displacements.size()),
                                    static_cast<uint32_t>(s.scene.kills.size())};
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<uint32_t>& f = first[kind];
            f.assign(uint64_t{bx} * by + 1, 0);
            // Counts, then the lists, so that each block lists its items in order.
            for (int pass = 0; pass < 2; ++pass) {
                std::vector<uint32_t> at;
                if (pass == 1) {
                    for (size_t b = 0; b + 1 < f.size(); ++b) f[b + 1] += f[b];
                    items[kind].resize(f.back());
                    at.assign(f.begin(), f.end() - 1);
                }
                for (uint32_t k = 0; k < counts[kind]; ++k) {
                    row_item it;
                    if (!(kind == 0   ? brush_item(s, k, it)
                          : kind == 1 ? triangle_item(s, k, it)
                                      : kill_item(s, k, it)))
                        continue;
                    for (uint32_t y = it.ja / kBlock; y <= it.jb / kBlock; ++y)
                        for (uint32_t x = it.ia / kBlock; x <= it.ib / kBlock; ++x) {
                            const uint64_t b = uint64_t{y} * bx + x;
                            if (pass == 0)
                                ++f[b + 1];
                            else
                                items[kind][at[b]++] = k;
                        }
                }
            }
        }
    }
};

// A box brush's run over the columns a..b of one row: the same at every column.
struct box_run {
    uint32_t a, b;
    zspan z;
};

// The first index in [lo, hi] where a predicate that turns from false to true holds (hi + 1 when
// none does).
template <typename P>
int64_t first_where(int64_t lo, int64_t hi, P&& p) {
    while (lo <= hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (p(static_cast<uint32_t>(mid)))
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return lo;
}

// One of a row's three lists of runs (at the centres, on the segments east, on the segments
// north): the box runs swept along the row, and the other runs grouped by column. A column's runs
// are the box runs over it with its own, so a column with none of its own beside one with none,
// where no box run starts or ends, has the runs of the column before.
struct row_list {
    std::vector<box_run> boxes;
    std::vector<record> own;
    std::vector<uint32_t> own_start;
    std::vector<uint32_t> by_start, by_end; // box runs ordered by a, by b
    std::vector<uint32_t> active;
    size_t next_start = 0, next_end = 0;

    void begin(uint32_t base, uint32_t columns, std::vector<record>& scratch) {
        group_by_column(own, base, columns, scratch, own_start);
        by_start.resize(boxes.size());
        for (uint32_t k = 0; k < boxes.size(); ++k) by_start[k] = k;
        by_end = by_start;
        std::sort(by_start.begin(), by_start.end(),
                  [&](uint32_t x, uint32_t y) { return boxes[x].a < boxes[y].a; });
        std::sort(by_end.begin(), by_end.end(),
                  [&](uint32_t x, uint32_t y) { return boxes[x].b < boxes[y].b; });
        active.clear();
        next_start = next_end = 0;
    }
    // Runs of its own of the row's k-th column.
    uint32_t own_count(uint32_t k) const { return own_start[k + 1] - own_start[k]; }
    // Moves the sweep to column i (columns in order); true when the box runs over it changed.
    bool advance(uint32_t i) {
        bool changed = false;
        while (next_end < by_end.size() && boxes[by_end[next_end]].b < i) {
            const uint32_t k = by_end[next_end++];
            const auto it = std::find(active.begin(), active.end(), k);
            if (it != active.end()) *it = active.back(), active.pop_back(), changed = true;
        }
        while (next_start < by_start.size() && boxes[by_start[next_start]].a <= i) {
            const uint32_t k = by_start[next_start++];
            if (boxes[k].b >= i) active.push_back(k), changed = true;
        }
        return changed;
    }
    // The runs of the row's k-th column (column number col), merged.
    void merged(uint32_t col, uint32_t k, std::vector<record>& runs, std::vector<zspan>& out) const {
        runs.clear();
        for (const uint32_t b : active) runs.push_back({col, boxes[b].z});
        runs.insert(runs.end(), own.begin() + own_start[k], own.begin() + own_start[k + 1]);
        if (runs.size() > 1) std::sort(runs.begin(), runs.end(), by_column);
        merge(runs.data(), runs.size(), out);
    }
};

// A column's places from its merged runs: the top of a run players stand on with room for a
// player up to the next run, unless a kill volume is there.
void places_of(const std::vector<zspan>& merged, const record* kill, uint32_t kills, block_out& out) {
    // A player standing there would be in a kill volume: no place.
    const auto deadly = [&](float floor) {
        for (uint32_t q = 0; q < kills; ++q)
            if (kill[q].span.lo < floor + kPlayerHeight && kill[q].span.hi > floor) return true;
        return false;
    };
    for (size_t m = 0; m < merged.size(); ++m) {
        if (!merged[m].floor) continue;
        const float ceiling = m + 1 < merged.size() ? merged[m + 1].lo : kInf;
        if (ceiling - merged[m].hi >= kPlayerHeight - kMerge && !deadly(merged[m].hi)) {
            out.places.push_back({merged[m].hi, ceiling});
            out.moves.push_back((merged[m].floor & 2) ? 1 : 0);
        }
    }
}

// The standing test of one block, a row at a time: each row's runs from the items reaching it,
// merged by column into the block's places and segment runs. A column's runs depend on nothing but
// the items over it, so the blocks may be built in any order, on any thread.
// Working lists of the standing test, kept by each thread from block to block.
struct block_scratch {
    std::vector<row_item> items[3];
    std::vector<std::vector<record>> ground;
    row_list centre, ex, ey;
    std::vector<record> kill, sorted, runs;
    std::vector<uint32_t> kill_start;
    std::vector<zspan> merged;
};

void build_block(const qvl_space& s, const block_index& ix, uint32_t block, block_out& out) {
    block_scratch& z = qvl::thread_scratch<block_scratch>();
    const walk_grid g{s};
    const std::vector<plane>& planes = s.scene.planes;
    const double c = s.column_size;
    const uint32_t i0 = block % ix.bx * kBlock, j0 = block / ix.bx * kBlock;
    const uint32_t i1 = std::min(i0 + kBlock, s.columns_x), j1 = std::min(j0 + kBlock, s.columns_y);
    out.i0 = i0, out.j0 = j0, out.w = i1 - i0, out.h = j1 - j0;
    // The block's items, their columns and rows clipped to it.
    std::vector<row_item>* items = z.items;
    for (int kind = 0; kind < 3; ++kind) {
        items[kind].clear();
        for (uint32_t q = ix.first[kind][block]; q < ix.first[kind][block + 1]; ++q) {
            const uint32_t k = ix.items[kind][q];
            row_item it;
            if (!(kind == 0   ? brush_item(s, k, it)
                  : kind == 1 ? triangle_item(s, k, it)
                              : kill_item(s, k, it)))
                continue;
            it.ia = std::max(it.ia, i0), it.ib = std::min(it.ib, i1 - 1);
            it.ja = std::max(it.ja, j0), it.jb = std::min(it.jb, j1 - 1);
            if (it.ia <= it.ib && it.ja <= it.jb) items[kind].push_back(it);
        }
    }
    const std::vector<row_item>& brushes = items[0];
    const std::vector<row_item>& tris = items[1];
    const std::vector<row_item>& kills = items[2];

    const uint32_t columns = out.w * out.h;
    out.first.assign(columns + 1, 0);
    if (!s.scene.kills.empty()) out.kill_first.assign(columns + 1, 0);
    out.ex_first.assign(columns + 1, 0);
    out.ey_first.assign(columns + 1, 0);
    // Displacement surfaces are thin, and their triangles small: each one gives every column it
    // overlaps the run of its heights over that column, so that no crack between triangles (nor
    // a centre between two of them) lets a player fall through the ground. A steep triangle gives
    // its column a run that blocks like a wall.
    std::vector<std::vector<record>>& ground = z.ground;
    ground.resize(std::max<size_t>(ground.size(), out.h));
    for (uint32_t r = 0; r < out.h; ++r) ground[r].clear();
    for (const row_item& it : tris) {
        const qvl::space::triangle& t = s.scene.displacements[it.index];
        for (uint32_t i = it.ia; i <= it.ib; ++i) {
            const double x0 = s.column_origin[0] + i * c;
            square_clip strip(t);
            strip.clip<0>(x0);
            strip.clip<1>(x0 + c);
            if (strip.n == 0) continue;
            // Rows the strip lies wholly south or north of give nothing (every corner outside one
            // of their sides).
            double ymin = strip.corners()[0].y, ymax = ymin;
            for (int k = 1; k < strip.n; ++k)
                ymin = std::min(ymin, strip.corners()[k].y), ymax = std::max(ymax, strip.corners()[k].y);
            for (uint32_t j = it.ja; j <= it.jb; ++j) {
                const double y0 = s.column_origin[1] + j * c;
                if (ymax < y0) break;
                if (ymin > y0 + c) continue;
                square_clip sq(strip);
                sq.clip<2>(y0);
                sq.clip<3>(y0 + c);
                double lo = 0, hi = 0;
                if (!sq.range(lo, hi)) continue;
                // Over a column a bumpy slope rises a little whatever its steepest triangle: one
                // facing up that rises no more than a stair's step there is stood on.
                const uint32_t stand = (it.floor & 1) || ((it.floor & 2) && hi - lo <= kStairStep);
                ground[j - j0].push_back(
                    {j * s.columns_x + i, {static_cast<float>(lo), static_cast<float>(hi), stand}});
            }
        }
    }
    row_list &centre = z.centre, &ex = z.ex, &ey = z.ey;
    std::vector<record>&kill = z.kill, &scratch = z.sorted, &runs = z.runs;
    std::vector<uint32_t>& kill_start = z.kill_start;
    std::vector<zspan>& merged = z.merged;
    for (uint32_t j = j0; j < j1; ++j) {
        for (row_list* l : {&centre, &ex, &ey}) l->boxes.clear(), l->own.clear();
        kill.clear();
        const double y = g.cy(j);
        for (const row_item& it : brushes) {
            if (j < it.ja || j > it.jb) continue;
            const brush& b = s.scene.brushes[it.index];
            const plane* p = planes.data() + b.first;
            if (b.box) {
                // The brush is its box: the same run over every sample within it, so over a range
                // of columns of the row (the tests per column are monotone along it).
                const zspan z{static_cast<float>(b.lo[2] + kTouch), static_cast<float>(b.hi[2] - kTouch),
                              b.moves ? 3u : 1u};
                const zspan side{z.lo, z.hi, 0};
                const double x0 = b.lo[0] + kSide, x1 = b.hi[0] - kSide, y0 = b.lo[1] + kSide,
                             y1 = b.hi[1] - kSide;
                const bool row_in = y >= y0 && y <= y1;
                const int64_t lo = it.ia, hi = it.ib;
                // Centres within the box along x (x0 <= x <= x1).
                const int64_t in_a = first_where(lo, hi, [&](uint32_t i) { return g.cx(i) >= x0; });
                const int64_t in_b = first_where(lo, hi, [&](uint32_t i) { return g.cx(i) > x1; }) - 1;
                if (in_a <= in_b) {
                    const auto a = static_cast<uint32_t>(in_a), e = static_cast<uint32_t>(in_b);
                    if (row_in) centre.boxes.push_back({a, e, z});
                    if (j + 1 < s.columns_y && y + c >= y0 && y <= y1) ey.boxes.push_back({a, e, side});
                }
                if (row_in) {
                    // Segments east: x + c >= x0 and x <= x1, with a column east of it.
                    const int64_t ea = first_where(lo, hi, [&](uint32_t i) { return g.cx(i) + c >= x0; });
                    const int64_t eb = std::min<int64_t>(in_b, int64_t{s.columns_x} - 2);
                    if (ea <= eb)
                        ex.boxes.push_back({static_cast<uint32_t>(ea), static_cast<uint32_t>(eb), side});
                }
                continue;
            }
            const bool row_in = y >= b.lo[1] && y <= b.hi[1];
            for (uint32_t i = it.ia; i <= it.ib; ++i) {
                const double x = g.cx(i);
                const uint32_t col = j * s.columns_x + i;
                const bool col_in = x >= b.lo[0] && x <= b.hi[0];
                zspan z;
                if (row_in && col_in && point_range(p, b.count, x, y, z)) {
                    if (b.moves && z.floor) z.floor |= 2;
                    centre.own.push_back({col, z});
                }
                if (row_in && i + 1 < s.columns_x && x + c >= b.lo[0] &&
                    segment_range(b, p, x, y, x + c, y, z))
                    ex.own.push_back({col, z});
                if (col_in && j + 1 < s.columns_y && y + c >= b.lo[1] &&
                    segment_range(b, p, x, y, x, y + c, z))
                    ey.own.push_back({col, z});
            }
        }
        centre.own.insert(centre.own.end(), ground[j - j0].begin(), ground[j - j0].end());
        // Kill volumes: the runs of each at the column centres it covers.
        for (const row_item& it : kills) {
            if (j < it.ja || j > it.jb) continue;
            const brush& b = s.scene.kills[it.index];
            for (uint32_t i = it.ia; i <= it.ib; ++i) {
                zspan z;
                if (point_range(planes.data() + b.first, b.count, g.cx(i), y, z))
                    kill.push_back({j * s.columns_x + i, z});
            }
        }
        const uint32_t base = j * s.columns_x + i0;
        group_by_column(kill, base, out.w, scratch, kill_start);
        for (uint32_t k = 0; k < out.w; ++k)
            if (kill_start[k + 1] - kill_start[k] > 1)
                std::sort(kill.begin() + kill_start[k], kill.begin() + kill_start[k + 1], by_column);
        for (row_list* l : {&centre, &ex, &ey}) l->begin(base, out.w, scratch);
        const auto same_kills = [&](uint32_t k) {
            const uint32_t n = kill_start[k + 1] - kill_start[k];
            if (n != kill_start[k] - kill_start[k - 1]) return false;
            for (uint32_t q = 0; q < n; ++q) {
                const zspan& u = kill[kill_start[k] + q].span;
                const zspan& v = kill[kill_start[k - 1] + q].span;
                if (u.lo != v.lo || u.hi != v.hi) return false;
            }
            return true;
        };
        for (uint32_t k = 0; k < out.w; ++k) {
            const uint32_t i = i0 + k, col = base + k, at = (j - j0) * out.w + k;
            if (!out.kill_first.empty()) {
                out.kill_first[at] = static_cast<uint32_t>(out.kill.size());
                for (uint32_t q = kill_start[k]; q < kill_start[k + 1]; ++q) out.kill.push_back(kill[q].span);
            }
            // A column like the one before (nothing of its own, the same box runs over it and the
            // same kill volumes) has its places and runs.
            const bool centre_changed = centre.advance(i);
            const uint32_t from = out.first[at] = static_cast<uint32_t>(out.places.size());
            if (k > 0 && !centre_changed && centre.own_count(k) == 0 && centre.own_count(k - 1) == 0 &&
                same_kills(k)) {
                for (uint32_t q = out.first[at - 1]; q < from; ++q) {
                    out.places.push_back(out.places[q]);
                    out.moves.push_back(out.moves[q]);
                }
            } else {
                centre.merged(col, k, runs, merged);
                places_of(merged, kill.data() + kill_start[k], kill_start[k + 1] - kill_start[k], out);
            }
            for (auto [list, first, spans] :
                 {std::tuple{&ex, &out.ex_first, &out.ex}, std::tuple{&ey, &out.ey_first, &out.ey}}) {
                const bool changed = list->advance(i);
                const uint32_t start = (*first)[at] = static_cast<uint32_t>(spans->size());
                if (k > 0 && !changed && list->own_count(k) == 0 && list->own_count(k - 1) == 0) {
                    for (uint32_t q = (*first)[at - 1]; q < start; ++q) spans->push_back((*spans)[q]);
                } else {
                    list->merged(col, k, runs, merged);
                    spans->insert(spans->end(), merged.begin(), merged.end());
                }
            }
        }
    }
    out.first[columns] = static_cast<uint32_t>(out.places.size());
    out.ex_first[columns] = static_cast<uint32_t>(out.ex.size());
    out.ey_first[columns] = static_cast<uint32_t>(out.ey.size());
    if (!out.kill_first.empty()) out.kill_first[columns] = static_cast<uint32_t>(out.kill.size());
}

// The height a player crosses the segment at, starting from `level`: runs on the segment low
// enough to step onto raise it; false when a run blocks the way.
bool cross(const zspan* spans, uint32_t n, float level, float ceiling, float& out) {
    // The runs come in order of height, so l climbs from one to the next like feet on steps.
    float l = level;
    for (uint32_t k = 0; k < n; ++k) {
        const zspan& s = spans[k];
        // Skips runs that do not meet the body: tops no more than a unit above the feet, and
        // undersides 71 units or more above them.
        if (s.hi <= l + 1.0f || s.lo >= l + kPlayerHeight - 1.0f) continue;
        // The limit counts from the starting level and not from l, so that small steps cannot add
        // up to a climb. From level 0, a run of 0 to 40 raises l to 40, and another of 50 to 70
        // then blocks, since 70 is over 64.
        if (s.hi > level + kStepUp) return false;
        l = s.hi;
    }
    // Stepping up uses headroom, so the space under the ceiling is checked again from the raised
    // height.
    if (ceiling - l < kPlayerHeight - kMerge) return false;
    out = l;
    return true;
}

bool g_on_demand = true;

} // namespace

namespace {

// Builds the walk's blocks, each once: the walk asks for a block when it needs it (and the block is
// built there and then, unless a worker has it in hand), and on more than one thread it names the
// blocks around the ones it uses, which workers build ahead of it. What a block holds does not
// depend on who built it, nor when.
class block_builder {
public:
    block_builder(const qvl_space& s, const block_index& ix, uint32_t workers)
        : s_(s), ix_(ix), blocks_(uint64_t{ix.bx} * ix.by), state_(new std::atomic<uint8_t>[blocks_.size()]) {
        for (size_t b = 0; b < blocks_.size(); ++b) state_[b].store(kNone, std::memory_order_relaxed);
        for (uint32_t k = 1; k < workers; ++k) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error& e) {
                qvl::report_thread_shortfall(k, workers, e.what());
                break;
            } catch (const std::bad_alloc&) {
                qvl::report_thread_shortfall(k, workers, "out of memory");
                break;
            }
        }
    }
    ~block_builder() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        work_.notify_all();
        threads_.clear(); // joined
    }
    block_builder(const block_builder&) = delete;
    block_builder& operator=(const block_builder&) = delete;

    bool ahead() const { return !threads_.empty(); }

    // The block, built. Throws std::bad_alloc when a worker ran out of memory building one.
    const block_out& get(uint32_t b) {
        uint8_t st = state_[b].load(std::memory_order_acquire);
        if (st == kBuilt) return blocks_[b];
        if ((st == kNone || st == kQueued) && state_[b].compare_exchange_strong(st, kBuilding)) {
            build_block(s_, ix_, b, blocks_[b]);
            state_[b].store(kBuilt, std::memory_order_release);
            return blocks_[b];
        }
        std::unique_lock<std::mutex> hold(lock_);
        done_.wait(hold, [&] { return failed_ || state_[b].load(std::memory_order_acquire) == kBuilt; });
        if (failed_) throw std::bad_alloc();
        return blocks_[b];
    }
    // Blocks the walk may soon need, for the workers to build; a worker is woken only when one is
    // waiting for work.
    void ahead_of_time(const uint32_t* blocks, uint32_t count) {
        if (threads_.empty()) return;
        uint32_t queued = 0, idle = 0;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            for (uint32_t k = 0; k < count; ++k) {
                uint8_t st = kNone;
                if (!state_[blocks[k]].compare_exchange_strong(st, kQueued)) continue;
                queue_.push_back(blocks[k]);
                ++queued;
            }
            idle = idle_;
        }
        // As many workers as there are new blocks: waking every idle one for a block or two costs
        // the walk more than the workers save it.
        for (uint32_t k = 0; k < std::min(queued, idle); ++k) work_.notify_one();
    }
    bool built(uint32_t b) const { return state_[b].load(std::memory_order_acquire) == kBuilt; }
    const block_out& at(uint32_t b) const { return blocks_[b]; }

private:
    static constexpr uint8_t kNone = 0, kQueued = 1, kBuilding = 2, kBuilt = 3;

    void work() {
        for (;;) {
            uint32_t b = 0;
            {
                std::unique_lock<std::mutex> hold(lock_);
                ++idle_;
                work_.wait(hold, [&] { return stop_ || !queue_.empty(); });
                --idle_;
                if (stop_) return;
                b = queue_.front();
                queue_.pop_front();
            }
            uint8_t st = kQueued;
            if (!state_[b].compare_exchange_strong(st, kBuilding)) continue; // the walk took it
            bool ok = true;
            try {
                build_block(s_, ix_, b, blocks_[b]);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
            {
                const std::lock_guard<std::mutex> hold(lock_);
                if (ok)
                    state_[b].store(kBuilt, std::memory_order_release);
                else
                    failed_ = true;
            }
            done_.notify_all();
        }
    }

    const qvl_space& s_;
    const block_index& ix_;
    std::vector<block_out> blocks_;
    std::unique_ptr<std::atomic<uint8_t>[]> state_;
    std::mutex lock_;
    std::condition_variable work_, done_;
    std::deque<uint32_t> queue_;
    bool stop_ = false, failed_ = false;
    uint32_t idle_ = 0;                 // workers waiting for work
    std::vector<std::jthread> threads_; // last: joined before the rest goes
};

// The walk's working state: the blocks (their places numbered block by block as the walk first
// uses them, for the reached flags) and the breadth-first queue. What is reached does not depend
// on the order places are taken in.
struct walk_state {
    block_index ix;
    std::unique_ptr<block_builder> builder;
    std::vector<uint32_t> number; // per block: the walk's number of its first place; none while unused
    std::vector<uint8_t> reached; // per place, by the walk's numbers
    struct entry {
        uint32_t place, column;
    };
    std::vector<entry> queue;
    size_t head = 0;
    static constexpr uint32_t kUnused = UINT32_MAX;

    // The block holding column (i, j), built and numbered, with the column's index in it and the
    // walk's number of the block's first place. The first use of a block names the blocks around
    // it to be built ahead.
    const block_out& at(uint32_t i, uint32_t j, uint32_t& local, uint32_t& first) {
        const uint32_t bx = i / kBlock, by = j / kBlock, b = by * ix.bx + bx;
        const block_out& o = builder->get(b);
        if (number[b] == kUnused) {
            number[b] = static_cast<uint32_t>(reached.size());
            reached.resize(reached.size() + o.places.size(), 0);
            if (builder->ahead()) {
                uint32_t around[9], n = 0;
                for (uint32_t y = by > 0 ? by - 1 : 0; y <= std::min(by + 1, ix.by - 1); ++y)
                    for (uint32_t x = bx > 0 ? bx - 1 : 0; x <= std::min(bx + 1, ix.bx - 1); ++x)
                        around[n++] = y * ix.bx + x;
                builder->ahead_of_time(around, n);
            }
        }
        local = (j - o.j0) * o.w + (i - o.i0);
        first = number[b];
        return o;
    }
    const block_out& at(const qvl_space& s, uint64_t column, uint32_t& local, uint32_t& first) {
        return at(static_cast<uint32_t>(column % s.columns_x), static_cast<uint32_t>(column / s.columns_x),
                  local, first);
    }
    bool used(uint32_t i, uint32_t j) const { return number[j / kBlock * ix.bx + i / kBlock] != kUnused; }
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
    s.places_found = 0;
    s.reached_count = 0;
    s.reached_first.clear();
    s.reached_places.clear();
    s.near_lo.clear();
    s.near_hi.clear();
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

// The walk's blocks indexed, and their builder with its workers; when the walk is not on demand,
// every block built before it.
void prepare_blocks(const qvl_space& s, uint32_t workers, walk_state& w) {
    w.ix.build(s);
    const uint32_t blocks = w.ix.bx * w.ix.by;
    w.builder = std::make_unique<block_builder>(s, w.ix, g_on_demand ? workers : 1);
    w.number.assign(blocks, walk_state::kUnused);
    if (g_on_demand) return;
    qvl::parallel_for(workers, blocks, [&](uint32_t b) { w.builder->get(b); });
}

// The columns a player standing at `at` may start from: its column and those next to it.
template <typename F>
bool around(const qvl_space& s, const v3f& at, F&& f) {
    const double fx = (at.x - s.column_origin[0]) / s.column_size,
                 fy = (at.y - s.column_origin[1]) / s.column_size;
    if (!(fx >= 0 && fy >= 0 && fx < s.columns_x && fy < s.columns_y)) return false;
    const uint32_t i0 = static_cast<uint32_t>(fx), j0 = static_cast<uint32_t>(fy);
    for (int dj = -1; dj <= 1; ++dj)
        for (int di = -1; di <= 1; ++di) {
            const int64_t i = int64_t{i0} + di, j = int64_t{j0} + dj;
            if (i < 0 || j < 0 || i >= s.columns_x || j >= s.columns_y) continue;
            f(static_cast<uint64_t>(j) * s.columns_x + static_cast<uint64_t>(i));
        }
    return true;
}

// Seeds the walk at the place a player standing at `at` has: the highest floor at most 16 units
// over it, at its column or one next to it (a spawn by a wall, or on a ledge narrower than a
// column); one in the air falls to the floor under it. False when there is none.
bool start_at(qvl_space& s, walk_state& w, const v3f& at) {
    uint32_t best = UINT32_MAX;
    float best_floor = 0;
    uint64_t best_column = 0;
    const bool inside = around(s, at, [&](uint64_t c) {
        uint32_t local = 0, number = 0;
        const block_out& b = w.at(s, c, local, number);
        for (uint32_t p = b.first[local]; p < b.first[local + 1]; ++p) {
            const float f = b.places[p].floor;
            if (f > at.z + 16) continue;
            if (best == UINT32_MAX || f > best_floor) best = number + p, best_floor = f, best_column = c;
        }
    });
    if (!inside || best == UINT32_MAX) return false;
    if (!w.reached[best]) {
        w.reached[best] = 1;
        w.queue.push_back({best, static_cast<uint32_t>(best_column)});
    }
    return true;
}

// Whether a player on place `a` can go on to place `b` of the neighbouring column `to`, over the
// segment runs `runs` between the two centres.
bool can_enter(const qvl_space& s, walk_state& w, const place& a, const place& b, uint32_t ti, uint32_t tj,
               const zspan* runs, uint32_t run_count) {
    // The walk stays in the level the compiler keeps: a place the fill did not reach (a pocket
    // under terrain, behind a gap too thin for the grid) is the void.
    const v3f body = {static_cast<float>(s.column_origin[0] + (ti + 0.5) * s.column_size),
                      static_cast<float>(s.column_origin[1] + (tj + 0.5) * s.column_size), b.floor + 36.0f};
    if (!qvl_space_point_inside(&s, body)) return false;
    if (a.floor - b.floor > kFatalFall) return false;
    // Dropping through a kill volume on the way down kills too.
    if (b.floor < a.floor) {
        uint32_t at = 0, number = 0;
        const block_out& nb = w.at(ti, tj, at, number);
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
        const walk_state::entry e = w.queue[w.head];
        const uint64_t c = e.column;
        ++s.reached_count;
        const uint32_t i = static_cast<uint32_t>(c % s.columns_x), j = static_cast<uint32_t>(c / s.columns_x);
        uint32_t local = 0, number = 0;
        const block_out& own = w.at(i, j, local, number);
        const uint32_t p = e.place - number; // in the block
        const place a = own.places[p];
        // A lift carries players between its platform and the place right under it (the shaft
        // under a platform no thicker than kLiftPlatform), both ways.
        const auto ride = [&](uint32_t q) {
            if (w.reached[number + q]) return;
            const v3f body = {static_cast<float>(s.column_origin[0] + (i + 0.5) * s.column_size),
                              static_cast<float>(s.column_origin[1] + (j + 0.5) * s.column_size),
                              own.places[q].floor + 36.0f};
            if (!qvl_space_point_inside(&s, body)) return;
            w.reached[number + q] = 1;
            w.queue.push_back({number + q, static_cast<uint32_t>(c)});
        };
        if (own.moves[p] && p > own.first[local] && a.floor - own.places[p - 1].ceiling <= kLiftPlatform)
            ride(p - 1);
        if (p + 1 < own.first[local + 1] && own.moves[p + 1] &&
            own.places[p + 1].floor - a.ceiling <= kLiftPlatform)
            ride(p + 1);
        for (int dir = 0; dir < 4; ++dir) {
            // The neighbour, and the column whose segment (east or north of it) lies between them.
            uint64_t to;
            uint32_t ti = i, tj = j, si = i, sj = j;
            if (dir == 0) {
                if (i + 1 >= s.columns_x) continue;
                to = c + 1, ti = i + 1;
            } else if (dir == 1) {
                if (i == 0) continue;
                to = c - 1, ti = si = i - 1;
            } else if (dir == 2) {
                if (j + 1 >= s.columns_y) continue;
                to = c + s.columns_x, tj = j + 1;
            } else {
                if (j == 0) continue;
                to = c - s.columns_x, tj = sj = j - 1;
            }
            uint32_t seg = 0, there = 0, unused = 0, there_number = 0;
            const block_out& o = w.at(si, sj, seg, unused);
            const std::vector<uint32_t>& first_run = dir < 2 ? o.ex_first : o.ey_first;
            const zspan* runs = (dir < 2 ? o.ex : o.ey).data() + first_run[seg];
            const uint32_t run_count = first_run[seg + 1] - first_run[seg];
            // A column's places are apart and in order of height, so only those whose ceiling
            // clears a player over this floor and whose floor is within a step can be entered: a
            // short range found by a search.
            const block_out& nb = w.at(ti, tj, there, there_number);
            const place* first = nb.places.data() + nb.first[there];
            const place* last = nb.places.data() + nb.first[there + 1];
            const float need = a.floor + kPlayerHeight - kMerge;
            const place* from =
                std::lower_bound(first, last, need, [](const place& x, float v) { return x.ceiling < v; });
            for (const place* it = from; it < last; ++it) {
                const uint32_t q = there_number + static_cast<uint32_t>(it - nb.places.data());
                if (it->floor - a.floor > kStepUp + kMerge) break;
                if (w.reached[q] || !can_enter(s, w, a, *it, ti, tj, runs, run_count)) continue;
                w.reached[q] = 1;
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
                // A block the walk has not used holds no reached place.
                if (!w.used(static_cast<uint32_t>(i), static_cast<uint32_t>(j))) continue;
                uint32_t local = 0, number = 0;
                const block_out& b = w.at(s, col, local, number);
                for (uint32_t p = b.first[local]; p < b.first[local + 1] && !in; ++p)
                    in = w.reached[number + p] && b.places[p].floor <= tp.hi[2] &&
                         b.places[p].floor + kPlayerHeight >= tp.lo[2];
            }
        if (!in) continue;
        fired[k] = 1;
        for (const qvl::space::named_point& n : s.scene.named)
            if (n.name == tp.target) more = start_at(s, w, n.origin) || more;
    }
    return more;
}

// The reached places by column (in the order of height), for the lookups the drawing makes per
// sample, and the count of places in the blocks the walk looked at.
void record_reached(qvl_space& s, const walk_state& w) {
    const uint64_t columns = uint64_t{s.columns_x} * s.columns_y;
    s.reached_first.assign(columns + 1, 0);
    s.places_found = 0;
    // Counts per column, then the offsets, then the places.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            for (uint64_t c = 0; c < columns; ++c) s.reached_first[c + 1] += s.reached_first[c];
            s.reached_places.resize(s.reached_first[columns]);
        }
        for (size_t b = 0; b < w.number.size(); ++b) {
            if (w.number[b] == walk_state::kUnused) continue;
            const block_out& o = w.builder->at(static_cast<uint32_t>(b));
            if (pass == 0) s.places_found += o.places.size();
            for (uint32_t local = 0; local < o.w * o.h; ++local) {
                const uint64_t c = uint64_t{o.j0 + local / o.w} * s.columns_x + o.i0 + local % o.w;
                uint32_t at = pass == 0 ? 0 : s.reached_first[c];
                for (uint32_t p = o.first[local]; p < o.first[local + 1]; ++p) {
                    if (!w.reached[w.number[b] + p]) continue;
                    if (pass == 0)
                        ++s.reached_first[c + 1];
                    else
                        s.reached_places[at++] = o.places[p];
                }
            }
        }
    }
    // The least and greatest reached floor of each column and those next to it: along each row
    // (a column's floors are in order of height), then over the rows before and after.
    const uint32_t w0 = s.columns_x, h0 = s.columns_y;
    s.near_lo.assign(columns, INFINITY);
    s.near_hi.assign(columns, -INFINITY);
    std::vector<float> row_lo[3], row_hi[3];
    for (int k = 0; k < 3; ++k) row_lo[k].assign(w0, INFINITY), row_hi[k].assign(w0, -INFINITY);
    const auto along = [&](uint32_t j, std::vector<float>& out_lo, std::vector<float>& out_hi) {
        const uint64_t row = uint64_t{j} * w0;
        for (uint32_t i = 0; i < w0; ++i) {
            float a = INFINITY, b = -INFINITY;
            for (uint32_t x = i > 0 ? i - 1 : 0; x <= std::min(i + 1, w0 - 1); ++x) {
                const uint32_t first = s.reached_first[row + x], last = s.reached_first[row + x + 1];
                if (first == last) continue;
                a = std::min(a, s.reached_places[first].floor),
                b = std::max(b, s.reached_places[last - 1].floor);
            }
            out_lo[i] = a, out_hi[i] = b;
        }
    };
    along(0, row_lo[1], row_hi[1]);
    for (uint32_t j = 0; j < h0; ++j) {
        // row_*[0] the row before, [1] this one, [2] the one after.
        if (j + 1 < h0)
            along(j + 1, row_lo[2], row_hi[2]);
        else
            std::fill(row_lo[2].begin(), row_lo[2].end(), INFINITY),
                std::fill(row_hi[2].begin(), row_hi[2].end(), -INFINITY);
        float* lo = &s.near_lo[uint64_t{j} * w0];
        float* hi = &s.near_hi[uint64_t{j} * w0];
        for (uint32_t i = 0; i < w0; ++i) {
            lo[i] = std::min({row_lo[0][i], row_lo[1][i], row_lo[2][i]});
            hi[i] = std::max({row_hi[0][i], row_hi[1][i], row_hi[2][i]});
        }
        std::swap(row_lo[0], row_lo[1]), std::swap(row_lo[1], row_lo[2]);
        std::swap(row_hi[0], row_hi[1]), std::swap(row_hi[1], row_hi[2]);
    }
}

} // namespace

namespace qvl::space {

bool floor_reached_plain(const qvl_space& s, uint32_t i0, uint32_t j0, float z, float tolerance) {
    // The three columns of a row next to each other hold their floors next to each other.
    const uint32_t ia = i0 > 0 ? i0 - 1 : 0, ib = std::min(i0 + 1, s.columns_x - 1);
    for (uint32_t j = j0 > 0 ? j0 - 1 : 0; j <= std::min(j0 + 1, s.columns_y - 1); ++j) {
        const uint64_t row = uint64_t{j} * s.columns_x;
        const place* f = s.reached_places.data();
        for (uint32_t q = s.reached_first[row + ia]; q < s.reached_first[row + ib + 1]; ++q)
            if (std::fabs(f[q].floor - z) <= tolerance) return true;
    }
    return false;
}

void set_band(qvl_space& s, float zmin, float zmax, bool plain) {
    s.band = false;
    s.cut.clear();
    s.cut_floor.clear();
    // With nothing reached (no spawns) there is nothing to cut by: everything kept is shown.
    if (!s.walked || s.columns_x == 0 || s.reached_count == 0) return;
    const uint64_t columns = uint64_t{s.columns_x} * s.columns_y;
    try {
        s.cut.assign(columns, -kInf);
        s.cut_floor.assign(columns, -kInf);
        // The columns with a reached floor in the band are cut under its ceiling.
        std::vector<uint8_t> source(columns, 0);
        for (uint64_t c = 0; c < columns; ++c) {
            float best = -kInf, ceiling = -kInf;
            for (uint32_t p = s.reached_first[c]; p < s.reached_first[c + 1]; ++p) {
                const place& q = s.reached_places[p];
                if (q.floor < zmin || q.floor > zmax) continue;
                if (q.floor > best) best = q.floor, ceiling = q.ceiling;
            }
            if (best > -kInf) {
                s.cut[c] = ceiling;
                s.cut_floor[c] = best;
                source[c] = 1;
            }
        }
        // Those within `reach` columns of one (a square around it), not cut, show what stands there.
        const uint32_t reach = static_cast<uint32_t>(std::ceil(kNearby / s.column_size));
        const uint32_t w = s.columns_x, h = s.columns_y;
        if (plain) {
            // A breadth-first distance over the columns and their eight neighbours.
            std::vector<uint16_t> dist(columns, UINT16_MAX);
            std::vector<uint32_t> queue;
            for (uint64_t c = 0; c < columns; ++c)
                if (source[c]) dist[c] = 0, queue.push_back(static_cast<uint32_t>(c));
            for (size_t k = 0; k < queue.size(); ++k) {
                const uint32_t c = queue[k];
                const uint16_t d = dist[c];
                if (d >= reach) continue;
                const uint32_t i = c % w, j = c / w;
                for (int dj = -1; dj <= 1; ++dj)
                    for (int di = -1; di <= 1; ++di) {
                        const int64_t x = int64_t{i} + di, y = int64_t{j} + dj;
                        if (x < 0 || y < 0 || x >= w || y >= h) continue;
                        const uint32_t n = static_cast<uint32_t>(y * w + x);
                        if (dist[n] != UINT16_MAX) continue;
                        dist[n] = static_cast<uint16_t>(d + 1);
                        s.cut[n] = kInf;
                        queue.push_back(n);
                    }
            }
        } else {
            // The square spread along the rows (the sources within reach either side), then along
            // the columns: what the breadth-first distance finds, on a grid with nothing between.
            std::vector<uint8_t> along(columns, 0);
            for (uint32_t j = 0; j < h; ++j) {
                const uint8_t* in = &source[uint64_t{j} * w];
                uint8_t* out = &along[uint64_t{j} * w];
                uint32_t count = 0;
                for (uint32_t i = 0; i < std::min(w, reach); ++i) count += in[i];
                for (uint32_t i = 0; i < w; ++i) {
                    if (i + reach < w) count += in[i + reach];
                    out[i] = count > 0;
                    if (i >= reach) count -= in[i - reach];
                }
            }
            std::vector<uint32_t> count(w, 0);
            for (uint32_t j = 0; j < std::min(h, reach); ++j)
                for (uint32_t i = 0; i < w; ++i) count[i] += along[uint64_t{j} * w + i];
            for (uint32_t j = 0; j < h; ++j) {
                if (j + reach < h)
                    for (uint32_t i = 0; i < w; ++i) count[i] += along[uint64_t{j + reach} * w + i];
                for (uint32_t i = 0; i < w; ++i) {
                    const uint64_t c = uint64_t{j} * w + i;
                    if (count[i] > 0 && !source[c]) s.cut[c] = kInf;
                }
                if (j >= reach)
                    for (uint32_t i = 0; i < w; ++i) count[i] -= along[uint64_t{j - reach} * w + i];
            }
        }
        s.band = true;
    } catch (const std::bad_alloc&) {
        log_error("Out of memory for the band's cuts\n");
        s.cut.clear();
    }
}

column_runs plain_column(const qvl_space& s, uint32_t i, uint32_t j) {
    const walk_grid g{s};
    const std::vector<plane>& planes = s.scene.planes;
    const double c = s.column_size;
    const double x = g.cx(i), y = g.cy(j);
    const uint32_t col = j * s.columns_x + i;
    std::vector<record> centre, ex, ey, kill;
    row_item it;
    for (uint32_t k = 0; k < s.scene.brushes.size(); ++k) {
        if (!brush_item(s, k, it) || i < it.ia || i > it.ib || j < it.ja || j > it.jb) continue;
        const brush& b = s.scene.brushes[k];
        zspan z;
        if (b.box) {
            z = {static_cast<float>(b.lo[2] + kTouch), static_cast<float>(b.hi[2] - kTouch),
                 b.moves ? 3u : 1u};
            const double x0 = b.lo[0] + kSide, x1 = b.hi[0] - kSide, y0 = b.lo[1] + kSide,
                         y1 = b.hi[1] - kSide;
            const bool row_in = y >= y0 && y <= y1, col_in = x >= x0 && x <= x1;
            if (row_in && col_in) centre.push_back({col, z});
            if (row_in && i + 1 < s.columns_x && x + c >= x0 && x <= x1) ex.push_back({col, {z.lo, z.hi, 0}});
            if (col_in && j + 1 < s.columns_y && y + c >= y0 && y <= y1) ey.push_back({col, {z.lo, z.hi, 0}});
            continue;
        }
        const plane* p = planes.data() + b.first;
        const bool row_in = y >= b.lo[1] && y <= b.hi[1], col_in = x >= b.lo[0] && x <= b.hi[0];
        if (row_in && col_in && point_range(p, b.count, x, y, z)) {
            if (b.moves && z.floor) z.floor |= 2;
            centre.push_back({col, z});
        }
        if (row_in && i + 1 < s.columns_x && x + c >= b.lo[0] && segment_range(b, p, x, y, x + c, y, z))
            ex.push_back({col, z});
        if (col_in && j + 1 < s.columns_y && y + c >= b.lo[1] && segment_range(b, p, x, y, x, y + c, z))
            ey.push_back({col, z});
    }
    for (uint32_t k = 0; k < s.scene.displacements.size(); ++k) {
        if (!triangle_item(s, k, it) || i < it.ia || i > it.ib || j < it.ja || j > it.jb) continue;
        const double x0 = s.column_origin[0] + i * c, y0 = s.column_origin[1] + j * c;
        double lo = 0, hi = 0;
        if (!triangle_over_square(s.scene.displacements[k], x0, y0, x0 + c, y0 + c, lo, hi)) continue;
        const uint32_t stand = (it.floor & 1) || ((it.floor & 2) && hi - lo <= kStairStep);
        centre.push_back({col, {static_cast<float>(lo), static_cast<float>(hi), stand}});
    }
    for (uint32_t k = 0; k < s.scene.kills.size(); ++k) {
        if (!kill_item(s, k, it) || i < it.ia || i > it.ib || j < it.ja || j > it.jb) continue;
        const brush& b = s.scene.kills[k];
        zspan z;
        if (point_range(planes.data() + b.first, b.count, x, y, z)) kill.push_back({col, z});
    }
    for (std::vector<record>* r : {&centre, &ex, &ey, &kill}) std::sort(r->begin(), r->end(), by_column);
    column_runs out;
    block_out one;
    std::vector<zspan> merged;
    merge(centre.data(), centre.size(), merged);
    places_of(merged, kill.data(), static_cast<uint32_t>(kill.size()), one);
    out.places = one.places;
    out.moves = one.moves;
    merge(ex.data(), ex.size(), out.ex);
    merge(ey.data(), ey.size(), out.ey);
    for (const record& r : kill) out.kill.push_back(r.span);
    return out;
}

std::vector<column_runs> built_columns(const qvl_space& s, const std::vector<uint64_t>& columns) {
    block_index ix;
    ix.build(s);
    std::vector<column_runs> out;
    std::vector<int32_t> slot(uint64_t{ix.bx} * ix.by, -1);
    std::vector<block_out> blocks;
    for (const uint64_t c : columns) {
        const uint32_t i = static_cast<uint32_t>(c % s.columns_x), j = static_cast<uint32_t>(c / s.columns_x);
        const uint32_t b = j / kBlock * ix.bx + i / kBlock;
        if (slot[b] < 0) {
            slot[b] = static_cast<int32_t>(blocks.size());
            blocks.emplace_back();
            build_block(s, ix, b, blocks.back());
        }
        const block_out& o = blocks[static_cast<size_t>(slot[b])];
        const uint32_t at = (j - o.j0) * o.w + (i - o.i0);
        column_runs r;
        r.places.assign(o.places.begin() + o.first[at], o.places.begin() + o.first[at + 1]);
        r.moves.assign(o.moves.begin() + o.first[at], o.moves.begin() + o.first[at + 1]);
        r.ex.assign(o.ex.begin() + o.ex_first[at], o.ex.begin() + o.ex_first[at + 1]);
        r.ey.assign(o.ey.begin() + o.ey_first[at], o.ey.begin() + o.ey_first[at + 1]);
        if (!o.kill_first.empty())
            r.kill.assign(o.kill.begin() + o.kill_first[at], o.kill.begin() + o.kill_first[at + 1]);
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace qvl::space

namespace qvl::space {

void set_walk_on_demand(bool on) {
    g_on_demand = on;
}

} // namespace qvl::space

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
        prepare_blocks(s, qvl::space::thread_count(threads), w);
        for (const qvl::space::point_entity& sp : spawns) {
            if (!start_at(s, w, sp.origin)) continue;
            ++s.spawns;
            s.started.push_back(sp);
        }
        std::vector<uint8_t> fired(s.scene.teleports.size(), 0);
        do spread(s, w);
        while (fire_teleports(s, w, fired));
        record_reached(s, w);
        w.builder.reset();
    } catch (const std::bad_alloc&) {
        log_error("Out of memory for the standing places\n");
        s.reached_first.clear();
        s.reached_places.clear();
        s.near_lo.clear();
        s.near_hi.clear();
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
    if (s.reached_first.empty()) return 0;
    bool found = false;
    float best = -kInf;
    for (uint32_t p = s.reached_first[c]; p < s.reached_first[c + 1]; ++p) {
        if (s.reached_places[p].floor > below) continue;
        if (!found || s.reached_places[p].floor > best) best = s.reached_places[p].floor, found = true;
    }
    if (found && z) *z = best;
    return found ? 1 : 0;
}

int32_t qvl_space_floor_reached(const qvl_space* space, v3f p, float tolerance) {
    if (!space) return 0;
    const qvl_space& s = *space;
    uint32_t i0, j0;
    if (!column_at(s, p.x, p.y, i0, j0) || s.reached_first.empty()) return 0;
    // The lowest and highest reached floor around the column answer most lookups: when neither is
    // within the tolerance and the height is not between them, none is (the distance to a floor
    // grows, rounded, as the floor moves away).
    const uint64_t c = uint64_t{j0} * s.columns_x + i0;
    const float lo = s.near_lo[c], hi = s.near_hi[c];
    if (!(lo <= hi)) return 0;
    if (std::fabs(lo - p.z) <= tolerance || std::fabs(hi - p.z) <= tolerance) return 1;
    if (p.z < lo || p.z > hi) return 0;
    return qvl::space::floor_reached_plain(s, i0, j0, p.z, tolerance) ? 1 : 0;
}

int32_t qvl_space_reach_bounds(const qvl_space* space, v3f out[2]) {
    if (!space || !out) return 0;
    const qvl_space& s = *space;
    if (!s.walked || s.reached_count == 0) return 0;
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    const uint64_t columns = uint64_t{s.columns_x} * s.columns_y;
    for (uint64_t c = 0; c < columns; ++c) {
        for (uint32_t p = s.reached_first[c]; p < s.reached_first[c + 1]; ++p) {
            const double x = s.column_origin[0] + static_cast<double>(c % s.columns_x) * s.column_size;
            const double y = s.column_origin[1] + static_cast<double>(c / s.columns_x) * s.column_size;
            lo[0] = std::min(lo[0], x), hi[0] = std::max(hi[0], x + s.column_size);
            lo[1] = std::min(lo[1], y), hi[1] = std::max(hi[1], y + s.column_size);
            lo[2] = std::min<double>(lo[2], s.reached_places[p].floor),
            hi[2] = std::max<double>(hi[2], s.reached_places[p].floor);
        }
    }
    out[0] = {static_cast<float>(lo[0]), static_cast<float>(lo[1]), static_cast<float>(lo[2])};
    out[1] = {static_cast<float>(hi[0]), static_cast<float>(hi[1]), static_cast<float>(hi[2])};
    return 1;
}

void qvl_space_set_band(qvl_space* space, float zmin, float zmax) {
    if (!space) return;
    qvl::space::set_band(*space, zmin, zmax, false);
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

// A null placement leaves the point where it is.
v3f placed(const m4x3f* m, v3f p) {
    return m ? qvl::place_point(*m, p) : p;
}

// Applies m[0] to m[8] alone, three to a column, so a direction is turned but not moved. The
// result is not brought back to unit length.
v3f turned(const m4x3f* m, v3f n) {
    if (!m) return n;
    return {m->m[0] * n.x + m->m[3] * n.y + m->m[6] * n.z, m->m[1] * n.x + m->m[4] * n.y + m->m[7] * n.z,
            m->m[2] * n.x + m->m[5] * n.y + m->m[8] * n.z};
}

// The position and normal are mixed, the normal without being made unit length again, while origin
// is copied from a.
solidgen_vert lerp(const solidgen_vert& a, const solidgen_vert& b, float t) {
    auto mix = [t](v3f u, v3f v) {
        return v3f{u.x + t * (v.x - u.x), u.y + t * (v.y - u.y), u.z + t * (v.z - u.z)};
    };
    return {mix(a.position, b.position), mix(a.normal, b.normal), a.origin};
}

// Keeps the part of a polygon where f(v) <= 0.
template <typename F>
int clip(const solidgen_vert* in, int n, solidgen_vert* out, F&& f) {
    // in and out must be different arrays, as corners of in are still read after out is written.
    // Cutting a convex polygon adds at most one corner, so out needs room for n + 1.
    int m = 0;
    for (int i = 0; i < n; ++i) {
        const solidgen_vert& u = in[i];
        const solidgen_vert& v = in[(i + 1) % n];
        const float fu = f(u), fv = f(v);
        if (fu <= 0) out[m++] = u;
        // The strict signs leave a corner lying on the line to the test above, and mean fu - fv is
        // not zero.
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
    struct scratch {
        std::vector<uint32_t> near, tris;
        std::vector<part> parts, next;
    };
    scratch& z = qvl::thread_scratch<scratch>();
    std::vector<uint32_t>& near = z.near;
    std::vector<uint32_t>& tris = z.tris;
    std::vector<part>& parts = z.parts;
    std::vector<part>& next = z.next;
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

namespace {

// The columns a placed triangle's box covers, and whether the band's cuts hand it on whole or drop
// it (false: bounds not finite, or nothing to do).
struct clip_box {
    int64_t i0, i1, j0, j1;
    float zmin, zmax;
    bool whole, none;
};

bool box_of(const qvl_space& s, const solidgen_vert* tri, clip_box& b, bool judge = true) {
    float xmin = tri[0].position.x, xmax = xmin, ymin = tri[0].position.y, ymax = ymin;
    float zmin = tri[0].position.z, zmax = zmin;
    for (int k = 1; k < 3; ++k) {
        xmin = std::min(xmin, tri[k].position.x), xmax = std::max(xmax, tri[k].position.x);
        ymin = std::min(ymin, tri[k].position.y), ymax = std::max(ymax, tri[k].position.y);
        zmin = std::min(zmin, tri[k].position.z), zmax = std::max(zmax, tri[k].position.z);
    }
    if (!std::isfinite(xmin + xmax + ymin + ymax + zmin + zmax)) return false;
    const double c = s.column_size;
    b.i0 = static_cast<int64_t>(std::floor((xmin - s.column_origin[0]) / c));
    b.i1 = static_cast<int64_t>(std::floor((xmax - s.column_origin[0]) / c));
    b.j0 = static_cast<int64_t>(std::floor((ymin - s.column_origin[1]) / c));
    b.j1 = static_cast<int64_t>(std::floor((ymax - s.column_origin[1]) / c));
    b.zmin = zmin, b.zmax = zmax;
    b.whole = judge, b.none = judge;
    for (int64_t j = b.j0; j <= b.j1 && (b.whole || b.none); ++j)
        for (int64_t i = b.i0; i <= b.i1 && (b.whole || b.none); ++i) {
            const float k = i < 0 || j < 0 || i >= s.columns_x || j >= s.columns_y
                                ? -kInf
                                : s.cut[static_cast<uint64_t>(j) * s.columns_x + static_cast<uint64_t>(i)];
            b.whole = b.whole && k >= zmax;
            b.none = b.none && k == -kInf;
        }
    return true;
}

// The pieces of a placed triangle in rows first .. last - 1 of its box (from 0), in order.
void clip_rows(const qvl_space& s, const solidgen_vert* tri, const clip_box& box, int64_t first, int64_t last,
               qvl_space_emit_fn emit, void* user) {
    const double c = s.column_size;
    const int64_t i0 = box.i0, i1 = box.i1;
    const float zmin = box.zmin, zmax = box.zmax;
    auto cut_of = [&](int64_t i, int64_t j) {
        if (i < 0 || j < 0 || i >= s.columns_x || j >= s.columns_y) return -kInf;
        return s.cut[static_cast<uint64_t>(j) * s.columns_x + static_cast<uint64_t>(i)];
    };
    auto floor_of = [&](int64_t i, int64_t j) {
        if (i < 0 || j < 0 || i >= s.columns_x || j >= s.columns_y) return -kInf;
        return s.cut_floor[static_cast<uint64_t>(j) * s.columns_x + static_cast<uint64_t>(i)];
    };
    // Runs of columns with one cut and one floor along each row; each run's part of the
    // triangle below the cut, and above it the part over what stands on the run's floor.
    for (int64_t j = box.j0 + first; j < box.j0 + last; ++j) {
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
            std::memcpy(a, tri, 3 * sizeof(solidgen_vert));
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
                if (k < zmax) below = clip(a, n, b, [k](const solidgen_vert& v) { return v.position.z - k; });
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

} // namespace

extern "C" {

void qvl_space_clip(const qvl_space* space, const solidgen_vert* triangles, uint32_t count,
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
        clip_box box;
        if (!box_of(*space, tri, box) || box.none) continue;
        if (box.whole) {
            emit(user, tri);
            continue;
        }
        clip_rows(*space, tri, box, 0, box.j1 - box.j0 + 1, emit, user);
    }
}

uint32_t qvl_space_clip_rows_of(const qvl_space* space, const solidgen_vert* triangle) {
    if (!space || !space->band || !triangle) return 0;
    clip_box box;
    if (!box_of(*space, triangle, box) || box.none || box.whole) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(box.j1 - box.j0 + 1, UINT32_MAX));
}

void qvl_space_clip_rows(const qvl_space* space, const solidgen_vert* triangle, uint32_t first,
                         uint32_t count, qvl_space_emit_fn emit, void* user) {
    if (!space || !space->band || !triangle || !emit) return;
    // The caller has the triangle's rows from qvl_space_clip_rows_of: it is neither whole nor dropped.
    clip_box box;
    if (!box_of(*space, triangle, box, false)) return;
    const int64_t rows = box.j1 - box.j0 + 1;
    const int64_t from = std::min<int64_t>(first, rows), to = std::min<int64_t>(int64_t{first} + count, rows);
    clip_rows(*space, triangle, box, from, to, emit, user);
}

} // extern "C"
