// Pair storage shared by the tree and the parser, which already knows its tokens' lengths.
// Hidden, so that it stays out of the program's exported names.
#pragma once

#include "keyvalues/vdf.h"

#include <string_view>

namespace qvl::vdf {

// Appends one pair block (key, terminator, value, terminator) to node's pairs; returns the
// stored value.
QVL_HIDDEN char* append_pair(vdf_node* node, std::string_view key, std::string_view value);

} // namespace qvl::vdf
