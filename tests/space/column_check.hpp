// Columns of the standing test as the walk builds them, against each column tested plainly.
#pragma once

#include "space/space_detail.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace qvl_test {

// The bytes of n items alike (none are, however null their pointers).
template <class T>
bool same_bytes(const T* a, const T* b, size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(T)) == 0;
}

inline bool same_runs(const std::vector<qvl::space::zspan>& a, const std::vector<qvl::space::zspan>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (std::memcmp(&a[k].lo, &b[k].lo, 4) || std::memcmp(&a[k].hi, &b[k].hi, 4) ||
            a[k].floor != b[k].floor)
            return false;
    return true;
}

inline bool same_column(const qvl::space::column_runs& a, const qvl::space::column_runs& b) {
    return a.places.size() == b.places.size() &&
           same_bytes(a.places.data(), b.places.data(), a.places.size()) && a.moves == b.moves &&
           same_runs(a.ex, b.ex) && same_runs(a.ey, b.ey) && same_runs(a.kill, b.kill);
}

// Every column of the walk's layout, built as the walk builds them (a block of columns a row at a
// time, box brushes as runs along a row, a column like the one before given its runs, a triangle
// clipped to a column's x sides once for all its rows) against the same column tested alone.
// Every difference is a failure; returns how many of the columns have places.
inline size_t compare_columns_with_plain(const qvl_space& s, const std::vector<uint64_t>& columns) {
    const std::vector<qvl::space::column_runs> built = qvl::space::built_columns(s, columns);
    size_t differ = 0, with_places = 0;
    for (size_t k = 0; k < columns.size(); ++k) {
        const uint32_t i = static_cast<uint32_t>(columns[k] % s.columns_x),
                       j = static_cast<uint32_t>(columns[k] / s.columns_x);
        const qvl::space::column_runs plain = qvl::space::plain_column(s, i, j);
        with_places += plain.places.empty() ? 0 : 1;
        if (!same_column(built[k], plain) && ++differ <= 5)
            ADD_FAILURE() << "column " << i << " " << j << ": " << built[k].places.size() << " places, "
                          << built[k].ex.size() << "/" << built[k].ey.size() << " segment runs, plainly "
                          << plain.places.size() << ", " << plain.ex.size() << "/" << plain.ey.size();
    }
    EXPECT_EQ(differ, 0u);
    return with_places;
}

// The band's cuts as qvl_space_set_band finds them against the plain way, for the whole height
// range and for two bands split at the middle of the reached floors. Returns the columns cut.
inline size_t compare_band_cuts(qvl_space& s) {
    float lo = INFINITY, hi = -INFINITY;
    for (const qvl::space::place& p : s.reached_places)
        lo = std::min(lo, p.floor), hi = std::max(hi, p.floor);
    const float middle = (lo + hi) / 2;
    size_t cut = 0;
    for (const auto& [zmin, zmax] : {std::pair{-INFINITY, INFINITY}, std::pair{-INFINITY, middle},
                                     std::pair{std::nextafter(middle, INFINITY), INFINITY}}) {
        qvl::space::set_band(s, zmin, zmax, true);
        const std::vector<float> cuts = s.cut, floors = s.cut_floor;
        qvl_space_set_band(&s, zmin, zmax);
        EXPECT_TRUE(s.band);
        EXPECT_EQ(s.cut.size(), cuts.size());
        EXPECT_TRUE(s.cut.size() == cuts.size() && same_bytes(s.cut.data(), cuts.data(), cuts.size()))
            << zmin << " to " << zmax;
        EXPECT_TRUE(s.cut_floor.size() == floors.size() &&
                    same_bytes(s.cut_floor.data(), floors.data(), floors.size()));
        for (const float c : cuts) cut += c != -INFINITY;
    }
    return cut;
}

// qvl_space_floor_reached against the plain lookup, at points over every column at the heights of
// the reached floors around it and a little off them (on the tolerance's edge, within it, past it).
// Returns how many points had a reached floor.
inline size_t compare_floor_lookups(const qvl_space& s) {
    size_t found = 0, differ = 0;
    const float tolerance = 24.0f;
    for (uint32_t j = 0; j < s.columns_y; ++j)
        for (uint32_t i = 0; i < s.columns_x; ++i) {
            const uint64_t c = uint64_t{j} * s.columns_x + i;
            std::vector<float> heights = {-1e6f, 0.0f, 1e6f, NAN};
            for (uint32_t p = s.reached_first[c]; p < s.reached_first[c + 1]; ++p)
                for (const float d : {0.0f, 10.0f, 23.99f, 24.0f, 24.01f, 40.0f, 200.0f})
                    heights.push_back(s.reached_places[p].floor + d),
                        heights.push_back(s.reached_places[p].floor - d);
            const v3f at = {static_cast<float>(s.column_origin[0] + (i + 0.5) * s.column_size),
                            static_cast<float>(s.column_origin[1] + (j + 0.5) * s.column_size), 0};
            for (const float z : heights) {
                const bool plain = qvl::space::floor_reached_plain(s, i, j, z, tolerance);
                found += plain ? 1 : 0;
                if ((qvl_space_floor_reached(&s, {at.x, at.y, z}, tolerance) == 1) != plain && ++differ <= 5)
                    ADD_FAILURE() << "column " << i << " " << j << " at " << z;
            }
        }
    EXPECT_EQ(differ, 0u);
    return found;
}

} // namespace qvl_test
