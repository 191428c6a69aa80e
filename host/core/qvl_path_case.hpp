// Finding files whose names a map or model writes in other letter case than the disk holds
// (internal to the host program).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvl {

// ASCII only, so that a match never changes the byte length of a path.
bool same_ignoring_case(std::string_view a, std::string_view b);

// Whether `path` names a regular file (want_file) or a folder, following links; false when it
// cannot be looked at.
bool is_kind(const std::string& path, bool want_file);

// `base` (taken as written) followed by `relative`, whose components, split at any character of
// `separators`, are matched against the disk ignoring letter case: a component that exists as
// written is taken as it is, otherwise the entry of that spelling with the wanted kind (a folder,
// or a regular file for the last component) whose name is lowest in byte order, so the result
// does not depend on the order a folder lists its entries in. Components are joined with "/".
// Nothing when a component has no match.
std::optional<std::string> find_ignoring_case(std::string_view base, std::string_view relative,
                                              std::string_view separators);

} // namespace qvl
