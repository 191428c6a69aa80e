// Entity placement: "origin", "angles" and "uniformscale" composed onto a placement matrix.
#include "map/vmf_map.h"

#include "core/qvl_placement.hpp"
#include "keyvalues/vdf.h"

#include <cmath>

namespace {

// Single-precision pi and 180, so that placements match the editor's own float arithmetic.
constexpr float kPi = 3.1415927f;
constexpr float kHalfTurnDegrees = 180.0f;

float radians(float degrees) {
    return degrees * kPi / kHalfTurnDegrees;
}

// Turns about one axis, with no translation.
m4x3f rotate_z(float a) {
    const float c = std::cos(a), s = std::sin(a);
    return {{c, s, 0, -s, c, 0, 0, 0, 1, 0, 0, 0}};
}

m4x3f rotate_y(float a) {
    const float c = std::cos(a), s = std::sin(a);
    return {{c, 0, -s, 0, 1, 0, s, 0, c, 0, 0, 0}};
}

m4x3f rotate_x(float a) {
    const float c = std::cos(a), s = std::sin(a);
    return {{1, 0, 0, 0, c, s, 0, -s, c, 0, 0, 0}};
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

    const m4x3f rotation =
        qvl::compose(qvl::compose(rotate_z(radians(angles[1])), rotate_y(radians(angles[0]))),
                     rotate_x(radians(angles[2])));

    // The entity's own placement: scaled axes, then its origin.
    m4x3f local{};
    for (int i = 0; i < 9; ++i) local.m[i] = scale * rotation.m[i];
    for (int row = 0; row < 3; ++row) local.m[9 + row] = origin[row];
    *m = qvl::compose(*m, local);
}

} // extern "C"
