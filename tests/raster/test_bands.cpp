// Banded drawing against the whole target: the same triangles through a display list and
// qvl_render_bands must give every sample's fragment and depth bytes of qvl_draw / qvl_vmf_render,
// for every sampling mode, thread count and size, including bands one or two rows high whose edges
// cut triangles, ties and props. The band writers against the target writers, byte for byte.
#include "common/capture.hpp"
#include "common/process.hpp"
#include "core/qvl_core.h"
#include "fixtures/vmf_writer.h"
#include "map/map_test_util.hpp"
#include "raster/qvl_raster.h"
#include "raster/raster_test.hpp"
#include "studiomodel/studiomodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace raster_test;

// Lays out a target over the world box the tests draw in.
void fit(qvl_target& t, v3f lo, v3f hi) {
    t.bounds[0] = lo;
    t.bounds[1] = hi;
    qvl_update_subsamples(&t);
}

// One batch: triangles under one placement, as the scene walk hands them over.
struct batch {
    std::vector<solidgen_vert> verts;
    m4x3f placement;
};

// Everything the bands gave, put together into whole-target order; each row must come exactly once.
struct assembled {
    std::vector<uint8_t> fragments;
    std::vector<float> depth;
    std::vector<int> row_seen;
    std::mutex mutex;
    size_t row_samples = 0;
    size_t stride = 0;
};

int32_t collect(void* user, const qvl_band* band) {
    auto* a = static_cast<assembled*>(user);
    const size_t samples = a->row_samples * band->rows;
    std::lock_guard<std::mutex> lock(a->mutex);
    std::memcpy(a->fragments.data() + band->first_row * a->row_samples * a->stride, band->fragments,
                samples * a->stride);
    std::memcpy(a->depth.data() + band->first_row * a->row_samples, band->depth, samples * sizeof(float));
    for (uint32_t r = 0; r < band->rows; ++r) ++a->row_seen[band->first_row + r];
    return 0;
}

// Draws through bands on `threads` threads and compares with the whole target, byte for byte.
void expect_same_as_whole(const target& whole, qvl_display_list* list, int32_t threads,
                          const std::string& what) {
    qvl_target geometry{};
    qvl_target_geometry(&geometry, whole.t.width, whole.t.height, 0, whole.t.shader);
    geometry.num_samples = whole.t.num_samples;
    geometry.sample_pattern = whole.t.sample_pattern;
    fit(geometry, whole.t.bounds[0], whole.t.bounds[1]);
    assembled a;
    a.row_samples = static_cast<size_t>(whole.t.width) * static_cast<size_t>(whole.t.num_samples);
    a.stride = static_cast<size_t>(whole.t.shader->stride);
    a.fragments.assign(whole.samples() * a.stride, 0xEE);
    a.depth.assign(whole.samples(), -1.0f);
    a.row_seen.assign(whole.t.height, 0);
    qvl_set_threads(threads);
    EXPECT_EQ(qvl_render_bands(&geometry, list, collect, &a), 0) << what;
    qvl_set_threads(0);
    for (uint32_t r = 0; r < whole.t.height; ++r) ASSERT_EQ(a.row_seen[r], 1) << what << ", row " << r;
    EXPECT_EQ(std::memcmp(a.depth.data(), whole.t.depth, whole.samples() * sizeof(float)), 0) << what;
    const auto* expected = whole.t.fragments;
    for (size_t s = 0; s < whole.samples(); ++s) {
        if (std::memcmp(a.fragments.data() + s * a.stride, expected + s * a.stride, a.stride) != 0) {
            ADD_FAILURE() << what << ": first differing sample " << s << " (row " << s / a.row_samples << ")";
            break;
        }
    }
}

// Deterministic pseudo-random values, the same on every machine.
struct lcg {
    uint64_t state;
    float next(float lo, float hi) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const auto u = static_cast<double>(state >> 40) / static_cast<double>(1ull << 24);
        return static_cast<float>(lo + (hi - lo) * u);
    }
};

m4x3f turned(float angle, float scale, v3f shift) {
    const float c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    return {{c, s, 0, -s, c, 0, 0, 0, scale, shift.x, shift.y, shift.z}};
}

