// Shared internals of the brush builder: the number-list reader and the displaced face builder.
#pragma once

#include "brush/solidgen.h"
#include "core/qvl_sb.hpp"

#include <cstdint>

namespace qvl::brush {

// Reads up to `count` numbers from `text` with the KeyValues number tokenizer's rules (kv_parse_array
// with the double or float converter) and returns how many were written; elements past that are
// untouched. Faster than the generic tokenizer on the long rows of displacement data.
uint32_t read_doubles(const char* text, uint32_t count, double* out);
uint32_t read_floats(const char* text, uint32_t count, float* out);

// Builds the grid surface of one displaced face from its four corners in clockwise order;
// `face_normal` is the face's outward plane normal, kept where the grid has no surface normal.
// Returns false (nothing appended) when the face's power is outside what is built.
bool build_displacement(solidgen_ctx* ctx, const vdf_node* dispinfo, const uint32_t corners[4], v3f centre,
                        v3f face_normal);

} // namespace qvl::brush
