// Whether the run has failed in a way that does not stop it at once (a layer past its budget, an
// output file that could not be written): the run goes on with its other work and the program
// ends with the failed-run status.
#pragma once

namespace qvl {

void fail_run();
bool run_failed();

} // namespace qvl
