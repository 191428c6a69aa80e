// Interrupts (Ctrl-C, a terminate request, a closed terminal) end the run cleanly: every
// temporary file of the run removed, finished files left as they are, one line, and the exit
// status shells expect, 128 + the signal's number (internal to the host).
#pragma once

namespace qvl {

// Platform part (qvl_interrupt_linux.cpp): starts catching interrupts for the whole process.
// Called on the main thread before any other thread starts, since threads inherit what it sets.
void catch_interrupts();

// Portable part (qvl_interrupt.cpp), called by the platform part once per interrupt: removes the
// run's temporary files, says so and ends the process with `status`. `name` names the interrupt.
[[noreturn]] void end_interrupted(int status, const char* name);

} // namespace qvl
