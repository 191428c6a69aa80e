// Affine placements (m4x3f: the images of the x, y and z axes, then the translation): their
// identity, a placement applied to a point, and two placements composed.
#pragma once

#include "core/qvl_types.h"

namespace qvl {

inline constexpr m4x3f kIdentityPlacement = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};

// m applied to p. Every coordinate is summed x, y, z, then the translation: the scene's bounds and
// the rasterizer's placed corners come from this one expression, so they agree to the bit.
inline v3f place_point(const m4x3f& m, v3f p) {
    return {m.m[0] * p.x + m.m[3] * p.y + m.m[6] * p.z + m.m[9],
            m.m[1] * p.x + m.m[4] * p.y + m.m[7] * p.z + m.m[10],
            m.m[2] * p.x + m.m[5] * p.y + m.m[8] * p.z + m.m[11]};
}

// a composed with b: b is applied first.
inline m4x3f compose(const m4x3f& a, const m4x3f& b) {
    m4x3f r{};
    for (int col = 0; col < 4; ++col) {
        const float* v = &b.m[col * 3];
        for (int row = 0; row < 3; ++row) {
            r.m[col * 3 + row] = a.m[row] * v[0] + a.m[3 + row] * v[1] + a.m[6 + row] * v[2];
        }
    }
    for (int row = 0; row < 3; ++row) r.m[9 + row] += a.m[9 + row];
    return r;
}

} // namespace qvl
