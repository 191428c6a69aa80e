// Solid grid and fill: a bit grid of the cells sealing brushes cover, filled breadth-first from
// points in runs along x, as the level compiler fills from its entities.
#include "space/space_detail.hpp"

#include "core/qvl_core.h"
#include "core/qvl_platform.hpp"
#include "core/qvl_thread_scratch.hpp"
#include "core/qvl_threads.hpp"
#include "core/qvl_walk_budget.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

using qvl::space::brush;
using qvl::space::plane;

// A cell that only touches a brush's face is not covered by it.
constexpr double kTouch = 1e-3;

// Bits set in a word (std::popcount is a library call on the plain x86-64 target).
uint32_t ones(uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<uint32_t>((v * 0x0101010101010101ull) >> 56);
}

uint64_t row_of(const qvl_space& s, uint32_t y, uint32_t z) {
    return static_cast<uint64_t>(z) * s.ny + y;
}

bool bit(const uint64_t* g, const qvl_space& s, uint64_t row, uint32_t x) {
    return (g[row * s.words + x / 64] >> (x % 64)) & 1u;
}
template <class Grid>
bool bit(const Grid& g, const qvl_space& s, uint64_t row, uint32_t x) {
    return bit(g.data(), s, row, x);
}

// Calls f(word, mask) for each word of a row that the cells a .. b touch, with their bits.
template <class F>
void each_run_word(uint64_t* g, const qvl_space& s, uint64_t row, uint32_t a, uint32_t b, F&& f) {
    uint64_t* w = g + row * s.words;
    for (uint32_t x = a; x <= b;) {
        const uint32_t word = x / 64, from = x % 64;
        const uint32_t to = std::min<uint32_t>(63, from + (b - x));
        f(w[word], (to == 63 ? ~uint64_t{0} : ((uint64_t{1} << (to + 1)) - 1)) & (~uint64_t{0} << from));
        x += to - from + 1;
    }
}

void set_run(uint64_t* g, const qvl_space& s, uint64_t row, uint32_t a, uint32_t b) {
    each_run_word(g, s, row, a, b, [](uint64_t& word, uint64_t mask) { word |= mask; });
}

// Cells of the range [lo, hi] of one axis whose open interval overlaps it.
bool cell_range(double lo, double hi, double origin, float cell, uint32_t n, uint32_t& a, uint32_t& b) {
    const double fa = std::floor((lo - origin) / cell);
    const double fb = std::ceil((hi - origin) / cell) - 1;
    if (fb < 0 || fa > static_cast<double>(n) - 1 || fb < fa) return false;
    a = static_cast<uint32_t>(std::max(0.0, fa));
    b = static_cast<uint32_t>(std::min(static_cast<double>(n) - 1, fb));
    return true;
}

// Conservative cover test: the cell is left out only when one of the brush's planes has the whole
// cell on its outer side, so no wall thinner than a cell lets the fill through.
bool covers(const plane* planes, uint32_t count, const double lo[3], const double hi[3]) {
    for (uint32_t k = 0; k < count; ++k) {
        const plane& p = planes[k];
        double m = 0;
        for (int a = 0; a < 3; ++a) m += p.n[a] * (p.n[a] > 0 ? lo[a] : hi[a]);
        if (m >= p.d - kTouch) return false;
    }
    return true;
}

// Rows with y in [y0, y1) of every layer: each thread sets bits of its own rows only.
void rasterize_rows(qvl_space& s, uint32_t y0, uint32_t y1) {
    const std::vector<plane>& planes = s.scene.planes;
    for (const brush& b : s.scene.brushes) {
        if (!b.seals) continue;
        uint32_t xa, xb, ya, yb, za, zb;
        if (!cell_range(b.lo[1], b.hi[1], s.origin[1], s.cell, s.ny, ya, yb)) continue;
        ya = std::max(ya, y0);
        yb = std::min(yb, y1 - 1);
        if (ya > yb) continue;
        if (!cell_range(b.lo[2], b.hi[2], s.origin[2], s.cell, s.nz, za, zb)) continue;
        if (!cell_range(b.lo[0], b.hi[0], s.origin[0], s.cell, s.nx, xa, xb)) continue;
        if (b.box) {
            // A box covers every cell its range overlaps.
            for (uint32_t z = za; z <= zb; ++z)
                for (uint32_t y = ya; y <= yb; ++y) set_run(s.solid.data(), s, row_of(s, y, z), xa, xb);
            continue;
        }
        for (uint32_t z = za; z <= zb; ++z) {
            for (uint32_t y = ya; y <= yb; ++y) {
                const uint64_t row = row_of(s, y, z);
                for (uint32_t x = xa; x <= xb; ++x) {
                    const double lo[3] = {s.origin[0] + x * static_cast<double>(s.cell),
                                          s.origin[1] + y * static_cast<double>(s.cell),
                                          s.origin[2] + z * static_cast<double>(s.cell)};
                    const double hi[3] = {lo[0] + s.cell, lo[1] + s.cell, lo[2] + s.cell};
                    if (bit(s.solid, s, row, x) || !covers(planes.data() + b.first, b.count, lo, hi))
                        continue;
                    s.solid[row * s.words + x / 64] |= uint64_t{1} << (x % 64);
                }
            }
        }
    }
}