// The scene every size and mode is drawn with, over (-64, -64)..(64, 64):
// - a floor over the whole image at height 0, drawn twice (the second copy loses every tie);
// - a ramp and tilted normals under a turned placement, so the placed normals matter;
// - triangles whose horizontal edges lie exactly on sample rows and on the rows between bands of
//   one and two rows, with a neighbour sharing the edge at the same height (a tie on the band edge);
// - many small and long thin triangles of both windings at random, heights from a few levels so
//   that depth ties are common.
std::vector<batch> fixture_scene() {
    std::vector<batch> batches;
    const auto add = [&](const triangle& t, m4x3f placement) {
        if (batches.empty() || std::memcmp(&batches.back().placement, &placement, sizeof placement) != 0 ||
            std::memcmp(&batches.back().verts.front().origin, &t[0].origin, sizeof(v3f)) != 0) {
            batches.push_back({{}, placement});
        }
        batches.back().verts.insert(batches.back().verts.end(), t.begin(), t.end());
    };
    for (int copy = 0; copy < 2; ++copy) {
        const v3f origin = {static_cast<float>(copy), 0, 0};
        add(tri({-64, -64, 0}, {-64, 64, 0}, {64, -64, 0}, origin), identity);
        add(tri({64, -64, 0}, {-64, 64, 0}, {64, 64, 0}, origin), identity);
    }
    {
        triangle ramp = tri({-40, -50, 0}, {-20, 50, 30}, {30, -45, 10}, {5, 5, 5});
        ramp[0].normal = {0.3f, 0.1f, 0.9f};
        ramp[1].normal = {-0.2f, 0.4f, 0.8f};
        ramp[2].normal = {0.0f, -0.5f, 0.7f};
        add(ramp, turned(0.4f, 1.1f, {3, -2, 1}));
    }
    // Edges along rows: at the image's scale one row is 128 / height units; these heights land on
    // row and band boundaries for every size used.
    for (float y : {-32.0f, 0.0f, 16.0f, 32.0f, 48.0f}) {
        const v3f o = {y, y, 0};
        add(tri({-50, y - 16, 4}, {-50, y, 4}, {50, y - 16, 4}, o), identity);
        add(tri({50, y - 16, 4}, {-50, y, 4}, {50, y, 4}, o), identity);
        add(tri({-50, y, 4}, {-50, y + 16, 4}, {50, y, 4}, {o.x + 1, o.y, 0}), identity); // tie along y
    }
    lcg rng{12345};
    for (int i = 0; i < 400; ++i) {
        const float cx = rng.next(-70, 70), cy = rng.next(-70, 70);
        const float sx = rng.next(0.2f, i % 7 == 0 ? 120.0f : 12.0f), sy = rng.next(0.2f, 12.0f);
        const float z = std::floor(rng.next(0, 4)) * 2.0f;
        triangle t = tri({cx, cy, z}, {cx + rng.next(-sx, sx), cy + sy, z + rng.next(-1, 1)},
                         {cx + sx, cy + rng.next(-sy, sy), z}, {cx, cy, static_cast<float>(i)});
        add(t, i % 3 == 0 ? turned(0.1f * static_cast<float>(i % 5), 1.0f, {0, 0, 0}) : identity);
    }
    return batches;
}

TEST(Bands, EveryModeThreadCountAndSizeGivesTheWholeTargetsBytes) {
    const auto batches = fixture_scene();
    qvl_display_list* list = qvl_dl_create();
    ASSERT_NE(list, nullptr);
    for (const batch& b : batches) {
        qvl_dl_draw(list, b.verts.data(), static_cast<uint32_t>(b.verts.size() / 3), &b.placement);
    }
    const uint32_t sizes[][2] = {{1, 1}, {7, 7}, {64, 64}, {130, 67}, {33, 200}};
    for (int32_t mode = 0; mode < 4; ++mode) {
        for (const auto& size : sizes) {
            target whole(size[0], size[1], mode, {-64, -64, -100}, {64, 64, 100});
            for (const batch& b : batches) {
                qvl_draw(&whole.t, b.verts.data(), static_cast<uint32_t>(b.verts.size() / 3), &b.placement);
            }
            ASSERT_GT(whole.writes(), 0);
            for (int32_t threads : {1, 2, 15}) {
                expect_same_as_whole(whole, list, threads,
                                     "mode " + std::to_string(mode) + ", " + std::to_string(size[0]) + " x " +
                                         std::to_string(size[1]) + ", " + std::to_string(threads) +
                                         " threads");
            }
        }
    }
    qvl_dl_free(list);
}

