// How the console log decides on colour codes (internal to the host).
#pragma once

#include <cstdio>

namespace qvl {

// Whether lines on a stream carry colour codes. QVL_COLOR=always or never decides outright;
// otherwise colour shows only on a terminal and while NO_COLOR is unset or empty.
bool colour_wanted(bool terminal, const char* no_color, const char* qvl_color);

// The decision for a stream as the process sees it now (its file descriptor and the environment).
bool stream_coloured(FILE* stream);

} // namespace qvl
