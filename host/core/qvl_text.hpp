// Owned copies of texts for the host's tables and trees (internal to the host program).
#pragma once

#include "core/qvl_core.h"
#include "core/qvl_memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace qvl {

// A zero-terminated copy from qvl_malloc, released with free. qvl_malloc takes 32-bit sizes, so a
// text too long for that counts as exhausted memory.
inline char* copy_text(std::string_view text) {
    if (text.size() >= UINT32_MAX) out_of_memory("a copy of a text", text.size() + 1);
    char* copy = static_cast<char*>(qvl_malloc(static_cast<uint32_t>(text.size() + 1)));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// File text made safe to quote in a message: control bytes (C0, DEL, C1 and bytes that are not
// UTF-8) are shown as \xNN, so a file cannot drive the terminal, and text longer than
// `max_bytes` is cut with "...".
std::string printable(std::string_view text, size_t max_bytes = 80);

// Quoted paths are shown whole up to the longest path the system takes (PATH_MAX), so that a
// message about a path that does not fit a buffer still names it.
inline constexpr size_t kShownPath = 4096;

} // namespace qvl
