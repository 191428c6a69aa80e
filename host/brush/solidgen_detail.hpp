// Shared internals of the brush builder: the number-list reader and the displaced face builder.
#pragma once

#include "brush/solidgen.h"
#include "core/qvl_sb.hpp"

#include <cstdint>

namespace qvl::brush {

// The stretchy buffer's capacity and count words sit right before its first element; reading them
// in place keeps the per-corner and per-point appends free of calls.
template <typename T>
inline uint32_t* sb_words(T* buffer) {
    return reinterpret_cast<uint32_t*>(buffer) - 3;
}

template <typename T>
inline const uint32_t* sb_words(const T* buffer) {
    return reinterpret_cast<const uint32_t*>(buffer) - 3;
}

// Element count, a null buffer holding none.
template <typename T>
inline uint32_t sb_len(const T* buffer) {
    return buffer ? sb_words(buffer)[1] : 0;
}

// Counts n more elements as used; the caller made room and wrote them.
template <typename T>
inline void sb_add(T* buffer, uint32_t n) {
    sb_words(buffer)[1] += n;
}

// Room for n more elements, growing with the buffer's rule only when it is short.
template <typename T>
inline void sb_room(T*& buffer, uint32_t n) {
    if (!buffer || sb_words(buffer)[0] - sb_words(buffer)[1] < n) qvl::sb_reserve(buffer, n);
}

// The next element slot; the caller made room first.
template <typename T>
inline T* sb_next(T* buffer) {
    return buffer + sb_words(buffer)[1]++;
}

// Reads up to `count` numbers from `text` with the KeyValues number tokenizer's rules (kv_parse_array
// with the double or float converter) and returns how many were written; elements past that are
// untouched. Faster than the generic tokenizer on the long rows of displacement data.
uint32_t read_doubles(const char* text, uint32_t count, double* out);
uint32_t read_floats(const char* text, uint32_t count, float* out);

// Builds the grid surface of one displaced face from its four corners in clockwise order.
// Returns false (nothing appended) when the face's power is outside what is built.
bool build_displacement(solidgen_ctx* ctx, const vdf_node* dispinfo, const uint32_t corners[4], v3f centre);

} // namespace qvl::brush
