// Allocation helpers that end the process on exhaustion, the stretchy buffer and the djb2 hash.
#include "core/qvl_core.h"
#include "core/qvl_memory.hpp"
#include "core/qvl_sb.hpp"
#include "core/qvl_temp_files.hpp"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The block starts 4 bytes before the three header words so that the elements that follow
// the header start 16 bytes into the block and keep the allocator's 16-byte alignment.
constexpr size_t kLead = 4;
constexpr size_t kHeaderBytes = qvl::kSbHeaderBytes;
constexpr size_t kPrefix = kLead + kHeaderBytes;
static_assert(kPrefix == 16, "elements must start 16 bytes into the block");

uint32_t* header_of(const void* buffer) {
    return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(const_cast<void*>(buffer)) - kHeaderBytes);
}

// The address that malloc returned, which realloc and free need; the element pointer lies 16 bytes
// past it.
uint8_t* block_of(void* buffer) {
    return static_cast<uint8_t*>(buffer) - kPrefix;
}

} // namespace

namespace qvl {

void out_of_memory(const char* what, uint64_t bytes) {
    // Any thread may get here, several at once: the first one ends the process, the others wait
    // for it. Static destructors are not run (std::exit from a drawing thread would join that
    // thread's own pool), so the run's temporary files are removed here.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    qvl::temp_remove_all();
    // The message must not need memory of its own: the log writes through stdio's static buffer.
    if (bytes != 0) {
        log_error("Out of memory: %" PRIu64 " bytes for %s could not be allocated\n", bytes, what);
    } else {
        log_error("Out of memory while allocating %s\n", what);
    }
    std::fflush(stdout);
    std::_Exit(1);
}

} // namespace qvl

extern "C" {

// A size of zero asks for one byte, since malloc(0) may return null and would pass for exhaustion.
void* qvl_malloc(uint32_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) qvl::out_of_memory("a block", size);
    return p;
}

void* qvl_calloc(uint32_t size) {
    void* p = std::calloc(1, size ? size : 1);
    if (!p) qvl::out_of_memory("a block", size);
    return p;
}

uint32_t* qvl_sb_raw(void* buffer) {
    return header_of(buffer);
}

uint32_t qvl_sb_count(const void* buffer) {
    return buffer ? header_of(buffer)[1] : 0;
}

uint32_t qvl_sb_cap(const void* buffer) {
    return buffer ? header_of(buffer)[0] : 0;
}

// Makes room for n elements beyond the current count without changing the count. The block may
// move, so callers must keep the returned pointer and drop the old one.
void* qvl_sb_reserve(void* buffer, int32_t n, uint32_t element_size) {
    uint32_t capacity;
    uint32_t count;
    if (!buffer) {
        if (n == 0) return nullptr;
        capacity = n < 0 ? 0u : static_cast<uint32_t>(n);
        count = 0;
    } else {
        const uint32_t* header = header_of(buffer);
        count = header[1];
        // Summed in 64 bits so that a large count cannot wrap and look as if it fits.
        const int64_t need = static_cast<int64_t>(count) + n;
        if (static_cast<int64_t>(header[0]) >= need) return buffer;
        if (need > static_cast<int64_t>(UINT32_MAX))
            qvl::out_of_memory("a table of more than 2^32 elements",
                               static_cast<uint64_t>(need) * element_size);
        const int64_t doubled = static_cast<int64_t>(header[0]) * 2;
        const int64_t grown = doubled > static_cast<int64_t>(UINT32_MAX) ? need : doubled;
        // Doubling keeps repeated appends cheap, while a larger request gets exactly what it
        // needs. With capacity and count both 4, n 1 gives 8 and n 10 gives 14.
        capacity = static_cast<uint32_t>(grown > need ? grown : need);
    }
    const uint64_t bytes = kPrefix + static_cast<uint64_t>(capacity) * element_size;
    if (bytes > SIZE_MAX) qvl::out_of_memory("a growing table", bytes);
    // The header lies inside the block, so realloc carries it along with the elements; with no
    // buffer yet, realloc acts as malloc.
    void* block = std::realloc(buffer ? block_of(buffer) : nullptr, static_cast<size_t>(bytes ? bytes : 1));
    if (!block) qvl::out_of_memory("a growing table", bytes);
    uint32_t* header = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + kLead);
    header[0] = capacity;
    header[1] = count;
    header[2] = element_size;
    return static_cast<uint8_t*>(block) + kPrefix;
}

// Hands out the next slot, still unwritten, and counts it. Capacity is not checked here, so
// qvl_sb_reserve must come first. With count 3 and element size 8 the slot starts at byte 24.
void* qvl_sb_use(void* buffer) {
    uint32_t* header = header_of(buffer);
    void* slot = static_cast<uint8_t*>(buffer) + static_cast<size_t>(header[1]) * header[2];
    header[1] += 1;
    return slot;
}

void qvl_sb_inc(void* buffer, uint32_t n) {
    header_of(buffer)[1] += n;
}

// Capacity and memory are kept, so refilling up to the old size needs no allocation.
void qvl_sb_clear(void* buffer) {
    if (buffer) header_of(buffer)[1] = 0;
}

void qvl_sb_free(void* buffer) {
    if (buffer) std::free(block_of(buffer));
}

// The hash wraps modulo 2^32, and bytes are read as unsigned so that text beyond ASCII hashes
// alike whether char is signed or not. "a" gives 5381 * 33 + 97 = 177670.
uint32_t djb2(const char* text) {
    uint32_t hash = 5381;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        hash = hash * 33u + *p;
    return hash;
}

} // extern "C"
