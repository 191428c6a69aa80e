// The operating system's services on Windows (Win32 calls; see qvl_platform.hpp). Paths arrive
// as UTF-8 and go to the system's wide-character calls, so any name a folder can hold works.
#include "core/qvl_platform.hpp"
#include "core/qvl_windows.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace qvl::os {

namespace {

// A handle's type and attributes, without following a final reparse point (a symbolic link).
path_kind kind_of_handle_attributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return path_kind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return path_kind::folder;
    return path_kind::regular;
}

} // namespace

path_kind kind_of(const char* path) {
    const std::wstring wide = win::widen(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
        return kind_of_handle_attributes(data.dwFileAttributes);
    // Devices (NUL, CON) have no attributes but open.
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME)
        return path_kind::missing;
    return win::is_device_name(path) ? path_kind::other : path_kind::missing;
}

int create_new(const char* path) {
    return ::_wopen(win::widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

int open_existing(const char* path) {
    return ::_wopen(win::widen(path).c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
}

int write_at(int fd, const void* data, size_t bytes, uint64_t offset) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return EBADF;
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes > 0) {
        // An offset in the OVERLAPPED record makes the write positional on a synchronous handle,
        // so threads writing their own rows never share a file position.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD chunk = bytes > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(bytes);
        DWORD written = 0;
        if (!WriteFile(handle, p, chunk, &written, &at)) return win::errno_of(GetLastError());
        if (written == 0) return ENOSPC;
        p += written;
        bytes -= written;
        offset += written;
    }
    return 0;
}

FILE* stream_of(int fd, bool text) {
    if (text) ::_setmode(fd, _O_TEXT);
    return ::_fdopen(fd, text ? "wt" : "wb");
}

int close_file(int fd) {
    return ::_close(fd) == 0 ? 0 : errno;
}

FILE* open_regular(const char* path) {
    // Files read are shared as on Linux: others may read, replace or delete them meanwhile (a game
    // update, an editor saving the map) without the run holding them locked. Opening a folder
    // needs the backup-semantics flag; it is refused below, as are devices and pipes.
    HANDLE handle = CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = win::errno_of(GetLastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info);
    if (!disk || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        errno = disk ? EISDIR : ENXIO;
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* file = ::_fdopen(fd, "rb");
    if (!file) {
        const int code = errno;
        ::_close(fd);
        errno = code;
    }
    return file;
}

int64_t stream_size(FILE* file) {
    if (::_fseeki64(file, 0, SEEK_END) != 0) return -1;
    const int64_t size = ::_ftelli64(file);
    ::_fseeki64(file, 0, SEEK_SET);
    return size;
}

bool stream_seek(FILE* file, uint64_t offset) {
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           ::_fseeki64(file, static_cast<int64_t>(offset), SEEK_SET) == 0;
}

int remove_file(const char* path) {
    return DeleteFileW(win::widen(path).c_str()) ? 0 : win::errno_of(GetLastError());
}

int replace_file(const char* from, const char* to) {
    // One call replaces the old file; the data is flushed before the name moves, so a crash never
    // leaves a named file without its bytes. A file another program has open without sharing its
    // deletion (an image viewer showing the last picture, a virus scanner, a search indexer)
    // cannot be replaced until it lets go, which such programs do within moments: the move is
    // tried again for about two seconds before the failure is reported.
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    const std::wstring source = win::widen(from), target = win::widen(to);
    DWORD wait_ms = 10;
    for (DWORD waited = 0;; waited += wait_ms, wait_ms = std::min<DWORD>(wait_ms * 2, 250)) {
        if (MoveFileExW(source.c_str(), target.c_str(), flags)) return 0;
        const DWORD error = GetLastError();
        const bool held =
            error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
        if (!held || waited >= 2000) return win::errno_of(error);
        Sleep(wait_ms);
    }
}

std::optional<file_identity> identify(const char* path) {
    // Opened for nothing but its attributes; a folder needs the backup-semantics flag to open.
    HANDLE handle =
        CreateFileW(win::widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    if (!ok) return std::nullopt;
    return file_identity{info.dwVolumeSerialNumber,
                         (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

uint64_t process_id() {
    return GetCurrentProcessId();
}

std::string program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
    std::string folder = win::narrow(path.c_str());
    const size_t cut = folder.find_last_of("\\/");
    if (cut == std::string::npos) return {};
    folder.resize(cut + 1);
    return folder;
}

uint64_t physical_memory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

void* allocate_large(uint64_t bytes) {
    // Large pages need a privilege that ordinary accounts lack; the plain heap serves.
    if (bytes > SIZE_MAX) return nullptr;
    return std::malloc(static_cast<size_t>(bytes ? bytes : 1));
}

void free_large(void* p) {
    std::free(p);
}

void expect_written(void*, uint64_t) {
    // Large pages need a privilege that ordinary accounts lack.
}

bool is_terminal(FILE* stream) {
    // _isatty is also true for the NUL device; only a console has a console mode.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

bool shows_colour_codes(FILE* stream) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) &&
           (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void console_setup() {
    // The program's text is UTF-8; the console shows it as such, and its colour codes are
    // interpreted where the console can (Windows 10 and later; elsewhere the mode does not take
    // and shows_colour_codes keeps colour off).
    SetConsoleOutputCP(CP_UTF8);
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE handle = GetStdHandle(which);
        DWORD mode = 0;
        if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) continue;
        SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

} // namespace qvl::os
