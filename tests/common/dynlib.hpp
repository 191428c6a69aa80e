// Loading a library into the test program and looking up names, in this program or a library:
// dlopen and dlsym on Linux, LoadLibraryA and GetProcAddress on Windows.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

namespace qvl_test {

inline void* lib_open(const char* path) {
#ifdef _WIN32
    return reinterpret_cast<void*>(LoadLibraryA(path));
#else
    return dlopen(path, RTLD_LAZY | RTLD_LOCAL);
#endif
}

inline void lib_close(void* handle) {
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle));
#else
    dlclose(handle);
#endif
}

// A name in a library, or in this program itself when handle is null.
inline void* lib_symbol(void* handle, const char* name) {
#ifdef _WIN32
    HMODULE module = handle ? static_cast<HMODULE>(handle) : GetModuleHandleA(nullptr);
    return reinterpret_cast<void*>(GetProcAddress(module, name));
#else
    return dlsym(handle ? handle : RTLD_DEFAULT, name);
#endif
}

inline std::string lib_error() {
#ifdef _WIN32
    return "Windows error " + std::to_string(GetLastError());
#else
    const char* e = dlerror();
    return e ? e : "";
#endif
}

} // namespace qvl_test
