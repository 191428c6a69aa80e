// Top-down triangle rasterizer: placement of triangle batches and the per-sample edge and depth tests.
#include "raster/qvl_raster.h"
#include "raster/qvl_raster_detail.hpp"

#include "core/qvl_placement.hpp"
#include "core/qvl_thread_scratch.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

// Stored depth is height + this, so a cleared 0.0 loses against any height above -16385.
constexpr float kDepthOffset = 16385.0f;

bool finite3(const v3f& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Clamps the floor and ceiling of a triangle's extent, in cells, to the grid 0 .. n - 1. False when
// the extent misses the grid; the checks come before any float-to-integer conversion, so infinite
// or NaN extents never become indices.
bool clamp_cells(float lo, float hi, uint32_t n, uint32_t& first, uint32_t& last) {
    if (std::isnan(lo) || std::isnan(hi)) return false;
    const double top = static_cast<double>(n - 1);
    if (hi < 0.0f || lo > top || hi < lo) return false;
    first = lo < 0.0f ? 0u : static_cast<uint32_t>(lo);
    last = hi > top ? n - 1 : static_cast<uint32_t>(hi);
    return first <= last;
}

// std::floor and std::ceil, inline: below 2^23 a float may have a fraction and fits an int32;
// from there on it is already whole (infinities and NaN pass through unchanged).
float floor_of(float v) {
    if (!(std::fabs(v) < 8388608.0f)) return v;
    const float t = static_cast<float>(static_cast<int32_t>(v));
    return std::copysign(t > v ? t - 1.0f : t, v);
}

float ceil_of(float v) {
    if (!(std::fabs(v) < 8388608.0f)) return v;
    const float t = static_cast<float>(static_cast<int32_t>(v));
    return std::copysign(t < v ? t + 1.0f : t, v);
}

// Four lanes at a time. Every lane does the scalar expression's operations in the same order, so
// the results are the same bits as one sample at a time.
typedef float f4 __attribute__((vector_size(16)));
typedef int32_t i4 __attribute__((vector_size(16)));

f4 load4(const float* at) {
    f4 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void store4(float* at, f4 v) {
    std::memcpy(at, &v, sizeof v);
}

f4 splat(float v) {
    return f4{v, v, v, v};
}

// Bit l set where lane l of a comparison result is true.
int lanes_of(i4 m) {
#if defined(__SSE__)
    return _mm_movemask_ps(reinterpret_cast<__m128>(m));
#else
    return (m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8);
#endif
}

f4 sqrt4(f4 v) {
#if defined(__SSE__)
    return reinterpret_cast<f4>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
#else
    return f4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

// lo + (index / n) * (hi - lo) for the four indices first .. first + 3: the sample coordinate of a
// grid line, one division for four of them.
f4 grid_coords(uint64_t first, uint32_t n, float lo, float hi) {
    f4 index;
    if (first + 3 <= INT32_MAX) {
        // One conversion for four indices; below 2^31 it rounds as the scalar one does.
        const auto i = static_cast<int32_t>(first);
        index = __builtin_convertvector((i4{i, i + 1, i + 2, i + 3}), f4);
    } else {
        for (int l = 0; l < 4; ++l) index[l] = static_cast<float>(static_cast<int64_t>(first) + l);
    }
    return splat(lo) + (index / splat(static_cast<float>(n))) * splat(hi - lo);
}

// Samples won but not yet handed to the fragment function, four slots to an entry. Their depth is
// already stored; the calls follow in sample order. Queuing keeps the indirect call, which
// clobbers every vector register, out of the test loop.
struct won_group {
    f4 b0, b1, b2;
    size_t index; // sample index of lane 0
    int mask;     // lanes won
};
constexpr size_t kGroups = 32;

using frag_fn = void (*)(void*, const solidgen_vert*, float, float, float);

// The normals of a placed triangle, filled in when it first wins a sample, before any fragment
// call: a triangle that wins none (hidden, or outside the height range) never needs them.
struct pending_normals {
    solidgen_vert* placed;
    const v3f* source[3]; // the normals before placement
    const float* n;       // inverse transpose of the placement, row by row
    bool done;
};

void place_normals(pending_normals& p) {
    const v3f* const* src = p.source;
    const float* n = p.n;
    // The three normals side by side, one lane each, so one square root and one division serve all.
    const f4 vx = {src[0]->x, src[1]->x, src[2]->x, 0.0f};
    const f4 vy = {src[0]->y, src[1]->y, src[2]->y, 0.0f};
    const f4 vz = {src[0]->z, src[1]->z, src[2]->z, 0.0f};
    const f4 tx = n[0] * vx + n[1] * vy + n[2] * vz;
    const f4 ty = n[3] * vx + n[4] * vy + n[5] * vz;
    const f4 tz = n[6] * vx + n[7] * vy + n[8] * vz;
    const f4 s = 1.0f / sqrt4(tx * tx + ty * ty + tz * tz);
    const f4 nx = tx * s, ny = ty * s, nz = tz * s;
    for (int v = 0; v < 3; ++v) p.placed[v].normal = v3f{nx[v], ny[v], nz[v]};
    p.done = true;
}

struct shading {
    uint8_t* fragments;
    size_t stride;
    frag_fn frag;
    const solidgen_vert* triangle;
    pending_normals* normals; // null when the triangle is complete
};

[[gnu::noinline]] void shade(const shading& s, const won_group* won, size_t count) {
    for (size_t q = 0; q < count; ++q) {
        const won_group& w = won[q];
        uint8_t* const first = s.fragments + w.index * s.stride;
        if (w.mask == 0xF) {
            // All four lanes won, the usual case inside a large triangle.
            for (size_t l = 0; l < 4; ++l)
                s.frag(first + l * s.stride, s.triangle, w.b0[l], w.b1[l], w.b2[l]);
            continue;
        }
        for (int m = w.mask; m != 0; m &= m - 1) {
            const int l = __builtin_ctz(static_cast<unsigned>(m));
            s.frag(first + static_cast<size_t>(l) * s.stride, s.triangle, w.b0[l], w.b1[l], w.b2[l]);
        }
    }
}

// Each edge value is the difference of a term that depends only on the sample's x (per column and
// sample) and one that depends only on its y (per row and sample), each product formed exactly as
// in the full expression, so the covered set and the weights are those of evaluating it at every
// sample.
struct raster_job {
    // The x terms per slot (column × samples + sample), four slots to a group; the slots run
    // through memory in the same order as the depth row.
    const float* t0;
    const float* t1;
    const float* t2;
    size_t columns;
    size_t padded; // slots in each term array: whole groups of four columns
    float X0, X1;
    float dy01, dy02, dy21;
    size_t slots;
    size_t samples;
    uint32_t jmin, jmax, imin;
    uint32_t W, H;
    uint32_t first_row; // image row (0 at the top) of the buffers' first row
    float Y0, Y1;
    const v2f* sub;
    v3f P0, P1, P2;
    float dx01, dx02, dx21;
    float r, zmin, zmax;
    float* depth;
    shading sh;
};

struct queue {
    won_group won[kGroups];
    size_t count = 0;
};

// What the tests of one triangle read, held apart from the job: stores to the depth buffer may
// alias any float in memory, so values read through the job would be read again after each one.
struct test_consts {
    f4 r, z0, z1, z2, zmin, zmax;
};

// Edge, depth and height tests of four slots; the won lanes (of those in valid) get their depth
// and are queued.
template <bool Partial>
inline void test_group(const raster_job& job, const test_consts& k, f4 e0, f4 e1, f4 e2, float* depth,
                       size_t index, int valid, queue& q) {
    const i4 out = (e2 > 0.0f) | (e1 > 0.0f) | (e0 > 0.0f);
    const int inside = ~lanes_of(out) & valid;
    if (inside == 0) return;
    const f4 b1 = e1 * k.r;
    const f4 b2 = e2 * k.r;
    const f4 b0 = 1.0f - b1 - b2;
    const f4 z = k.z0 * b0 + k.z1 * b1 + k.z2 * b2;
    const f4 d = z + kDepthOffset;
    f4 old;
    if constexpr (Partial) {
        old = splat(0.0f);
        for (int l = 0; l < 4; ++l) {
            if (valid & (1 << l)) old[l] = depth[l];
        }
    } else {
        old = load4(depth);
    }
    const i4 win = (d > old) & (z >= k.zmin) & (z <= k.zmax);
    const int m = lanes_of(win) & inside;
    if (m == 0) return;
    if constexpr (Partial) {
        for (int l = 0; l < 4; ++l) {
            if (m & (1 << l)) depth[l] = d[l];
        }
    } else {
        const i4 lane_bit = {1, 2, 4, 8};
        const i4 take = (lane_bit & m) != 0;
        i4 d_bits, old_bits;
        std::memcpy(&d_bits, &d, sizeof d);
        std::memcpy(&old_bits, &old, sizeof old);
        const i4 merged = (d_bits & take) | (old_bits & ~take);
        std::memcpy(depth, &merged, sizeof merged);
    }
    // Placed here, the normals' square roots run alongside the rest of the tests.
    if (job.sh.normals && !job.sh.normals->done) place_normals(*job.sh.normals);
    q.won[q.count++] = {b0, b1, b2, index, m};
    if (q.count == kGroups) {
        shade(job.sh, q.won, q.count);
        q.count = 0;
    }
}

// Samples per pixel: 1, 4 or 8 (every group of four slots meets the same row terms, or one of two),
// or 0 for any other count (each lane picks its own).
template <int S>
void raster_rows(const raster_job& job) {
    queue q;
    const size_t n = job.samples;
    const size_t groups = job.slots / 4;
    const int tail_valid = (1 << (job.slots % 4)) - 1;
    float rt0[8], rt1[8], rt2[8];
    f4 sy4 = splat(0.0f);
    const test_consts k = {splat(job.r),    splat(job.P0.z), splat(job.P1.z),
                           splat(job.P2.z), splat(job.zmin), splat(job.zmax)};
    const float P0y = job.P0.y, P2y = job.P2.y, dx01 = job.dx01, dx02 = job.dx02, dx21 = job.dx21;
    const float* const t0 = job.t0;
    const float* const t1 = job.t1;
    const float* const t2 = job.t2;
    f4 suby[2] = {};
    if constexpr (S == 4 || S == 8) {
        for (int h = 0; h < S / 4; ++h) {
            suby[h] = f4{job.sub[4 * h].y, job.sub[4 * h + 1].y, job.sub[4 * h + 2].y, job.sub[4 * h + 3].y};
        }
    }
    for (uint32_t j = job.jmin; j <= job.jmax; ++j) {
        const uint32_t chunk = (j - job.jmin) & 3u;
        if (chunk == 0) sy4 = grid_coords(j, job.H, job.Y0, job.Y1);
        const float sy = sy4[chunk];
        // Rows are counted upward from the smallest y; the buffer holds the top row first.
        const size_t row_base = (static_cast<size_t>(job.H - 1 - j - job.first_row) * job.W + job.imin) * n;
        float* const depth = job.depth + row_base;
        f4 r0[2], r1[2], r2[2];
        if constexpr (S == 1) {
            const float py = sy + job.sub[0].y;
            r0[0] = splat((py - job.P2.y) * job.dx21);
            r1[0] = splat((py - job.P0.y) * job.dx02);
            r2[0] = splat(job.dx01 * (py - job.P0.y));
        } else if constexpr (S == 4 || S == 8) {
            for (int h = 0; h < S / 4; ++h) {
                const f4 py = splat(sy) + suby[h];
                r0[h] = (py - P2y) * dx21;
                r1[h] = (py - P0y) * dx02;
                r2[h] = dx01 * (py - P0y);
            }
        } else {
            for (size_t k = 0; k < n; ++k) {
                const float py = sy + job.sub[k].y;
                rt0[k] = (py - job.P2.y) * job.dx21;
                rt1[k] = (py - job.P0.y) * job.dx02;
                rt2[k] = job.dx01 * (py - job.P0.y);
            }
        }
        const auto row_terms = [&](size_t g, f4& a0, f4& a1, f4& a2) {
            if constexpr (S == 0) {
                for (int l = 0; l < 4; ++l) {
                    const size_t k = (4 * g + static_cast<size_t>(l)) % n;
                    a0[l] = rt0[k];
                    a1[l] = rt1[k];
                    a2[l] = rt2[k];
                }
            } else {
                const size_t h = S == 8 ? (g & 1) : 0;
                a0 = r0[h];
                a1 = r1[h];
                a2 = r2[h];
            }
        };
        for (size_t g = 0; g < groups; ++g) {
            f4 a0, a1, a2;
            row_terms(g, a0, a1, a2);
            const f4 e2 = a2 - load4(t2 + 4 * g);
            const f4 e1 = load4(t1 + 4 * g) - a1;
            const f4 e0 = load4(t0 + 4 * g) - a0;
            test_group<false>(job, k, e0, e1, e2, depth + 4 * g, row_base + 4 * g, 0xF, q);
        }
        if (tail_valid != 0) {
            f4 a0, a1, a2;
            row_terms(groups, a0, a1, a2);
            const f4 e2 = a2 - load4(t2 + 4 * groups);
            const f4 e1 = load4(t1 + 4 * groups) - a1;
            const f4 e0 = load4(t0 + 4 * groups) - a0;
            test_group<true>(job, k, e0, e1, e2, depth + 4 * groups, row_base + 4 * groups, tail_valid, q);
        }
    }
    if (q.count != 0) shade(job.sh, q.won, q.count);
}

// Column terms of a triangle too wide for the stack table, kept between calls on each thread.
std::vector<float>& kept_terms() {
    struct scratch {
        std::vector<float> terms;
    };
    return qvl::thread_scratch<scratch>().terms;
}

// Takes the kept column table for one draw and hands it back afterwards, so a fragment function
// that itself draws gets a table of its own instead of one resized under the running loop.
struct column_table {
    std::vector<float> terms = std::move(kept_terms());
    column_table() = default;
    column_table(const column_table&) = delete;
    column_table& operator=(const column_table&) = delete;
    ~column_table() {
        std::vector<float>& kept = kept_terms();
        if (terms.capacity() > kept.capacity()) kept = std::move(terms);
    }
};

// Small triangles (the common case) keep their column terms on the stack.
constexpr size_t kStackSlots = 256;

// Rows and slots per row up to which a triangle's depth is asked for ahead of the tests.
constexpr uint32_t kPrefetchRows = 8;
constexpr size_t kPrefetchSlots = 64;

void prefetch_span(const void* start, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(start);
    const auto first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
    const auto last = reinterpret_cast<uintptr_t>(p + bytes - 1);
    for (uintptr_t at = first; at <= last; at += 64) __builtin_prefetch(reinterpret_cast<const void*>(at));
}

// Fills the column terms of every slot, padded with whole columns to a multiple of four slots.
void fill_columns(float* t0, float* t1, float* t2, size_t columns, size_t samples, uint32_t imin, uint32_t W,
                  float X0, float X1, const v2f* sub, const v3f& P0, const v3f& P2, float dy01, float dy02,
                  float dy21) {
    for (size_t c0 = 0; c0 < columns; c0 += 4) {
        const f4 sx = grid_coords(static_cast<uint64_t>(imin) + c0, W, X0, X1);
        if (samples == 1) {
            const f4 px = sx + sub[0].x;
            store4(t0 + c0, (px - P2.x) * dy21);
            store4(t1 + c0, (px - P0.x) * dy02);
            store4(t2 + c0, dy01 * (px - P0.x));
            continue;
        }
        const size_t last = std::min(columns, c0 + 4);
        if (samples == 4 || samples == 8) {
            for (size_t c = c0; c < last; ++c) {
                for (size_t h = 0; h < samples; h += 4) {
                    const f4 px = splat(sx[c - c0]) + f4{sub[h].x, sub[h + 1].x, sub[h + 2].x, sub[h + 3].x};
                    const size_t s = c * samples + h;
                    store4(t0 + s, (px - P2.x) * dy21);
                    store4(t1 + s, (px - P0.x) * dy02);
                    store4(t2 + s, dy01 * (px - P0.x));
                }
            }
            continue;
        }
        for (size_t c = c0; c < last; ++c) {
            for (size_t k = 0; k < samples; ++k) {
                const float px = sx[c - c0] + sub[k].x;
                const size_t s = c * samples + k;
                t0[s] = (px - P2.x) * dy21;
                t1[s] = (px - P0.x) * dy02;
                t2[s] = dy01 * (px - P0.x);
            }
        }
    }
    // Lanes past the last slot are tested but never taken; give them defined values.
    for (size_t s = columns * samples; s % 4 != 0; ++s) t0[s] = t1[s] = t2[s] = 0.0f;
}

// The inverse transpose last built, with the linear part it was built from.
struct normal_matrix {
    float linear[9];
    float n[9];
    bool valid;
};
thread_local normal_matrix kept_normals;

// Fills the column terms into three arrays of job.padded floats at terms and draws the rows.
void raster_with(raster_job& job, float* terms) {
    job.t0 = terms;
    job.t1 = terms + job.padded;
    job.t2 = terms + 2 * job.padded;
    fill_columns(terms, terms + job.padded, terms + 2 * job.padded, job.columns, job.samples, job.imin, job.W,
                 job.X0, job.X1, job.sub, job.P0, job.P2, job.dy01, job.dy02, job.dy21);
    switch (job.samples) {
    case 1:
        raster_rows<1>(job);
        break;
    case 4:
        raster_rows<4>(job);
        break;
    case 8:
        raster_rows<8>(job);
        break;
    default:
        raster_rows<0>(job);
        break;
    }
}

// A triangle too wide for the stack table draws with the kept one.
[[gnu::noinline]] void raster_wide(raster_job& job) {
    column_table table;
    table.terms.resize(3 * job.padded);
    raster_with(job, table.terms.data());
}

// What a triangle's extent and the target's grid give before any sample is tested.
struct triangle_setup {
    float X0, X1, Y0, Y1, zmin, zmax, r;
    uint32_t jmin, jmax, imin, imax;
};

// False when the triangle draws nothing on the target's grid: the culling, the grid checks and the
// cell extent, shared by the rasterizer and the band binning so that both see the same rows.
bool setup_triangle(const qvl_target& target, const v3f& P0, const v3f& P1, const v3f& P2,
                    triangle_setup& t) {
    const uint32_t W = target.width;
    const uint32_t H = target.height;
    if (W == 0 || H == 0) return false;
    if (!finite3(P0) || !finite3(P1) || !finite3(P2)) return false;

    const float X0 = target.bounds[0].x, Y0 = target.bounds[0].y;
    const float X1 = target.bounds[1].x, Y1 = target.bounds[1].y;
    // Empty, inverted or non-finite bounds have no grid to draw on.
    if (!std::isfinite(X0) || !std::isfinite(X1) || !std::isfinite(Y0) || !std::isfinite(Y1)) return false;

    // Only clockwise triangles seen from above (negative area) are drawn. A zero area would make every
    // weight non-finite, and an area so large or small that 1/A is not finite cannot give usable weights.
    const float A = (P1.x - P0.x) * (P2.y - P0.y) - (P1.y - P0.y) * (P2.x - P0.x);
    if (!(A < 0.0f) || !std::isfinite(A)) return false;

    // The cell size and 1/A in one division.
    const f4 q = f4{X1 - X0, Y1 - Y0, 1.0f, 1.0f} / f4{static_cast<float>(W), static_cast<float>(H), A, 1.0f};
    const float cw = q[0], ch = q[1], r = q[2];
    if (!(cw > 0.0f) || !(ch > 0.0f) || !std::isfinite(cw) || !std::isfinite(ch)) return false;
    if (!std::isfinite(r)) return false;

    // The positions are finite here, so plain comparisons give the float minimum and maximum.
    const float xmin = std::min(P0.x, std::min(P1.x, P2.x));
    const float xmax = std::max(P0.x, std::max(P1.x, P2.x));
    const float ymin = std::min(P0.y, std::min(P1.y, P2.y));
    const float ymax = std::max(P0.y, std::max(P1.y, P2.y));
    const f4 cells = f4{xmin - X0, xmax - X0, ymin - Y0, ymax - Y0} / f4{cw, cw, ch, ch};
    if (!clamp_cells(floor_of(cells[2]), ceil_of(cells[3]), H, t.jmin, t.jmax)) return false;
    if (!clamp_cells(floor_of(cells[0]), ceil_of(cells[1]), W, t.imin, t.imax)) return false;
    t.X0 = X0;
    t.X1 = X1;
    t.Y0 = Y0;
    t.Y1 = Y1;
    t.zmin = target.bounds[0].z;
    t.zmax = target.bounds[1].z;
    t.r = r;
    return true;
}

// Draws one triangle in world space into the rows of `band`; normals, when given, are filled in
// before the first fragment call.
void raster_triangle(const qvl_target& target, const qvl::band_buffers& band, const solidgen_vert* triangle,
                     pending_normals* normals) {
    if (!triangle || !band.fragments || !band.depth || !target.shader) return;
    const qvl_shader& shader = *target.shader;
    if (!shader.frag || shader.stride < 0) return;
    const uint32_t W = target.width;
    const uint32_t H = target.height;
    const int32_t S = target.num_samples;
    if (W == 0 || H == 0 || S < 1 || S > 8) return;
    if (band.rows == 0 || band.first_row >= H || band.rows > H - band.first_row) return;

    const v3f P0 = triangle[0].position;
    const v3f P1 = triangle[1].position;
    const v3f P2 = triangle[2].position;
    triangle_setup t;
    if (!setup_triangle(target, P0, P1, P2, t)) return;
    // Rows are counted upward from the smallest y; the band holds image rows (counted downward)
    // first_row .. first_row + rows - 1.
    const uint32_t band_jmin = H - band.first_row - band.rows;
    const uint32_t band_jmax = H - 1 - band.first_row;
    const uint32_t jmin = std::max(t.jmin, band_jmin);
    const uint32_t jmax = std::min(t.jmax, band_jmax);
    if (jmin > jmax) return;
    const uint32_t imin = t.imin, imax = t.imax;

    const float dx01 = P1.x - P0.x, dy01 = P1.y - P0.y;
    const float dx02 = P2.x - P0.x, dy02 = P2.y - P0.y;
    const float dx21 = P1.x - P2.x, dy21 = P1.y - P2.y;
    const v2f* sub = target.subsamples;
    const size_t samples = static_cast<size_t>(S);
    const size_t columns = static_cast<size_t>(imax - imin) + 1;
    const size_t slots = columns * samples;
    // Room for whole groups of four slots and whole groups of four columns.
    const size_t padded = (columns + 3) / 4 * 4 * samples;

    // A small triangle lands anywhere in a target far larger than the caches: ask for its rows'
    // depth lines now, so that their misses overlap instead of following one another. (Asking for the
    // fragment lines too fills the line buffers and is slower: the shader's stores wait in any case.)
    if (jmax - jmin < kPrefetchRows && slots <= kPrefetchSlots) {
        for (uint32_t j = jmin; j <= jmax; ++j) {
            const size_t first = (static_cast<size_t>(H - 1 - j - band.first_row) * W + imin) * samples;
            prefetch_span(band.depth + first, slots * sizeof(float));
        }
    }

    raster_job job = {.t0 = nullptr,
                      .t1 = nullptr,
                      .t2 = nullptr,
                      .columns = columns,
                      .padded = padded,
                      .X0 = t.X0,
                      .X1 = t.X1,
                      .dy01 = dy01,
                      .dy02 = dy02,
                      .dy21 = dy21,
                      .slots = slots,
                      .samples = samples,
                      .jmin = jmin,
                      .jmax = jmax,
                      .imin = imin,
                      .W = W,
                      .H = H,
                      .first_row = band.first_row,
                      .Y0 = t.Y0,
                      .Y1 = t.Y1,
                      .sub = sub,
                      .P0 = P0,
                      .P1 = P1,
                      .P2 = P2,
                      .dx01 = dx01,
                      .dx02 = dx02,
                      .dx21 = dx21,
                      .r = t.r,
                      .zmin = t.zmin,
                      .zmax = t.zmax,
                      .depth = band.depth,
                      .sh = {.fragments = band.fragments,
                             .stride = static_cast<size_t>(shader.stride),
                             .frag = shader.frag,
                             .triangle = triangle,
                             .normals = normals}};
    if (padded > kStackSlots) {
        raster_wide(job);
        return;
    }
    alignas(16) float terms[3 * kStackSlots];
    raster_with(job, terms);
}

qvl::band_buffers whole_target(const qvl_target* target) {
    return {target->fragments, target->depth, 0, target->height};
}

} // namespace

namespace qvl {

bool triangle_rows(const qvl_target& target, const v3f& P0, const v3f& P1, const v3f& P2, uint32_t& first_row,
                   uint32_t& last_row) {
    triangle_setup t;
    if (!setup_triangle(target, P0, P1, P2, t)) return false;
    first_row = target.height - 1 - t.jmax;
    last_row = target.height - 1 - t.jmin;
    return true;
}

bool drawable(const v3f& P0, const v3f& P1, const v3f& P2) {
    if (!finite3(P0) || !finite3(P1) || !finite3(P2)) return false;
    const float A = (P1.x - P0.x) * (P2.y - P0.y) - (P1.y - P0.y) * (P2.x - P0.x);
    if (!(A < 0.0f) || !std::isfinite(A)) return false;
    return std::isfinite(1.0f / A);
}

// Normals follow the inverse transpose of the linear part, built from cofactors.
void build_normal_matrix(const m4x3f& transform, float n[9]) {
    const float* m = transform.m;
    const float det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                      m[2] * (m[3] * m[7] - m[4] * m[6]);
    const float built[9] = {
        (m[4] * m[8] - m[5] * m[7]) / det, -(m[1] * m[8] - m[2] * m[7]) / det,
        (m[1] * m[5] - m[2] * m[4]) / det, -(m[3] * m[8] - m[5] * m[6]) / det,
        (m[0] * m[8] - m[2] * m[6]) / det, -(m[0] * m[5] - m[2] * m[3]) / det,
        (m[3] * m[7] - m[4] * m[6]) / det, -(m[0] * m[7] - m[1] * m[6]) / det,
        (m[0] * m[4] - m[1] * m[3]) / det,
    };
    std::memcpy(n, built, sizeof built);
}

void raster_placed(const qvl_target& target, const band_buffers& band, const v3f position[3],
                   const v3f normal[3], const v3f& origin, const float n[9]) {
    solidgen_vert placed[3];
    for (int v = 0; v < 3; ++v) {
        placed[v].position = position[v];
        placed[v].origin = origin;
    }
    pending_normals normals = {placed, {&normal[0], &normal[1], &normal[2]}, n, false};
    raster_triangle(target, band, placed, &normals);
}

} // namespace qvl

extern "C" {

void simple_raster(qvl_target* target, const solidgen_vert* triangle) {
    if (!target || !triangle) return;
    raster_triangle(*target, whole_target(target), triangle, nullptr);
}

void qvl_draw(qvl_target* target, const solidgen_vert* triangles, uint32_t count, const m4x3f* transform) {
    if (count == 0 || !triangles || !transform || !target) return;

    // The scene renderer draws one triangle per call with the same placement over a whole mesh, so
    // the last inverse transpose built is kept: the same nine floats in give the same nine floats out.
    normal_matrix& kept = kept_normals;
    if (!kept.valid || std::memcmp(kept.linear, transform->m, sizeof kept.linear) != 0) {
        qvl::build_normal_matrix(*transform, kept.n);
        std::memcpy(kept.linear, transform->m, sizeof kept.linear);
        kept.valid = true;
    }
    float n[9];
    std::memcpy(n, kept.n, sizeof n);

    // Every triangle of a batch carries the first triangle's origin.
    const v3f origin = qvl::place_point(*transform, triangles[0].origin);
    const qvl::band_buffers band = whole_target(target);
    solidgen_vert placed[3];
    for (uint32_t t = 0; t < count; ++t) {
        const solidgen_vert* tri = triangles + static_cast<size_t>(t) * 3;
        for (int v = 0; v < 3; ++v) {
            placed[v].position = qvl::place_point(*transform, tri[v].position);
            placed[v].origin = origin;
        }
        // The normals wait until a sample is won (pending_normals).
        pending_normals normals = {placed, {&tri[0].normal, &tri[1].normal, &tri[2].normal}, n, false};
        raster_triangle(*target, band, placed, &normals);
    }
}

} // extern "C"
