// Top-down triangle rasterizer: placement of triangle batches and the per-sample edge and depth tests.
#include "raster/qvl_raster.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <algorithm>
#include <utility>
#include <vector>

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

// Edge-function terms that depend only on a sample's x (per column and sample) or only on its y
// (per row and sample). Each edge value is then one subtraction of two products formed exactly as
// in the full expression, so the covered set is the same as evaluating it at every sample. The
// column terms are kept as three arrays over the slots (column × samples + sample), which run
// through memory in the same order as the depth buffer's row.
struct column_terms {
    float* t0;
    float* t1;
    float* t2;
};

// Column terms of a triangle too wide for the stack table; kept between calls.
thread_local std::vector<float> kept_terms;

// Takes the kept column table for one draw and hands it back afterwards, so a fragment function
// that itself draws gets a table of its own instead of one resized under the running loop.
struct column_table {
    std::vector<float> terms = std::move(kept_terms);
    column_table() = default;
    column_table(const column_table&) = delete;
    column_table& operator=(const column_table&) = delete;
    ~column_table() {
        if (terms.capacity() > kept_terms.capacity()) kept_terms = std::move(terms);
    }
};

// Small triangles (the common case) keep their column terms on the stack.
constexpr size_t kStackSlots = 256;

// Samples won but not yet handed to the fragment function. Their depth is already stored; the calls
// follow in sample order. Batching keeps the indirect call, which clobbers every register, out of
// the test loop.
struct won_sample {
    size_t index;
    float b0, b1, b2;
};
constexpr size_t kBatch = 128;

struct raster_job {
    column_terms cols;
    size_t slots; // columns × samples
    size_t samples;
    uint32_t jmin, jmax, imin;
    uint32_t W, H;
    float Y0, Y1;
    const v2f* sub;
    v3f P0, P1, P2;
    float dx01, dx02, dx21;
    float r, zmin, zmax;
    float* depth;
    uint8_t* fragments;
    size_t stride;
    void (*frag)(void*, const solidgen_vert*, float, float, float);
    const solidgen_vert* triangle;
};

[[gnu::noinline]] void shade(const raster_job& job, const won_sample* won, size_t count) {
    for (size_t n = 0; n < count; ++n) {
        job.frag(job.fragments + won[n].index * job.stride, job.triangle, won[n].b0, won[n].b1, won[n].b2);
    }
}

// Four slots at a time. The arithmetic is the scalar loop's, lane by lane and in the same order,
// so both give the same bits.
typedef float f4 __attribute__((vector_size(16)));
typedef int32_t i4 __attribute__((vector_size(16)));

