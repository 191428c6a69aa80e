// Dynamic libraries on Linux: ext/<name>.so, found from the working folder, the program's folder or
// the installed extension folder.
#include "core/qvl_core.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef QVL_EXT_FROM_PROGRAM
#define QVL_EXT_FROM_PROGRAM "../lib/quorvel/ext" // the build passes the installed layout's own
#endif

namespace {

constexpr size_t kPathMax = 512;

// Reason of the last failed load or lookup, printed by qvl_liberr on a line of its own.
char g_reason[1024];
// The files a failed load tried, for the reason when none of them exists.
std::string g_tried;
bool g_any_exists = false;

void keep_reason(bool prefer) {
    const char* err = dlerror();
    if (!err) return;
    // A library that exists but cannot be bound says more than "No such file".
    if (prefer || g_reason[0] == '\0' || std::strstr(g_reason, "No such file"))
        std::snprintf(g_reason, sizeof g_reason, "%s", err);
}

// A failed dlopen of `path`: the loader's reason when the file exists (it says why it cannot be
// bound), else the path joins the list of places looked in.
void keep_load_failure(const char* path, bool first) {
    const bool exists = ::access(path, F_OK) == 0;
    if (exists && !g_any_exists) {
        g_any_exists = true;
        g_reason[0] = '\0';
        keep_reason(true);
    } else if (!exists && !g_any_exists) {
        dlerror();
    } else {
        keep_reason(first);
    }
    if (!exists) g_tried += (g_tried.empty() ? "'" : ", '") + std::string(path) + "'";
    if (!g_any_exists) std::snprintf(g_reason, sizeof g_reason, "No such file: tried %s", g_tried.c_str());
}

// Folder of the running program, with its trailing slash.
bool program_folder(char* out, size_t size) {
    const ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n <= 0 || static_cast<size_t>(n) >= size - 1) return false;
    out[n] = '\0';
    char* slash = std::strrchr(out, '/');
    if (!slash) return false;
    slash[1] = '\0';
    return true;
}

} // namespace

extern "C" {

void* qvl_libopen(const char* name) {
    g_reason[0] = '\0';
    g_tried.clear();
    g_any_exists = false;
    char path[kPathMax];
    const int n = std::snprintf(path, sizeof path, "ext/%s.so", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        log_error("Extension name does not fit the %zu-byte library path: '%s'\n", sizeof path, name);
        return nullptr;
    }
    log_info("Loading dynamic library (%s)\n", path);
    // The path holds a slash, so dlopen takes it relative to the working folder.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle) return handle;
    keep_load_failure(path, true);

    // Then beside the program (a build tree), then the installed extension folder, both found from
    // the program's own location so that the working folder does not matter.
    char folder[PATH_MAX];
    if (program_folder(folder, sizeof folder)) {
        char candidates[2][PATH_MAX + kPathMax];
        const int lengths[2] = {
            std::snprintf(candidates[0], sizeof candidates[0], "%s%s", folder, path),
            std::snprintf(candidates[1], sizeof candidates[1], "%s" QVL_EXT_FROM_PROGRAM "/%s.so", folder,
                          name),
        };
        for (int k = 0; k < 2; ++k) {
            if (lengths[k] <= 0 || static_cast<size_t>(lengths[k]) >= sizeof candidates[k]) continue;
            handle = dlopen(candidates[k], RTLD_NOW | RTLD_LOCAL);
            if (handle) return handle;
            keep_load_failure(candidates[k], false);
        }
    }
    return nullptr;
}

void* qvl_get_proc(void* handle, const char* symbol) {
    dlerror();
    void* address = dlsym(handle, symbol);
    if (!address) keep_reason(true);
    return address;
}

int32_t qvl_libclose(void* handle) {
    return dlclose(handle) == 0 ? 1 : 0;
}

void qvl_liberr(void) {
    log_error("Could not load that DLL (Windows unkown)\n");
    if (g_reason[0]) log_error("%s\n", g_reason);
}

} // extern "C"
