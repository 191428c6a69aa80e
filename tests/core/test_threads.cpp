// Work split over threads: every index once whatever the thread count, a std::bad_alloc on any
// thread back on the caller, the C form's stop value, per-thread scratch objects.
#include "core/qvl_core.h"
#include "core/qvl_thread_scratch.hpp"
#include "core/qvl_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

namespace {

TEST(ParallelFor, EveryIndexRunsOnceOnAnyThreadCount) {
    for (const uint32_t threads : {0u, 1u, 3u, 16u, 100000u}) {
        SCOPED_TRACE(threads);
        std::vector<std::atomic<int>> runs(1000);
        qvl::parallel_for(threads, 1000, [&](uint32_t i) { runs[i].fetch_add(1); });
        for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    }
    EXPECT_GE(qvl_thread_cap(), 4 * qvl_core_count());
    EXPECT_GE(qvl_core_count(), 1);
}

TEST(ParallelFor, AnAllocationFailureOnAThreadComesBackToTheCaller) {
    for (const uint32_t threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        std::atomic<uint32_t> begun{0};
        // Each other index takes a while, so that running them all would take far longer than the
        // pool needs to see the failure: the check does not depend on how the threads are scheduled.
        EXPECT_THROW(qvl::parallel_for(threads, 100000,
                                       [&](uint32_t i) {
                                           begun.fetch_add(1);
                                           if (i == 10) throw std::bad_alloc();
                                           std::this_thread::sleep_for(std::chrono::microseconds(50));
                                       }),
                     std::bad_alloc);
        EXPECT_LT(begun.load(), 100000u); // the indices not yet begun were left
    }
}

TEST(ParallelFor, TheCFormStopsAtTheFirstNonZeroAndReturnsIt) {
    std::atomic<uint32_t> begun{0};
    const auto task = [](void* user, uint32_t i) -> int32_t {
        static_cast<std::atomic<uint32_t>*>(user)->fetch_add(1);
        return i == 3 ? 7 : 0;
    };
    EXPECT_EQ(qvl_parallel_for(1, 100, task, &begun), 7);
    EXPECT_EQ(begun.load(), 4u);
    EXPECT_EQ(qvl_parallel_for(4, 100, nullptr, nullptr), 0);
}

struct counted {
    static std::atomic<int> alive;
    int uses = 0;
    counted() { alive.fetch_add(1); }
    ~counted() { alive.fetch_sub(1); }
};
std::atomic<int> counted::alive{0};

TEST(ThreadScratch, EachThreadHasItsOwnObjectFreedWhenTheThreadEnds) {
    counted& mine = qvl::thread_scratch<counted>();
    ++mine.uses;
    EXPECT_EQ(&qvl::thread_scratch<counted>(), &mine);
    const int before = counted::alive.load();
    std::thread([&] {
        counted& theirs = qvl::thread_scratch<counted>();
        EXPECT_NE(&theirs, &mine);
        EXPECT_EQ(theirs.uses, 0);
        EXPECT_EQ(counted::alive.load(), before + 1);
    }).join();
    EXPECT_EQ(counted::alive.load(), before);
    EXPECT_EQ(mine.uses, 1);
}

} // namespace
