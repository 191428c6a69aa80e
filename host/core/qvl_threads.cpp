// Work split over threads (see qvl_threads.hpp) and the cap on threads.
#include "core/qvl_threads.hpp"

#include "core/qvl_core.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Hands out the indices of a loop to a short-lived pool of threads through one shared counter, so
// a slow task does not hold back the other indices. The C entry point wraps the C++ one and turns
// a task's nonzero result into a skip of the indices not yet begun.
constexpr int32_t kThreadsPerCore = 4;

std::atomic<bool> g_shortfall_reported{false};

} // namespace

namespace qvl {

void report_thread_shortfall(uint32_t started, uint32_t wanted, const char* reason) {
    // exchange returns the old value, so of several callers arriving at once a single one logs.
    if (g_shortfall_reported.exchange(true)) return;
    log_warn("Only %u of %u threads could be started (%s); the work goes on with those\n", started, wanted,
             reason);
}

void parallel_for(uint32_t threads, uint32_t count, const std::function<void(uint32_t)>& task) {
    // With 8 threads asked, 3 tasks and a cap of 16, three threads work; a count of 0 takes the
    // serial path and runs nothing.
    threads = std::min({threads, count, static_cast<uint32_t>(qvl_thread_cap())});
    if (threads <= 1) {
        for (uint32_t i = 0; i < count; ++i) task(i);
        return;
    }
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_lock;
    std::exception_ptr error;
    auto work = [&] {
        try {
            // fetch_add gives each index to one thread, which ends once it draws one at or past
            // count.
            for (uint32_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;)
                task(i);
        } catch (...) {
            stop = true;
            const std::lock_guard<std::mutex> hold(error_lock);
            if (!error) error = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> pool;
        // Counts from 1 because the calling thread works too, so on a failed start k is the number
        // of threads at work.
        for (uint32_t k = 1; k < threads; ++k) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error& e) {
                report_thread_shortfall(k, threads, e.what());
                break;
            } catch (const std::bad_alloc&) {
                report_thread_shortfall(k, threads, "out of memory");
                break;
            }
        }
        work();
    } // every thread joined here
    if (error) std::rethrow_exception(error);
}

} // namespace qvl

extern "C" {

int32_t qvl_thread_cap(void) {
    return kThreadsPerCore * qvl_core_count();
}

int32_t qvl_parallel_for(uint32_t threads, uint32_t count, qvl_task_fn task, void* user) {
    if (!task) return 0;
    std::atomic<int32_t> first{0};
    qvl::parallel_for(threads, count, [&](uint32_t i) {
        if (first.load(std::memory_order_relaxed) != 0) return;
        const int32_t r = task(user, i);
        if (r != 0) {
            int32_t none = 0;
            // The swap succeeds only from 0, so a later failure cannot replace the stored one.
            first.compare_exchange_strong(none, r);
        }
    });
    return first.load();
}

} // extern "C"
