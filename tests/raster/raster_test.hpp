// A recording shader and small helpers shared by the rasterizer tests: each fragment keeps the
// weights, the vertex-0 origin and normal it was handed, which draw call wrote it and how often.
#pragma once

#include "core/qvl_placement.hpp"
#include "raster/qvl_raster.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace raster_test {

struct record {
    float b[3];
    float pad;
    v3f origin;
    v3f normal;
    int32_t writer; // -1 when cleared
    int32_t writes;
};
static_assert(sizeof(record) == 48);

inline int32_t current_writer = 0;

inline void record_frag(void* fragment, const solidgen_vert* triangle, float b0, float b1, float b2) {
    auto* r = static_cast<record*>(fragment);
    r->b[0] = b0;
    r->b[1] = b1;
    r->b[2] = b2;
    r->origin = triangle[0].origin;
    r->normal = triangle[0].normal;
    r->writer = current_writer;
    ++r->writes;
}

inline void record_clear(void* fragment) {
    auto* r = static_cast<record*>(fragment);
    std::memset(r, 0, sizeof *r);
    r->writer = -1;
}

inline const qvl_shader recording_shader = {sizeof(record), record_frag, record_clear};

// A created, cleared target over the given world box, owning its buffers.
struct target {
    qvl_target t{};
    target(uint32_t w, uint32_t h, int32_t mode, v3f lo, v3f hi,
           const qvl_shader* shader = &recording_shader) {
        qvl_create_target(&t, w, h, mode, shader);
        qvl_rt_clear(&t);
        t.bounds[0] = lo;
        t.bounds[1] = hi;
        qvl_update_subsamples(&t);
    }
    ~target() { qvl_rt_free(&t); }
    target(const target&) = delete;
    target& operator=(const target&) = delete;

    // Pixel column i and pixel row j counted upward from the smallest y, sample k.
    size_t index(uint32_t i, uint32_t j, uint32_t k = 0) const {
        return ((static_cast<size_t>(t.height) - 1 - j) * t.width + i) * static_cast<size_t>(t.num_samples) +
               k;
    }
    record& at(uint32_t i, uint32_t j, uint32_t k = 0) const {
        return reinterpret_cast<record*>(t.fragments)[index(i, j, k)];
    }
    float depth(uint32_t i, uint32_t j, uint32_t k = 0) const { return t.depth[index(i, j, k)]; }
    size_t samples() const {
        return static_cast<size_t>(t.width) * t.height * static_cast<size_t>(t.num_samples);
    }
    int writes() const {
        int n = 0;
        for (size_t s = 0; s < samples(); ++s) n += reinterpret_cast<const record*>(t.fragments)[s].writes;
        return n;
    }
};

using triangle = std::array<solidgen_vert, 3>;

// A triangle from three (x, y, z) positions; normals up, origins at the given point.
inline triangle tri(v3f a, v3f b, v3f c, v3f origin = {0, 0, 0}) {
    triangle t{};
    t[0].position = a;
    t[1].position = b;
    t[2].position = c;
    for (auto& v : t) {
        v.normal = {0, 0, 1};
        v.origin = origin;
    }
    return t;
}

inline constexpr m4x3f identity = qvl::kIdentityPlacement;

} // namespace raster_test