// Lists recorded apart and joined in order draw what one list recorded whole draws, and hand on the
// same triangles: split between batches and inside one (its two halves keep their placement),
// joined into an empty list and into one holding triangles, an empty list joined on the way.
TEST(Bands, ListsJoinedInOrderDrawWhatOneListDraws) {
    const auto batches = fixture_scene();
    qvl_display_list* whole_list = qvl_dl_create();
    for (const batch& b : batches)
        qvl_dl_draw(whole_list, b.verts.data(), static_cast<uint32_t>(b.verts.size() / 3), &b.placement);
    // Where each part starts: a batch index and a triangle within it.
    const std::vector<std::pair<size_t, size_t>> starts = {{0, 0}, {3, 0}, {3, 0}, {5, 1}, {40, 0}, {200, 0}};
    qvl_display_list* joined = qvl_dl_create();
    std::vector<qvl_display_list*> pieces;
    for (size_t part = 0; part < starts.size(); ++part) {
        qvl_display_list* piece = pieces.emplace_back(qvl_dl_create());
        const auto end =
            part + 1 < starts.size() ? starts[part + 1] : std::pair<size_t, size_t>{batches.size(), 0};
        for (size_t k = starts[part].first; k <= end.first && k < batches.size(); ++k) {
            const batch& b = batches[k];
            const size_t count = b.verts.size() / 3;
            const size_t from = k == starts[part].first ? starts[part].second : 0;
            const size_t to = k == end.first ? end.second : count;
            if (to > from)
                qvl_dl_draw(piece, b.verts.data() + 3 * from, static_cast<uint32_t>(to - from), &b.placement);
        }
    }
    // Some joined to the empty list one by one, the rest (and a null entry) at once.
    for (size_t k = 0; k < 2; ++k) qvl_dl_append(joined, &pieces[k], 1);
    pieces.insert(pieces.begin() + 3, nullptr);
    qvl_dl_append(joined, pieces.data() + 2, static_cast<uint32_t>(pieces.size() - 2));
    const auto triangles = [](const qvl_display_list* list) {
        std::vector<solidgen_vert> out;
        qvl_dl_each(
            list,
            [](void* user, const solidgen_vert* t) {
                auto* v = static_cast<std::vector<solidgen_vert>*>(user);
                v->insert(v->end(), t, t + 3);
            },
            &out);
        return out;
    };
    for (qvl_display_list* piece : pieces) {
        EXPECT_TRUE(triangles(piece).empty()) << "a list appended is left empty";
        qvl_dl_free(piece);
    }
    const std::vector<solidgen_vert> a = triangles(whole_list), b = triangles(joined);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(solidgen_vert)), 0);
    for (int32_t mode = 0; mode < 4; ++mode) {
        target whole(130, 67, mode, {-64, -64, -100}, {64, 64, 100});
        for (const batch& c : batches)
            qvl_draw(&whole.t, c.verts.data(), static_cast<uint32_t>(c.verts.size() / 3), &c.placement);
        expect_same_as_whole(whole, joined, 2, "joined lists, mode " + std::to_string(mode));
    }
    qvl_dl_append(joined, &joined, 1); // harmless
    qvl_dl_append(nullptr, &joined, 1);
    qvl_dl_append(joined, nullptr, 0);
    EXPECT_EQ(triangles(joined).size(), a.size());
    qvl_dl_free(joined);
    qvl_dl_free(whole_list);
}

