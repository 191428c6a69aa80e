// A small library that the dynamic-library tests load through the host's loader.
#include <cstdint>

extern "C" int32_t qvl_testlib_answer(void) {
    return 42;
}
