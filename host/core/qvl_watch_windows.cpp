// Waiting for files to be saved, on Windows: ReadDirectoryChangesW on each watched file's folder,
// all folders waited on at once through their events.
#include "core/qvl_watch.hpp"

#include "core/qvl_core.h"
#include "core/qvl_text.hpp"
#include "core/qvl_windows.hpp"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>

#include <windows.h>

namespace qvl {

namespace {

// Names compare as the file system compares them: ignoring letter case.
std::wstring folded(std::wstring name) {
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towlower(c));
    return name;
}

// A file's content written, or a new file put in its place (created, or renamed onto the name).
constexpr DWORD kSaved =
    FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE;

struct folder_watch {
    HANDLE folder = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED pending{};
    alignas(DWORD) unsigned char buffer[16384];
    std::map<std::wstring, std::string> names; // file name (folded) -> path given

    ~folder_watch() {
        if (folder != INVALID_HANDLE_VALUE) {
            CancelIoEx(folder, &pending);
            DWORD ignored = 0;
            GetOverlappedResult(folder, &pending, &ignored, TRUE);
            CloseHandle(folder);
        }
        if (event) CloseHandle(event);
    }

    bool arm() {
        ResetEvent(event);
        pending = OVERLAPPED{};
        pending.hEvent = event;
        return ReadDirectoryChangesW(folder, buffer, sizeof buffer, FALSE, kSaved, nullptr, &pending,
                                     nullptr);
    }
};

class directory_watch final : public file_watch {
public:
    bool add(const std::string& path) override {
        const size_t cut = path.find_last_of("/\\");
        const std::string folder = cut == std::string::npos ? "." : path.substr(0, cut + 1);
        const std::wstring name =
            folded(win::widen(cut == std::string::npos ? path.c_str() : path.c_str() + cut + 1));
        const std::wstring key = folded(win::widen(folder.c_str()));
        auto it = folders_.find(key);
        if (it == folders_.end()) {
            // One wait covers at most MAXIMUM_WAIT_OBJECTS folders.
            if (folders_.size() >= MAXIMUM_WAIT_OBJECTS) return refuse(path, "too many folders to watch");
            auto watch = std::make_unique<folder_watch>();
            watch->folder =
                CreateFileW(win::widen(folder.c_str()).c_str(), FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
            watch->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (watch->folder == INVALID_HANDLE_VALUE || !watch->event || !watch->arm())
                return refuse(path, std::strerror(win::errno_of(GetLastError())));
            it = folders_.emplace(key, std::move(watch)).first;
        }
        it->second->names[name] = path;
        return true;
    }

    void clear() override { folders_.clear(); }

    std::vector<std::string> wait(int quiet_ms) override {
        std::vector<std::string> saved;
        if (folders_.empty()) return saved;
        // The first save, however long it takes; then more until a quiet spell.
        while (saved.empty()) {
            if (!read_events(INFINITE, saved)) return saved;
        }
        while (read_events(static_cast<DWORD>(quiet_ms), saved)) {}
        return saved;
    }

private:
    static bool refuse(const std::string& path, const char* why) {
        log_warn("Cannot watch '%s' (%s): its saves are not seen\n", printable(path, kShownPath).c_str(),
                 why);
        return false;
    }

    // Reads the changes that arrive within `timeout_ms` (INFINITE: waits for the first), adding the
    // saved watched paths; false when none arrived in time.
    bool read_events(DWORD timeout_ms, std::vector<std::string>& saved) {
        std::vector<HANDLE> events;
        std::vector<folder_watch*> order;
        for (auto& [key, watch] : folders_) {
            events.push_back(watch->event);
            order.push_back(watch.get());
        }
        const DWORD ready =
            WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, timeout_ms);
        if (ready >= WAIT_OBJECT_0 + events.size()) return false;
        folder_watch& watch = *order[ready - WAIT_OBJECT_0];
        DWORD bytes = 0;
        const bool read = GetOverlappedResult(watch.folder, &watch.pending, &bytes, FALSE);
        for (DWORD at = 0; read && bytes >= sizeof(FILE_NOTIFY_INFORMATION) &&
                           at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
            FILE_NOTIFY_INFORMATION info;
            std::memcpy(&info, watch.buffer + at, sizeof info);
            const size_t name_at = at + offsetof(FILE_NOTIFY_INFORMATION, FileName);
            if (name_at + info.FileNameLength > bytes) break;
            std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
            std::memcpy(name.data(), watch.buffer + name_at, info.FileNameLength);
            if (info.Action == FILE_ACTION_MODIFIED || info.Action == FILE_ACTION_ADDED ||
                info.Action == FILE_ACTION_RENAMED_NEW_NAME) {
                const auto file = watch.names.find(folded(name));
                if (file != watch.names.end() &&
                    std::find(saved.begin(), saved.end(), file->second) == saved.end())
                    saved.push_back(file->second);
            }
            if (info.NextEntryOffset == 0) break;
            at += info.NextEntryOffset;
        }
        // Changes that overflowed the buffer are lost; the next wait starts afresh either way.
        watch.arm();
        return true;
    }

    std::map<std::wstring, std::unique_ptr<folder_watch>> folders_;
};

} // namespace

std::unique_ptr<file_watch> make_file_watch() {
    return std::make_unique<directory_watch>();
}

} // namespace qvl
