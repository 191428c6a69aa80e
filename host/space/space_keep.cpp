// What the compiler keeps of a face, part by part: the face is cut where sealing brushes touch it
// (the parts looking into a brush are dropped, as the compiler drops faces inside solid), and each
// remaining part is kept when the space in front of it was filled from the entities.
#include "core/qvl_thread_scratch.hpp"
#include "space/space_detail.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qvl::space {

namespace {

// Buckets of at least this many units, and few enough to stay small.
constexpr double kMinBucket = 64;
constexpr uint64_t kMaxBuckets = uint64_t{1} << 20;
// A brush over more buckets than this is looked at by every lookup instead.
constexpr uint64_t kWideBuckets = 256;

} // namespace

namespace {

// Indexes `count` items by the (x, y) boxes box(i, lo, hi) gives (false: the item is left out).
template <typename Box>
void index_boxes(uint32_t count, Box&& box, brush_index& out) {
    out = brush_index{};
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (uint32_t i = 0; i < count; ++i) {
        double l[2], h[2];
        if (!box(i, l, h)) continue;
        for (int a = 0; a < 2; ++a) lo[a] = std::min(lo[a], l[a]), hi[a] = std::max(hi[a], h[a]);
    }
    if (!(lo[0] <= hi[0]) || !std::isfinite(lo[0] + lo[1] + hi[0] + hi[1])) return;
    const double extent = std::max(hi[0] - lo[0], hi[1] - lo[1]);
    out.cell = std::max(kMinBucket, extent / 1024);
    while (static_cast<uint64_t>((hi[0] - lo[0]) / out.cell + 1) *
               static_cast<uint64_t>((hi[1] - lo[1]) / out.cell + 1) >
           kMaxBuckets)
        out.cell *= 2;
    out.origin[0] = lo[0], out.origin[1] = lo[1];
    out.nx = static_cast<uint32_t>((hi[0] - lo[0]) / out.cell) + 1;
    out.ny = static_cast<uint32_t>((hi[1] - lo[1]) / out.cell) + 1;
    auto range = [&](const double l[2], const double h[2], uint32_t r[4]) {
        for (int a = 0; a < 2; ++a) {
            const uint32_t n = a == 0 ? out.nx : out.ny;
            r[2 * a] =
                std::min(n - 1, static_cast<uint32_t>(std::max(0.0, (l[a] - out.origin[a]) / out.cell)));
            r[2 * a + 1] =
                std::min(n - 1, static_cast<uint32_t>(std::max(0.0, (h[a] - out.origin[a]) / out.cell)));
        }
    };
    // Two passes: counts, then the lists, so that each bucket lists its items in order.
    out.first.assign(static_cast<size_t>(out.nx) * out.ny + 1, 0);
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<uint32_t> at;
        if (pass == 1) {
            for (size_t k = 0; k + 1 < out.first.size(); ++k) out.first[k + 1] += out.first[k];
            out.items.resize(out.first.back());
            at.assign(out.first.begin(), out.first.end() - 1);
        }
        for (uint32_t i = 0; i < count; ++i) {
            double l[2], h[2];
            if (!box(i, l, h)) continue;
            uint32_t r[4];
            range(l, h, r);
            if (uint64_t{r[1] - r[0] + 1} * (r[3] - r[2] + 1) > kWideBuckets) {
                if (pass == 0) out.wide.push_back(i);
                continue;
            }
            for (uint32_t y = r[2]; y <= r[3]; ++y)
                for (uint32_t x = r[0]; x <= r[1]; ++x) {
                    const size_t bucket = static_cast<size_t>(y) * out.nx + x;
                    if (pass == 0)
                        ++out.first[bucket + 1];
                    else
                        out.items[at[bucket]++] = i;
                }
        }
    }
}

} // namespace

void build_brush_index(const scene& sc, bool seals, brush_index& out) {
    index_boxes(
        static_cast<uint32_t>(sc.brushes.size()),
        [&](uint32_t i, double lo[2], double hi[2]) {
            const brush& b = sc.brushes[i];
            lo[0] = b.lo[0], lo[1] = b.lo[1], hi[0] = b.hi[0], hi[1] = b.hi[1];
            return seals ? b.seals : b.collides;
        },
        out);
}

void build_triangle_index(const std::vector<triangle>& tris, brush_index& out) {
    index_boxes(
        static_cast<uint32_t>(tris.size()),
        [&](uint32_t i, double lo[2], double hi[2]) {
            const triangle& t = tris[i];
            lo[0] = std::min({t.p[0].x, t.p[1].x, t.p[2].x}),
            hi[0] = std::max({t.p[0].x, t.p[1].x, t.p[2].x});
            lo[1] = std::min({t.p[0].y, t.p[1].y, t.p[2].y}),
            hi[1] = std::max({t.p[0].y, t.p[1].y, t.p[2].y});
            return true;
        },
        out);
}

