// Typed helpers over the stretchy buffer for the host's own C++ code.
#pragma once

#include "core/qvl_core.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace qvl {

// The buffer's header words sit right before its first element: capacity, count, element size.
// qvl_memory.cpp and the inline helpers here are the only code that knows this.
inline constexpr size_t kSbHeaderWords = 3;
inline constexpr size_t kSbHeaderBytes = kSbHeaderWords * sizeof(uint32_t);

// The header words of a buffer that is not null. Reading them in place keeps the brush builder's
// per-corner and per-point appends free of calls.
template <typename T>
inline uint32_t* sb_header(T* buffer) {
    return reinterpret_cast<uint32_t*>(const_cast<std::remove_const_t<T>*>(buffer)) - kSbHeaderWords;
}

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

// Element count, a null buffer holding none.
template <typename T>
inline uint32_t sb_count(const T* buffer) {
    return buffer ? sb_header(buffer)[1] : 0;
}

template <typename T>
inline std::span<T> sb_span(T* buffer) {
    return {buffer, sb_count(buffer)};
}

// Room for n more elements, growing with the buffer's rule only when it is short.
template <typename T>
inline void sb_room(T*& buffer, uint32_t n) {
    if (!buffer || sb_header(buffer)[0] - sb_header(buffer)[1] < n) sb_reserve(buffer, n);
}

// Counts n more elements as used; the caller made room and wrote them.
template <typename T>
inline void sb_add(T* buffer, uint32_t n) {
    sb_header(buffer)[1] += n;
}

// The next element slot; the caller made room first.
template <typename T>
inline T* sb_next(T* buffer) {
    return buffer + sb_header(buffer)[1]++;
}

} // namespace qvl
