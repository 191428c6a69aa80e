// UTF-8 and UTF-16 text, error codes and device names for the Windows side (qvl_windows.hpp).
#include "core/qvl_windows.hpp"

#include <cerrno>
#include <cstring>

#include <windows.h>

namespace qvl::win {

// Converts text between UTF-8 and UTF-16, maps Windows error codes to errno values and recognises
// reserved device names in a path. Each conversion calls the system twice, first for the length
// and then for the text. Null or empty text, or a failed length call, gives an empty string.
std::wstring widen(const char* text) {
    if (!text || !*text) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
    wide.resize(static_cast<size_t>(n - 1));
    return wide;
}

std::string narrow(const wchar_t* text) {
    if (!text || !*text) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    // n includes the terminating zero: two UTF-8 bytes of text give 3, and 2 are kept.
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// Several codes share one errno value, and a code not listed, 0 included, becomes EIO.
int errno_of(unsigned long error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    default:
        return EIO;
    }
}

// The path must not be null; only its last part is judged.
bool is_device_name(const char* path) {
    const char* name = path;
    // A colon starts a new part as well, so "C:nul" leaves "nul".
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
    // The name ends at its first dot, then loses trailing spaces: "con .log" is cut to 4
    // characters, then to 3.
    size_t n = std::strcspn(name, ".");
    while (n > 0 && name[n - 1] == ' ') --n;
    char upper[5] = {};
    // With n at most 4, the fifth byte of upper stays zero and ends the string for strcmp.
    if (n < 3 || n > 4) return false;
    for (size_t i = 0; i < n; ++i)
        upper[i] = static_cast<char>(name[i] >= 'a' && name[i] <= 'z' ? name[i] - 32 : name[i]);
    if (n == 3)
        return !std::strcmp(upper, "NUL") || !std::strcmp(upper, "CON") || !std::strcmp(upper, "PRN") ||
               !std::strcmp(upper, "AUX");
    return (!std::strncmp(upper, "COM", 3) || !std::strncmp(upper, "LPT", 3)) && upper[3] >= '1' &&
           upper[3] <= '9';
}

} // namespace qvl::win
