// Top-down triangle rasterizer: placement of triangle batches and the per-sample edge and depth tests.
#include "raster/qvl_raster.h"

#include <cmath>
#include <cstddef>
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

// Edge-function terms that depend only on a sample's x (per column and sample) or only on its y
// (per row and sample). Each edge value is then one subtraction of two products formed exactly as
// in the full expression, so the covered set is the same as evaluating it at every sample.
struct edge_terms {
    float t0, t1, t2;
};

// Column terms of the triangle being drawn; kept between calls so small triangles do not allocate.
thread_local std::vector<edge_terms> column_terms;

// Takes the kept column table for one draw and hands it back afterwards, so a fragment function
// that itself draws gets a table of its own instead of one resized under the running loop.
struct column_table {
    std::vector<edge_terms> terms = std::move(column_terms);
    column_table() = default;
    column_table(const column_table&) = delete;
    column_table& operator=(const column_table&) = delete;
    ~column_table() {
        if (terms.capacity() > column_terms.capacity()) column_terms = std::move(terms);
    }
};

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

    const float xmin = std::fmin(P0.x, std::fmin(P1.x, P2.x));
    const float xmax = std::fmax(P0.x, std::fmax(P1.x, P2.x));
    const float ymin = std::fmin(P0.y, std::fmin(P1.y, P2.y));
    const float ymax = std::fmax(P0.y, std::fmax(P1.y, P2.y));
    uint32_t jmin, jmax, imin, imax;
    if (!clamp_cells(std::floor((ymin - Y0) / ch), std::ceil((ymax - Y0) / ch), H, jmin, jmax)) return;
    if (!clamp_cells(std::floor((xmin - X0) / cw), std::ceil((xmax - X0) / cw), W, imin, imax)) return;

    const float dx01 = P1.x - P0.x, dy01 = P1.y - P0.y;
    const float dx02 = P2.x - P0.x, dy02 = P2.y - P0.y;
    const float dx21 = P1.x - P2.x, dy21 = P1.y - P2.y;
    const v2f* sub = target->subsamples;
    const size_t samples = static_cast<size_t>(S);
    const size_t columns = static_cast<size_t>(imax - imin) + 1;

    column_table table;
    table.terms.resize(columns * samples);
    edge_terms* cols = table.terms.data();
    for (size_t c = 0; c < columns; ++c) {
        const float sx = X0 + (static_cast<float>(imin + c) / static_cast<float>(W)) * (X1 - X0);
        for (size_t k = 0; k < samples; ++k) {
            const float px = sx + sub[k].x;
            cols[c * samples + k] = {(px - P2.x) * dy21, (px - P0.x) * dy02, dy01 * (px - P0.x)};
        }
    }

    const size_t stride = static_cast<size_t>(shader.stride);
    void (*frag)(void*, const solidgen_vert*, float, float, float) = shader.frag;
    float* const depth = target->depth;
    uint8_t* const fragments = target->fragments;
    edge_terms rows[8];
    for (uint32_t j = jmin; j <= jmax; ++j) {
        const float sy = Y0 + (static_cast<float>(j) / static_cast<float>(H)) * (Y1 - Y0);
        for (size_t k = 0; k < samples; ++k) {
            const float py = sy + sub[k].y;
            rows[k] = {(py - P2.y) * dx21, (py - P0.y) * dx02, dx01 * (py - P0.y)};
        }
        // Rows are counted upward from the smallest y; the buffer holds the top row first.
        const size_t row_base = (static_cast<size_t>(H - 1 - j) * W + imin) * samples;
        const edge_terms* col = cols;
        for (size_t c = 0; c < columns; ++c) {
            const size_t base = row_base + c * samples;
            for (size_t k = 0; k < samples; ++k, ++col) {
                const float e2 = rows[k].t2 - col->t2;
                const float e1 = col->t1 - rows[k].t1;
                const float e0 = col->t0 - rows[k].t0;
                if (e2 > 0.0f || e1 > 0.0f || e0 > 0.0f) continue;
                const float b1 = e1 * r;
                const float b2 = e2 * r;
                const float b0 = 1.0f - b1 - b2;
                const float z = P0.z * b0 + P1.z * b1 + P2.z * b2;
                const float d = z + kDepthOffset;
                const size_t index = base + k;
                if (d > depth[index] && z >= zmin && z <= zmax) {
                    depth[index] = d;
                    frag(fragments + index * stride, triangle, b0, b1, b2);
                }
            }
        }
    }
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
