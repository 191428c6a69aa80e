// Program entry: the run sequence from the command line to the exit status.
#include "core/qvl_api.h"
#include "core/qvl_options.hpp"

namespace {

qvl_api g_api; // the run record; lives for the whole run

int run(int argc, char** argv) {
    qvl::run_options options;
    qvl::api_defaults(g_api);

    switch (qvl::scan_options(g_api, options, argc, argv)) {
    case qvl::scan_result::help:
    case qvl::scan_result::version:
        return qvl::kExitOk;
    case qvl::scan_result::usage_error:
        return qvl::kExitUsage;
    case qvl::scan_result::run:
        break;
    }
    if (!qvl::check_scan(g_api)) return qvl::kExitUsage;
    if (!qvl::derive_names(g_api, options)) return qvl::kExitUsage;
    return qvl::kExitOk;
}

} // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
