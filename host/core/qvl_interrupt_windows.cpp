// Interrupts on Windows: the console's control events (Ctrl-C, Ctrl-Break, the console window
// closed, the user logging off or the system shutting down) through SetConsoleCtrlHandler. The
// system calls the handler on a thread of its own, so the clean-up runs as ordinary code, as it
// does on the Linux side's signal thread.
#include "core/qvl_interrupt.hpp"

#include <windows.h>

namespace qvl {

namespace {

BOOL WINAPI on_console_event(DWORD event) {
    // The statuses a shell reads on Linux for the matching signals: Ctrl-C and Ctrl-Break as
    // SIGINT, a closed console as SIGHUP, logging off and shutting down as SIGTERM.
    switch (event) {
    case CTRL_C_EVENT:
        end_interrupted(130, "Ctrl-C");
    case CTRL_BREAK_EVENT:
        end_interrupted(130, "Ctrl-Break");
    case CTRL_CLOSE_EVENT:
        end_interrupted(129, "console closed");
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        end_interrupted(143, "shutdown");
    default:
        return FALSE;
    }
}

} // namespace

void catch_interrupts() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

} // namespace qvl
