// The shared walk budget (qvl_walk_budget.hpp).
#include "core/qvl_walk_budget.hpp"

namespace qvl {

namespace {

walk_budget g_walk_budget;

} // namespace

const walk_budget& current_walk_budget() {
    return g_walk_budget;
}

void set_walk_budget(const walk_budget& budget) {
    g_walk_budget = budget;
}

} // namespace qvl
