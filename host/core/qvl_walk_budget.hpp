// The work one walk of a map's instances may do (internal to the host program), shared by the
// scene walk that draws and the space's walk that collects: a few small files that each place the
// next one twice multiply into billions of placements. The space's grid is held to a count of
// cells too (a level that spans the whole map at its finest cells). The program keeps the default; the
// fuzzers lower it so that a hostile input stays within their time limit under the sanitizers, and tests
// lower it to reach the limits with small inputs.
#pragma once

#include <cstdint>

namespace qvl {

struct walk_budget {
    uint64_t placements = 1'000'000;          // instance placements in one walk
    uint64_t triangles = 100'000'000;         // placed triangles in one walk (the space counts planes too)
    uint64_t space_cells = uint64_t{1} << 28; // cells of the radar's space; past it its cells grow
};

const walk_budget& current_walk_budget();
void set_walk_budget(const walk_budget& budget);

} // namespace qvl
