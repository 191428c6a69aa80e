// Dynamic libraries on Windows: ext\<name>.dll loaded with LoadLibraryA, found from the working
// folder, the program's folder or the installed extension folder, as on Linux.
#include "core/qvl_core.h"
#include "core/qvl_platform.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

#ifndef QVL_EXT_FROM_PROGRAM
#define QVL_EXT_FROM_PROGRAM "ext" // the build passes the installed layout's own
#endif

namespace {

constexpr size_t kPathMax = 512;

// Reason of the last failed load or lookup, printed by qvl_liberr on a line of its own.
char g_reason[1024];
// The files a failed load tried, for the reason when none of them exists.
std::string g_tried;
bool g_any_exists = false;

// The system's text for an error code, without its line end.
std::string system_message(DWORD error) {
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                             text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = '\0';
    return n ? std::string(text) + " (error " + std::to_string(error) + ")"
             : "error " + std::to_string(error);
}

// A failed load of `path` (shown as `shown`): the loader's reason when the file exists (it says
// why it cannot be bound), else the path joins the list of places looked in, as on Linux.
void keep_load_failure(const std::string& path, const std::string& shown) {
    const DWORD error = GetLastError();
    const bool exists = GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (exists && !g_any_exists) {
        g_any_exists = true;
        std::snprintf(g_reason, sizeof g_reason, "%s: %s", shown.c_str(), system_message(error).c_str());
    }
    if (!exists) g_tried += (g_tried.empty() ? "'" : ", '") + shown + "'";
    if (!g_any_exists) std::snprintf(g_reason, sizeof g_reason, "No such file: tried %s", g_tried.c_str());
}

HMODULE load(const std::string& path) {
    // No dialog box for a library that cannot be loaded; the reason goes to the log instead.
    const UINT before = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE handle = LoadLibraryA(path.c_str());
    SetErrorMode(before);
    return handle;
}

} // namespace

extern "C" {

void* qvl_libopen(const char* name) {
    g_reason[0] = '\0';
    g_tried.clear();
    g_any_exists = false;
    char path[kPathMax];
    const int n = std::snprintf(path, sizeof path, "ext\\%s.dll", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        log_error("Extension name does not fit the %zu-byte library path: '%s'\n", sizeof path, name);
        return nullptr;
    }
    log_info("Loading dynamic library (%s)\n", path);
    // Made absolute from the working folder: a relative path would send the loader through its
    // search order, which looks beside the program before the working folder.
    char cwd[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(sizeof cwd, cwd);
    if (length > 0 && length < sizeof cwd) {
        const std::string here = std::string(cwd) + (cwd[length - 1] == '\\' ? "" : "\\") + path;
        if (HMODULE handle = load(here)) return handle;
        keep_load_failure(here, path);
    }

    // Then beside the program (a build tree, or the unpacked zip), then the installed extension
    // folder, both found from the program's own location so that the working folder does not matter.
    const std::string folder = qvl::os::program_folder();
    if (!folder.empty()) {
        std::string from_program = std::string(QVL_EXT_FROM_PROGRAM) + "\\" + name + ".dll";
        for (char& c : from_program)
            if (c == '/') c = '\\';
        const std::string candidates[2] = {folder + path, folder + from_program};
        for (int k = 0; k < 2; ++k) {
            if (k == 1 && candidates[1] == candidates[0]) break; // the installed folder is the program's own
            if (HMODULE handle = load(candidates[k])) return handle;
            keep_load_failure(candidates[k], candidates[k]);
        }
    }
    return nullptr;
}

void* qvl_get_proc(void* handle, const char* symbol) {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(handle), symbol);
    if (!address)
        std::snprintf(g_reason, sizeof g_reason, "%s: %s", symbol, system_message(GetLastError()).c_str());
    return reinterpret_cast<void*>(address);
}

int32_t qvl_libclose(void* handle) {
    return FreeLibrary(static_cast<HMODULE>(handle)) ? 1 : 0;
}

void qvl_liberr(void) {
    log_error("Could not load that DLL (Windows unkown)\n");
    if (g_reason[0]) log_error("%s\n", g_reason);
}

} // extern "C"
