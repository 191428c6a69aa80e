// The operating system's services on Linux (POSIX calls; see qvl_platform.hpp).
#include "core/qvl_platform.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvl::os {

path_kind kind_of(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return path_kind::missing;
    if (S_ISREG(st.st_mode)) return path_kind::regular;
    if (S_ISLNK(st.st_mode)) return path_kind::link;
    if (S_ISDIR(st.st_mode)) return path_kind::folder;
    return path_kind::other;
}

int create_new(const char* path) {
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

int open_existing(const char* path) {
    return ::open(path, O_WRONLY | O_CLOEXEC);
}

int write_at(int fd, const void* data, size_t bytes, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        p += n;
        bytes -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

FILE* stream_of(int fd, bool) {
    return ::fdopen(fd, "wb");
}

int close_file(int fd) {
    return ::close(fd) == 0 ? 0 : errno;
}

FILE* open_regular(const char* path) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int code = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        ::close(fd);
        errno = code;
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        const int code = errno;
        ::close(fd);
        errno = code;
    }
    return file;
}

int64_t stream_size(FILE* file) {
    if (::fseeko(file, 0, SEEK_END) != 0) return -1;
    const int64_t size = static_cast<int64_t>(::ftello(file));
    ::fseeko(file, 0, SEEK_SET);
    return size;
}

bool stream_seek(FILE* file, uint64_t offset) {
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

int remove_file(const char* path) {
    return ::unlink(path) == 0 ? 0 : errno;
}

int replace_file(const char* from, const char* to) {
    // The old file goes first: renaming over it makes the file system flush the new one's data
    // before the rename returns (a tenth of a second for a large image), and a name that is
    // briefly missing is no worse than one that is half written. The new file is complete by
    // now, so only a failing rename (which nothing in one folder should cause) loses the old.
    ::unlink(to);
    return std::rename(from, to) == 0 ? 0 : errno;
}

std::optional<file_identity> identify(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    return file_identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

uint64_t process_id() {
    return static_cast<uint64_t>(::getpid());
}

std::string program_folder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path - 1) return {};
    std::string folder(path, static_cast<size_t>(n));
    const size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) return {};
    folder.resize(slash + 1);
    return folder;
}

uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    uint64_t bytes = 0;
    return __builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(page), &bytes)
               ? UINT64_MAX
               : bytes;
}

// Large buffers are aligned to 2 MiB and offered to the kernel as huge pages, which takes most of
// the page-fault cost out of their first clear; where huge pages are off this is a plain allocation.
constexpr uint64_t kHugePage = uint64_t{2} << 20;

void* allocate_large(uint64_t bytes) {
    if (bytes < kHugePage) return std::malloc(static_cast<size_t>(bytes));
    if (bytes > SIZE_MAX - kHugePage) return nullptr;
    const uint64_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(static_cast<size_t>(kHugePage), static_cast<size_t>(rounded));
#ifdef MADV_HUGEPAGE
    if (p) ::madvise(p, static_cast<size_t>(rounded), MADV_HUGEPAGE);
#endif
    return p;
}

void free_large(void* p) {
    std::free(p);
}

void expect_written(void* p, uint64_t bytes) {
#ifdef MADV_HUGEPAGE
    const auto start = reinterpret_cast<uintptr_t>(p);
    if (!p || bytes > UINTPTR_MAX - start) return;
    const uintptr_t first = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    const uintptr_t last = (start + static_cast<uintptr_t>(bytes)) & ~uintptr_t{kHugePage - 1};
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p, (void)bytes;
#endif
}

bool is_terminal(FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

bool shows_colour_codes(FILE* stream) {
    return is_terminal(stream);
}

void console_setup() {}

} // namespace qvl::os