// Run-based fill. Each maximal run of free cells along x is one node; a run's neighbours are the
// free runs of the four rows next to it that overlap it.
struct run {
    uint64_t row;
    uint32_t a, b;
    uint32_t parent;
    uint32_t entry; // x where the fill came in from the parent
};

// Free (not solid, not yet inside) cells of a row in [a, b]; calls f(first, last) for each run.
template <typename F>
void free_runs(const qvl_space& s, uint64_t row, uint32_t a, uint32_t b, F&& f) {
    const uint64_t* sw = s.solid.data() + row * s.words;
    const uint64_t* iw = s.inside.data() + row * s.words;
    uint32_t x = a;
    while (x <= b) {
        // Next free cell.
        uint32_t word = x / 64;
        uint64_t freebits = ~(sw[word] | iw[word]) & (~uint64_t{0} << (x % 64));
        while (!freebits && ++word < s.words && word * 64 <= b) freebits = ~(sw[word] | iw[word]);
        if (!freebits || word >= s.words) return;
        const uint32_t first = word * 64 + static_cast<uint32_t>(std::countr_zero(freebits));
        if (first > b) return;
        // Its end.
        uint64_t used = (sw[word] | iw[word]) & (~uint64_t{0} << (first % 64));
        uint32_t w2 = word;
        while (!used && ++w2 < s.words) used = sw[w2] | iw[w2];
        const uint32_t end = used ? w2 * 64 + static_cast<uint32_t>(std::countr_zero(used)) : s.nx;
        const uint32_t last = std::min(end, s.nx) - 1;
        f(first, last);
        x = last + 2;
    }
}

// The whole free run of a row holding x, which is free: from the solid cell below it to the one
// above it, a word at a time.
void extend(const qvl_space& s, uint64_t row, uint32_t x, uint32_t& a, uint32_t& b) {
    const uint64_t* w = s.solid.data() + row * s.words;
    uint32_t word = x / 64;
    uint64_t m = x % 64 ? w[word] & ((uint64_t{1} << (x % 64)) - 1) : 0;
    while (!m && word > 0) m = w[--word];
    a = m ? word * 64 + (63 - static_cast<uint32_t>(std::countl_zero(m))) + 1 : 0;
    word = x / 64;
    m = x % 64 == 63 ? 0 : w[word] & (~uint64_t{0} << (x % 64 + 1));
    while (!m && word + 1 < s.words) m = w[++word];
    b = m ? std::min(word * 64 + static_cast<uint32_t>(std::countr_zero(m)) - 1, s.nx - 1) : s.nx - 1;
}

v3f cell_centre(const qvl_space& s, uint32_t x, uint64_t row) {
    const uint32_t y = static_cast<uint32_t>(row % s.ny), z = static_cast<uint32_t>(row / s.ny);
    return {static_cast<float>(s.origin[0] + (x + 0.5) * s.cell),
            static_cast<float>(s.origin[1] + (y + 0.5) * s.cell),
            static_cast<float>(s.origin[2] + (z + 0.5) * s.cell)};
}

// A point near the hole: along the fill's path from the seed, where it first enters a run that
// belongs to the void (a border row, or a run reaching the grid's x border). Coming in through a
// row above, below or beside, that entry is next to the hole; along a run that runs out to the x
// border, the hole is its last cell with solid cells next to it.
v3f hole_point(const qvl_space& s, const std::vector<run>& runs, uint32_t last) {
    std::vector<uint32_t> path;
    for (uint32_t r = last; r != UINT32_MAX; r = runs[r].parent) path.push_back(r);
    std::reverse(path.begin(), path.end());
    auto border_row = [&](uint64_t row) {
        const uint32_t y = static_cast<uint32_t>(row % s.ny), z = static_cast<uint32_t>(row / s.ny);
        return y == 0 || z == 0 || y + 1 == s.ny || z + 1 == s.nz;
    };
    for (uint32_t r : path) {
        const run& u = runs[r];
        if (border_row(u.row)) return cell_centre(s, u.entry, u.row);
        if (u.a == 0 || u.b + 1 == s.nx) {
            const uint32_t y = static_cast<uint32_t>(u.row % s.ny), z = static_cast<uint32_t>(u.row / s.ny);
            auto walled = [&](uint32_t x) {
                return bit(s.solid, s, row_of(s, y - 1, z), x) || bit(s.solid, s, row_of(s, y + 1, z), x) ||
                       bit(s.solid, s, row_of(s, y, z - 1), x) || bit(s.solid, s, row_of(s, y, z + 1), x);
            };
            uint32_t best = u.entry;
            if (u.b + 1 == s.nx) {
                for (uint32_t x = u.entry; x <= u.b; ++x)
                    if (walled(x)) best = x;
            } else {
                for (uint32_t x = u.entry + 1; x-- > u.a;)
                    if (walled(x)) best = x;
            }
            return cell_centre(s, best, u.row);
        }
    }
    const run& u = runs[last];
    return cell_centre(s, u.entry, u.row);
}

