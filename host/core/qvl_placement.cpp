// The placement math exported to extensions, which include only the C interface.
#include "core/qvl_core.h"
#include "core/qvl_placement.hpp"

extern "C" {

v3f qvl_place_point(const m4x3f* m, v3f p) {
    return qvl::place_point(*m, p);
}

m4x3f qvl_place_compose(const m4x3f* a, const m4x3f* b) {
    return qvl::compose(*a, *b);
}

} // extern "C"
