// Running out of memory (internal to the host program).
#pragma once

#include <cstdint>

namespace qvl {

// Ends the run with a message naming what was being allocated and how much, and exit status 1.
[[noreturn]] void out_of_memory(const char* what, uint64_t bytes);

} // namespace qvl
