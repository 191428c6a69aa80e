// Typed helpers over the stretchy buffer for the host's own C++ code.
#pragma once

#include "core/qvl_core.h"

#include <cstdint>
#include <span>

namespace qvl {

// Makes room for n more elements (the buffer pointer may move).
template <typename T>
inline void sb_reserve(T*& buffer, uint32_t n) {
    buffer = static_cast<T*>(qvl_sb_reserve(buffer, static_cast<int32_t>(n), sizeof(T)));
}

// Appends one element with the growth rule (twice the capacity, or what is needed).
template <typename T>
inline T& sb_push(T*& buffer, const T& value) {
    sb_reserve(buffer, 1);
    T* slot = static_cast<T*>(qvl_sb_use(buffer));
    *slot = value;
    return *slot;
}

template <typename T>
inline uint32_t sb_count(const T* buffer) {
    return qvl_sb_count(buffer);
}

template <typename T>
inline std::span<T> sb_span(T* buffer) {
    return {buffer, qvl_sb_count(buffer)};
}

} // namespace qvl
