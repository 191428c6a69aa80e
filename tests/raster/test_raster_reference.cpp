// The fast rasterizer against a plain one: every sample of every pixel in the triangle's cell range,
// one sample and one triangle at a time, with no vectors and no queue, each value formed by the same
// expression. Depth, fragment bytes and the sequence of fragment calls must match bit for bit, for
// every sampling mode, every sample count from 1 to 8 and odd target widths.
#include "core/qvl_placement.hpp"
#include "raster_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace raster_test;

namespace {

constexpr float kDepthOffset = 16385.0f; // stored depth is height + this

// One fragment call as the shader saw it: the sample it wrote, the weights and the triangle
// it was handed, all as bits.
struct call {
    size_t sample;
    uint32_t b[3];
    uint32_t tri[27];
    bool operator==(const call&) const = default;
};

std::vector<call>* g_calls = nullptr;
const uint8_t* g_fragments = nullptr;

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

void logging_frag(void* fragment, const solidgen_vert* triangle, float b0, float b1, float b2) {
    call c{};
    c.sample = static_cast<size_t>(static_cast<const uint8_t*>(fragment) - g_fragments) / sizeof(record);
    c.b[0] = bits(b0);
    c.b[1] = bits(b1);
    c.b[2] = bits(b2);
    std::memcpy(c.tri, triangle, sizeof c.tri);
    g_calls->push_back(c);
    record_frag(fragment, triangle, b0, b1, b2);
}

const qvl_shader logging_shader = {sizeof(record), logging_frag, record_clear};

// ---- The reference --------------------------------------------------------------------------

float grid(uint32_t index, uint32_t n, float lo, float hi) {
    return lo + (static_cast<float>(index) / static_cast<float>(n)) * (hi - lo);
}

bool finite3(const v3f& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool clamp_cells(float lo, float hi, uint32_t n, uint32_t& first, uint32_t& last) {
    if (std::isnan(lo) || std::isnan(hi)) return false;
    const double top = static_cast<double>(n - 1);
    if (hi < 0.0f || lo > top || hi < lo) return false;
    first = lo < 0.0f ? 0u : static_cast<uint32_t>(lo);
    last = hi > top ? n - 1 : static_cast<uint32_t>(hi);
    return first <= last;
}

void reference_triangle(qvl_target* target, const solidgen_vert* triangle) {
    if (!target->fragments || !target->depth || !target->shader) return;
    const qvl_shader& shader = *target->shader;
    if (!shader.frag || shader.stride < 0) return;
    const uint32_t W = target->width, H = target->height;
    const int32_t S = target->num_samples;
    if (W == 0 || H == 0 || S < 1 || S > 8) return;
    const v3f P0 = triangle[0].position, P1 = triangle[1].position, P2 = triangle[2].position;
    if (!finite3(P0) || !finite3(P1) || !finite3(P2)) return;
    const float X0 = target->bounds[0].x, Y0 = target->bounds[0].y;
    const float X1 = target->bounds[1].x, Y1 = target->bounds[1].y;
    const float zmin = target->bounds[0].z, zmax = target->bounds[1].z;
    if (!std::isfinite(X0) || !std::isfinite(X1) || !std::isfinite(Y0) || !std::isfinite(Y1)) return;

    const float A = (P1.x - P0.x) * (P2.y - P0.y) - (P1.y - P0.y) * (P2.x - P0.x);
    if (!(A < 0.0f) || !std::isfinite(A)) return;
    const float cw = (X1 - X0) / static_cast<float>(W);
    const float ch = (Y1 - Y0) / static_cast<float>(H);
    const float r = 1.0f / A;
    if (!(cw > 0.0f) || !(ch > 0.0f) || !std::isfinite(cw) || !std::isfinite(ch) || !std::isfinite(r)) return;

    const float xmin = std::min({P0.x, P1.x, P2.x}), xmax = std::max({P0.x, P1.x, P2.x});
    const float ymin = std::min({P0.y, P1.y, P2.y}), ymax = std::max({P0.y, P1.y, P2.y});
    uint32_t jmin, jmax, imin, imax;
    if (!clamp_cells(std::floor((ymin - Y0) / ch), std::ceil((ymax - Y0) / ch), H, jmin, jmax)) return;
    if (!clamp_cells(std::floor((xmin - X0) / cw), std::ceil((xmax - X0) / cw), W, imin, imax)) return;

    const float dx01 = P1.x - P0.x, dy01 = P1.y - P0.y;
    const float dx02 = P2.x - P0.x, dy02 = P2.y - P0.y;
    const float dx21 = P1.x - P2.x, dy21 = P1.y - P2.y;
    for (uint32_t j = jmin; j <= jmax; ++j) {
        const float sy = grid(j, H, Y0, Y1);
        for (uint32_t i = imin; i <= imax; ++i) {
            const float sx = grid(i, W, X0, X1);
            for (int32_t k = 0; k < S; ++k) {
                const float px = sx + target->subsamples[k].x;
                const float py = sy + target->subsamples[k].y;
                const float e0 = (px - P2.x) * dy21 - (py - P2.y) * dx21;
                const float e1 = (px - P0.x) * dy02 - (py - P0.y) * dx02;
                const float e2 = dx01 * (py - P0.y) - dy01 * (px - P0.x);
                if (e0 > 0.0f || e1 > 0.0f || e2 > 0.0f) continue;
                const float b1 = e1 * r;
                const float b2 = e2 * r;
                const float b0 = 1.0f - b1 - b2;
                const float z = P0.z * b0 + P1.z * b1 + P2.z * b2;
                const float d = z + kDepthOffset;
                const size_t index = ((static_cast<size_t>(H) - 1 - j) * W + i) * static_cast<size_t>(S) +
                                     static_cast<size_t>(k);
                if (!(d > target->depth[index] && z >= zmin && z <= zmax)) continue;
                target->depth[index] = d;
                shader.frag(target->fragments + index * static_cast<size_t>(shader.stride), triangle, b0, b1,
                            b2);
            }
        }
    }
}

// Placement of a batch: positions through the placement, the first triangle's origin for all,
// normals through the inverse transpose of the linear part, normalised.
void reference_draw(qvl_target* target, const solidgen_vert* triangles, uint32_t count, const m4x3f& t) {
    if (count == 0) return;
    const float* m = t.m;
    const float det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                      m[2] * (m[3] * m[7] - m[4] * m[6]);
    const float n[9] = {
        (m[4] * m[8] - m[5] * m[7]) / det, -(m[1] * m[8] - m[2] * m[7]) / det,
        (m[1] * m[5] - m[2] * m[4]) / det, -(m[3] * m[8] - m[5] * m[6]) / det,
        (m[0] * m[8] - m[2] * m[6]) / det, -(m[0] * m[5] - m[2] * m[3]) / det,
        (m[3] * m[7] - m[4] * m[6]) / det, -(m[0] * m[7] - m[1] * m[6]) / det,
        (m[0] * m[4] - m[1] * m[3]) / det,
    };
    const v3f origin = qvl::place_point(t, triangles[0].origin);
    for (uint32_t k = 0; k < count; ++k) {
        solidgen_vert placed[3];
        for (int v = 0; v < 3; ++v) {
            const solidgen_vert& in = triangles[3 * k + v];
            placed[v].position = qvl::place_point(t, in.position);
            placed[v].origin = origin;
            const v3f a = in.normal;
            const float x = n[0] * a.x + n[1] * a.y + n[2] * a.z;
            const float y = n[3] * a.x + n[4] * a.y + n[5] * a.z;
            const float z = n[6] * a.x + n[7] * a.y + n[8] * a.z;
            const float s = 1.0f / std::sqrt(x * x + y * y + z * z);
            placed[v].normal = {x * s, y * s, z * s};
        }
        reference_triangle(target, placed);
    }
}

// ---- Targets and inputs -----------------------------------------------------------------------

// A target of any sample count over its own buffers.
struct owned_target {
    qvl_target t{};
    std::vector<float> depth;
    std::vector<record> fragments;
    std::vector<call> calls;

    owned_target(uint32_t w, uint32_t h, const v2f* pattern, int32_t samples, v3f lo, v3f hi) {
        t.width = w;
        t.height = h;
        t.num_samples = samples;
        t.sample_pattern = pattern;
        t.shader = &logging_shader;
        t.bounds[0] = lo;
        t.bounds[1] = hi;
        qvl_update_subsamples(&t);
        const size_t n = static_cast<size_t>(w) * h * static_cast<size_t>(samples);
        depth.assign(n, 0.0f);
        fragments.resize(n);
        for (record& r : fragments) record_clear(&r);
        t.depth = depth.data();
        t.fragments = reinterpret_cast<uint8_t*>(fragments.data());
    }
};

struct batch {
    std::vector<solidgen_vert> verts; // three per triangle
    m4x3f placement = qvl::kIdentityPlacement;
};

// The first difference between the two targets, or an empty text.
std::string first_difference(const owned_target& fast, const owned_target& ref) {
    std::ostringstream out;
    out.precision(9);
    for (size_t s = 0; s < fast.depth.size(); ++s) {
        if (bits(fast.depth[s]) != bits(ref.depth[s])) {
            out << "depth of sample " << s << ": " << fast.depth[s] << " against " << ref.depth[s];
            return out.str();
        }
    }
    if (std::memcmp(fast.fragments.data(), ref.fragments.data(), fast.fragments.size() * sizeof(record)) != 0)
        return "fragment bytes differ";
    const size_t n = std::min(fast.calls.size(), ref.calls.size());
    for (size_t c = 0; c < n; ++c) {
        if (!(fast.calls[c] == ref.calls[c])) {
            out << "fragment call " << c << ": sample " << fast.calls[c].sample << " against "
                << ref.calls[c].sample;
            return out.str();
        }
    }
    if (fast.calls.size() != ref.calls.size()) {
        out << fast.calls.size() << " fragment calls against " << ref.calls.size();
        return out.str();
    }
    return {};
}

// Draws the batches into both targets and compares them.
std::string draw_both(owned_target& fast, owned_target& ref, const std::vector<batch>& batches) {
    for (const batch& b : batches) {
        const auto count = static_cast<uint32_t>(b.verts.size() / 3);
        g_calls = &fast.calls;
        g_fragments = fast.t.fragments;
        qvl_draw(&fast.t, b.verts.data(), count, &b.placement);
        g_calls = &ref.calls;
        g_fragments = ref.t.fragments;
        reference_draw(&ref.t, b.verts.data(), count, b.placement);
    }
    g_calls = nullptr;
    return first_difference(fast, ref);
}

struct inputs {
    std::mt19937 rng;
    float x0, y0, x1, y1; // the target's world box
    float cw, ch;         // one cell

    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    // A point on the sample lattice of 1/16 cell, where edges pass exactly through samples.
    float on_lattice_x(int step) { return x0 + static_cast<float>(step) * cw / 16.0f; }
    float on_lattice_y(int step) { return y0 + static_cast<float>(step) * ch / 16.0f; }

    solidgen_vert vert(float x, float y, float z) {
        solidgen_vert v{};
        v.position = {x, y, z};
        v.normal = {uniform(-1, 1), uniform(-1, 1), uniform(0.1f, 1)};
        v.origin = {uniform(-5, 5), uniform(-5, 5), 0};
        return v;
    }

    // Clockwise seen from above, so it is drawn (a counter-clockwise one is tested too: it is not).
    void add(std::vector<solidgen_vert>& out, solidgen_vert a, solidgen_vert b, solidgen_vert c) {
        const float area = (b.position.x - a.position.x) * (c.position.y - a.position.y) -
                           (b.position.y - a.position.y) * (c.position.x - a.position.x);
        if (area > 0 && pick(0, 7) != 0) std::swap(b, c);
        for (const solidgen_vert& v : {a, b, c}) out.push_back(v);
    }

    std::vector<solidgen_vert> random(int count, float margin) {
        std::vector<solidgen_vert> out;
        const float mx = (x1 - x0) * margin, my = (y1 - y0) * margin;
        for (int t = 0; t < count; ++t) {
            auto p = [&] {
                return vert(uniform(x0 - mx, x1 + mx), uniform(y0 - my, y1 + my), uniform(-40, 40));
            };
            add(out, p(), p(), p());
        }
        return out;
    }

    // Many triangles over one small region, fighting over the same samples.
    std::vector<solidgen_vert> overlapping(int count) {
        std::vector<solidgen_vert> out;
        const float cx = uniform(x0, x1), cy = uniform(y0, y1);
        const float rx = 3 * cw, ry = 3 * ch;
        for (int t = 0; t < count; ++t) {
            auto p = [&] {
                return vert(cx + uniform(-rx, rx), cy + uniform(-ry, ry), static_cast<float>(pick(-3, 3)));
            };
            add(out, p(), p(), p());
        }
        return out;
    }

    // Long thin triangles: the third corner a hair off the line through the other two.
    std::vector<solidgen_vert> slivers(int count) {
        std::vector<solidgen_vert> out;
        for (int t = 0; t < count; ++t) {
            const float ax = uniform(x0, x1), ay = uniform(y0, y1), bx = uniform(x0, x1),
                        by = uniform(y0, y1);
            const float f = uniform(0, 1), off = uniform(-1e-3f, 1e-3f) * cw;
            add(out, vert(ax, ay, uniform(-5, 5)), vert(bx, by, uniform(-5, 5)),
                vert(ax + f * (bx - ax) + off, ay + f * (by - ay) - off, uniform(-5, 5)));
        }
        return out;
    }

    // Corners on the sample lattice, quads split along their diagonal (shared edges), and each
    // triangle drawn twice at the same height: samples on edges and equal depths.
    std::vector<solidgen_vert> ties(int count, int lattice_x, int lattice_y) {
        std::vector<solidgen_vert> out;
        for (int t = 0; t < count; ++t) {
            const int i = pick(-8, lattice_x + 8), j = pick(-8, lattice_y + 8);
            const int w = pick(1, 40), h = pick(1, 40);
            const float z = static_cast<float>(pick(-2, 2));
            const solidgen_vert a = vert(on_lattice_x(i), on_lattice_y(j), z);
            const solidgen_vert b = vert(on_lattice_x(i), on_lattice_y(j + h), z);
            const solidgen_vert c = vert(on_lattice_x(i + w), on_lattice_y(j + h), z);
            const solidgen_vert d = vert(on_lattice_x(i + w), on_lattice_y(j), z);
            for (const solidgen_vert& v : {a, b, c, a, c, d}) out.push_back(v);
            if (pick(0, 1))
                for (const solidgen_vert& v : {a, b, c}) out.push_back(v);
        }
        return out;
    }

    // Wholly or partly outside the box, far away, or huge.
    std::vector<solidgen_vert> off_target() {
        std::vector<solidgen_vert> out;
        const float w = x1 - x0, h = y1 - y0;
        add(out, vert(x1 + 1, y0, 0), vert(x1 + 1, y1, 0), vert(x1 + w, y0, 0));
        add(out, vert(x0 - w, y0 - h, 0), vert(x0 - w, y0 - 1, 0), vert(x0 - 1, y0 - h, 0));
        add(out, vert(x0 - w, y0 - h, 1), vert(x0 + w / 2, y1 + h, 1), vert(x1 + w, y0 - h, 1));
        add(out, vert(-1e30f, -1e30f, 2), vert(-1e30f, 1e30f, 2), vert(1e30f, -1e30f, 2));
        add(out, vert(x0 - 3e6f, y0, 3), vert(x0, y1 + 3e6f, 3), vert(x1 + 3e6f, y0, 3));
        add(out, vert(x0 + w / 2, y0 - 1e-3f, 4), vert(x0, y0 - 1e-3f, 4), vert(x0 + w, y0 - 2e-3f, 4));
        return out;
    }

    m4x3f random_placement() {
        const float a = uniform(0, 6.2831853f), s = uniform(0.25f, 2.0f);
        const float mirror = pick(0, 1) ? -1.0f : 1.0f;
        return {{s * std::cos(a) * mirror, s * std::sin(a) * mirror, 0, -s * std::sin(a), s * std::cos(a), 0,
                 0, 0, uniform(0.5f, 2), uniform(-4, 4) * cw, uniform(-4, 4) * ch, uniform(-3, 3)}};
    }
};

struct sampling {
    const char* name;
    const v2f* pattern;
    int32_t samples;
};

// Patterns for the counts without a mode of their own (and the moded counts with other offsets),
// on a 1/16-cell lattice so that the tie inputs put corners on samples.
v2f g_lattice_patterns[9][8];

std::vector<sampling> samplings() {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> step(-8, 7);
    for (auto& pattern : g_lattice_patterns)
        for (v2f& s : pattern)
            s = {static_cast<float>(step(rng)) / 16.0f, static_cast<float>(step(rng)) / 16.0f};
    std::vector<sampling> out;
    for (const qvl_sampling& mode : qvl_samplings) out.push_back({mode.name, mode.offsets, mode.samples});
    static const char* const names[] = {"", "1", "2", "3", "4", "5", "6", "7", "8"};
    for (int32_t n = 1; n <= 8; ++n) out.push_back({names[n], g_lattice_patterns[n], n});
    return out;
}

struct box {
    uint32_t w, h;
    v3f lo, hi;
};

// Odd widths (tails of one to three lanes for every count), one wide enough that a triangle's
// column table leaves the stack, and boxes whose cells are not powers of two.
const box kBoxes[] = {
    {1, 1, {-3, -3, -100}, {3, 3, 100}},
    {3, 5, {0, 0, -100}, {3, 5, 100}},
    {7, 3, {-10.5f, 2.25f, -100}, {11.2f, 9.0f, 100}},
    {13, 13, {-37.3f, -91.7f, -20}, {91.7f, 37.3f, 20}},
    {33, 17, {100, 100, -100}, {166, 134, 100}},
    {97, 31, {-1024, -512, -30}, {1024, 128, 30}},
};

TEST(RasterReference, FastPathMatchesThePlainEvaluatorInEveryModeAndSampleCount) {
    for (const sampling& s : samplings()) {
        for (const box& b : kBoxes) {
            SCOPED_TRACE(std::string("sampling ") + s.name + ", target " + std::to_string(b.w) + " x " +
                         std::to_string(b.h));
            owned_target fast(b.w, b.h, s.pattern, s.samples, b.lo, b.hi);
            owned_target ref(b.w, b.h, s.pattern, s.samples, b.lo, b.hi);
            inputs in{std::mt19937(b.w * 131 + static_cast<uint32_t>(s.samples)),
                      b.lo.x,
                      b.lo.y,
                      b.hi.x,
                      b.hi.y,
                      (b.hi.x - b.lo.x) / static_cast<float>(b.w),
                      (b.hi.y - b.lo.y) / static_cast<float>(b.h)};

            std::vector<batch> batches;
            for (auto&& verts :
                 {in.random(60, 0.2f), in.overlapping(60), in.slivers(30),
                  in.ties(30, 16 * static_cast<int>(b.w), 16 * static_cast<int>(b.h)), in.off_target()}) {
                // One triangle per call, as the scene renderer draws them.
                for (size_t t = 0; t < verts.size(); t += 3)
                    batches.push_back({{verts.begin() + t, verts.begin() + t + 3}});
            }
            // Placed batches of several triangles, sharing the first one's origin.
            for (int k = 0; k < 6; ++k) batches.push_back({in.random(8, 0.1f), in.random_placement()});

            const std::string difference = draw_both(fast, ref, batches);
            EXPECT_EQ(difference, "");
            EXPECT_FALSE(ref.calls.empty()) << "the inputs drew nothing";
        }
    }
}

TEST(RasterReference, HeightRangeAndTargetsThatDrawNothing) {
    // The height range on its own: a stack of triangles of which only the middle heights count.
    owned_target fast(9, 7, qvl_msaa_2x2rgss, 4, {0, 0, -1.5f}, {9, 7, 1.5f});
    owned_target ref(9, 7, qvl_msaa_2x2rgss, 4, {0, 0, -1.5f}, {9, 7, 1.5f});
    inputs in{std::mt19937(5), 0, 0, 9, 7, 1, 1};
    std::vector<batch> batches;
    for (int z = -3; z <= 3; ++z) {
        const solidgen_vert a = in.vert(-1, -1, static_cast<float>(z)),
                            b = in.vert(4, 9, static_cast<float>(-z)),
                            c = in.vert(10, -1, 0.5f * static_cast<float>(z));
        batches.push_back({{a, b, c}});
    }
    EXPECT_EQ(draw_both(fast, ref, batches), "");

    // Empty, inverted and non-finite boxes: neither path draws.
    const float inf = std::numeric_limits<float>::infinity();
    for (const box& b : {box{5, 5, {0, 0, -1}, {0, 5, 1}}, box{5, 5, {5, 5, -1}, {0, 0, 1}},
                         box{5, 5, {-inf, 0, -1}, {5, 5, 1}}}) {
        owned_target f(b.w, b.h, qvl_msaa_1, 1, b.lo, b.hi);
        owned_target r(b.w, b.h, qvl_msaa_1, 1, b.lo, b.hi);
        EXPECT_EQ(draw_both(f, r, {{in.random(10, 0.5f)}}), "");
        EXPECT_TRUE(f.calls.empty());
    }
}

} // namespace