void clear_run(uint64_t* g, const qvl_space& s, uint64_t row, uint32_t a, uint32_t b) {
    each_run_word(g, s, row, a, b, [](uint64_t& word, uint64_t mask) { word &= ~mask; });
}

// Fills from one seed cell; returns false on reaching the grid's border, or a run of `void_cells`
// (free runs known to lead there, when given), with the last run.
bool fill_from(qvl_space& s, uint32_t x, uint64_t row, std::vector<run>& runs, uint32_t& leak_run,
               const std::vector<uint64_t>* void_cells = nullptr) {
    if (bit(s.solid, s, row, x) || bit(s.inside, s, row, x)) return true;
    runs.clear();
    uint32_t a, b;
    extend(s, row, x, a, b);
    runs.push_back({row, a, b, UINT32_MAX, x});
    set_run(s.inside.data(), s, row, a, b);
    for (size_t head = 0; head < runs.size(); ++head) {
        const run u = runs[head];
        s.inside_cells += u.b - u.a + 1;
        const uint32_t y = static_cast<uint32_t>(u.row % s.ny), z = static_cast<uint32_t>(u.row / s.ny);
        // A known void run is marked whole, so its first cell tells.
        if (u.a == 0 || u.b + 1 == s.nx || y == 0 || z == 0 || y + 1 == s.ny || z + 1 == s.nz ||
            (void_cells && !void_cells->empty() && bit(*void_cells, s, u.row, u.a))) {
            leak_run = static_cast<uint32_t>(head);
            return false;
        }
        const uint64_t next[4] = {row_of(s, y - 1, z), row_of(s, y + 1, z), row_of(s, y, z - 1),
                                  row_of(s, y, z + 1)};
        for (uint64_t r : next) {
            free_runs(s, r, u.a, u.b, [&](uint32_t first, uint32_t) {
                uint32_t ra, rb;
                extend(s, r, first, ra, rb);
                set_run(s.inside.data(), s, r, ra, rb);
                runs.push_back({r, ra, rb, static_cast<uint32_t>(head), first});
            });
        }
    }
    return true;
}

bool grid_cell(const qvl_space& s, v3f p, uint32_t& x, uint32_t& y, uint32_t& z) {
    const double c[3] = {(p.x - s.origin[0]) / s.cell, (p.y - s.origin[1]) / s.cell,
                         (p.z - s.origin[2]) / s.cell};
    const uint32_t n[3] = {s.nx, s.ny, s.nz};
    uint32_t out[3];
    for (int a = 0; a < 3; ++a) {
        if (!(c[a] >= 0) || !(c[a] < n[a])) return false;
        out[a] = static_cast<uint32_t>(c[a]);
    }
    x = out[0], y = out[1], z = out[2];
    return true;
}

// Entities stand on floors and hang from ceilings closer to them than a cell; the conservative grid
// then has the entity's cell solid. The fill starts from the first free cell over it or under it
// (up to two cells); a point inside a sealing brush starts nothing, as in the compiler.
// A point inside a sealing brush (not on its faces): the compiler starts nothing there.
bool in_sealing_brush(const qvl_space& s, v3f p) {
    const double q[3] = {p.x, p.y, p.z};
    struct scratch {
        std::vector<uint32_t> near;
    };
    std::vector<uint32_t>& near = qvl::thread_scratch<scratch>().near;
    qvl::space::nearby(s, s.seals, q, q, near);
    for (const uint32_t i : near) {
        const brush& b = s.scene.brushes[i];
        bool in = true;
        for (int a = 0; a < 3 && in; ++a) in = q[a] > b.lo[a] && q[a] < b.hi[a];
        for (uint32_t k = 0; k < b.count && in; ++k) {
            const plane& pl = s.scene.planes[b.first + k];
            in = pl.n[0] * q[0] + pl.n[1] * q[1] + pl.n[2] * q[2] < pl.d - kTouch;
        }
        if (in) return true;
    }
    return false;
}

