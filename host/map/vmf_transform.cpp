// Entity placement: "origin", "angles" and "uniformscale" composed onto a placement matrix.
#include "map/vmf_map.h"

#include "keyvalues/vdf.h"

#include <array>
#include <cmath>

namespace {

using mat3 = std::array<float, 9>; // three columns of three, like the axis part of m4x3f

// Single-precision pi and 180, so that placements match the editor's own float arithmetic.
constexpr float kPi = 3.1415927f;
constexpr float kHalfTurnDegrees = 180.0f;

float radians(float degrees) {
    return degrees * kPi / kHalfTurnDegrees;
}

// a applied to b (b first).
mat3 multiply(const mat3& a, const mat3& b) {
    mat3 out{};
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row)
            out[col * 3 + row] = a[0 * 3 + row] * b[col * 3 + 0] + a[1 * 3 + row] * b[col * 3 + 1] +
                                 a[2 * 3 + row] * b[col * 3 + 2];
    return out;
}

mat3 rotate_z(float a) {
    const float c = std::cos(a), s = std::sin(a);
    return {c, s, 0, -s, c, 0, 0, 0, 1};
}

mat3 rotate_y(float a) {
    const float c = std::cos(a), s = std::sin(a);
    return {c, 0, -s, 0, 1, 0, s, 0, c};
}

mat3 rotate_x(float a) {
    const float c = std::cos(a), s = std::sin(a);
    return {1, 0, 0, 0, c, s, 0, -s, c};
}

} // namespace

extern "C" {

void vmf_entity_transform(const vdf_node* node, m4x3f* m) {
    if (!m) return;
    const float scale = kv_get_float(node, "uniformscale", 1.0f);
    float angles[3] = {0, 0, 0}; // pitch, yaw, roll
    float origin[3] = {0, 0, 0};
    kv_float_array(node, "angles", 3, angles);
    kv_float_array(node, "origin", 3, origin);

    const mat3 rotation = multiply(multiply(rotate_z(radians(angles[1])), rotate_y(radians(angles[0]))),
                                   rotate_x(radians(angles[2])));

    const float* in = m->m;
    auto apply = [in](const float v[3], int row) {
        return in[0 * 3 + row] * v[0] + in[1 * 3 + row] * v[1] + in[2 * 3 + row] * v[2];
    };
    m4x3f out{};
    for (int col = 0; col < 3; ++col) {
        const float axis[3] = {scale * rotation[col * 3 + 0], scale * rotation[col * 3 + 1],
                               scale * rotation[col * 3 + 2]};
        for (int row = 0; row < 3; ++row) out.m[col * 3 + row] = apply(axis, row);
    }
    for (int row = 0; row < 3; ++row) out.m[9 + row] = apply(origin, row) + in[9 + row];
    *m = out;
}

} // extern "C"
