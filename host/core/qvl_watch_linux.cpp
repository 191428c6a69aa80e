// Waiting for files to be saved, on Linux: inotify on each watched file's folder.
#include "core/qvl_watch.hpp"

#include "core/qvl_core.h"
#include "core/qvl_text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace qvl {

namespace {

// Written in place (closed after writing) or renamed over the old file.
constexpr uint32_t kSaved = IN_CLOSE_WRITE | IN_MOVED_TO;

class inotify_watch final : public file_watch {
public:
    explicit inotify_watch(int fd) : fd_(fd) {}
    ~inotify_watch() override { ::close(fd_); }

    bool add(const std::string& path) override {
        const size_t cut = path.find_last_of('/');
        const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
        const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
        const int wd = inotify_add_watch(fd_, folder.c_str(), kSaved | IN_ONLYDIR);
        if (wd < 0) {
            log_warn("Cannot watch '%s' (%s): its saves are not seen\n", printable(path, kShownPath).c_str(),
                     std::strerror(errno));
            return false;
        }
        names_[wd][name] = path;
        return true;
    }

    void clear() override {
        for (const auto& [wd, names] : names_) inotify_rm_watch(fd_, wd);
        names_.clear();
    }

    std::vector<std::string> wait(int quiet_ms) override {
        std::vector<std::string> saved;
        // The first save, however long it takes; then more until a quiet spell.
        while (saved.empty()) {
            if (!read_events(-1, saved)) return saved;
        }
        while (read_events(quiet_ms, saved)) {}
        return saved;
    }

private:
    // Reads the events that arrive within `timeout_ms` (-1: waits for the first), adding the saved
    // watched paths; false when none arrived in time.
    bool read_events(int timeout_ms, std::vector<std::string>& saved) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout_ms);
        if (ready <= 0) return false;
        alignas(inotify_event) char buffer[16384];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (at > n || event.len == 0) continue;
            const auto folder = names_.find(event.wd);
            if (folder == names_.end()) continue;
            const auto file = folder->second.find(std::string(name, strnlen(name, event.len)));
            if (file == folder->second.end()) continue;
            if (std::find(saved.begin(), saved.end(), file->second) == saved.end())
                saved.push_back(file->second);
        }
        return true;
    }

    int fd_;
    std::map<int, std::map<std::string, std::string>> names_; // folder watch -> file name -> path given
};

} // namespace

std::unique_ptr<file_watch> make_file_watch() {
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        log_error("Cannot watch files (%s)\n", std::strerror(errno));
        return nullptr;
    }
    return std::make_unique<inotify_watch>(fd);
}

} // namespace qvl