// Returns false for a point the fill does not start from.
bool free_seed(const qvl_space& s, v3f p, uint32_t& x, uint32_t& y, uint32_t& z) {
    if (in_sealing_brush(s, p)) return false;
    auto free_at = [&](int64_t Z) {
        return Z >= 0 && Z < s.nz && !bit(s.solid, s, row_of(s, y, static_cast<uint32_t>(Z)), x);
    };
    // Up first (an entity on a floor), then down (one hanging from a ceiling); never sideways, where
    // a wall thinner than a cell may have the void right behind it.
    for (const int dz : {1, 2, -1, -2}) {
        if (free_at(int64_t{z} + dz)) {
            z = static_cast<uint32_t>(int64_t{z} + dz);
            return true;
        }
    }
    return false;
}

// The fill by the free cells' components, on the threads: the free cells' runs along x joined
// into components (runs of neighbouring rows that overlap are joined) by a union-find whose roots
// are each component's first run, so that the components do not depend on the order of the joins.
// Each point's component is filled unless it reaches the grid's border; a point in a free cell
// whose component does (a leak, reported along the fill's path) or one outside the grid leaves the
// work to the breadth-first fill: false then, with nothing changed. What is filled is what the
// breadth-first fill fills.
class free_components {
public:
    explicit free_components(const qvl_space& s) : s_(s) {
        const uint64_t rows = uint64_t{s.ny} * s.nz;
        row_first_.assign(rows + 1, 0);
        // Runs per row, then their offsets, then the runs themselves.
        on_rows(rows, [&](uint64_t r) { row_first_[r + 1] = each_run(r, [](uint32_t, uint32_t) {}); });
        for (uint64_t r = 0; r < rows; ++r) row_first_[r + 1] += row_first_[r];
        const uint64_t runs = row_first_[rows];
        if (runs >= UINT32_MAX) throw std::bad_alloc(); // no run index would fit
        a_.resize(runs), b_.resize(runs);
        parent_.reset(new std::atomic<uint32_t>[runs]);
        on_rows(rows, [&](uint64_t r) {
            uint64_t k = row_first_[r];
            each_run(r, [&](uint32_t a, uint32_t b) {
                a_[k] = a, b_[k] = b;
                parent_[k].store(static_cast<uint32_t>(k), std::memory_order_relaxed);
                ++k;
            });
        });
        // Each row joined with the row before it in y and in z.
        on_rows(rows, [&](uint64_t r) {
            const uint32_t y = static_cast<uint32_t>(r % s.ny), z = static_cast<uint32_t>(r / s.ny);
            if (y > 0) join_rows(r, r - 1);
            if (z > 0) join_rows(r, r - s.ny);
        });
    }

    // The component of the free cell (x, y, z).
    uint32_t of(uint32_t x, uint32_t y, uint32_t z) const {
        const uint64_t r = row_of(s_, y, z);
        const uint32_t* first = a_.data() + row_first_[r];
        const uint32_t* last = a_.data() + row_first_[r + 1];
        const uint64_t k = static_cast<uint64_t>(std::upper_bound(first, last, x) - a_.data()) - 1;
        return find(static_cast<uint32_t>(k));
    }

    // Per component (its root): 1 when one of its runs lies on the grid's border.
    std::vector<uint8_t> on_border() const {
        std::vector<uint8_t> out(a_.size(), 0);
        for (uint64_t r = 0; r + 1 < row_first_.size(); ++r) {
            const uint32_t y = static_cast<uint32_t>(r % s_.ny), z = static_cast<uint32_t>(r / s_.ny);
            const bool edge_row = y == 0 || z == 0 || y + 1 == s_.ny || z + 1 == s_.nz;
            for (uint64_t k = row_first_[r]; k < row_first_[r + 1]; ++k)
                if (edge_row || a_[k] == 0 || b_[k] + 1 == s_.nx) out[find(static_cast<uint32_t>(k))] = 1;
        }
        return out;
    }

