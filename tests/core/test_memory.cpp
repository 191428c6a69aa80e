// Stretchy buffer growth and layout, and the djb2 hash.
#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdint>
#include <vector>

namespace {

TEST(StretchyBuffer, NullBufferCountsAsEmpty) {
    // Zero elements fit in the zero capacity of a null buffer, so nothing is allocated.
    EXPECT_EQ(qvl_sb_reserve(nullptr, 0, 8), nullptr);
    EXPECT_EQ(qvl_sb_count(nullptr), 0u);
    EXPECT_EQ(qvl_sb_cap(nullptr), 0u);
    qvl_sb_clear(nullptr);
    qvl_sb_free(nullptr);

    // A negative count still yields a real block, with no room in it. A non-null pointer therefore
    // does not prove there is space, and the block has to be freed.
    void* negative = qvl_sb_reserve(nullptr, -3, 8);
    ASSERT_NE(negative, nullptr);
    EXPECT_EQ(qvl_sb_cap(negative), 0u);
    EXPECT_EQ(qvl_sb_count(negative), 0u);
    qvl_sb_free(negative);
}

TEST(StretchyBuffer, GrowsByDoublingOneAtATime) {
    double* buffer = nullptr;
    std::vector<uint32_t> caps;
    for (int i = 0; i < 9; ++i) {
        qvl::sb_push(buffer, static_cast<double>(i));
        // Read after each push: the fifth element finds 4 slots full and doubles them to 8, the
        // ninth turns 8 into 16.
        caps.push_back(qvl_sb_cap(buffer));
    }
    EXPECT_EQ(caps, (std::vector<uint32_t>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
    EXPECT_EQ(qvl_sb_count(buffer), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(buffer[i], i);
    qvl_sb_free(buffer);
}

TEST(StretchyBuffer, ReserveRuleAndHeaderLayout) {
    void* b = qvl_sb_reserve(nullptr, 8, 4);
    // Only raises the count; the three elements are never written, as the growth rule looks at the
    // numbers alone.
    qvl_sb_inc(b, 3);
    EXPECT_EQ(qvl_sb_reserve(b, 5, 4), b); // 3 + 5 fits in 8: untouched
    EXPECT_EQ(qvl_sb_cap(b), 8u);
    void* c = qvl_sb_reserve(nullptr, 8, 4);
    qvl_sb_inc(c, 3);
    c = qvl_sb_reserve(c, 10, 4); // 13 needed: twice the capacity
    EXPECT_EQ(qvl_sb_cap(c), 16u);
    qvl_sb_free(c);
    // Twice the capacity would be 16, short of 23, so the capacity becomes exactly what is needed.
    b = qvl_sb_reserve(b, 20, 4); // 23 needed: more than twice
    EXPECT_EQ(qvl_sb_cap(b), 23u);
    EXPECT_EQ(qvl_sb_count(b), 3u);

    // The header is three 32-bit words directly before element 0: capacity, count and element
    // size. With the elements on a 16-byte boundary, the header itself starts 4 bytes past one.
    uint32_t* header = qvl_sb_raw(b);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(header) + 12, static_cast<uint8_t*>(b));
    EXPECT_EQ(header[0], 23u);
    EXPECT_EQ(header[1], 3u);
    EXPECT_EQ(header[2], 4u);
    // Elements keep 16-byte alignment so that 8-byte and vector elements are well aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);

    qvl_sb_clear(b);
    EXPECT_EQ(qvl_sb_count(b), 0u);
    EXPECT_EQ(qvl_sb_cap(b), 23u);
    EXPECT_EQ(qvl_sb_reserve(b, 23, 4), b); // refilling up to the capacity does not move it
    qvl_sb_free(b);
}

TEST(StretchyBuffer, UseReturnsTheSlotAtTheCount) {
    uint64_t* b = static_cast<uint64_t*>(qvl_sb_reserve(nullptr, 2, sizeof(uint64_t)));
    // Each use hands out the next slot and raises the count. The two reserved slots cover both
    // calls, so the first pointer stays valid.
    uint64_t* first = static_cast<uint64_t*>(qvl_sb_use(b));
    uint64_t* second = static_cast<uint64_t*>(qvl_sb_use(b));
    EXPECT_EQ(first, b);
    EXPECT_EQ(second, b + 1);
    EXPECT_EQ(qvl_sb_count(b), 2u);
    qvl_sb_free(b);
}

TEST(Hash, Djb2Values) {
    EXPECT_EQ(djb2(""), 5381u);
    // Each byte multiplies the hash by 33 and is added: 5381 * 33 + 97 = 177670.
    EXPECT_EQ(djb2("a"), 177670u);
    EXPECT_EQ(djb2("abc"), 193485963u);
    // Bytes above 127 are taken unsigned.
    EXPECT_EQ(djb2("\xff"), 5381u * 33u + 255u);
}

TEST(Allocation, BlocksAreUsable) {
    auto* zero = static_cast<uint8_t*>(qvl_calloc(64));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(zero[i], 0);
    std::free(zero);
    void* p = qvl_malloc(16);
    EXPECT_NE(p, nullptr);
    std::free(p);
}

#if defined(__SANITIZE_ADDRESS__)
#define QVL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested because a preprocessor without __has_feature could not parse it in
// the outer condition.
#define QVL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QVL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVL_TSAN 1
#endif
#endif

// Exhausted memory ends the run with a message naming what was being allocated and status 1, not
// an abort. The address space is capped in the dying child so that the allocation really fails.
TEST(OutOfMemory, EndsTheRunNamingWhatWasAllocated) {
#if defined(QVL_ASAN)
    GTEST_SKIP() << "AddressSanitizer stops on a failed allocation before the program sees it";
#elif defined(QVL_TSAN)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory does not fit under a capped address space";
#elif defined(_WIN32)
    GTEST_SKIP() << "no address-space cap for a Windows process (Linux only; not on Windows)";
#else
    // This style runs the test program afresh for each child instead of continuing from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto capped = [] {
        // 1 GiB as both soft and hard limit, well below each request that follows.
        struct rlimit cap = {1ull << 30, 1ull << 30};
        setrlimit(RLIMIT_AS, &cap);
    };
    // The comma operator sets the cap before allocating, and both happen in the child, so the
    // parent's later tests keep their full address space.
    EXPECT_EXIT((capped(), qvl_malloc(0xF0000000u)), testing::ExitedWithCode(1),
                "Out of memory: 4026531840 bytes for a block could not be allocated");
    EXPECT_EXIT((capped(), qvl_calloc(0xF0000000u)), testing::ExitedWithCode(1),
                "Out of memory: 4026531840 bytes for a block could not be allocated");
    // 0x10000000 * 16 is 4294967296, just past 32 bits, and 16 more bytes go in front of the
    // elements. A size wrapped to 32 bits would be tiny and the allocation would succeed.
    EXPECT_EXIT((capped(), qvl_sb_reserve(nullptr, 0x10000000, 16)), testing::ExitedWithCode(1),
                "Out of memory: 4294967312 bytes for a growing table could not be allocated");
#endif
}

} // namespace
