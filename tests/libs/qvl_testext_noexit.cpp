// An extension that lacks its exit entry: the host must refuse it without calling its main entry.
#include <cstdint>
#include <cstdio>

extern "C" int32_t qvl_ext_main(void*) {
    // Leaves a mark in the working folder, so a test can tell that it was called.
    if (std::FILE* f = std::fopen("qvl_testext_noexit.called", "w")) std::fclose(f);
    return 0;
}
