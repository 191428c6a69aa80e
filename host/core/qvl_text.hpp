// Owned copies of texts for the host's tables and trees (internal to the host program).
#pragma once

#include "core/qvl_core.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qvl {

// A zero-terminated copy from qvl_malloc, released with free. qvl_malloc takes 32-bit sizes, so a
// text too long for that counts as exhausted memory.
inline char* copy_text(std::string_view text) {
    if (text.size() >= UINT32_MAX) std::exit(1);
    char* copy = static_cast<char*>(qvl_malloc(static_cast<uint32_t>(text.size() + 1)));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

} // namespace qvl
