// The loader's side of dynamic libraries on Linux (dlopen); the search is qvl_dynlib.cpp's.
#include "core/qvl_platform.hpp"

#include <dlfcn.h>

namespace qvl::os {

const char library_suffix[] = ".so";
const char path_separator = '/';

std::string in_working_folder(const char* path) {
    return path; // a path holding a slash is taken from the working folder by dlopen
}

void* library_load(const char* path, const char*, std::string& reason) {
    // The loader's text names the path as it was given, which is the one shown.
    dlerror();
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = dlerror();
        reason = err ? err : "the library could not be loaded";
    }
    return handle;
}

void* library_symbol(void* library, const char* name, std::string& reason) {
    dlerror();
    void* address = dlsym(library, name);
    if (!address) {
        const char* err = dlerror();
        reason = err ? err : std::string(name) + ": no such symbol";
    }
    return address;
}

bool library_free(void* library) {
    return dlclose(library) == 0;
}

} // namespace qvl::os