f4 load4(const float* at) {
    f4 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

struct row_terms {
    float t0[8], t1[8], t2[8];
};

// One row of slots from first on: the edge tests, the depth test and the stored depth; the won
// samples are queued for the fragment function.
void raster_row(const raster_job& job, const row_terms& row, size_t row_base, size_t first, won_sample* won,
                size_t& pending) {
    float* const depth = job.depth + row_base;
    const size_t n = job.samples;
    // first is 0, or a multiple of four with 1, 4 or 8 samples: its sample is first & (n - 1).
    for (size_t s = first, k = first & (n - 1); s < job.slots; ++s, k = k + 1 == n ? 0 : k + 1) {
        const float e2 = row.t2[k] - job.cols.t2[s];
        const float e1 = job.cols.t1[s] - row.t1[k];
        const float e0 = job.cols.t0[s] - row.t0[k];
        if (e2 > 0.0f || e1 > 0.0f || e0 > 0.0f) continue;
        const float b1 = e1 * job.r;
        const float b2 = e2 * job.r;
        const float b0 = 1.0f - b1 - b2;
        const float z = job.P0.z * b0 + job.P1.z * b1 + job.P2.z * b2;
        const float d = z + kDepthOffset;
        if (d > depth[s] && z >= job.zmin && z <= job.zmax) {
            depth[s] = d;
            if (pending == kBatch) {
                shade(job, won, pending);
                pending = 0;
            }
            won[pending++] = {row_base + s, b0, b1, b2};
        }
    }
}

// With 1, 4 or 8 samples every group of four slots meets the same (or one of two) row term groups.
size_t raster_row4(const raster_job& job, const row_terms& row, size_t row_base, won_sample* won,
                   size_t& pending) {
    const size_t n = job.samples;
    f4 r0[2], r1[2], r2[2];
    for (size_t h = 0; h < 2; ++h) {
        for (size_t l = 0; l < 4; ++l) {
            const size_t k = (h * 4 + l) & (n - 1); // n is 1, 4 or 8
            r0[h][l] = row.t0[k];
            r1[h][l] = row.t1[k];
            r2[h][l] = row.t2[k];
        }
    }
    const size_t half_mask = n == 8 ? 1 : 0;
    float* const depth = job.depth + row_base;
    const float r = job.r, z0 = job.P0.z, z1 = job.P1.z, z2 = job.P2.z, zmin = job.zmin, zmax = job.zmax;
    size_t s = 0;
    for (; s + 4 <= job.slots; s += 4) {
        const size_t h = (s >> 2) & half_mask;
        const f4 e2 = r2[h] - load4(job.cols.t2 + s);
        const f4 e1 = load4(job.cols.t1 + s) - r1[h];
        const f4 e0 = load4(job.cols.t0 + s) - r0[h];
        const i4 out = (e2 > 0.0f) | (e1 > 0.0f) | (e0 > 0.0f);
        if ((out[0] & out[1] & out[2] & out[3]) != 0) continue;
        const f4 b1 = e1 * r;
        const f4 b2 = e2 * r;
        const f4 b0 = 1.0f - b1 - b2;
        const f4 z = z0 * b0 + z1 * b1 + z2 * b2;
        const f4 d = z + kDepthOffset;
        const f4 old = load4(depth + s);
        const i4 win = ~out & (d > old) & (z >= zmin) & (z <= zmax);
        if ((win[0] | win[1] | win[2] | win[3]) == 0) continue;
        i4 d_bits, old_bits;
        std::memcpy(&d_bits, &d, sizeof d);
        std::memcpy(&old_bits, &old, sizeof old);
        const i4 merged = (d_bits & win) | (old_bits & ~win);
        std::memcpy(depth + s, &merged, sizeof merged);
        if (pending + 4 > kBatch) {
            shade(job, won, pending);
            pending = 0;
        }
        for (size_t l = 0; l < 4; ++l) {
            won[pending] = {row_base + s + l, b0[l], b1[l], b2[l]};
            pending += static_cast<size_t>(win[l] & 1);
        }
    }
    return s;
}

void raster_rows(const raster_job& job) {
    won_sample won[kBatch];
    size_t pending = 0;
    const size_t n = job.samples;
    const bool grouped = n == 1 || n == 4 || n == 8;
    row_terms row{};
    for (uint32_t j = job.jmin; j <= job.jmax; ++j) {
        const float sy = job.Y0 + (static_cast<float>(j) / static_cast<float>(job.H)) * (job.Y1 - job.Y0);
        for (size_t k = 0; k < n; ++k) {
            const float py = sy + job.sub[k].y;
            row.t0[k] = (py - job.P2.y) * job.dx21;
            row.t1[k] = (py - job.P0.y) * job.dx02;
            row.t2[k] = job.dx01 * (py - job.P0.y);
        }
        // Rows are counted upward from the smallest y; the buffer holds the top row first.
        const size_t row_base = (static_cast<size_t>(job.H - 1 - j) * job.W + job.imin) * n;
        const size_t done = grouped ? raster_row4(job, row, row_base, won, pending) : 0;
        raster_row(job, row, row_base, done, won, pending);
    }
    shade(job, won, pending);
}

} // namespace

