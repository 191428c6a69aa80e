// Output files that appear whole or not at all (internal to the host program).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qvl {

// A file written under a temporary name in the folder of its final path (so that the rename stays
// on one file system) and renamed into place once complete. A failed or abandoned write removes
// the temporary file and leaves any earlier file of that name as it was; a symlink at the final
// path is replaced, never written through. An existing device or pipe (/dev/stdout) is written
// in place, as there is nothing to replace.
class out_file {
public:
    explicit out_file(const char* path);
    ~out_file(); // removes the temporary file unless committed
    out_file(const out_file&) = delete;
    out_file& operator=(const out_file&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // Sequential writing through a buffered stream (null when the file is not open).
    FILE* stream();
    // The same in text mode: line ends are the platform's ("\r\n" on Windows).
    FILE* text_stream();
    bool write(const void* data, size_t bytes);
    // Writing at an offset, safe from several threads at once (not mixed with stream()).
    bool write_at(const void* data, size_t bytes, uint64_t offset);
    // Records a failure of the caller's own (a write it could not make).
    void fail(int error);
    // Closes and renames; true when the complete file is in place.
    bool commit();
    // errno of the first failure, 0 while there is none.
    int error() const { return error_.load(std::memory_order_relaxed); }
    const std::string& path() const { return path_; }

private:
    void note(int error);

    std::string path_;
    std::string temp_;
    int fd_ = -1;
    FILE* stream_ = nullptr;
    bool committed_ = false;
    bool direct_ = false; // an existing device or pipe, written in place
    std::atomic<int> error_{0};
};

// Reports an output file that was not written: the usual message, the reason on a further line,
// and the run is marked failed (it goes on with its other files).
void report_unwritten(const char* path, int error);

} // namespace qvl
