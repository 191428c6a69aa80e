// Output files that appear whole or not at all (see qvl_out_file.hpp).
#include "core/qvl_out_file.hpp"

#include "core/qvl_core.h"
#include "core/qvl_outputs.hpp"
#include "core/qvl_platform.hpp"
#include "core/qvl_status.hpp"
#include "core/qvl_temp_files.hpp"
#include "core/qvl_text.hpp"

#include <cerrno>
#include <cstdint>
#include <new>
#include <cstring>

namespace {

// Writes output under a temporary name in the target's folder and moves it into place only when
// commit finds no error. The first failure is kept in the object, so callers may write freely and
// test the result once, at commit. An object destroyed without a commit discards its temporary
// file. Devices and pipes are written directly, without that protection. The C functions at the
// end wrap the same object in a handle, which commit or abandon frees.
std::atomic<uint64_t> g_serial{0};

#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

} // namespace

namespace qvl {

out_file::out_file(const char* path) : path_(path ? path : "") {
    if (path_.empty()) {
        note(ENOENT);
        return;
    }
    const os::path_kind kind = os::kind_of(path_.c_str());
    if (kind == os::path_kind::folder) {
        note(EISDIR);
        return;
    }
    if (kind == os::path_kind::other) {
        // A device or a pipe is written as it is: renaming over it would replace the device.
        direct_ = true;
        fd_ = os::open_existing(path_.c_str());
        if (fd_ < 0) note(errno);
        return;
    }
    // Hidden beside the final file, with a name no other run or writer of this run takes.
    const size_t cut = path_.find_last_of(kSeparators);
    const std::string folder = cut == std::string::npos ? std::string() : path_.substr(0, cut + 1);
    const std::string name = cut == std::string::npos ? path_ : path_.substr(cut + 1);
    // For "out/a.png" in process 71, the third serial gives "out/.a.png.part-71-3". Staying in the
    // same folder lets the final step be a rename.
    temp_ =
        folder + "." + name + ".part-" + std::to_string(os::process_id()) + "-" + std::to_string(++g_serial);
    // Created under the registry's lock, so an interrupt never leaves it unrecorded.
    int error = 0;
    temp_create(temp_, [&] {
        fd_ = os::create_new(temp_.c_str());
        // Copied at once, since work done before temp_create returns could change errno.
        error = errno;
        return fd_ >= 0;
    });
    if (fd_ < 0) note(error);
}

out_file::~out_file() {
    if (committed_) return;
    // Closing the stream also closes the descriptor under it, so only one of the two is closed.
    if (stream_) {
        std::fclose(stream_);
    } else if (fd_ >= 0) {
        os::close_file(fd_);
    }
    if (!direct_ && !temp_.empty() && (fd_ >= 0 || stream_))
        temp_finish(temp_, [&] { os::remove_file(temp_.c_str()); });
}

void out_file::note(int error) {
    int none = 0;
    // Only the first error is stored; later ones are often just its consequences. A zero becomes
    // EIO, so a failure without a reason still counts as one.
    error_.compare_exchange_strong(none, error ? error : EIO, std::memory_order_relaxed);
}

void out_file::fail(int error) {
    note(error);
}

// The stream is made on first use, and whichever of stream() and text_stream() runs first settles
// its mode; the other then returns the same stream.
FILE* out_file::stream() {
    if (!stream_ && fd_ >= 0) {
        stream_ = os::stream_of(fd_, false);
        if (!stream_) note(errno);
    }
    return stream_;
}

FILE* out_file::text_stream() {
    if (!stream_ && fd_ >= 0) {
        stream_ = os::stream_of(fd_, true);
        if (!stream_) note(errno);
    }
    return stream_;
}

bool out_file::write(const void* data, size_t bytes) {
    FILE* s = stream();
    if (!s) return false;
    if (bytes == 0) return true;
    // Cleared so that a short write that sets no errno is noted as EIO, not as some older error.
    errno = 0;
    if (std::fwrite(data, 1, bytes, s) == bytes) return true;
    note(errno);
    return false;
}

bool out_file::write_at(const void* data, size_t bytes, uint64_t offset) {
    if (fd_ < 0) return false;
    if (const int error = os::write_at(fd_, data, bytes, offset); error != 0) {
        note(error);
        return false;
    }
    return true;
}

bool out_file::commit() {
    if (committed_ || fd_ < 0) return false;
    bool closed;
    errno = 0;
    if (stream_) {
        // ferror also catches a write that failed earlier, even if this flush succeeds.
        const bool flushed = std::fflush(stream_) == 0 && !std::ferror(stream_);
        if (!flushed) note(errno);
        // fclose stands first so that it runs even when the flush failed.
        closed = std::fclose(stream_) == 0 && flushed;
        stream_ = nullptr;
    } else {
        const int error = os::close_file(fd_);
        closed = error == 0;
        if (!closed) errno = error;
    }
    if (!closed) note(errno);
    fd_ = -1;
    // Tests the kept error, not just the close, so an earlier failed write or a call to fail()
    // also stops the replacement.
    if (error() == 0 && !direct_) {
        temp_finish(temp_, [&] {
            if (const int error = os::replace_file(temp_.c_str(), path_.c_str()); error != 0) {
                note(error);
                os::remove_file(temp_.c_str());
            }
        });
    } else if (!direct_) {
        temp_finish(temp_, [&] { os::remove_file(temp_.c_str()); });
    }
    if (error() != 0) {
        committed_ = true; // nothing left to remove
        return false;
    }
    committed_ = true;
    return true;
}

void report_unwritten(const char* path, int error) {
    // The reason of the call that failed, in the place where the usual message has its reason.
    log_error("File write error (%s): '%s'\n", std::strerror(error ? error : EIO),
              printable(path ? path : "", kShownPath).c_str());
    fail_run();
}

} // namespace qvl