    // Sets the cells of the components marked; returns how many.
    uint64_t fill(qvl_space& s, const std::vector<uint8_t>& filled) const {
        const uint64_t rows = row_first_.size() - 1;
        std::atomic<uint64_t> cells{0};
        on_rows(rows, [&](uint64_t r) {
            uint64_t n = 0;
            for (uint64_t k = row_first_[r]; k < row_first_[r + 1]; ++k) {
                if (!filled[find(static_cast<uint32_t>(k))]) continue;
                set_run(s.inside.data(), s, r, a_[k], b_[k]);
                n += b_[k] - a_[k] + 1;
            }
            cells.fetch_add(n, std::memory_order_relaxed);
        });
        return cells.load();
    }

private:
    // f(r) for every row, in blocks of rows on the threads.
    template <class F>
    void on_rows(uint64_t rows, F&& f) const {
        const uint32_t blocks = static_cast<uint32_t>(std::min<uint64_t>(rows, uint64_t{s_.threads} * 8));
        qvl::parallel_for(s_.threads, blocks, [&](uint32_t i) {
            for (uint64_t r = rows * i / blocks; r < rows * (i + 1) / blocks; ++r) f(r);
        });
    }
    // f(a, b) for each run of free cells of the row (between solid cells); returns how many.
    template <class F>
    uint32_t each_run(uint64_t r, F&& f) const {
        const uint64_t* w = s_.solid.data() + r * s_.words;
        uint32_t n = 0;
        for (uint32_t x = 0; x < s_.nx;) {
            // The next free cell, then the next solid one.
            uint32_t word = x / 64;
            uint64_t free_bits = ~w[word] & (~uint64_t{0} << (x % 64));
            while (!free_bits && ++word < s_.words) free_bits = ~w[word];
            if (!free_bits) break;
            const uint32_t a = word * 64 + static_cast<uint32_t>(std::countr_zero(free_bits));
            if (a >= s_.nx) break;
            uint64_t solid_bits = w[word] & (~uint64_t{0} << (a % 64));
            while (!solid_bits && ++word < s_.words) solid_bits = w[word];
            const uint32_t end =
                solid_bits ? std::min(s_.nx, word * 64 + static_cast<uint32_t>(std::countr_zero(solid_bits)))
                           : s_.nx;
            f(a, end - 1);
            ++n;
            x = end + 1;
        }
        return n;
    }
    uint32_t find(uint32_t k) const {
        for (;;) {
            const uint32_t p = parent_[k].load(std::memory_order_relaxed);
            if (p == k) return k;
            const uint32_t g = parent_[p].load(std::memory_order_relaxed);
            if (g != p) {
                uint32_t expected = p;
                parent_[k].compare_exchange_weak(expected, g, std::memory_order_relaxed); // halving
            }
            k = p;
        }
    }
    // The later root is joined under the earlier one, so every component's root is its first run.
    void join(uint32_t u, uint32_t v) const {
        for (;;) {
            u = find(u), v = find(v);
            if (u == v) return;
            if (u < v) std::swap(u, v);
            uint32_t expected = u;
            if (parent_[u].compare_exchange_strong(expected, v, std::memory_order_relaxed)) return;
        }
    }
    // Runs of two rows that share a cell along x.
    void join_rows(uint64_t r, uint64_t q) const {
        uint64_t i = row_first_[r], j = row_first_[q];
        while (i < row_first_[r + 1] && j < row_first_[q + 1]) {
            if (b_[i] < a_[j]) {
                ++i;
            } else if (b_[j] < a_[i]) {
                ++j;
            } else {
                join(static_cast<uint32_t>(i), static_cast<uint32_t>(j));
                if (b_[i] < b_[j])
                    ++i;
                else
                    ++j;
            }
        }
    }

    const qvl_space& s_;
    std::vector<uint64_t> row_first_;
    std::vector<uint32_t> a_, b_;
    std::unique_ptr<std::atomic<uint32_t>[]> parent_;
};

bool g_component_fill = true;

bool fill_by_components(qvl_space& s, const v3f* points, uint32_t count) {
    const free_components parts(s);
    const std::vector<uint8_t> border = parts.on_border();
    std::vector<uint8_t> filled(border.size(), 0);
    std::vector<uint32_t> moved;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t x, y, z;
        if (!grid_cell(s, points[i], x, y, z)) return false;
        if (bit(s.solid, s, row_of(s, y, z), x)) {
            moved.push_back(i);
            continue;
        }
        const uint32_t c = parts.of(x, y, z);
        if (border[c]) return false;
        filled[c] = 1;
    }
    // Points by a face start from the free cell over or under them; a component reaching the void
    // is not filled from one.
    for (const uint32_t i : moved) {
        uint32_t x = 0, y = 0, z = 0;
        if (!grid_cell(s, points[i], x, y, z) || !free_seed(s, points[i], x, y, z)) continue;
        const uint32_t c = parts.of(x, y, z);
        if (!border[c]) filled[c] = 1;
    }
    s.inside_cells = parts.fill(s, filled);
    return true;
}

