// Extensions as dynamic libraries: ext/<name> with the platform's library suffix, looked for in
// the working folder, beside the program (a build tree, an unpacked archive), then in the installed
// extension folder found from the program's own location, so the working folder does not matter.
// The platform's loader is behind qvl_platform.hpp (qvl_dynlib_linux.cpp, qvl_dynlib_windows.cpp).
#include "core/qvl_core.h"
#include "core/qvl_platform.hpp"

#include <cstdio>
#include <string>

#ifndef QVL_EXT_FROM_PROGRAM
#define QVL_EXT_FROM_PROGRAM "../lib/quorvel/ext" // the build passes the installed layout's own
#endif

namespace {

constexpr size_t kPathMax = 512;

// Reason of the last failed load or lookup, printed by qvl_liberr on a line of its own.
std::string g_reason;
// The files a failed load tried, for the reason when none of them exists.
std::string g_tried;
bool g_any_exists = false;

// A failed load of `path` (shown as `shown`): the loader's reason for the first file that exists
// (it says why the file cannot be bound, which says more than "No such file"), else the path
// joins the list of places looked in.
void keep_load_failure(const std::string& path, const std::string& shown, const std::string& reason) {
    if (qvl::os::kind_of(path.c_str()) != qvl::os::path_kind::missing) {
        if (!g_any_exists) g_reason = reason;
        g_any_exists = true;
        return;
    }
    g_tried += (g_tried.empty() ? "'" : ", '") + shown + "'";
    if (!g_any_exists) g_reason = "No such file: tried " + g_tried;
}

void* try_load(const std::string& path, const std::string& shown) {
    std::string reason;
    if (void* handle = qvl::os::library_load(path.c_str(), shown.c_str(), reason)) return handle;
    keep_load_failure(path, shown, reason);
    return nullptr;
}

} // namespace

extern "C" {

void* qvl_libopen(const char* name) {
    g_reason.clear();
    g_tried.clear();
    g_any_exists = false;
    const char sep = qvl::os::path_separator;
    char path[kPathMax];
    const int n = std::snprintf(path, sizeof path, "ext%c%s%s", sep, name, qvl::os::library_suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        log_error("Extension name does not fit the %zu-byte library path: '%s'\n", sizeof path, name);
        return nullptr;
    }
    log_info("Loading dynamic library (%s)\n", path);
    if (void* handle = try_load(qvl::os::in_working_folder(path), path)) return handle;

    const std::string folder = qvl::os::program_folder();
    if (folder.empty()) return nullptr;
    std::string installed = std::string(QVL_EXT_FROM_PROGRAM) + sep + name + qvl::os::library_suffix;
    for (char& c : installed)
        if (c == '/' || c == '\\') c = sep;
    const std::string beside = folder + path;
    if (void* handle = try_load(beside, beside)) return handle;
    if (folder + installed == beside) return nullptr; // the installed folder is the program's own
    return try_load(folder + installed, folder + installed);
}

void* qvl_get_proc(void* handle, const char* symbol) {
    std::string reason;
    void* address = qvl::os::library_symbol(handle, symbol, reason);
    if (!address) g_reason = reason;
    return address;
}

int32_t qvl_libclose(void* handle) {
    return qvl::os::library_free(handle) ? 1 : 0;
}

void qvl_liberr(void) {
    log_error("Could not load that DLL (Windows unkown)\n");
    if (!g_reason.empty()) log_error("%s\n", g_reason.c_str());
}

} // extern "C"
