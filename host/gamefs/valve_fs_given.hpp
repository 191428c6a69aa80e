// Whether the run was pointed at a game at all (internal to the host).
#pragma once

#include <string>

namespace qvl {

// True once fs_set_gameinfo has been asked for a gameinfo.txt, readable or not. Without one no
// stock prop model can be found, which is worth one line rather than a failure per model.
bool gameinfo_given();
void set_gameinfo_given(bool given);

// True when the file given was read and is not a game's gameinfo.txt (reported once already).
bool gameinfo_refused();

// The path last given to fs_set_gameinfo, as given.
const std::string& gameinfo_path();

} // namespace qvl