TEST(Bands, HeightRangeLimitsTheBandsAsItLimitsTheTarget) {
    const auto batches = fixture_scene();
    qvl_display_list* list = qvl_dl_create();
    for (const batch& b : batches) {
        qvl_dl_draw(list, b.verts.data(), static_cast<uint32_t>(b.verts.size() / 3), &b.placement);
    }
    target whole(64, 64, 2, {-64, -64, 1}, {64, 64, 5});
    for (const batch& b : batches) {
        qvl_draw(&whole.t, b.verts.data(), static_cast<uint32_t>(b.verts.size() / 3), &b.placement);
    }
    expect_same_as_whole(whole, list, 15, "heights 1 to 5");
    qvl_dl_free(list);
}

TEST(Bands, EachTriangleComesPlacedInDrawingOrder) {
    qvl_display_list* list = qvl_dl_create();
    // A quarter turn about z and a move: (x, y, z) -> (-y + 10, x + 20, z + 30).
    const m4x3f turn = {{0, 1, 0, -1, 0, 0, 0, 0, 1, 10, 20, 30}};
    solidgen_vert tris[6] = {};
    const v3f corners[6] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {5, 5, 5}, {5, 6, 5}, {6, 5, 5}};
    for (int k = 0; k < 6; ++k) {
        tris[k].position = corners[k];
        tris[k].normal = {0, 2, 0}; // not of unit length
        tris[k].origin = {1, 1, 1};
    }
    qvl_dl_draw(list, tris, 2, &turn);
    std::vector<solidgen_vert> seen;
    qvl_dl_each(
        list,
        [](void* user, const solidgen_vert* t) {
            auto* out = static_cast<std::vector<solidgen_vert>*>(user);
            out->insert(out->end(), t, t + 3);
        },
        &seen);
    qvl_dl_free(list);
    ASSERT_EQ(seen.size(), 6u);
    for (int k = 0; k < 6; ++k) {
        EXPECT_FLOAT_EQ(seen[k].position.x, -corners[k].y + 10);
        EXPECT_FLOAT_EQ(seen[k].position.y, corners[k].x + 20);
        EXPECT_FLOAT_EQ(seen[k].position.z, corners[k].z + 30);
        EXPECT_NEAR(seen[k].normal.x, -1, 1e-6);
        EXPECT_NEAR(seen[k].normal.y, 0, 1e-6);
        EXPECT_FLOAT_EQ(seen[k].origin.x, 9);
        EXPECT_FLOAT_EQ(seen[k].origin.y, 21);
    }
    qvl_dl_each(nullptr, nullptr, nullptr); // harmless
}

TEST(Bands, ResolveFailureStopsAndIsReported) {
    qvl_display_list* list = qvl_dl_create();
    const triangle t = tri({-64, -64, 0}, {-64, 64, 0}, {64, -64, 0});
    qvl_dl_draw(list, t.data(), 1, &identity);
    qvl_target geometry{};
    qvl_target_geometry(&geometry, 64, 64, 0, &recording_shader);
    fit(geometry, {-64, -64, -1}, {64, 64, 1});
    const qvl_band_fn refuse = [](void*, const qvl_band*) -> int32_t { return 1; };
    for (int32_t threads : {1, 15}) {
        qvl_set_threads(threads);
        EXPECT_EQ(qvl_render_bands(&geometry, list, refuse, nullptr), 1);
    }
    qvl_set_threads(0);
    qvl_target empty{};
    qvl_target_geometry(&empty, 0, 0, 0, &recording_shader);
    EXPECT_EQ(qvl_render_bands(&empty, list, refuse, nullptr), 1); // nothing to draw on: refused
    qvl_dl_free(list);
}

