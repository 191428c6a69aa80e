// Brush faces: planes from the sides' point triples, corners from plane triples, sorted fans.
#include "brush/solidgen.h"

#include "brush/solidgen_detail.hpp"
#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"
#include "core/qvl_text.hpp"
#include "core/qvl_thread_scratch.hpp"
#include "keyvalues/vdf.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kMaxSides = 512;
// Corners one solid may produce. Corners are not merged, so k planes through one point give
// k(k-1)(k-2)/6 of them there: a few hundred such planes would take gigabytes. Ordinary solids
// stay far below this (a convex solid of 512 sides in general position has at most 1020).
constexpr uint32_t kMaxCorners = 1u << 20;
// The tolerances are the single-precision values of 1e-8 and 1e-6, compared in double.
constexpr double kParallel = static_cast<double>(1e-8f);
constexpr double kOutside = static_cast<double>(1e-6f);
// Up to this many entries the adjacent-swap passes that define the order are cheap; above it a stable sort
// gives the same order in n log n.
constexpr uint32_t kSmallSort = 32;

struct dvec {
    double x, y, z;
};

constexpr dvec operator-(dvec a, dvec b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

constexpr dvec cross(dvec a, dvec b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

constexpr double dot(dvec a, dvec b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

struct side_record {
    double plane[4]; // unit normal, distance
    const vdf_node* dispinfo;
    bool ignored;
    bool usable;    // the plane was read and has a normal
    uint32_t first; // the side's corner list, a range of the scratch lists
    uint32_t count;
};

dvec normal_of(const side_record& side) {
    return {side.plane[0], side.plane[1], side.plane[2]};
}

// Kept across calls so that building a solid allocates nothing once the buffers have grown.
struct build_scratch {
    std::vector<uint16_t> owner;  // side of each appended vertex, in append order
    std::vector<uint32_t> lists;  // every side's corner list, one after another
    std::vector<uint32_t> usable; // sides that take part in the corner search
};

build_scratch& scratch() {
    return qvl::thread_scratch<build_scratch>();
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

bool named(const vdf_node* node, const char* name) {
    return node->name && same(node->name, name);
}

const vdf_node* first_child(const vdf_node* node, const char* name) {
    const uint32_t count = qvl::sb_count(node->children);
    for (uint32_t c = 0; c < count; ++c)
        if (named(node->children[c], name)) return node->children[c];
    return nullptr;
}

// The tree of a large map is far beyond the caches, and each side is a chain of separate blocks
// (node, name, pairs, pair texts). Touching every side's next link before walking any of them
// lets those misses overlap instead of queueing one after another.
void prefetch_sides(const vdf_node* solid, uint32_t children) {
    constexpr uint32_t kAhead = 16;
    const uint32_t n = children < kAhead ? children : kAhead;
    for (uint32_t c = 0; c < n; ++c) __builtin_prefetch(solid->children[c]);
    for (uint32_t c = 0; c < n; ++c) {
        const vdf_node* side = solid->children[c];
        __builtin_prefetch(side->name);
        __builtin_prefetch(side->pairs);
    }
    for (uint32_t c = 0; c < n; ++c) {
        const vdf_node* side = solid->children[c];
        const uint32_t pairs = qvl::sb_count(side->pairs);
        for (uint32_t k = 0; k < pairs && k < 3; ++k) __builtin_prefetch(side->pairs[k].key);
    }
}

// Solids are built one after another in the order of their block, so the next siblings are what
// comes next. Each call reaches a few siblings ahead, one level deeper for the nearer ones: the
// node three ahead, the side list two ahead, the sides of the next one, so that a solid's first
// levels are on their way before it is built. Only hints: no result depends on them, and nothing
// is reached for when the solid is not found right after the last one (or near the start of a
// new block), so other call orders cost a short search at most.
struct sibling_cursor {
    const vdf_node* parent = nullptr; // compared only, never followed
    uint32_t index = 0;
};

void prefetch_siblings(const vdf_node* solid) {
    constexpr uint32_t kSearch = 16;
    constexpr uint32_t kSides = 8;
    thread_local sibling_cursor cursor;
    const vdf_node* parent = solid->parent;
    if (!parent) return;
    const uint32_t count = qvl::sb_count(parent->children);
    vdf_node* const* siblings = parent->children;
    uint32_t index = cursor.index + 1;
    if (cursor.parent != parent || index >= count || siblings[index] != solid) {
        const uint32_t from = cursor.parent == parent ? cursor.index : 0;
        index = count;
        for (uint32_t i = from; i < count && i < from + kSearch; ++i) {
            if (siblings[i] == solid) {
                index = i;
                break;
            }
        }
        if (index == count) {
            cursor = {};
            return;
        }
    }
    cursor = {parent, index};
    const uint32_t left = count - index - 1;
    vdf_node* const* next = siblings + index + 1;
    if (left >= 3) __builtin_prefetch(next[2]);
    if (left >= 2 && next[1]->children) {
        // The list's count words sit right before its elements, possibly on the line before.
        __builtin_prefetch(qvl::sb_header(next[1]->children));
        __builtin_prefetch(next[1]->children + 4);
    }
    if (left >= 1) {
        const vdf_node* sibling = next[0];
        const uint32_t sides = std::min(qvl::sb_count(sibling->children), kSides);
        for (uint32_t c = 0; c < sides; ++c) __builtin_prefetch(sibling->children[c]);
    }
}

// A side's plane from its three points; false when the value holds fewer than nine numbers or
// the points do not span a plane, so that nothing is guessed for it.
bool read_plane(const char* text, double plane[4]) {
    double v[9];
    if (!text || qvl::brush::read_doubles(text, 9, v) < 9) return false;
    const dvec p1{v[0], v[1], v[2]};
    const dvec p2{v[3], v[4], v[5]};
    const dvec p3{v[6], v[7], v[8]};
    const dvec n = cross(p2 - p3, p1 - p3);
    const double len = std::sqrt(dot(n, n));
    if (!(len > 0) || !std::isfinite(len)) return false;
    plane[0] = n.x / len;
    plane[1] = n.y / len;
    plane[2] = n.z / len;
    plane[3] = dot(n, p3) / len;
    return std::isfinite(plane[0]) && std::isfinite(plane[1]) && std::isfinite(plane[2]) &&
           std::isfinite(plane[3]);
}

// Corners that single precision cannot hold (or that are not numbers) make no vertex.
bool representable(dvec x) {
    return std::fabs(x.x) <= FLT_MAX && std::fabs(x.y) <= FLT_MAX && std::fabs(x.z) <= FLT_MAX;
}

v3f narrow(dvec v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

v3f sub(v3f a, v3f b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

v3f cross(v3f a, v3f b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float dot(v3f a, v3f b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// atan2 in single precision, with the exact results the C library defines for the axes taken
// without the call: the first corner of every face and the corner opposite it land there, and so
// do all corners of square faces.
float angle(float y, float x) {
    static const float half_pi = std::atan2(1.0f, 0.0f);
    static const float pi = std::atan2(0.0f, -1.0f);
    if (y == 0.0f && !std::signbit(y)) {
        if (x > 0.0f) return 0.0f;
        if (x < 0.0f) return pi;
    } else if (x == 0.0f && y > 0.0f) {
        return half_pi;
    }
    return std::atan2(y, x);
}

// Repeated passes over neighbouring pairs, swapping strictly greater keys: equal keys keep
// their input order, and keys that are not numbers stay where the passes leave them.
void adjacent_swap_sort(float* keys, uint32_t* list, uint32_t count) {
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (uint32_t k = 0; k + 1 < count; ++k) {
            if (keys[k] > keys[k + 1]) {
                std::swap(keys[k], keys[k + 1]);
                std::swap(list[k], list[k + 1]);
                swapped = true;
            }
        }
    }
}

void sort_by_keys(float* keys, uint32_t* list, uint32_t count) {
    const bool ordered = std::none_of(keys, keys + count, [](float k) { return std::isnan(k); });
    if (count <= kSmallSort || !ordered) {
        adjacent_swap_sort(keys, list, count);
        return;
    }
    // With totally ordered keys a stable sort yields exactly the adjacent-swap order.
    std::vector<std::pair<float, uint32_t>> entries(count);
    for (uint32_t k = 0; k < count; ++k) entries[k] = {keys[k], list[k]};
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (uint32_t k = 0; k < count; ++k) list[k] = entries[k].second;
}

// The sort key of one corner: its angle from the first corner about the mean, signed by the side
// of the plane it turns to.
float angle_key(v3f position, v3f mean, v3f r, v3f n) {
    const v3f v = sub(position, mean);
    const v3f c = cross(v, r);
    const float key = angle(std::sqrt(dot(c, c)), dot(v, r));
    return dot(c, n) < 0 ? -key : key;
}

// Keys this far apart on the pseudo-angle scale are more than that apart in angle (the scale
// grows at most as fast as the angle), far beyond the few units in the last place by which the
// arctangent and the pseudo-angle can miss.
constexpr float kPseudoMargin = 1e-4f;

// The angle keys only decide the order, so a monotonic stand-in for the arctangent orders the
// corners the same whenever its values are clearly apart: then the arctangents are distinct and
// in the same order, and the adjacent-swap sort gives the same permutation. Returns false, with
// the list as it was, when two corners are too close to tell (or a value is not a number); the
// caller then sorts by the arctangent itself.
bool sort_by_pseudo_angle(const solidgen_vert* vertices, uint32_t* list, uint32_t count, v3f mean, v3f r,
                          v3f n) {
    float keys[kSmallSort];
    uint32_t original[kSmallSort];
    for (uint32_t k = 0; k < count; ++k) {
        original[k] = list[k];
        const v3f v = sub(vertices[list[k]].position, mean);
        const v3f c = cross(v, r);
        const float y = std::sqrt(dot(c, c));
        const float x = dot(v, r);
        // 1 - cos/(|cos| + sin): from 0 at angle 0 to 2 at pi, strictly increasing.
        const float scale = std::fabs(x) + y;
        if (!(scale <= FLT_MAX)) return false;
        const float key = 1.0f - x / scale;
        if (!(key >= 0.0f && key <= 2.0f)) return false;
        keys[k] = dot(c, n) < 0 ? -key : key;
    }
    adjacent_swap_sort(keys, list, count);
    for (uint32_t k = 0; k + 1 < count; ++k) {
        if (!(keys[k + 1] - keys[k] > kPseudoMargin)) {
            for (uint32_t i = 0; i < count; ++i) list[i] = original[i];
            return false;
        }
    }
    return true;
}

// Every usable triple of planes, in the order i < j < k with i outermost; a point inside all
// planes becomes one vertex per non-ignored side of the triple. False, with the search given up,
// when the solid would produce more than kMaxCorners corners.
bool find_corners(solidgen_ctx* ctx, const side_record* sides, build_scratch& s, v3f& sum,
                  uint32_t& accepted) {
    const std::vector<uint32_t>& usable = s.usable;
    const size_t n = usable.size();
    for (size_t a = 0; a < n; ++a) {
        const side_record& si = sides[usable[a]];
        const dvec ni = normal_of(si);
        for (size_t b = a + 1; b < n; ++b) {
            const side_record& sj = sides[usable[b]];
            const dvec nj = normal_of(sj);
            const dvec nij = cross(ni, nj);
            for (size_t c = b + 1; c < n; ++c) {
                const side_record& sk = sides[usable[c]];
                if (si.ignored && sj.ignored && sk.ignored) continue;
                const dvec nk = normal_of(sk);
                const double det = dot(nk, nij);
                if (det > -kParallel && det < kParallel) continue;
                const dvec njk = cross(nj, nk);
                const dvec nki = cross(nk, ni);
                const double di = si.plane[3], dj = sj.plane[3], dk = sk.plane[3];
                const dvec x{(di * njk.x + dj * nki.x + dk * nij.x) / det,
                             (di * njk.y + dj * nki.y + dk * nij.y) / det,
                             (di * njk.z + dj * nki.z + dk * nij.z) / det};
                bool inside = true;
                for (size_t m = 0; m < n && inside; ++m) {
                    const side_record& sm = sides[usable[m]];
                    inside = !(dot(normal_of(sm), x) - sm.plane[3] > kOutside);
                }
                if (!inside || !representable(x)) continue;
                if (accepted == kMaxCorners) return false;

                qvl::sb_room(ctx->vertices, 3);
                const v3f position = narrow(x);
                sum.x += position.x;
                sum.y += position.y;
                sum.z += position.z;
                ++accepted;
                for (uint32_t side : {usable[a], usable[b], usable[c]}) {
                    if (sides[side].ignored) continue;
                    *qvl::sb_next(ctx->vertices) =
                        solidgen_vert{position, narrow(normal_of(sides[side])), v3f{0, 0, 0}};
                    s.owner.push_back(static_cast<uint16_t>(side));
                }
            }
        }
    }
    return true;
}

// Groups the appended vertices by side, keeping their append order within each side.
void gather_lists(side_record* sides, uint32_t side_count, uint32_t base, build_scratch& s) {
    for (uint32_t i = 0; i < side_count; ++i) sides[i].count = 0;
    for (uint16_t side : s.owner) ++sides[side].count;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < side_count; ++i) {
        sides[i].first = offset;
        offset += sides[i].count;
        sides[i].count = 0;
    }
    s.lists.resize(offset);
    for (uint32_t v = 0; v < s.owner.size(); ++v) {
        side_record& side = sides[s.owner[v]];
        s.lists[side.first + side.count++] = base + v;
    }
}

void append_fan(solidgen_ctx* ctx, const uint32_t* list, uint32_t count) {
    qvl::sb_room(ctx->indices, 3 * (count - 2));
    uint32_t* out = ctx->indices + qvl::sb_count(ctx->indices);
    for (uint32_t k = 1; k + 1 < count; ++k) {
        *out++ = list[0];
        *out++ = list[k];
        *out++ = list[k + 1];
    }
    qvl::sb_add(ctx->indices, 3 * (count - 2));
}

} // namespace

extern "C" {

void sort_coplanar(const double plane[4], const solidgen_vert* vertices, uint32_t* list, uint32_t count) {
    if (!plane || !vertices || !list || count == 0) return;
    v3f n{static_cast<float>(plane[0]), static_cast<float>(plane[1]), static_cast<float>(plane[2])};
    const float len = std::sqrt(dot(n, n));
    n = {n.x / len, n.y / len, n.z / len};

    v3f mean{0, 0, 0};
    for (uint32_t k = 0; k < count; ++k) {
        const v3f& p = vertices[list[k]].position;
        mean.x += p.x;
        mean.y += p.y;
        mean.z += p.z;
    }
    const float points = static_cast<float>(count);
    mean = {mean.x / points, mean.y / points, mean.z / points};

    const v3f r = sub(vertices[list[0]].position, mean);
    if (count <= kSmallSort && sort_by_pseudo_angle(vertices, list, count, mean, r, n)) return;

    float small_keys[kSmallSort];
    std::vector<float> large_keys;
    float* keys = small_keys;
    if (count > kSmallSort) {
        large_keys.resize(count);
        keys = large_keys.data();
    }
    for (uint32_t k = 0; k < count; ++k) keys[k] = angle_key(vertices[list[k]].position, mean, r, n);
    sort_by_keys(keys, list, count);
}

int32_t solidgen_push(solidgen_ctx* ctx, const vdf_node* solid) {
    if (!solid) return SOLIDGEN_OK;
    int32_t status = SOLIDGEN_OK;

    side_record sides[kMaxSides];
    uint32_t side_count = 0;
    build_scratch& s = scratch();
    s.owner.clear();
    s.usable.clear();

    // One walk over the children: sides are collected up to the limit, and every side, collected
    // or not, counts for the displacement check.
    bool displacement = false;
    const uint32_t children = qvl::sb_count(solid->children);
    prefetch_sides(solid, children);
    prefetch_siblings(solid);
    for (uint32_t c = 0; c < children; ++c) {
        const vdf_node* side = solid->children[c];
        if (!named(side, "side")) continue;
        const vdf_node* dispinfo = first_child(side, "dispinfo");
        displacement = displacement || dispinfo;
        if (side_count == kMaxSides) {
            if (status != SOLIDGEN_MAXSIDES)
                log_error("Solid over maxsides limit (%i)\n", static_cast<int>(kMaxSides));
            status = SOLIDGEN_MAXSIDES;
            continue;
        }
        side_record& rec = sides[side_count];
        rec.dispinfo = dispinfo;
        const char* plane = nullptr;
        const char* material = nullptr;
        const uint32_t pairs = qvl::sb_count(side->pairs);
        for (uint32_t k = 0; k < pairs && !(plane && material); ++k) {
            const vdf_kv& kv = side->pairs[k];
            if (!plane && same(kv.key, "plane"))
                plane = kv.value;
            else if (!material && same(kv.key, "material"))
                material = kv.value;
        }
        rec.ignored = mat_blacklisted(material ? material : "") != 0;
        rec.usable = read_plane(plane, rec.plane);
        if (rec.usable) s.usable.push_back(side_count);
        ++side_count;
    }

    const uint32_t base = qvl::sb_count(ctx->vertices);
    v3f sum{0, 0, 0};
    uint32_t accepted = 0;
    if (!find_corners(ctx, sides, s, sum, accepted)) {
        qvl::sb_header(ctx->vertices)[1] = base; // nothing of the solid stays
        s.owner.clear();
        log_error("Solid %s has more than %u corners; it is skipped\n",
                  qvl::printable(kv_get(solid, "id", "")).c_str(), kMaxCorners);
        return SOLIDGEN_MAXCORNERS;
    }
    v3f centre{0, 0, 0};
    if (accepted > 0) {
        const float n = static_cast<float>(accepted);
        centre = {sum.x / n, sum.y / n, sum.z / n};
        const uint32_t end = qvl::sb_count(ctx->vertices);
        for (uint32_t v = base; v < end; ++v) ctx->vertices[v].origin = centre;
    }
    gather_lists(sides, side_count, base, s);

    for (uint32_t i = 0; i < side_count; ++i) {
        const side_record& side = sides[i];
        if (side.ignored) continue;
        if (side.count < 3) {
            log_error("Skipping degenerate face\n");
            status = SOLIDGEN_DEGENERATE;
            continue;
        }
        uint32_t* list = s.lists.data() + side.first;
        if (displacement) {
            if (!side.dispinfo) continue;
            sort_coplanar(side.plane, ctx->vertices, list, side.count);
            if (side.count != 4 ||
                !qvl::brush::build_displacement(ctx, side.dispinfo, list, centre, narrow(normal_of(side)))) {
                log_error("Skipping degenerate displacement\n");
                status = SOLIDGEN_DEGENERATE;
            }
            continue;
        }
        sort_coplanar(side.plane, ctx->vertices, list, side.count);
        append_fan(ctx, list, side.count);
    }
    return status;
}

} // extern "C"