int32_t fill_points(qvl_space* s, const v3f* points, uint32_t count, uint32_t* leak_point, v3f* hole) {
    if (!s || (count && !points)) return -1;
    // A first fill joins the free cells' components (on the threads there are); a leak, or a space
    // filled before, is left to the breadth-first fill, which finds the leak's path. The components
    // are the quicker way on one thread too: each row's runs are found once, by words of the grid,
    // and no queue of runs is kept.
    if (!s->filled && s->nx != 0 && g_component_fill && fill_by_components(*s, points, count)) {
        s->filled = true;
        return 1;
    }
    s->filled = true;
    if (s->nx == 0) {
        // Nothing seals: the whole map is open to the void.
        if (count) {
            if (leak_point) *leak_point = 0;
            if (hole) *hole = points[0];
            s->leaked = true;
            return 0;
        }
        return 1;
    }
    std::vector<run> runs;
    // Points in free cells first; a leak from one of them is the level's.
    std::vector<uint32_t> moved;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t x, y, z;
        if (!grid_cell(*s, points[i], x, y, z)) {
            if (leak_point) *leak_point = i;
            if (hole) *hole = points[i];
            s->leaked = true;
            return 0;
        }
        if (bit(s->solid, *s, row_of(*s, y, z), x)) {
            moved.push_back(i);
            continue;
        }
        uint32_t last = 0;
        if (!fill_from(*s, x, row_of(*s, y, z), runs, last)) {
            if (leak_point) *leak_point = i;
            if (hole) *hole = hole_point(*s, runs, last);
            s->leaked = true;
            return 0;
        }
    }
    // Points closer to a face than a cell start from the free cell over or under them, but the grid
    // cannot tell which side of a thin wall they stand on: a fill from one that reaches the void is
    // taken back, as if it stood in the wall (which the compiler skips). The runs it went through
    // are the void's and stay known, so that a later point there, or a fill running into them,
    // costs nothing more: each part of the void is walked once, whatever the number of points.
    std::vector<uint64_t> void_cells;
    for (const uint32_t i : moved) {
        uint32_t x = 0, y = 0, z = 0;
        if (!grid_cell(*s, points[i], x, y, z)) continue;
        if (!free_seed(*s, points[i], x, y, z)) continue;
        const uint64_t row = row_of(*s, y, z);
        if (bit(s->inside, *s, row, x) || (!void_cells.empty() && bit(void_cells, *s, row, x))) continue;
        const uint64_t before = s->inside_cells;
        uint32_t last = 0;
        if (fill_from(*s, x, row, runs, last, &void_cells)) continue;
        if (void_cells.empty()) void_cells.assign(s->solid.size(), 0);
        for (const run& u : runs) {
            clear_run(s->inside.data(), *s, u.row, u.a, u.b);
            set_run(void_cells.data(), *s, u.row, u.a, u.b);
        }
        s->inside_cells = before;
    }
    return 1;
}

bool cell_inside(const qvl_space& s, uint32_t x, uint32_t y, uint32_t z) {
    return bit(s.inside, s, row_of(s, y, z), x);
}

bool point_inside(const qvl_space& s, v3f p, bool neighbours) {
    if (!s.filled || s.leaked || s.nx == 0) return true;
    uint32_t x, y, z;
    if (!grid_cell(s, p, x, y, z)) return false;
    if (cell_inside(s, x, y, z)) return true;
    if (!neighbours || !bit(s.solid, s, row_of(s, y, z), x)) return false;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int64_t X = int64_t{x} + dx, Y = int64_t{y} + dy, Z = int64_t{z} + dz;
                if (X < 0 || Y < 0 || Z < 0 || X >= s.nx || Y >= s.ny || Z >= s.nz) continue;
                if (cell_inside(s, static_cast<uint32_t>(X), static_cast<uint32_t>(Y),
                                static_cast<uint32_t>(Z)))
                    return true;
            }
    return false;
}

} // namespace

namespace qvl::space {

void bit_grid::assign(size_t words) {
    clear();
    // calloc hands out a large block as fresh pages, clear without being written.
    words_.reset(static_cast<uint64_t*>(std::calloc(std::max<size_t>(words, 1), sizeof(uint64_t))));
    if (!words_) throw std::bad_alloc();
    // The solid grid of a level is written nearly everywhere its walls are, and the fill writes most
    // of its grid: as huge pages they cost a fraction of the page faults.
    qvl::os::expect_written(words_.get(), uint64_t{words} * sizeof(uint64_t));
    size_ = words;
}

void bit_grid::release::operator()(uint64_t* p) const {
    std::free(p);
}

void set_component_fill(bool on) {
    g_component_fill = on;
}

bool keeps_everything(const qvl_space& s) {
    return !s.filled || s.leaked || s.nx == 0;
}

bool cell_filled(const qvl_space& s, v3f p) {
    return point_inside(s, p, false);
}

bool polygon_front_inside(const qvl_space& s, const double (*corners)[3], int count, const double n[3]) {
    if (keeps_everything(s)) return true;
    double centre[3] = {0, 0, 0};
    for (int k = 0; k < count; ++k)
        for (int w = 0; w < 3; ++w) centre[w] += corners[k][w];
    for (double& v : centre) v /= count;
    // Samples: the centre and the corners drawn a little towards it. From each, step out along the
    // normal by half cells until out of the solid cells its own brush covers (two cells at most).
    for (int k = 0; k <= count; ++k) {
        double p[3];
        if (k == 0) {
            std::memcpy(p, centre, sizeof p);
        } else {
            for (int w = 0; w < 3; ++w) p[w] = corners[k - 1][w] + 0.1 * (centre[w] - corners[k - 1][w]);
        }
        for (int step = 1; step <= 4; ++step) {
            const double d = 0.5 * s.cell * step - 0.25 * s.cell;
            const v3f q = {static_cast<float>(p[0] + n[0] * d), static_cast<float>(p[1] + n[1] * d),
                           static_cast<float>(p[2] + n[2] * d)};
            uint32_t x, y, z;
            if (!grid_cell(s, q, x, y, z)) break;
            if (bit(s.solid, s, row_of(s, y, z), x)) continue;
            if (cell_inside(s, x, y, z)) return true;
            break;
        }
    }
    return false;
}

} // namespace qvl::space

