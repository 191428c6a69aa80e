// The argument scanner's host-side controls and the program's exit statuses (internal to the host
// program; the scanner itself is exported through qvl_core.h).
#pragma once

namespace qvl {

// Exit statuses of the program. The scanner ends the process with kExitUsage on an unknown option
// or a missing value, so the statuses live beside it.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Logs the scanner's message for the current argument as an unknown option, as qvl_argp does
// before it ends the process.
void report_unknown_option();

// Puts the scanner back to its start state (the program scans once; tests scan many times).
void scanner_reset();

} // namespace qvl