// The scene walk through both sinks: a prop flush with a floor (the prop wins the tie), an instance
// placing a nested instance, brush entities; on a target whose bands are one or two rows high.
TEST(Bands, SceneWalkAppendsWhatItWouldDraw) {
    using namespace qvl_fixture;
    qvl_test::temp_dir dir{"bands"};
    vmf_document inner;
    inner.world_solids.push_back(vmf_box({0, 0, 0}, {64, 64, 32}));
    ASSERT_TRUE(inner.write(dir.path / "inner.vmf"));
    vmf_document outer;
    outer.world_solids.push_back(vmf_box({-32, -32, 0}, {32, 32, 16}));
    outer.entities.push_back(vmf_func_instance("inner.vmf", {100, 0, 16}, {0, 30, 0}));
    ASSERT_TRUE(outer.write(dir.path / "outer.vmf"));
    vmf_document doc;
    doc.world_solids.push_back(vmf_box({-1024, -1024, -64}, {1024, 1024, 0}));
    vmf_entity detail = vmf_entity_of("func_detail");
    detail.solids = {vmf_box({-700, 300, 0}, {-300, 900, 48})};
    doc.entities.push_back(detail);
    doc.entities.push_back(vmf_prop("prop_static", "models/square.mdl", {320, 320, 0}));
    doc.entities.push_back(vmf_func_instance("outer.vmf", {-256, -512, 0}, {0, 45, 0}));
    ASSERT_TRUE(doc.write(dir.path / "map.vmf"));
    map_test::map_ptr map(vmf_init((dir.path / "map.vmf").string().c_str()));
    ASSERT_TRUE(map);
    const char* const classes[] = {nullptr, "func_detail", "prop_static"};
    // Recorded during a bounds pass, before the prop's model is loaded; its bounds and the used flag
    // must be the bounds pass's own.
    qvl_display_list* recorded[3] = {};
    qvl_display_list* taken[3] = {}; // the props to go apart (qvl_dl_take_props)
    vmf_model& prop = map->models[vmf_get_mdl(map.get(), "models/square.mdl")];
    for (int c = 0; c < 3; ++c) {
        const qvl_filter bounds_filter = {nullptr, classes[c], 1};
        qvl_target alone{}, with_list{};
        qvl_target_geometry(&alone, 90, 90, 0, &recording_shader);
        qvl_target_geometry(&with_list, 90, 90, 0, &recording_shader);
        prop.used = 0;
        qvl_vmf_render(&alone, map.get(), map->root, &bounds_filter, nullptr, nullptr);
        const int32_t used = prop.used;
        prop.used = 0;
        recorded[c] = qvl_dl_create();
        qvl_dl_vmf_bounds(recorded[c], &with_list, map.get(), map->root, &bounds_filter, nullptr, nullptr);
        EXPECT_EQ(std::memcmp(alone.bounds, with_list.bounds, sizeof alone.bounds), 0) << c;
        EXPECT_EQ(prop.used, used) << c;
        taken[c] = qvl_dl_create();
        qvl_dl_vmf_bounds(taken[c], &with_list, map.get(), map->root, &bounds_filter, nullptr, nullptr);
    }
    mdl_free(&prop.mesh);
    prop.mesh.num_vertices = 4;
    prop.mesh.vertices = static_cast<mdl_vert*>(qvl_calloc(4 * sizeof(mdl_vert)));
    const v3f corners[] = {{-128, -128, 0}, {-128, 128, 0}, {128, -128, 0}, {128, 128, 0}};
    for (int i = 0; i < 4; ++i) prop.mesh.vertices[i] = {corners[i], {0, 0, 1}, {0, 0}};
    prop.mesh.num_indices = 6;
    prop.mesh.indices = static_cast<uint16_t*>(qvl_calloc(6 * sizeof(uint16_t)));
    const uint16_t order[] = {0, 1, 2, 2, 1, 3};
    std::memcpy(prop.mesh.indices, order, sizeof order);

    for (int c = 0; c < 3; ++c) {
        const char* classname = classes[c];
        const qvl_filter filter = {nullptr, classname, 0};
        qvl_display_list* list = qvl_dl_create();
        qvl_dl_vmf(list, map.get(), map->root, &filter, nullptr, nullptr);
        qvl_dl_place_props(recorded[c], map.get()); // the model is loaded now
        // Taken apart, the props and the rest are the placed list's triangles, the props' batch
        // standing at the prop's place.
        qvl_display_list* props = qvl_dl_create();
        qvl_dl_take_props(taken[c], map.get(), props);
        const auto triangles_of = [](const qvl_display_list* l) {
            std::vector<std::string> out;
            qvl_dl_each(
                l,
                [](void* user, const solidgen_vert* t) {
                    static_cast<std::vector<std::string>*>(user)->emplace_back(
                        reinterpret_cast<const char*>(t), 3 * sizeof(solidgen_vert));
                },
                &out);
            return out;
        };
        std::vector<std::string> apart = triangles_of(taken[c]), placed = triangles_of(recorded[c]);
        const std::vector<std::string> prop_tris = triangles_of(props);
        EXPECT_EQ(prop_tris.size(), c == 1 ? 0u : 2u) << c;
        for (const std::string& t : prop_tris) {
            const auto* v = reinterpret_cast<const solidgen_vert*>(t.data());
            EXPECT_TRUE(v[0].origin.x == 320 && v[0].origin.y == 320 && v[0].origin.z == 0) << c;
        }
        apart.insert(apart.end(), prop_tris.begin(), prop_tris.end());
        std::sort(apart.begin(), apart.end());
        std::sort(placed.begin(), placed.end());
        EXPECT_EQ(apart, placed) << c;
        qvl_dl_free(props);
        qvl_dl_free(taken[c]);
        for (int32_t mode : {0, 3}) {
            target whole(90, 90, mode, {-1024, -1024, -4096}, {1024, 1024, 4096});
            qvl_vmf_render(&whole.t, map.get(), map->root, &filter, nullptr, nullptr);
            ASSERT_GT(whole.writes(), 0);
            for (int32_t threads : {1, 2, 15}) {
                const std::string what = std::string(classname ? classname : "all") + ", mode " +
                                         std::to_string(mode) + ", " + std::to_string(threads) + " threads";
                expect_same_as_whole(whole, list, threads, what);
                expect_same_as_whole(whole, recorded[c], threads, what + ", recorded by the bounds pass");
            }
        }
        qvl_dl_free(list);
        qvl_dl_free(recorded[c]);
    }
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A shader whose fragments carry values the writers average: 6 floats from offset 4.
struct value_fragment {
    float skip;
    float v[6];
    float pad;
};

void value_frag(void* fragment, const solidgen_vert* t, float b0, float b1, float b2) {
    auto* f = static_cast<value_fragment*>(fragment);
    for (int c = 0; c < 6; ++c)
        f->v[c] = b0 * (0.3f + 0.1f * c) + b1 * t[0].origin.x + b2 * (1.5f - 0.2f * c);
}

void value_clear(void* fragment) {
    auto* f = static_cast<value_fragment*>(fragment);
    *f = {7.0f, {0.5f, 0.25f, 0.125f, 0.75f, 0.0f, 2.0f}, 0.0f};
}

const qvl_shader kValues = {sizeof(value_fragment), value_frag, value_clear};

struct open_files {
    qvl_image_file* pfm;
    qvl_image_file* tga;
};

int32_t save_both(void* user, const qvl_band* band) {
    auto* f = static_cast<open_files*>(user);
    return qvl_band_save(f->pfm, band) != 0 && qvl_band_save(f->tga, band) != 0 ? 0 : 1;
}

TEST(Bands, BandWritersGiveTheTargetWritersFiles) {
    qvl_test::temp_dir dir{"band_files"};
    const auto batches = fixture_scene();
    qvl_display_list* list = qvl_dl_create();
    for (const batch& b : batches) {
        qvl_dl_draw(list, b.verts.data(), static_cast<uint32_t>(b.verts.size() / 3), &b.placement);
    }
    const uint32_t sizes[][2] = {{1, 1}, {7, 7}, {130, 67}};
    for (int32_t mode = 0; mode < 4; ++mode) {
        for (const auto& size : sizes) {
            for (uint32_t channels : {1u, 3u, 4u}) {
                target whole(size[0], size[1], mode, {-64, -64, -100}, {64, 64, 100}, &kValues);
                for (const batch& b : batches) {
                    qvl_draw(&whole.t, b.verts.data(), static_cast<uint32_t>(b.verts.size() / 3),
                             &b.placement);
                }
                const fs::path pfm = dir.path / "whole.pfm", tga = dir.path / "whole.tga";
                ASSERT_EQ(qvl_rt_save_c32f(&whole.t, pfm.string().c_str(), 4), 1);
                ASSERT_EQ(qvl_rt_save_tga(&whole.t, tga.string().c_str(), 8, channels), 1);

                qvl_target geometry = whole.t;
                geometry.fragments = nullptr;
                geometry.depth = nullptr;
                const fs::path band_pfm = dir.path / "bands.pfm", band_tga = dir.path / "bands.tga";
                fs::remove(band_pfm);
                fs::remove(band_tga);
                qvl_set_threads(15);
                open_files files = {qvl_pfm_open(&geometry, band_pfm.string().c_str(), 4),
                                    qvl_tga_open(&geometry, band_tga.string().c_str(), 8, channels)};
                ASSERT_NE(files.pfm, nullptr);
                ASSERT_NE(files.tga, nullptr);
                EXPECT_FALSE(fs::exists(band_pfm)) << "the name appears only once the file is complete";
                EXPECT_EQ(qvl_render_bands(&geometry, list, save_both, &files), 0);
                qvl_set_threads(0);
                EXPECT_EQ(qvl_image_close(files.pfm, 1), 1);
                EXPECT_EQ(qvl_image_close(files.tga, 1), 1);
                const std::string what = "mode " + std::to_string(mode) + ", " + std::to_string(size[0]) +
                                         " x " + std::to_string(size[1]) + ", " + std::to_string(channels) +
                                         " channels";
                EXPECT_EQ(file_bytes(band_pfm), file_bytes(pfm)) << what;
                EXPECT_EQ(file_bytes(band_tga), file_bytes(tga)) << what;
            }
        }
    }
    qvl_dl_free(list);
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "whole.pfm" || name == "whole.tga" || name == "bands.pfm" || name == "bands.tga")
            << "left behind: " << name;
    }
}

