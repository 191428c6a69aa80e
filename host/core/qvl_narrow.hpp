// Narrowing of parsed numbers to single precision (internal to the host program).
#pragma once

#include <cfloat>
#include <cmath>

namespace qvl {

// Narrowing a double outside the float range is undefined in C++, so round the way the
// hardware would: up to half a unit above FLT_MAX still rounds to FLT_MAX, beyond that to
// infinity.
inline float narrow_to_float(double value) {
    const double magnitude = std::fabs(value);
    if (!(magnitude > FLT_MAX)) return static_cast<float>(value);
    constexpr double kHalfUlpAboveMax = 0x1p103;
    const float limit = magnitude < static_cast<double>(FLT_MAX) + kHalfUlpAboveMax ? FLT_MAX : HUGE_VALF;
    return std::signbit(value) ? -limit : limit;
}

} // namespace qvl
