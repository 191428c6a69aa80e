// Opening files to read (internal to the host program).
#pragma once

#include <cstdio>

namespace qvl {

// Opens `path` for reading only when it is a regular file: a FIFO, a device or a socket is refused
// without waiting for a writer (errno ENXIO), a folder with errno EISDIR. Null when refused or not
// opened, errno saying why.
FILE* open_regular_file(const char* path);

} // namespace qvl
