// Vertical sections found by themselves (-x sections=auto): split heights between the storeys of a
// level, from the floors the walk reached that the picture draws.
//
// Every column of the walk holds its reached floors; a floor counts when a drawn upward face lies on
// it at the column's centre (a floor of a tools/ material, a hull's bottom, is reached but never
// drawn). Two counted floors one over the other in a column make an interval from the lower to the
// upper. A height that lies in many intervals has floors stacked above and below it over that much
// of the plan. Floors are counted in bins of kBin units; a bin holding fewer floors than kSparse of
// the plan's columns (stairs, ramps) is a gap between storeys. Splits go, one at a time, into the
// gaps that the most remaining intervals span, as long as those are at least kStacked of the plan:
// in the middle of the longest run of such gap bins; the intervals a split cuts are then done with.
#include "radar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace radar {

namespace {

// Floors stacked over this share of the plan's columns make a section of their own.
constexpr double kStacked = 0.2;
// A bin with fewer floors than this share of the plan's columns lies between storeys.
constexpr double kSparse = 0.02;
// Height bins of this many units, so that every split is a whole number (the middle of whole bins);
// taller levels get wider bins, at most this many.
constexpr float kBin = 8.0f;
constexpr int64_t kMaxBins = int64_t{1} << 16;
// A drawn face lies on a reached floor within this height, as the picture's own test has it.
constexpr float kOnFloor = 24.0f;
// Column centres tested against drawn faces, at most (the picture's own drawing does as much).
constexpr uint64_t kMaxTests = uint64_t{1} << 28;

struct interval {
    float lo, hi; // a floor and the next one above it in the same column
};

// The reached floors of every column of the walk's box, lowest first, and which a drawn face lies on.
struct column_floors {
    v3f lo{};
    float cell = 0;
    int64_t across = 0, down = 0;
    std::vector<uint32_t> first; // floors of column c: z[first[c]] .. z[first[c + 1] - 1]
    std::vector<float> z;
    std::vector<uint8_t> drawn;

    void mark(const solidgen_vert* t, uint64_t& tests) {
        const v3f a = t[0].position, b = t[1].position, c = t[2].position;
        if ((t[0].normal.z + t[1].normal.z + t[2].normal.z) / 3 < 0.7f) return;
        const double area =
            (double(b.x) - a.x) * (double(c.y) - a.y) - (double(c.x) - a.x) * (double(b.y) - a.y);
        if (!(std::fabs(area) > 0)) return;
        const auto index = [&](float v, float origin, int64_t n) {
            return std::clamp<int64_t>(static_cast<int64_t>(std::floor((v - origin) / cell - 0.5f)), -1, n);
        };
        const int64_t i0 = std::max<int64_t>(0, index(std::min({a.x, b.x, c.x}), lo.x, across));
        const int64_t i1 = std::min(across - 1, index(std::max({a.x, b.x, c.x}), lo.x, across) + 1);
        const int64_t j0 = std::max<int64_t>(0, index(std::min({a.y, b.y, c.y}), lo.y, down));
        const int64_t j1 = std::min(down - 1, index(std::max({a.y, b.y, c.y}), lo.y, down) + 1);
        for (int64_t j = j0; j <= j1 && tests < kMaxTests; ++j) {
            for (int64_t i = i0; i <= i1; ++i, ++tests) {
                const double x = lo.x + (static_cast<double>(i) + 0.5) * cell;
                const double y = lo.y + (static_cast<double>(j) + 0.5) * cell;
                // Barycentric weights of the centre; all of one sign inside, whatever the winding.
                const double wb = ((x - a.x) * (double(c.y) - a.y) - (double(c.x) - a.x) * (y - a.y)) / area;
                const double wc = ((double(b.x) - a.x) * (y - a.y) - (x - a.x) * (double(b.y) - a.y)) / area;
                const double wa = 1 - wb - wc;
                if (wa < 0 || wb < 0 || wc < 0) continue;
                const auto h = static_cast<float>(wa * a.z + wb * b.z + wc * c.z);
                const auto col = static_cast<size_t>(j * across + i);
                for (uint32_t k = first[col]; k < first[col + 1]; ++k)
                    if (std::fabs(z[k] - h) <= kOnFloor) drawn[k] = 1;
            }
        }
    }
};

} // namespace

