// The work one scene walk may do (internal to the host program). The program keeps the default;
// the fuzzers lower it so that a hostile input stays within their time limit under the
// sanitizers, and tests lower it to reach the limits with small inputs.
#pragma once

#include "core/qvl_walk_budget.hpp"

#include <cstdint>

namespace qvl::raster {

// The budget the space's walk counts against as well (core/qvl_walk_budget.hpp).
using walk_budget = qvl::walk_budget;

walk_budget scene_walk_budget();
void set_scene_walk_budget(const walk_budget& budget);

// Whether a walk builds each instance file's brushes once and places the result for every
// placement (true, the default) or builds them again for each placement, the plain form the
// tests compare the walk with.
void set_instance_reuse(bool reuse);

} // namespace qvl::raster