extern "C" {

void simple_raster(qvl_target* target, const solidgen_vert* triangle) {
    if (!target || !triangle || !target->fragments || !target->depth || !target->shader) return;
    const qvl_shader& shader = *target->shader;
    if (!shader.frag || shader.stride < 0) return;
    const uint32_t W = target->width;
    const uint32_t H = target->height;
    const int32_t S = target->num_samples;
    if (W == 0 || H == 0 || S < 1 || S > 8) return;

    const v3f P0 = triangle[0].position;
    const v3f P1 = triangle[1].position;
    const v3f P2 = triangle[2].position;
    if (!finite3(P0) || !finite3(P1) || !finite3(P2)) return;

    const float X0 = target->bounds[0].x, Y0 = target->bounds[0].y;
    const float X1 = target->bounds[1].x, Y1 = target->bounds[1].y;
    const float zmin = target->bounds[0].z, zmax = target->bounds[1].z;
    const float cw = (X1 - X0) / static_cast<float>(W);
    const float ch = (Y1 - Y0) / static_cast<float>(H);
    // Empty, inverted or non-finite bounds have no grid to draw on.
    if (!std::isfinite(X0) || !std::isfinite(X1) || !std::isfinite(Y0) || !std::isfinite(Y1)) return;
    if (!(cw > 0.0f) || !(ch > 0.0f) || !std::isfinite(cw) || !std::isfinite(ch)) return;

    // Only clockwise triangles seen from above (negative area) are drawn. A zero area would make every
    // weight non-finite, and an area so large or small that 1/A is not finite cannot give usable weights.
    const float A = (P1.x - P0.x) * (P2.y - P0.y) - (P1.y - P0.y) * (P2.x - P0.x);
    if (!(A < 0.0f)) return;
    const float r = 1.0f / A;
    if (!std::isfinite(A) || !std::isfinite(r)) return;

    // The positions are finite here, so plain comparisons give the float minimum and maximum.
    const float xmin = std::min(P0.x, std::min(P1.x, P2.x));
    const float xmax = std::max(P0.x, std::max(P1.x, P2.x));
    const float ymin = std::min(P0.y, std::min(P1.y, P2.y));
    const float ymax = std::max(P0.y, std::max(P1.y, P2.y));
    uint32_t jmin, jmax, imin, imax;
    if (!clamp_cells(floor_of((ymin - Y0) / ch), ceil_of((ymax - Y0) / ch), H, jmin, jmax)) return;
    if (!clamp_cells(floor_of((xmin - X0) / cw), ceil_of((xmax - X0) / cw), W, imin, imax)) return;

    const float dx01 = P1.x - P0.x, dy01 = P1.y - P0.y;
    const float dx02 = P2.x - P0.x, dy02 = P2.y - P0.y;
    const float dx21 = P1.x - P2.x, dy21 = P1.y - P2.y;
    const v2f* sub = target->subsamples;
    const size_t samples = static_cast<size_t>(S);
    const size_t columns = static_cast<size_t>(imax - imin) + 1;

    const size_t slots = columns * samples;
    float stack_terms[3 * kStackSlots];
    std::optional<column_table> table;
    float* terms = stack_terms;
    if (slots > kStackSlots) {
        table.emplace();
        table->terms.resize(3 * slots);
        terms = table->terms.data();
    }
    const column_terms cols = {terms, terms + slots, terms + 2 * slots};
    for (size_t c = 0; c < columns; ++c) {
        const float sx = X0 + (static_cast<float>(imin + c) / static_cast<float>(W)) * (X1 - X0);
        for (size_t k = 0; k < samples; ++k) {
            const float px = sx + sub[k].x;
            const size_t s = c * samples + k;
            cols.t0[s] = (px - P2.x) * dy21;
            cols.t1[s] = (px - P0.x) * dy02;
            cols.t2[s] = dy01 * (px - P0.x);
        }
    }

    const raster_job job = {cols,
                            slots,
                            samples,
                            jmin,
                            jmax,
                            imin,
                            W,
                            H,
                            Y0,
                            Y1,
                            sub,
                            P0,
                            P1,
                            P2,
                            dx01,
                            dx02,
                            dx21,
                            r,
                            zmin,
                            zmax,
                            target->depth,
                            target->fragments,
                            static_cast<size_t>(shader.stride),
                            shader.frag,
                            triangle};
    raster_rows(job);
}

void qvl_draw(qvl_target* target, const solidgen_vert* triangles, uint32_t count, const m4x3f* transform) {
    if (count == 0 || !triangles || !transform) return;
    const float* m = transform->m;

    // Normals follow the inverse transpose of the linear part, built once per batch from cofactors.
    const float det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                      m[2] * (m[3] * m[7] - m[4] * m[6]);
    const float n[9] = {
        (m[4] * m[8] - m[5] * m[7]) / det, -(m[1] * m[8] - m[2] * m[7]) / det,
        (m[1] * m[5] - m[2] * m[4]) / det, -(m[3] * m[8] - m[5] * m[6]) / det,
        (m[0] * m[8] - m[2] * m[6]) / det, -(m[0] * m[5] - m[2] * m[3]) / det,
        (m[3] * m[7] - m[4] * m[6]) / det, -(m[0] * m[7] - m[1] * m[6]) / det,
        (m[0] * m[4] - m[1] * m[3]) / det,
    };
    const auto place = [m](const v3f& p) {
        return v3f{m[0] * p.x + m[3] * p.y + m[6] * p.z + m[9], m[1] * p.x + m[4] * p.y + m[7] * p.z + m[10],
                   m[2] * p.x + m[5] * p.y + m[8] * p.z + m[11]};
    };
    const auto turn = [&n](const v3f& v) {
        const v3f t{n[0] * v.x + n[1] * v.y + n[2] * v.z, n[3] * v.x + n[4] * v.y + n[5] * v.z,
                    n[6] * v.x + n[7] * v.y + n[8] * v.z};
        const float s = 1.0f / std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
        return v3f{t.x * s, t.y * s, t.z * s};
    };

    // Every triangle of a batch carries the first triangle's origin.
    const v3f origin = place(triangles[0].origin);
    solidgen_vert placed[3];
    for (uint32_t t = 0; t < count; ++t) {
        const solidgen_vert* tri = triangles + static_cast<size_t>(t) * 3;
        for (int v = 0; v < 3; ++v) {
            placed[v].position = place(tri[v].position);
            placed[v].normal = turn(tri[v].normal);
            placed[v].origin = origin;
        }
        simple_raster(target, placed);
    }
}

} // extern "C"
