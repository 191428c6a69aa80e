// Columns of the standing test as the walk builds them, against each column tested plainly.
#pragma once

#include "space/space_detail.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qvl_test {

inline bool same_runs(const std::vector<qvl::space::zspan>& a, const std::vector<qvl::space::zspan>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (std::memcmp(&a[k].lo, &b[k].lo, 4) || std::memcmp(&a[k].hi, &b[k].hi, 4) ||
            a[k].floor != b[k].floor)
            return false;
    return true;
}

inline bool same_column(const qvl::space::column_runs& a, const qvl::space::column_runs& b) {
    // memcmp is given no pointer of an empty list (it may be null).
    return a.places.size() == b.places.size() &&
           (a.places.empty() || std::memcmp(a.places.data(), b.places.data(),
                                            a.places.size() * sizeof(qvl::space::place)) == 0) &&
           a.moves == b.moves && same_runs(a.ex, b.ex) && same_runs(a.ey, b.ey) && same_runs(a.kill, b.kill);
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

} // namespace qvl_test
