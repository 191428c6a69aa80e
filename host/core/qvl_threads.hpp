// Work split over threads (internal to the host; extensions use qvl_parallel_for).
#pragma once

#include <cstdint>
#include <functional>

namespace qvl {

// Runs task(0) ... task(count - 1), each once, on the calling thread and up to threads - 1 more
// (at most qvl_thread_cap() in all). A thread that cannot be started leaves its share to the
// others, so the work is done whatever the machine allows. An exception from a task (std::bad_alloc)
// stops the indices not yet begun and is rethrown on the calling thread once every thread is done.
void parallel_for(uint32_t threads, uint32_t count, const std::function<void(uint32_t)>& task);

// Says once per run that fewer threads than asked could be started, and why.
void report_thread_shortfall(uint32_t started, uint32_t wanted, const char* reason);

} // namespace qvl