struct qvl_out {
    qvl::out_file file;
    explicit qvl_out(const char* path) : file(path) {}
};

extern "C" {

qvl_out* qvl_out_open(const char* path) {
    // Null means only that the handle could not be allocated; a path that cannot be opened still
    // gives a handle, whose error shows at the first write or at commit.
    return new (std::nothrow) qvl_out(path ? path : "");
}

int32_t qvl_out_write(qvl_out* file, const void* data, uint64_t bytes) {
    if (!file || file->file.error() != 0) return 0;
    if (bytes > SIZE_MAX || (!data && bytes != 0)) {
        file->file.fail(EINVAL);
        return 0;
    }
    return file->file.write(data, static_cast<size_t>(bytes)) ? 1 : 0;
}

int32_t qvl_out_write_at(qvl_out* file, const void* data, uint64_t bytes, uint64_t offset) {
    if (!file || file->file.error() != 0) return 0;
    if (bytes > SIZE_MAX || (!data && bytes != 0)) {
        file->file.fail(EINVAL);
        return 0;
    }
    return file->file.write_at(data, static_cast<size_t>(bytes), offset) ? 1 : 0;
}

void qvl_out_fail(qvl_out* file, int32_t error) {
    if (file) file->file.fail(error);
}

// Frees the handle whether or not the commit succeeds, so it must not be used or abandoned
// afterwards.
int32_t qvl_out_commit(qvl_out* file) {
    if (!file) return 0;
    const bool written = file->file.commit();
    if (written)
        qvl::note_output(file->file.path().c_str(), false);
    else
        qvl::report_unwritten(file->file.path().c_str(), file->file.error());
    delete file;
    return written ? 1 : 0;
}

void qvl_out_abandon(qvl_out* file) {
    delete file;
}

int32_t qvl_write_file(const char* path, const void* data, uint64_t bytes) {
    qvl_out* file = qvl_out_open(path);
    if (!file) {
        qvl::report_unwritten(path, ENOMEM);
        return 0;
    }
    // The result can be ignored: a failed write leaves its error in the handle, and commit then
    // drops the file and reports it.
    qvl_out_write(file, data, bytes);
    return qvl_out_commit(file);
}

} // extern "C"
