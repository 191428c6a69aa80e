// Whether the run was pointed at a game at all (internal to the host).
#pragma once

namespace qvl {

// True once fs_set_gameinfo has been asked for a gameinfo.txt, readable or not. Without one no
// stock prop model can be found, which is worth one line rather than a failure per model.
bool gameinfo_given();
void set_gameinfo_given(bool given);

} // namespace qvl