TEST(Bands, AnIncompleteOrUnwritableFileLeavesNothing) {
    qvl_test::temp_dir dir{"band_fail"};
    qvl_target geometry{};
    qvl_target_geometry(&geometry, 20, 20, 2, &kValues);
    fit(geometry, {-64, -64, -100}, {64, 64, 100});
    qvl_display_list* list = qvl_dl_create();
    const triangle t = tri({-64, -64, 0}, {-64, 64, 0}, {64, -64, 0});
    qvl_dl_draw(list, t.data(), 1, &identity);

    // Every band but the first is refused: the file never gets all its rows.
    const fs::path path = dir.path / "part.pfm";
    qvl_image_file* file = qvl_pfm_open(&geometry, path.string().c_str(), 4);
    ASSERT_NE(file, nullptr);
    const qvl_band_fn first_only = [](void* user, const qvl_band* band) -> int32_t {
        if (band->first_row != 0) return 1;
        return qvl_band_save(static_cast<qvl_image_file*>(user), band) ? 0 : 1;
    };
    qvl_set_threads(15); // bands of one row
    EXPECT_EQ(qvl_render_bands(&geometry, list, first_only, file), 1);
    qvl_set_threads(0);
    int32_t closed = 1;
    const auto closing = qvl_test::capture([&] { closed = qvl_image_close(file, 1); });
    EXPECT_EQ(closed, 0);
    EXPECT_NE(closing.err.find(path.string()), std::string::npos) << closing.err;
    EXPECT_TRUE(fs::is_empty(dir.path)) << "an incomplete image is removed with its temporary file";

    // A file discarded on purpose goes without a message.
    file = qvl_tga_open(&geometry, path.string().c_str(), 8, 4);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(qvl_image_close(file, 0), 0);
    EXPECT_TRUE(fs::is_empty(dir.path));

    // A folder that does not exist: the target writers' message, no file.
    const fs::path missing = dir.path / "no" / "such.pfm";
    qvl_image_file* opened = nullptr;
    const auto opening =
        qvl_test::capture([&] { opened = qvl_pfm_open(&geometry, missing.string().c_str(), 4); });
    EXPECT_EQ(opened, nullptr);
    EXPECT_NE(opening.err.find("File write error (No such file or directory): '" + missing.string() + "'"),
              std::string::npos)
        << opening.err;
    // The offset and channel checks of the target writers.
    EXPECT_EQ(qvl_pfm_open(&geometry, path.string().c_str(), 24), nullptr);
    EXPECT_EQ(qvl_tga_open(&geometry, path.string().c_str(), 8, 5), nullptr);
    EXPECT_TRUE(fs::is_empty(dir.path));
    qvl_dl_free(list);
}

} // namespace
