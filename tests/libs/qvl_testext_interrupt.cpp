// An extension that is interrupted while it writes: it opens a file through the host's output
// writer, writes part of it and sends its own process the signal given with -x signal=N, as a
// person pressing Ctrl-C half-way through a picture would.
#include "app/qvl_api.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

extern "C" int32_t qvl_ext_main(qvl_api* api) {
    int signal = SIGINT;
    for (int32_t i = 0; i < api->ext_option_count; ++i) {
        if (std::strncmp(api->ext_options[i], "signal=", 7) == 0) signal = std::atoi(api->ext_options[i] + 7);
    }
    const std::string path = std::string(api->output_path) + "_ext.bin";
    qvl_out* file = qvl_out_open(path.c_str());
    const char half[] = "half a picture";
    qvl_out_write(file, half, sizeof half);
#ifdef _WIN32
    // Windows has no signals to send; Ctrl-C comes as a console event, to the whole console.
    (void)signal;
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    Sleep(10 * 1000);
#else
    kill(getpid(), signal);
    // The host ends the process; a host that does not gives up after a while.
    for (int i = 0; i < 100; ++i) usleep(100 * 1000);
#endif
    qvl_out_abandon(file);
    return 1;
}

extern "C" void qvl_ext_exit(qvl_api*) {}
