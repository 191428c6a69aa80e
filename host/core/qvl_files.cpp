// Whole-file readers, path cutting and index combinations.
#include "core/qvl_core.h"
#include "core/qvl_files.hpp"
#include "core/qvl_memory.hpp"
#include "core/qvl_platform.hpp"
#include "core/qvl_text.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Reads whole files into heap buffers, cuts path strings and steps through index combinations. The
// readers all end in fs_disk_open_read and differ in whether a terminator is added and whether the
// size is handed back. The path functions return pointers into the caller's string or shorten it
// in place, so they allocate nothing.
struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

} // namespace

namespace qvl {

FILE* open_regular_file(const char* path) {
    return os::open_regular(path);
}

} // namespace qvl

extern "C" {

int64_t fs_file_size(FILE* file) {
    // 64-bit positions: a file of 4 GiB and more must not pass for its size modulo 2^32.
    return qvl::os::stream_size(file);
}

// Returns a malloc block with `extra` unset bytes after the content. `size` is left untouched when
// the file cannot be opened, but is set when the read comes up short.
char* fs_disk_open_read(const char* path, int32_t extra, int64_t* size) {
    file_ptr file(qvl::open_regular_file(path));
    if (!file) return nullptr;
    const int64_t bytes = fs_file_size(file.get());
    char* buffer = nullptr;
    if (bytes >= 0 && extra >= 0) {
        const uint64_t total = static_cast<uint64_t>(bytes) + static_cast<uint64_t>(extra);
        // Sizes and offsets inside the records read from files are 32-bit.
        if (total > UINT32_MAX) {
            log_error("'%s' is %lld bytes; files of 4 GiB and more are not read\n",
                      qvl::printable(path, qvl::kShownPath).c_str(), static_cast<long long>(bytes));
            *size = bytes;
            // Set after the log call, which may change errno itself.
            errno = EFBIG;
            return nullptr;
        }
        // An empty file with no extra still gets one byte, so null keeps meaning failure.
        buffer = static_cast<char*>(std::malloc(total ? total : 1));
        if (!buffer) qvl::out_of_memory("reading a file", total);
        if (std::fread(buffer, 1, static_cast<size_t>(bytes), file.get()) != static_cast<size_t>(bytes)) {
            std::free(buffer);
            buffer = nullptr;
        }
    }
    *size = bytes;
    return buffer;
}

char* fs_disk_load_text(const char* path, int64_t* size) {
    int64_t bytes = 0;
    char* text = fs_disk_open_read(path, 1, &bytes);
    if (!text) return nullptr;
    // The one extra byte asked for holds the terminator, and the reported size counts it: a 5-byte
    // file gives 6.
    text[bytes] = '\0';
    *size = bytes + 1;
    return text;
}

char* qvl_textasset_read_s(const char* path, int64_t* size) {
    return fs_disk_load_text(path, size);
}

char* qvl_textasset_read(const char* path) {
    int64_t size = 0;
    return fs_disk_load_text(path, &size);
}

uint8_t* qvl_asset_read_s(const char* path, int64_t* size) {
    return reinterpret_cast<uint8_t*>(fs_disk_open_read(path, 0, size));
}

uint8_t* qvl_asset_read(const char* path) {
    int64_t size = 0;
    return qvl_asset_read_s(path, &size);
}

char* qvl_findext(const char* text, char c) {
    const char* last = std::strrchr(text, c);
    return last ? const_cast<char*>(last + 1) : nullptr;
}

char* qvl_findsep(const char* text) {
    const char* last = nullptr;
    for (const char* p = text; *p; ++p)
        if (is_sep(*p)) last = p;
    return last ? const_cast<char*>(last + 1) : nullptr;
}

char* qvl_filename(const char* path) {
    char* after = qvl_findsep(path);
    return after ? after : const_cast<char*>(path);
}

void qvl_stripext(char* path) {
    char* name = qvl_filename(path);
    // Searched in the last path part only, so "a.b/c" stays whole.
    char* dot = std::strrchr(name, '.');
    if (dot) *dot = '\0';
}

void qvl_downlvl(char* path) {
    const size_t len = std::strlen(path);
    if (len == 0) return;
    // Dropping the last character first steps over a trailing separator: "a/b/" becomes "a/b",
    // then "a/".
    path[len - 1] = '\0';
    char* after = qvl_findsep(path);
    if (after)
        *after = '\0';
    else
        path[0] = '\0';
}

int32_t qvl_path_is_abs(const char* path) {
    return path[0] != '\0' && path[1] == ':' ? 1 : 0;
}

void qvl_comb_init(int32_t k, int32_t* indices) {
    for (int32_t i = 0; i < k; ++i) indices[i] = i;
}

// Steps to the next ascending choice of k indices below n, returning 0 after the last. Slot i can
// reach n-k+i at most; the rightmost slot below its limit moves up and those after it restart just
// behind it. With k=2 and n=4, {0,3} becomes {1,2}.
int32_t qvl_comb(int32_t k, int32_t n, int32_t* indices) {
    for (int32_t i = k - 1; i >= 0; --i) {
        if (indices[i] < n - k + i) {
            indices[i] += 1;
            for (int32_t j = i + 1; j < k; ++j) indices[j] = indices[i] + (j - i);
            return 1;
        }
    }
    return 0;
}

} // extern "C"
