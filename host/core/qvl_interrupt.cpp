// The end of an interrupted run (see qvl_interrupt.hpp).
#include "core/qvl_interrupt.hpp"

#include "core/qvl_core.h"
#include "core/qvl_temp_files.hpp"

#include <cstdio>
#include <cstdlib>

namespace qvl {

void end_interrupted(int status, const char* name) {
    // Removed first: the line and the exit should not wait on a slow terminal while files stay.
    temp_remove_all();
    log_error("Interrupted (%s): the run's unfinished files are removed\n", name);
    std::fflush(stdout);
    std::_Exit(status);
}

} // namespace qvl
