// Reading a text file into a tree, with what the caller needs to judge the result.
#pragma once

#include "keyvalues/vdf.h"

#include <cstdint>

namespace qvl::vdf {

struct file_read {
    bool read = false;       // the file was opened and parsed; when false, errno says why
    bool open_block = false; // the text ended before every block it opened was closed
    uint32_t last_line = 0;  // the line the text ended on
};

// As vdf_load_into, reporting the parse's end state.
file_read load_into(const char* path, vdf_node* node);

} // namespace qvl::vdf
