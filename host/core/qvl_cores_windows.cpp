// The cores this process may run on, on Windows (the platform part of qvl_threads.cpp).
#include "core/qvl_core.h"

#include <bit>

#include <windows.h>

extern "C" int32_t qvl_core_count(void) {
    // A process started on some cores only (start /affinity, a job's limit) runs its threads there;
    // otherwise every processor of every group (beyond 64 a system has more than one group).
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0 && process != system)
        return std::popcount(static_cast<unsigned long long>(process));
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n > 0 ? static_cast<int32_t>(n) : 1;
}