namespace {

bool overlaps(const brush& b, const double lo[3], const double hi[3]) {
    for (int a = 0; a < 3; ++a)
        if (b.hi[a] < lo[a] || b.lo[a] > hi[a]) return false;
    return true;
}

} // namespace

void candidates(const brush_index& ix, const double lo[2], const double hi[2], std::vector<uint32_t>& out) {
    out.clear();
    if (ix.nx == 0) return;
    auto cell = [&](double v, int a) {
        const double f = std::floor((v - ix.origin[a]) / ix.cell);
        const double n = a == 0 ? ix.nx : ix.ny;
        return static_cast<uint32_t>(std::clamp(f, 0.0, n - 1));
    };
    if (hi[0] >= ix.origin[0] && hi[1] >= ix.origin[1]) {
        const uint32_t x0 = cell(lo[0], 0), x1 = cell(hi[0], 0), y0 = cell(lo[1], 1), y1 = cell(hi[1], 1);
        for (uint32_t y = y0; y <= y1; ++y)
            for (uint32_t x = x0; x <= x1; ++x) {
                const size_t bucket = static_cast<size_t>(y) * ix.nx + x;
                for (uint32_t k = ix.first[bucket]; k < ix.first[bucket + 1]; ++k) out.push_back(ix.items[k]);
            }
    }
    out.insert(out.end(), ix.wide.begin(), ix.wide.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

void nearby(const qvl_space& s, const brush_index& ix, const double lo[3], const double hi[3],
            std::vector<uint32_t>& out) {
    candidates(ix, lo, hi, out);
    size_t kept = 0;
    for (const uint32_t b : out)
        if (overlaps(s.scene.brushes[b], lo, hi)) out[kept++] = b;
    out.resize(kept);
}

} // namespace qvl::space

namespace {

using qvl::space::brush;
using qvl::space::plane;

// How far in front of a face the space it looks into is taken: a face closer than this to a
// sealing brush looks into it (two brushes that touch hide each other's faces).
constexpr double kFront = 0.25;
// Bounds of the work one triangle may cause; past them it is judged whole, as before any cut.
constexpr int kMaxCorners = 32;
constexpr size_t kMaxParts = 256;

struct polygon {
    solidgen_vert v[kMaxCorners];
    int n = 0;
};

solidgen_vert lerp(const solidgen_vert& a, const solidgen_vert& b, double t) {
    auto mix = [t](v3f u, v3f v) {
        return v3f{static_cast<float>(u.x + t * (v.x - u.x)), static_cast<float>(u.y + t * (v.y - u.y)),
                   static_cast<float>(u.z + t * (v.z - u.z))};
    };
    return {mix(a.position, b.position), mix(a.normal, b.normal), a.origin};
}

double side_of(const plane& p, double d, const v3f& q) {
    return p.n[0] * q.x + p.n[1] * q.y + p.n[2] * q.z - d;
}

// Splits `in` by the plane (n . q = d): the part on the outer side to `out`, the rest to `rest`; a
// side no corner lies strictly on is empty. False when a part would need more corners than a
// polygon holds.
bool split(const polygon& in, const plane& p, double d, polygon& out, polygon& rest) {
    out.n = rest.n = 0;
    bool any_out = false, any_in = false;
    for (int i = 0; i < in.n; ++i) {
        const solidgen_vert& u = in.v[i];
        const solidgen_vert& v = in.v[(i + 1) % in.n];
        const double fu = side_of(p, d, u.position), fv = side_of(p, d, v.position);
        if (out.n + 2 > kMaxCorners || rest.n + 2 > kMaxCorners) return false;
        any_out = any_out || fu > 0;
        any_in = any_in || fu < 0;
        if (fu >= 0) out.v[out.n++] = u;
        if (fu <= 0) rest.v[rest.n++] = u;
        if ((fu > 0 && fv < 0) || (fu < 0 && fv > 0)) {
            const solidgen_vert m = lerp(u, v, fu / (fu - fv));
            out.v[out.n++] = m;
            rest.v[rest.n++] = m;
        }
    }
    if (!any_out || out.n < 3) out.n = 0;
    if (!any_in || rest.n < 3) rest.n = 0;
    return true;
}

enum class cut_result { untouched, cut, too_much };

// Appends the parts of `piece` whose space in front (kFront along `n`) is outside the brush; the
// part looking into it is left out. Untouched when the brush leaves the piece whole (nothing is
// appended then).
cut_result subtract(const qvl_space& s, const brush& b, const polygon& piece, const double n[3],
                    std::vector<polygon>& out) {
    polygon cur = piece, outer, inner;
    const size_t before = out.size();
    for (uint32_t k = 0; k < b.count; ++k) {
        const plane& p = s.scene.planes[b.first + k];
        const double d = p.d - kFront * (p.n[0] * n[0] + p.n[1] * n[1] + p.n[2] * n[2]);
        if (!split(cur, p, d, outer, inner)) return cut_result::too_much;
        // Wholly outside one plane, nothing cut off before: the brush does not touch it.
        if (!inner.n && out.size() == before) return cut_result::untouched;
        if (outer.n) {
            if (out.size() >= kMaxParts) return cut_result::too_much;
            out.push_back(outer);
        }
        if (!inner.n) return cut_result::cut;
        cur = inner;
    }
    return cut_result::cut;
}

// A part is kept as a whole triangle is: by the space in front of it, or for what is no brush
// face (a prop, a displacement), by the cell its centre lies in.
bool part_kept(const qvl_space& s, const polygon& part, const double n[3]) {
    double corners[kMaxCorners][3];
    double c[3] = {0, 0, 0};
    for (int k = 0; k < part.n; ++k) {
        const v3f p = part.v[k].position;
        corners[k][0] = p.x, corners[k][1] = p.y, corners[k][2] = p.z;
        c[0] += p.x, c[1] += p.y, c[2] += p.z;
    }
    if (qvl::space::polygon_front_inside(s, corners, part.n, n)) return true;
    return qvl::space::cell_filled(s, {static_cast<float>(c[0] / part.n), static_cast<float>(c[1] / part.n),
                                       static_cast<float>(c[2] / part.n)});
}

} // namespace

extern "C" void qvl_space_keep(const qvl_space* space, const solidgen_vert* t, qvl_space_emit_fn emit,
                               void* user) {
    if (!emit || !t) return;
    if (!space || qvl::space::keeps_everything(*space)) {
        emit(user, t);
        return;
    }
    const qvl_space& s = *space;
    const v3f a = t[0].position, b = t[1].position, c = t[2].position;
    // The brush builder winds faces clockwise seen from outside: (c - a) x (b - a) points out.
    const double e1[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, e2[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
    double n[3] = {e2[1] * e1[2] - e2[2] * e1[1], e2[2] * e1[0] - e2[0] * e1[2],
                   e2[0] * e1[1] - e2[1] * e1[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const auto whole = [&] {
        if (qvl_space_triangle_inside(space, t)) emit(user, t);
    };
    if (!(len > 0) || !std::isfinite(len)) return whole();
    for (double& v : n) v /= len;
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (int k = 0; k < 3; ++k) {
        const double p[3] = {t[k].position.x, t[k].position.y, t[k].position.z};
        for (int w = 0; w < 3; ++w)
            lo[w] = std::min(lo[w], p[w] - kFront), hi[w] = std::max(hi[w], p[w] + kFront);
    }
    if (!std::isfinite(lo[0] + lo[1] + lo[2] + hi[0] + hi[1] + hi[2])) return whole();
    struct scratch {
        std::vector<uint32_t> brushes;
        std::vector<polygon> parts, next;
    };
    scratch& z = qvl::thread_scratch<scratch>();
    std::vector<uint32_t>& brushes = z.brushes;
    std::vector<polygon>& parts = z.parts;
    std::vector<polygon>& next = z.next;
    qvl::space::nearby(s, s.seals, lo, hi, brushes);
    if (brushes.empty()) return whole();

    parts.assign(1, polygon{});
    std::memcpy(parts[0].v, t, 3 * sizeof(solidgen_vert));
    parts[0].n = 3;
    bool cut = false;
    for (const uint32_t k : brushes) {
        next.clear();
        for (const polygon& part : parts) {
            const cut_result r = subtract(s, s.scene.brushes[k], part, n, next);
            if (r == cut_result::too_much) return whole();
            if (r == cut_result::untouched) next.push_back(part);
            cut = cut || r == cut_result::cut;
        }
        parts.swap(next);
        if (parts.empty()) return;
    }
    if (!cut) return whole();
    for (const polygon& part : parts) {
        if (!part_kept(s, part, n)) continue;
        for (int v = 1; v + 1 < part.n; ++v) {
            const solidgen_vert piece[3] = {part.v[0], part.v[v], part.v[v + 1]};
            emit(user, piece);
        }
    }
}