extern "C" {

qvl_space* qvl_space_build(vmf_map* map, float cell, int32_t threads) {
    qvl_space* s = new (std::nothrow) qvl_space;
    if (!s) {
        log_error("Out of memory for the solid grid\n");
        return nullptr;
    }
    try {
        if (!qvl::space::collect_scene(map, s->scene)) {
            delete s;
            return nullptr;
        }
        s->source = map;
        s->threads = qvl::space::thread_count(threads);
        qvl::space::build_brush_index(s->scene, true, s->seals);
        double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (const brush& b : s->scene.brushes) {
            if (!b.seals) continue;
            ++s->sealing;
            for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], b.lo[a]), hi[a] = std::max(hi[a], b.hi[a]);
        }
        s->cell = cell > 0 && std::isfinite(cell) ? cell : 16.0f;
        if (s->sealing == 0) return s;
        // One free cell of margin on every side, so the void outside is one connected border.
        auto dims = [&](float c, uint64_t n[3]) {
            for (int a = 0; a < 3; ++a) n[a] = static_cast<uint64_t>(std::ceil((hi[a] - lo[a]) / c)) + 2;
            return n[0] * n[1] * n[2];
        };
        uint64_t n[3];
        // Never fewer than the 27 cells of a grid of margins alone, which any cell size reaches.
        const uint64_t most = std::max<uint64_t>(1024, qvl::current_walk_budget().space_cells);
        if (dims(s->cell, n) > most) {
            s->cell = static_cast<float>(std::ceil(
                s->cell * std::cbrt(static_cast<double>(dims(s->cell, n)) / static_cast<double>(most))));
            while (dims(s->cell, n) > most) s->cell += 1;
        }
        dims(s->cell, n);
        s->nx = static_cast<uint32_t>(n[0]);
        s->ny = static_cast<uint32_t>(n[1]);
        s->nz = static_cast<uint32_t>(n[2]);
        for (int a = 0; a < 3; ++a) s->origin[a] = lo[a] - s->cell;
        s->words = (s->nx + 63) / 64;
        const size_t total = static_cast<size_t>(s->words) * s->ny * s->nz;
        s->solid.assign(total);
        s->inside.assign(total);

        // Blocks of rows along y, more blocks than threads so that uneven ones even out; each
        // counts the solid cells of its rows.
        const uint32_t workers = std::min<uint32_t>(s->threads, s->ny);
        const uint32_t blocks = std::min<uint32_t>(workers * 4, s->ny);
        std::vector<uint64_t> solid(blocks, 0);
        // A block's std::bad_alloc comes back here from its thread.
        qvl::parallel_for(workers, blocks, [s, blocks, &solid](uint32_t i) {
            const uint32_t y0 = static_cast<uint32_t>(uint64_t{s->ny} * i / blocks);
            const uint32_t y1 = static_cast<uint32_t>(uint64_t{s->ny} * (i + 1) / blocks);
            rasterize_rows(*s, y0, y1);
            for (uint32_t z = 0; z < s->nz; ++z)
                for (uint32_t y = y0; y < y1; ++y) {
                    const uint64_t* w = s->solid.data() + row_of(*s, y, z) * s->words;
                    for (uint32_t k = 0; k < s->words; ++k) solid[i] += ones(w[k]);
                }
        });
        for (const uint64_t n : solid) s->solid_cells += n;
    } catch (const std::bad_alloc&) {
        log_error("Out of memory for the solid grid\n");
        delete s;
        return nullptr;
    }
    return s;
}

void qvl_space_free(qvl_space* space) {
    delete space;
}

void qvl_space_get_info(const qvl_space* s, qvl_space_info* out) {
    if (!out) return;
    *out = qvl_space_info{};
    if (!s) return;
    out->cell = s->cell;
    out->dims[0] = s->nx, out->dims[1] = s->ny, out->dims[2] = s->nz;
    out->origin = {static_cast<float>(s->origin[0]), static_cast<float>(s->origin[1]),
                   static_cast<float>(s->origin[2])};
    out->cells = uint64_t{s->nx} * s->ny * s->nz;
    out->solid_cells = s->solid_cells;
    out->inside_cells = s->inside_cells;
    out->bytes = (s->solid.size() + s->inside.size()) * sizeof(uint64_t) +
                 s->scene.planes.capacity() * sizeof(plane) + s->scene.brushes.capacity() * sizeof(brush) +
                 s->scene.displacements.capacity() * sizeof(qvl::space::triangle) +
                 s->reached_first.capacity() * sizeof(uint32_t) +
                 s->reached_places.capacity() * sizeof(qvl::space::place) +
                 (s->near_lo.capacity() + s->near_hi.capacity()) * sizeof(float) +
                 (s->cut.capacity() + s->cut_floor.capacity()) * sizeof(float);
    out->brushes = s->sealing;
    out->filled = s->filled;
    out->leaked = s->leaked;
    out->walk_cell = s->walked ? s->column_size : 0;
    out->walk_dims[0] = s->columns_x, out->walk_dims[1] = s->columns_y;
    out->places = s->places_found;
    out->reached = s->reached_count;
    out->spawns = s->spawns;
}

