// Whether the run has failed in a way that does not stop it at once (a layer past its budget, an
// output file that could not be written): the run goes on with its other work and the program
// ends with the failed-run status.
#pragma once

namespace qvl {

void fail_run();
bool run_failed();

// A value of the command line that turned out unusable once the map was read (a padding that
// leaves the picture no area): the run ends with the command-line status.
void fail_usage();
bool usage_failed();

// Clears both, for the next run of a --watch.
void reset_run_status();

} // namespace qvl
