// Displacement surfaces: a displaced face becomes a grid of points offset along stored normals.
#include "brush/solidgen.h"

#include "brush/solidgen_detail.hpp"
#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"
#include "core/qvl_thread_scratch.hpp"
#include "keyvalues/vdf.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Powers the builder accepts; 8 already gives 66049 points per face, far beyond what the editor
// writes (2 to 4).
constexpr int32_t kMinPower = 1;
constexpr int32_t kMaxPower = 8;
constexpr uint32_t kMaxSize = (1u << kMaxPower) + 1;
constexpr int32_t kDefaultPower = 2;
// A start position this far (squared) from every corner leaves the first sorted corner.
constexpr float kFarAway = 999999.0f;

v3f add(v3f a, v3f b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

v3f sub(v3f a, v3f b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

v3f scale(v3f a, float t) {
    return {a.x * t, a.y * t, a.z * t};
}

v3f cross(v3f a, v3f b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The row texts of a "normals" or "distances" block by row number: the first pair keyed exactly
// "row%i" wins, as a look-up by the formatted key would find it, in one pass over the pairs.
void index_rows(const vdf_node* block, uint32_t size, const char* rows[kMaxSize]) {
    for (uint32_t i = 0; i < size; ++i) rows[i] = nullptr;
    if (!block) return;
    for (const vdf_kv& kv : qvl::sb_span(block->pairs)) {
        const char* key = kv.key;
        if (std::strncmp(key, "row", 3) != 0) continue;
        const char* digits = key + 3;
        // Only the canonical decimal form: no sign, no leading zero, nothing after the digits.
        if (*digits < '0' || *digits > '9' || (digits[0] == '0' && digits[1] != '\0')) continue;
        uint32_t row = 0;
        const char* p = digits;
        for (; *p >= '0' && *p <= '9' && row < size; ++p) row = row * 10 + static_cast<uint32_t>(*p - '0');
        if (*p != '\0' || row >= size) continue;
        if (!rows[row]) rows[row] = kv.value;
    }
}

// Reads up to count numbers and zeroes what the text did not give, so that no row borrows
// values from another.
void read_row(const char* text, uint32_t count, float* out) {
    const uint32_t read = text ? qvl::brush::read_floats(text, count, out) : 0;
    for (uint32_t k = read; k < count; ++k) out[k] = 0.0f;
}

uint32_t start_corner(const float* sp, const solidgen_vert* vertices, const uint32_t corners[4]) {
    if (!sp) return 0;
    float best = kFarAway;
    uint32_t b = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        const v3f& p = vertices[corners[k]].position;
        const float dx = sp[0] - p.x, dy = sp[1] - p.y, dz = sp[2] - p.z;
        const float d = dx * dx + dy * dy + dz * dz;
        if (d < best) {
            best = d;
            b = k;
        }
    }
    return b;
}

} // namespace

namespace qvl::brush {

void displacement_triangles(uint32_t size, uint32_t base, uint32_t* out) {
    for (uint32_t i = 0; i + 1 < size; ++i) {
        for (uint32_t j = 0; j + 1 < size; ++j) {
            const uint32_t k = base + i * size + j;
            const uint32_t l = k + 1;
            const uint32_t m = k + size;
            const uint32_t n = m + 1;
            if (((i * size + j) & 1u) == 0) {
                out[0] = k, out[1] = m, out[2] = n;
                out[3] = k, out[4] = n, out[5] = l;
            } else {
                out[0] = k, out[1] = m, out[2] = l;
                out[3] = m, out[4] = n, out[5] = l;
            }
            out += 6;
        }
    }
}

void displacement_normals(solidgen_vert* grid, uint32_t size, const uint32_t* triangles, uint32_t count,
                          uint32_t base, v3f face_normal) {
    struct scratch {
        std::vector<v3f> sums;
    };
    std::vector<v3f>& sums = qvl::thread_scratch<scratch>().sums;
    sums.assign(static_cast<size_t>(size) * size, v3f{0, 0, 0});
    for (uint32_t t = 0; t + 2 < count; t += 3) {
        const uint32_t a = triangles[t] - base, b = triangles[t + 1] - base, c = triangles[t + 2] - base;
        const v3f pa = grid[a].position;
        const v3f n = cross(sub(grid[c].position, pa), sub(grid[b].position, pa));
        sums[a] = add(sums[a], n);
        sums[b] = add(sums[b], n);
        sums[c] = add(sums[c], n);
    }
    const uint32_t points = size * size;
    for (uint32_t v = 0; v < points; ++v) {
        const v3f n = sums[v];
        const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        grid[v].normal = length > 0 && std::isfinite(length) ? scale(n, 1.0f / length) : face_normal;
    }
}

bool build_displacement(solidgen_ctx* ctx, const vdf_node* dispinfo, const uint32_t corners[4], v3f centre,
                        v3f face_normal) {
    const int32_t power = kv_get_int(dispinfo, "power", kDefaultPower);
    if (power < kMinPower || power > kMaxPower) return false;
    const uint32_t size = (1u << power) + 1;

    const char* normal_rows[kMaxSize];
    const char* distance_rows[kMaxSize];
    index_rows(vdf_next(dispinfo, "normals", nullptr), size, normal_rows);
    index_rows(vdf_next(dispinfo, "distances", nullptr), size, distance_rows);
    struct scratch {
        std::vector<float> normals, distances;
    };
    scratch& z = qvl::thread_scratch<scratch>();
    std::vector<float>& normals = z.normals;
    std::vector<float>& distances = z.distances;
    normals.resize(3 * static_cast<size_t>(size) * size);
    distances.resize(static_cast<size_t>(size) * size);
    for (uint32_t i = 0; i < size; ++i) {
        read_row(normal_rows[i], 3 * size, normals.data() + 3 * static_cast<size_t>(i) * size);
        read_row(distance_rows[i], size, distances.data() + static_cast<size_t>(i) * size);
    }
    float sp[3] = {0, 0, 0};
    const char* start = kv_get(dispinfo, "startposition", nullptr);
    if (start) qvl::brush::read_floats(start, 3, sp);
    return build_displacement_grid(ctx, {power, start ? sp : nullptr, normals.data(), distances.data()},
                                   corners, centre, face_normal);
}

bool build_displacement_grid(solidgen_ctx* ctx, const displacement_points& d, const uint32_t corners[4],
                             v3f centre, v3f face_normal) {
    if (d.power < kMinPower || d.power > kMaxPower) return false;
    const uint32_t size = (1u << d.power) + 1;
    const uint32_t b = start_corner(d.start, ctx->vertices, corners);

    const v3f c0 = ctx->vertices[corners[b]].position;
    const v3f c1 = ctx->vertices[corners[(b + 1) % 4]].position;
    const v3f c2 = ctx->vertices[corners[(b + 2) % 4]].position;
    const v3f c3 = ctx->vertices[corners[(b + 3) % 4]].position;

    qvl::sb_reserve(ctx->vertices, size * size);
    qvl::sb_reserve(ctx->indices, 6 * (size - 1) * (size - 1));
    const uint32_t base = qvl::sb_count(ctx->vertices);
    solidgen_vert* out = ctx->vertices + base;

    // Rows run from c0 towards c1 and columns from the edge c0-c1 towards the edge c3-c2: the
    // layout of the editor's stored rows, so neighbouring tiles meet at their shared corners.
    // The step fractions along both edges, one division each rather than one per point.
    const float last = static_cast<float>(size - 1);
    float fraction[kMaxSize];
    for (uint32_t k = 0; k < size; ++k) fraction[k] = static_cast<float>(k) / last;
    bool finite = true;
    for (uint32_t i = 0; i < size; ++i) {
        const float* row_normals = d.normals + 3 * static_cast<size_t>(i) * size;
        const float* row_distances = d.distances + static_cast<size_t>(i) * size;
        const float ty = fraction[i];
        const v3f a = add(c0, scale(sub(c1, c0), ty));
        const v3f e = add(c3, scale(sub(c2, c3), ty));
        const v3f ea = sub(e, a);
        for (uint32_t j = 0; j < size; ++j) {
            const float tx = fraction[j];
            const v3f p = add(a, scale(ea, tx));
            const v3f n{row_normals[3 * j], row_normals[3 * j + 1], row_normals[3 * j + 2]};
            const v3f position = add(p, scale(n, row_distances[j]));
            finite &= std::isfinite(position.x) && std::isfinite(position.y) && std::isfinite(position.z);
            *out++ = solidgen_vert{position, face_normal, centre};
        }
    }
    // A grid with points that are not numbers or infinite would reach the rasterizer as such.
    if (!finite) return false;
    qvl::sb_add(ctx->vertices, size * size);

    uint32_t* tri = ctx->indices + qvl::sb_count(ctx->indices);
    displacement_triangles(size, base, tri);
    const uint32_t num_indices = 6 * (size - 1) * (size - 1);
    displacement_normals(ctx->vertices + base, size, tri, num_indices, base, face_normal);
    qvl::sb_add(ctx->indices, num_indices);
    return true;
}

} // namespace qvl::brush

extern "C" {

int32_t solid_has_displacement(const vdf_node* solid) {
    uint32_t it = 0;
    while (const vdf_node* side = vdf_next(solid, "side", &it))
        if (vdf_next(side, "dispinfo", nullptr)) return 1;
    return 0;
}

void solid_disp_tri(solidgen_ctx* ctx, uint32_t a, uint32_t b, uint32_t c) {
    // Callers reserve first; one that did not still gets room rather than a write past the end.
    qvl::sb_room(ctx->indices, 3);
    uint32_t* slot = ctx->indices + qvl::sb_count(ctx->indices);
    slot[0] = a;
    slot[1] = b;
    slot[2] = c;
    qvl::sb_add(ctx->indices, 3);
}

} // extern "C"
