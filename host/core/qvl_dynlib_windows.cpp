// The loader's side of dynamic libraries on Windows (LoadLibraryA); the search is qvl_dynlib.cpp's.
#include "core/qvl_platform.hpp"

#include <string>

#include <windows.h>

namespace qvl::os {

namespace {

// The system's text for an error code, without its line end.
std::string system_message(DWORD error) {
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                             text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = '\0';
    return n ? std::string(text) + " (error " + std::to_string(error) + ")"
             : "error " + std::to_string(error);
}

} // namespace

const char library_suffix[] = ".dll";
const char path_separator = '\\';

std::string in_working_folder(const char* path) {
    // Made absolute from the working folder: a relative path would send the loader through its
    // search order, which looks beside the program before the working folder.
    char cwd[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(sizeof cwd, cwd);
    if (length == 0 || length >= sizeof cwd) return path;
    return std::string(cwd) + (cwd[length - 1] == '\\' ? "" : "\\") + path;
}

void* library_load(const char* path, const char* shown, std::string& reason) {
    // No dialog box for a library that cannot be loaded; the reason goes to the log instead.
    const UINT before = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE handle = LoadLibraryA(path);
    const DWORD error = GetLastError();
    SetErrorMode(before);
    if (!handle) reason = std::string(shown) + ": " + system_message(error);
    return handle;
}

void* library_symbol(void* library, const char* name, std::string& reason) {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(library), name);
    if (!address) reason = std::string(name) + ": " + system_message(GetLastError());
    return reinterpret_cast<void*>(address);
}

bool library_free(void* library) {
    return FreeLibrary(static_cast<HMODULE>(library)) != 0;
}

} // namespace qvl::os