std::vector<float> auto_sections(const space_view& view, const qvl_display_list* kept, float min_z,
                                 float max_z, size_t most) {
    std::vector<float> splits;
    v3f box[2];
    qvl_space_info info{};
    if (view.space) qvl_space_get_info(view.space, &info);
    if (!view.space || view.spawns <= 0 || !(info.walk_cell > 0) ||
        qvl_space_reach_bounds(view.space, box) != 1) {
        log_info("qvl_radar: sections=auto finds no floors the walk from the spawns reached: one section\n");
        return splits;
    }
    column_floors columns;
    columns.lo = box[0];
    columns.cell = info.walk_cell;
    columns.across = static_cast<int64_t>(std::lround((box[1].x - box[0].x) / columns.cell));
    columns.down = static_cast<int64_t>(std::lround((box[1].y - box[0].y) / columns.cell));
    columns.first.reserve(static_cast<size_t>(columns.across * columns.down) + 1);
    for (int64_t j = 0; j < columns.down; ++j) {
        for (int64_t i = 0; i < columns.across; ++i) {
            const float x = box[0].x + (static_cast<float>(i) + 0.5f) * columns.cell;
            const float y = box[0].y + (static_cast<float>(j) + 0.5f) * columns.cell;
            columns.first.push_back(static_cast<uint32_t>(columns.z.size()));
            const size_t start = columns.z.size();
            float below = max_z, z = 0;
            while (qvl_space_reach_floor(view.space, x, y, below, &z) == 1 && z >= min_z) {
                columns.z.push_back(z);
                below = std::nextafter(z, -INFINITY);
            }
            std::reverse(columns.z.begin() + static_cast<std::ptrdiff_t>(start), columns.z.end());
        }
    }
    columns.first.push_back(static_cast<uint32_t>(columns.z.size()));
    columns.drawn.assign(columns.z.size(), 0);
    struct pass {
        column_floors* columns;
        uint64_t tests = 0;
    } p{&columns};
    qvl_dl_each(
        kept,
        [](void* user, const solidgen_vert* t) {
            auto* q = static_cast<pass*>(user);
            q->columns->mark(t, q->tests);
        },
        &p);
    if (p.tests >= kMaxTests) {
        log_verbose("qvl_radar: sections=auto stopped matching faces to floors after %llu tests\n",
                    static_cast<unsigned long long>(kMaxTests));
        std::fill(columns.drawn.begin(), columns.drawn.end(), 1);
    }

    std::vector<float> floors;
    std::vector<interval> stacked;
    uint64_t plan = 0;
    for (size_t c = 0; c + 1 < columns.first.size(); ++c) {
        float below = NAN;
        bool any = false;
        for (uint32_t k = columns.first[c]; k < columns.first[c + 1]; ++k) {
            if (!columns.drawn[k]) continue;
            any = true;
            floors.push_back(columns.z[k]);
            if (!std::isnan(below)) stacked.push_back({below, columns.z[k]});
            below = columns.z[k];
        }
        plan += any ? 1 : 0;
    }
    if (stacked.empty()) {
        log_info("qvl_radar: sections=auto finds no floors stacked over each other: one section\n");
        return splits;
    }
    const auto [low, high] = std::minmax_element(floors.begin(), floors.end());
    float bin = kBin;
    while ((*high - *low) / bin >= static_cast<float>(kMaxBins)) bin *= 2;
    const auto first = static_cast<int64_t>(std::floor(*low / bin));
    const auto bins = static_cast<size_t>(static_cast<int64_t>(std::floor(*high / bin)) - first + 1);
    const auto bin_of = [&](float z) {
        return static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(std::floor(z / bin)) - first, 0,
                                                       static_cast<int64_t>(bins) - 1));
    };
    std::vector<uint64_t> count(bins, 0);
    for (const float z : floors) ++count[bin_of(z)];
    const auto gap = [&](size_t b) {
        return static_cast<double>(count[b]) < kSparse * static_cast<double>(plan);
    };

    std::vector<int64_t> spans(bins + 1);
    while (splits.size() + 1 < most) {
        // Intervals spanning each bin whole: from the bin over the lower floor's to the upper
        // floor's, exclusive.
        std::fill(spans.begin(), spans.end(), 0);
        for (const interval& s : stacked) {
            const size_t a = bin_of(s.lo) + 1, b = bin_of(s.hi);
            if (a >= b) continue;
            ++spans[a];
            --spans[b];
        }
        for (size_t b = 1; b < bins; ++b) spans[b] += spans[b - 1];
        int64_t best = 0;
        for (size_t b = 0; b < bins; ++b)
            if (gap(b)) best = std::max(best, spans[b]);
        if (static_cast<double>(best) < kStacked * static_cast<double>(plan)) break;
        // The longest run of gap bins that nearly as many intervals span; the lowest of equals.
        const auto near_best = [&](size_t b) {
            return gap(b) && static_cast<double>(spans[b]) >= 0.9 * static_cast<double>(best);
        };
        size_t run_start = 0, run_length = 0;
        for (size_t b = 0; b < bins;) {
            if (!near_best(b)) {
                ++b;
                continue;
            }
            const size_t start = b;
            while (b < bins && near_best(b)) ++b;
            if (b - start > run_length) run_start = start, run_length = b - start;
        }
        const float split = (static_cast<float>(first + static_cast<int64_t>(run_start)) +
                             0.5f * static_cast<float>(run_length)) *
                            bin;
        splits.push_back(split);
        std::erase_if(stacked, [&](const interval& s) { return s.lo < split && split <= s.hi; });
    }
    std::sort(splits.begin(), splits.end());
    if (splits.empty()) {
        log_info(
            "qvl_radar: sections=auto finds no floors stacked over %.0f%% of the plan or more: one section\n",
            100 * kStacked);
        return splits;
    }
    std::string list;
    for (const float z : splits) list += (list.empty() ? "" : ",") + std::to_string(std::lround(z));
    log_info("qvl_radar: sections=auto splits at %s (as -x sections=%s writes)\n", list.c_str(),
             list.c_str());
    return splits;
}

} // namespace radar