void qvl_space_drop_grid(qvl_space* space) {
    if (!space) return;
    space->solid.clear();
    space->inside.clear();
    space->filled = false;
    space->leaked = false;
    space->nx = space->ny = space->nz = 0;
    space->words = 0;
}

int32_t qvl_space_fill(qvl_space* space, const v3f* points, uint32_t count) {
    return fill_points(space, points, count, nullptr, nullptr);
}

int32_t qvl_space_fill_entities(qvl_space* space, vmf_map* map) {
    if (!space) return -1;
    std::vector<qvl::space::point_entity> entities;
    std::vector<qvl::space::point_entity> spawns;
    // The map the space was built from has its entities collected already.
    if (map && map == space->source)
        entities = space->scene.points;
    else if (!qvl::space::collect_points(map, entities, spawns))
        return -1;
    std::vector<v3f> points;
    points.reserve(entities.size());
    // The compiler starts from a unit over each origin, so that an entity standing on a floor
    // starts the fill above it.
    for (const auto& e : entities) points.push_back({e.origin.x, e.origin.y, e.origin.z + 1});
    // Without an entity to start from there is no inside to tell from the void: the space stays
    // unfilled and keeps every face.
    if (points.empty()) return 1;
    uint32_t which = 0;
    v3f hole{};
    const int32_t r = fill_points(space, points.data(), static_cast<uint32_t>(points.size()), &which, &hole);
    if (r == 0 && which < entities.size()) {
        const auto& e = entities[which];
        qvl_space_leak& leak = space->leak;
        std::snprintf(leak.classname, sizeof leak.classname, "%s", e.classname.c_str());
        std::snprintf(leak.targetname, sizeof leak.targetname, "%s", e.targetname.c_str());
        leak.origin = e.origin;
        leak.hole = hole;
        log_warn(
            "Leak: the space around %s%s%s%s at (%.0f %.0f %.0f) reaches the void near (%.0f %.0f %.0f); "
            "keeping every face\n",
            leak.classname, leak.targetname[0] ? " '" : "", leak.targetname, leak.targetname[0] ? "'" : "",
            static_cast<double>(e.origin.x), static_cast<double>(e.origin.y), static_cast<double>(e.origin.z),
            static_cast<double>(hole.x), static_cast<double>(hole.y), static_cast<double>(hole.z));
    }
    return r;
}

int32_t qvl_space_get_leak(const qvl_space* space, qvl_space_leak* out) {
    if (!space || !space->leaked) return 0;
    if (out) *out = space->leak;
    return 1;
}

int32_t qvl_space_point_inside(const qvl_space* space, v3f point) {
    if (!space) return 1;
    return point_inside(*space, point, true) ? 1 : 0;
}

int32_t qvl_space_face_inside(const qvl_space* space, const solidgen_vert* t) {
    if (!space || !t) return 1;
    const qvl_space& s = *space;
    if (qvl::space::keeps_everything(s)) return 1;
    const v3f a = t[0].position, b = t[1].position, c = t[2].position;
    // The brush builder winds faces clockwise seen from outside: (c - a) x (b - a) points out.
    const double e1[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, e2[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
    double n[3] = {e2[1] * e1[2] - e2[2] * e1[1], e2[2] * e1[0] - e2[0] * e1[2],
                   e2[0] * e1[1] - e2[1] * e1[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(len > 0) || !std::isfinite(len)) return point_inside(s, a, true) ? 1 : 0;
    for (double& v : n) v /= len;
    const double corners[3][3] = {{a.x, a.y, a.z}, {b.x, b.y, b.z}, {c.x, c.y, c.z}};
    return qvl::space::polygon_front_inside(s, corners, 3, n) ? 1 : 0;
}

int32_t qvl_space_triangle_inside(const qvl_space* space, const solidgen_vert* t) {
    if (!space || !t) return 1;
    if (qvl_space_face_inside(space, t)) return 1;
    const v3f c = {(t[0].position.x + t[1].position.x + t[2].position.x) / 3.0f,
                   (t[0].position.y + t[1].position.y + t[2].position.y) / 3.0f,
                   (t[0].position.z + t[1].position.z + t[2].position.z) / 3.0f};
    return point_inside(*space, c, false) ? 1 : 0;
}

} // extern "C"
