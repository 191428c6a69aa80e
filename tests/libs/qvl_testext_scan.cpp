// An extension that scans the command line again through the host's exported scanner: the scan
// resumes where the host's option pass left the shared state, so it has nothing left to offer.
#include "app/qvl_api.h"

extern "C" int32_t qvl_ext_main(qvl_api*) {
    const int32_t more = qvl_argp(qvl_argc, qvl_argv);
    log_info("second scan: %d more, at argument %d of %d\n", more, qvl_argi, qvl_argc);
    return 0;
}

extern "C" void qvl_ext_exit(qvl_api*) {}
