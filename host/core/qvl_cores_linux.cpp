// The cores this process may run on (the platform part of qvl_threads.cpp).
#include "core/qvl_core.h"

#include <sched.h>

#include <thread>

extern "C" int32_t qvl_core_count(void) {
    // The affinity mask, not the machine's count: under taskset or a container's CPU set only
    // those cores run the threads.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int32_t>(n) : 1;
}
