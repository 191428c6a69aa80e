// The run's failure flag (see qvl_status.hpp).
#include "core/qvl_status.hpp"

#include <atomic>

namespace {

// Keeps two independent process-wide flags that threads may raise at the same time; each stays
// raised until reset_run_status clears both. Relaxed order makes each access atomic but publishes
// no other data written before it.
std::atomic<bool> g_failed{false};
std::atomic<bool> g_usage{false};

} // namespace

namespace qvl {

void fail_run() {
    g_failed.store(true, std::memory_order_relaxed);
}

bool run_failed() {
    return g_failed.load(std::memory_order_relaxed);
}

} // namespace qvl

namespace qvl {

void fail_usage() {
    g_usage.store(true, std::memory_order_relaxed);
}

bool usage_failed() {
    return g_usage.load(std::memory_order_relaxed);
}

void reset_run_status() {
    g_failed.store(false, std::memory_order_relaxed);
    g_usage.store(false, std::memory_order_relaxed);
}

} // namespace qvl
