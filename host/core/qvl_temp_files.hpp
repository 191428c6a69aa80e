// The run's temporary files, in one registry that every writer of the host and of extensions
// goes through, so that an interrupted run can remove them all (internal to the host).
#pragma once

#include <functional>
#include <string>

namespace qvl {

// Runs `create` (which makes the file at `temp`; true when it did) under the registry's lock and
// records `temp` when it returns true, so that no file exists unrecorded.
bool temp_create(const std::string& temp, const std::function<bool()>& create);

// Runs `finish` (which renames or removes the file at `temp`) under the lock and forgets `temp`.
void temp_finish(const std::string& temp, const std::function<void()>& finish);

// Removes every recorded file and keeps the lock, so that no writer creates another: for the end
// of an interrupted run, right before the process exits.
void temp_remove_all();

// The files recorded now (for tests).
size_t temp_count();

} // namespace qvl
