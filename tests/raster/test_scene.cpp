// Scene renderer on small fixture maps: what each filter takes, instance placement, bounds of
// props and brushes, drawing order.
#include "common/capture.hpp"
#include "common/process.hpp"
#include "core/qvl_sb.hpp"
#include "core/qvl_status.hpp"
#include "fixtures/hostile_maps.h"
#include "raster/qvl_scene_budget.hpp"
#include "fixtures/vmf_writer.h"
#include "map/map_test_util.hpp"
#include "brush/solidgen.h"
#include "raster/qvl_raster.h"
#include "studiomodel/studiomodel.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qvl_fixture;

// Each sample records the origin of the triangle that won it and its height.
struct probe_fragment {
    float ox, oy, z, covered;
};

void probe_frag(void* fragment, const solidgen_vert* tri, float b0, float b1, float b2) {
    auto* f = static_cast<probe_fragment*>(fragment);
    f->ox = tri[0].origin.x;
    f->oy = tri[0].origin.y;
    f->z = b0 * tri[0].position.z + b1 * tri[1].position.z + b2 * tri[2].position.z;
    f->covered = 1.0f;
}

void probe_clear(void* fragment) {
    std::memset(fragment, 0, sizeof(probe_fragment));
}

constexpr qvl_shader kProbe = {sizeof(probe_fragment), probe_frag, probe_clear};

using map_test::map_ptr;

// A map written into a temporary folder with its instance files, and a 32 x 32 probe target over
// (-1024, -1024)..(1024, 1024) with one sample per pixel.
struct scene {
    qvl_test::temp_dir dir{"scene"};
    map_ptr map;
    qvl_target target{};

    void instance(const std::string& name, const vmf_document& doc) {
        ASSERT_TRUE(doc.write(dir.path / name));
    }
    void load(const vmf_document& doc) {
        ASSERT_TRUE(doc.write(dir.path / "map.vmf"));
        load_path(dir.path / "map.vmf");
    }
    void load_path(const fs::path& path) {
        map.reset(vmf_init(path.string().c_str()));
        ASSERT_TRUE(map);
        qvl_create_target(&target, 32, 32, 0, &kProbe);
        ASSERT_NE(target.fragments, nullptr);
    }
    ~scene() { qvl_rt_free(&target); }

    void render(const char* visgroup, const char* classname, bool bounds) {
        const qvl_filter filter = {visgroup, classname, bounds ? 1 : 0};
        qvl_vmf_render(&target, map.get(), map->root, &filter, nullptr, nullptr);
    }
    void fit_world() {
        target.bounds[0] = {-1024, -1024, -4096};
        target.bounds[1] = {1024, 1024, 4096};
        qvl_auto_fit(&target, 0);
        qvl_rt_clear(&target);
    }
    void draw(const char* visgroup = nullptr, const char* classname = nullptr) {
        fit_world();
        render(visgroup, classname, false);
    }
    const probe_fragment& at(double x, double y) const {
        const auto i = static_cast<uint32_t>((x + 1024.0) / 2048.0 * target.width);
        const auto j = static_cast<uint32_t>((y + 1024.0) / 2048.0 * target.height);
        return reinterpret_cast<const probe_fragment*>(
            target.fragments)[(target.height - 1 - j) * target.width + i];
    }
    bool covered(double x, double y) const { return at(x, y).covered != 0; }
    int32_t model(const char* name) const { return vmf_get_mdl(map.get(), name); }
};

// A square of side 2s at height z around the model's origin, as two clockwise triangles, with
// `extra` surplus indices after them.
void give_square_mesh(vmf_model& model, float s, float z, uint32_t num_indices) {
    mdl_mesh& mesh = model.mesh;
    mdl_free(&mesh);
    mesh.num_vertices = 4;
    mesh.vertices = static_cast<mdl_vert*>(qvl_calloc(4 * sizeof(mdl_vert)));
    const v3f corners[] = {{-s, -s, z}, {-s, s, z}, {s, -s, z}, {s, s, z}};
    for (int i = 0; i < 4; ++i) mesh.vertices[i] = {corners[i], {0, 0, 1}, {0, 0}};
    const uint16_t order[] = {0, 1, 2, 2, 1, 3, 0, 1, 2};
    mesh.num_indices = num_indices;
    mesh.indices = static_cast<uint16_t*>(qvl_calloc(9 * sizeof(uint16_t)));
    std::memcpy(mesh.indices, order, sizeof order);
}

// World: a floor west (visgroup 1) and one east (no visgroup); a func_detail to the north-east
// listing visgroup 1 with one solid in visgroup 2; a prop; an instance holding a box.
vmf_document mixed_map() {
    vmf_document doc;
    doc.visgroups = {{"west", 1, {}}, {"other", 2, {}}};
    vmf_solid west = vmf_box({-1024, -1024, -64}, {-512, 1024, 0});
    west.visgroup_ids = {1};
    doc.world_solids = {west, vmf_box({512, -1024, -64}, {1024, -512, 0})};
    vmf_entity detail = vmf_entity_of("func_detail");
    vmf_solid in_other = vmf_box({512, 512, 0}, {1024, 1024, 64});
    in_other.visgroup_ids = {2};
    detail.solids = {in_other};
    detail.visgroup_ids = {1};
    doc.entities.push_back(detail);
    doc.entities.push_back(vmf_prop("prop_static", "models/square.mdl", {0, 0, 0}));
    doc.entities.push_back(vmf_func_instance("box.vmf", {-256, 512, 0}));
    return doc;
}

vmf_document box_at_origin(vmf_point lo = {0, 0, 0}, vmf_point hi = {64, 64, 64}) {
    vmf_document doc;
    doc.world_solids.push_back(vmf_box(lo, hi));
    return doc;
}

TEST(Scene, FiltersSelectWorldEntitiesPropsAndInstances) {
    scene s;
    s.instance("box.vmf", box_at_origin({0, 0, 0}, {128, 128, 64}));
    s.load(mixed_map());
    give_square_mesh(s.map->models[s.model("models/square.mdl")], 64, 8, 6);

    struct expectation {
        const char* visgroup;
        const char* classname;
        bool west, east, detail, prop, instance;
    };
    const expectation cases[] = {
        {nullptr, nullptr, true, true, true, true, true},
        // a brush entity in the visgroup is drawn whole, whatever its solids list
        {"west", nullptr, true, false, true, false, false},
        {nullptr, "func_detail", false, false, true, false, false},
        {nullptr, "prop_static", false, false, false, true, false},
        // an instance the class filter names is drawn whole
        {nullptr, "func_instance", false, false, false, false, true},
        {"missing", nullptr, false, false, false, false, false},
    };
    for (const expectation& c : cases) {
        SCOPED_TRACE(std::string(c.visgroup ? c.visgroup : "-") + " / " + (c.classname ? c.classname : "-"));
        s.draw(c.visgroup, c.classname);
        EXPECT_EQ(s.covered(-768, 0), c.west);
        EXPECT_EQ(s.covered(768, -768), c.east);
        EXPECT_EQ(s.covered(768, 768), c.detail);
        EXPECT_EQ(s.covered(0, 0), c.prop);
        EXPECT_EQ(s.covered(-200, 560), c.instance);
    }
}

// The top map places "outer.vmf" at (-512, 0); it holds a world box, a prop and places
// "inner.vmf" at (512, 0), which holds a world box and a func_detail box. Every class layer sees
// through both instances; the instances' worlds show only in a func_instance layer.
TEST(Scene, ClassLayersSeeIntoInstancesAtEveryDepth) {
    scene s;
    vmf_document inner = box_at_origin({0, 0, 0}, {64, 64, 16});
    vmf_entity detail = vmf_entity_of("func_detail");
    detail.solids = {vmf_box({0, 256, 0}, {128, 384, 32})};
    inner.entities.push_back(detail);
    s.instance("inner.vmf", inner);
    vmf_document outer = box_at_origin({0, -512, 0}, {64, -448, 16});
    outer.entities.push_back(vmf_prop("prop_static", "models/square.mdl", {0, 512, 0}));
    outer.entities.push_back(vmf_func_instance("inner.vmf", {512, 0, 0}));
    s.instance("outer.vmf", outer);
    vmf_document doc = box_at_origin({768, 768, 0}, {1024, 1024, 16});
    doc.entities.push_back(vmf_func_instance("outer.vmf", {-512, 0, 0}));
    s.load(doc);
    give_square_mesh(s.map->models[s.model("models/square.mdl")], 64, 8, 6);

    struct expectation {
        const char* classname;
        bool top_world, outer_world, prop, inner_world, detail;
    };
    const expectation cases[] = {
        {nullptr, true, true, true, true, true},
        {"prop_static", false, false, true, false, false},
        {"func_detail", false, false, false, false, true},
        {"func_instance", false, true, true, true, true},
        {"func_buyzone", false, false, false, false, false},
    };
    for (const expectation& c : cases) {
        SCOPED_TRACE(c.classname ? c.classname : "-");
        s.draw(nullptr, c.classname);
        EXPECT_EQ(s.covered(900, 900), c.top_world);
        EXPECT_EQ(s.covered(-480, -480), c.outer_world);
        EXPECT_EQ(s.covered(-512, 512), c.prop);
        EXPECT_EQ(s.covered(32, 32), c.inner_world);
        EXPECT_EQ(s.covered(64, 320), c.detail);
    }

    // The bounds pass takes the same things: the placed func_detail box alone.
    s.target.bounds[0] = {1e30f, 1e30f, 1e30f};
    s.target.bounds[1] = {-1e30f, -1e30f, -1e30f};
    s.render(nullptr, "func_detail", true);
    EXPECT_NEAR(s.target.bounds[0].x, 0, 1e-3);
    EXPECT_NEAR(s.target.bounds[1].x, 128, 1e-3);
    EXPECT_NEAR(s.target.bounds[0].y, 256, 1e-3);
    EXPECT_NEAR(s.target.bounds[1].y, 384, 1e-3);
}

// The example level places eight of its ten props through the house and crate instances. With
// every model a small square high above the level, each sample a prop wins in the whole level is
// won the same way in the prop_static layer or, for its one prop_dynamic, in that class's layer.
TEST(Scene, ExampleLevelClassLayersHoldThePropsPlacedThroughInstances) {
    scene s;
    s.load_path(fs::path(QVL_SOURCE_DIR) / "examples" / "maps" / "qvl_example.vmf");
    qvl_rt_free(&s.target);
    qvl_create_target(&s.target, 256, 256, 0, &kProbe);
    ASSERT_NE(s.target.fragments, nullptr);
    const uint32_t models = qvl_sb_count(s.map->models);
    ASSERT_GE(models, 3u);
    for (uint32_t i = 1; i < models; ++i) give_square_mesh(s.map->models[i], 6, 3000, 6);

    const size_t pixels = static_cast<size_t>(s.target.width) * s.target.height;
    auto layer = [&](const char* classname) {
        s.draw(nullptr, classname);
        const auto* f = reinterpret_cast<const probe_fragment*>(s.target.fragments);
        return std::vector<probe_fragment>(f, f + pixels);
    };
    const std::vector<probe_fragment> all = layer(nullptr);
    const std::vector<probe_fragment> statics = layer("prop_static");
    const std::vector<probe_fragment> dynamics = layer("prop_dynamic");
    size_t prop_pixels = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const bool prop = all[i].z > 2000;
        prop_pixels += prop ? 1 : 0;
        const probe_fragment& layered = statics[i].z >= dynamics[i].z ? statics[i] : dynamics[i];
        EXPECT_EQ(prop, layered.covered != 0) << "pixel " << i;
        if (prop) {
            EXPECT_EQ(std::memcmp(&all[i], &layered, sizeof(probe_fragment)), 0) << "pixel " << i;
        }
    }
    EXPECT_GT(prop_pixels, 0u);
}

TEST(Scene, BoundsPassWidensByThePropPointNotTheModel) {
    scene s;
    vmf_document doc;
    doc.world_solids.push_back(vmf_box({-64, -64, -64}, {0, 0, 0}));
    doc.entities.push_back(vmf_prop("prop_static", "models/square.mdl", {100, 200, 50}));
    s.load(doc);
    vmf_model& prop = s.map->models[s.model("models/square.mdl")];
    give_square_mesh(prop, 500, 0, 6); // the extent of a model plays no part in the bounds
    prop.used = 0;
    s.render(nullptr, "prop_static", true);
    EXPECT_EQ(prop.used, 1);
    EXPECT_FLOAT_EQ(s.target.bounds[0].x, 100);
    EXPECT_FLOAT_EQ(s.target.bounds[1].x, 100);
    EXPECT_FLOAT_EQ(s.target.bounds[0].y, 200);
    EXPECT_FLOAT_EQ(s.target.bounds[1].y, 200);
    EXPECT_FLOAT_EQ(s.target.bounds[0].z, 50);
    EXPECT_FLOAT_EQ(s.target.bounds[1].z, 50);
    // Nothing is drawn in a bounds pass.
    s.fit_world();
    s.render(nullptr, nullptr, true);
    EXPECT_FALSE(s.covered(100, 200));
    EXPECT_FALSE(s.covered(-32, -32));

    // A layer that selects nothing leaves the bounds as they were.
    const qvl_target before = s.target;
    s.render(nullptr, "func_nothing", true);
    EXPECT_EQ(std::memcmp(&before.bounds, &s.target.bounds, sizeof before.bounds), 0);
}

TEST(Scene, InstanceBrushesArePlacedByTheirEntity) {
    struct placement_case {
        vmf_point lo, hi, origin;
        vmf_angles angles;
        v3f min, max;
    };
    const placement_case cases[] = {
        {{0, 0, 0}, {64, 64, 64}, {512, 0, 0}, {}, {512, 0, 0}, {576, 64, 64}},
        // turned by 90 degrees about z: all eight corners count
        {{-10, 20, -30}, {40, 50, 60}, {0, 0, 0}, {0, 90, 0}, {-50, -10, -30}, {-20, 40, 60}},
    };
    for (const placement_case& c : cases) {
        scene s;
        s.instance("box.vmf", box_at_origin(c.lo, c.hi));
        vmf_document doc;
        doc.entities.push_back(vmf_func_instance("box.vmf", c.origin, c.angles));
        s.load(doc);
        s.render(nullptr, nullptr, true);
        EXPECT_NEAR(s.target.bounds[0].x, c.min.x, 1e-4);
        EXPECT_NEAR(s.target.bounds[0].y, c.min.y, 1e-4);
        EXPECT_NEAR(s.target.bounds[0].z, c.min.z, 1e-4);
        EXPECT_NEAR(s.target.bounds[1].x, c.max.x, 1e-4);
        EXPECT_NEAR(s.target.bounds[1].y, c.max.y, 1e-4);
        EXPECT_NEAR(s.target.bounds[1].z, c.max.z, 1e-4);
    }
}

TEST(Scene, PropsDrawWholeTrianglesAndWinTiesAgainstBrushes) {
    scene s;
    vmf_document doc;
    doc.world_solids.push_back(vmf_box({-1024, -1024, -64}, {1024, 1024, 0}));
    doc.entities.push_back(vmf_prop("prop_static", "models/square.mdl", {320, 320, 0}));
    s.load(doc);
    vmf_model& prop = s.map->models[s.model("models/square.mdl")];

    give_square_mesh(prop, 128, 0, 6); // flush with the floor's top
    s.draw();
    EXPECT_FLOAT_EQ(s.at(320, 320).ox, 320); // the prop, drawn before the tree's brushes, keeps the tie
    EXPECT_FLOAT_EQ(s.at(320, 320).oy, 320);
    EXPECT_FLOAT_EQ(s.at(-512, -512).ox, 0); // the floor's centre elsewhere

    give_square_mesh(prop, 128, 16, 7); // two triangles and one surplus index
    s.draw(nullptr, "prop_static");
    EXPECT_TRUE(s.covered(280, 280));
    EXPECT_TRUE(s.covered(360, 360));
    EXPECT_FLOAT_EQ(s.at(360, 360).z, 16);

    give_square_mesh(prop, 128, 16, 2);
    s.draw(nullptr, "prop_static");
    EXPECT_FALSE(s.covered(320, 320));
}

TEST(Scene, NestedInstancesComposeTheirPlacements) {
    scene s;
    s.instance("inner.vmf", box_at_origin({0, 0, 0}, {64, 64, 32}));
    vmf_document outer;
    outer.entities.push_back(vmf_func_instance("inner.vmf", {256, 0, 0})); // moved first
    s.instance("outer.vmf", outer);
    vmf_document doc;
    doc.entities.push_back(vmf_func_instance("outer.vmf", {0, 0, 100}, {0, 90, 0})); // then turned and raised
    s.load(doc);
    s.render(nullptr, nullptr, true);
    // (256..320, 0..64) turned by 90 degrees about z is (-64..0, 256..320), raised by 100.
    EXPECT_NEAR(s.target.bounds[0].x, -64, 1e-3);
    EXPECT_NEAR(s.target.bounds[1].x, 0, 1e-3);
    EXPECT_NEAR(s.target.bounds[0].y, 256, 1e-3);
    EXPECT_NEAR(s.target.bounds[1].y, 320, 1e-3);
    EXPECT_NEAR(s.target.bounds[0].z, 100, 1e-3);
    EXPECT_NEAR(s.target.bounds[1].z, 132, 1e-3);
}

TEST(Scene, FilterFromLayerTypes) {
    qvl_filter f = {"x", "y", 7};
    const qvl_layer visgroup = {"layout", QVL_LAYER_VISGROUP};
    qvl_filter_update_from_strings(&f, &visgroup);
    EXPECT_STREQ(f.visgroup, "layout");
    EXPECT_EQ(f.classname, nullptr);
    EXPECT_EQ(f.compute_bounds, 7);
    for (int32_t type : {int32_t{QVL_LAYER_MAP}, int32_t{QVL_LAYER_CLASSNAME}, int32_t{9}}) {
        const qvl_layer layer = {"prop_static", type};
        qvl_filter_update_from_strings(&f, &layer);
        EXPECT_EQ(f.visgroup, nullptr);
        EXPECT_STREQ(f.classname, "prop_static");
    }
}

TEST(Scene, HiddenNodesAreLeftOutOfDrawingAndBounds) {
    scene s;
    s.instance("box.vmf", box_at_origin({0, 0, 0}, {128, 128, 64}));
    s.load(mixed_map());
    vdf_node* world = vdf_next(s.map->root, "world", nullptr);
    uint32_t it = 0;
    vdf_node* west = vdf_next(world, "solid", &it);
    uint32_t eit = 0;
    vdf_node* detail = vdf_next(s.map->root, "entity", &eit);
    ASSERT_TRUE(west && detail);
    const vdf_node* hide[] = {west, detail};
    qvl_scene_hide(hide, 2);
    s.draw();
    EXPECT_FALSE(s.covered(-768, 0));
    EXPECT_FALSE(s.covered(768, 768));
    EXPECT_TRUE(s.covered(768, -768));
    EXPECT_TRUE(s.covered(-200, 560));
    s.target.bounds[0] = {INFINITY, INFINITY, INFINITY};
    s.target.bounds[1] = {-INFINITY, -INFINITY, -INFINITY};
    s.render(nullptr, nullptr, true);
    EXPECT_FLOAT_EQ(s.target.bounds[0].x, -256); // the instance, not the hidden west floor
    EXPECT_FLOAT_EQ(s.target.bounds[1].z, 64);
    qvl_scene_hide(nullptr, 0);
    s.draw();
    EXPECT_TRUE(s.covered(-768, 0));
    EXPECT_TRUE(s.covered(768, 768));
}

TEST(Scene, LayerRulesPickFilterAndToolMaterials) {
    const struct {
        qvl_layer layer;
        const char* visgroup;
        const char* classname;
        bool tools_hidden;
    } cases[] = {
        {{"map.vmf", QVL_LAYER_MAP}, nullptr, nullptr, true},
        {{"layout", QVL_LAYER_VISGROUP}, "layout", nullptr, true},
        {{"func_buyzone", QVL_LAYER_CLASSNAME}, nullptr, "func_buyzone", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layer.name);
        qvl_filter f = {"x", "y", 1};
        qvl_layer_prepare(&f, &c.layer);
        EXPECT_EQ(f.compute_bounds, 1);
        EXPECT_STREQ(f.visgroup ? f.visgroup : "", c.visgroup ? c.visgroup : "");
        EXPECT_STREQ(f.classname ? f.classname : "", c.classname ? c.classname : "");
        EXPECT_EQ(mat_blacklisted("tools/toolstrigger") != 0, c.tools_hidden);
        EXPECT_EQ(mat_blacklisted("TOOLS/TOOLSSKYBOX") != 0, c.tools_hidden);
    }
    qvl_tool_filter(0);
    EXPECT_EQ(mat_blacklisted("tools/toolsnodraw"), 0);
}

// Runs f on a thread with a 256 KB stack, so that a walk recursing once per nested file would run
// off its end long before the heap notices anything.
template <typename F>
void on_small_stack(F f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<F*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(Scene, LongInstanceChainsNeedNoCallStackAndKeepTheDrawingOrder) {
    scene s;
    constexpr int kDepth = 3000;
    s.load_path(hostile_instance_chain(s.dir.path, kDepth));
    ASSERT_EQ(qvl_sb_count(s.map->instances), static_cast<uint32_t>(kDepth));
    on_small_stack([&] { s.render(nullptr, nullptr, true); });
    EXPECT_FLOAT_EQ(s.target.bounds[0].x, -1024);
    EXPECT_FLOAT_EQ(s.target.bounds[1].x, 1024 + kDepth / 4.0f);

    s.fit_world();
    on_small_stack([&] { s.render(nullptr, nullptr, false); });
    // Every level's floor has the same top; the deepest, drawn first, keeps the tie.
    EXPECT_FLOAT_EQ(s.at(0, 0).ox, kDepth / 4.0f);
}

// Lowers the walk's budget for one test.
struct budget_scope {
    qvl::raster::walk_budget saved = qvl::raster::scene_walk_budget();
    explicit budget_scope(qvl::raster::walk_budget lowered) { qvl::raster::set_scene_walk_budget(lowered); }
    ~budget_scope() { qvl::raster::set_scene_walk_budget(saved); }
};

TEST(Scene, WalksPastTheirBudgetStopSayWhichBudgetAndFailTheRun) {
    struct budget_case {
        const char* label;
        qvl::raster::walk_budget budget;
        int levels; // of the doubling chain: 2^levels placements, 12 triangles in the top file
        bool bounds;
        const char* message; // empty: within the budget
    };
    const budget_case cases[] = {
        {"placements", {1000, 100'000'000}, 12, true, "more than 1000 instances (the budget of one layer)"},
        {"placements at the limit", {4094, 100'000'000}, 11, false, ""},
        {"triangles", {1'000'000, 11}, 1, false, "more than 11 triangles (the budget of one layer)"},
        {"triangles at the limit", {1'000'000, 12}, 1, false, ""},
    };
    for (const budget_case& c : cases) {
        SCOPED_TRACE(c.label);
        scene s;
        s.load_path(hostile_doubling_chain(s.dir.path, c.levels));
        const budget_scope lowered(c.budget);
        const bool failed_before = qvl::run_failed();
        if (!c.bounds) s.fit_world();
        const auto log = qvl_test::capture([&] { s.render(nullptr, nullptr, c.bounds); });
        if (*c.message) {
            const size_t at = log.err.find(c.message);
            EXPECT_NE(at, std::string::npos) << log.err;
            EXPECT_EQ(log.err.find(c.message, at + 1), std::string::npos) << "reported once";
            EXPECT_TRUE(qvl::run_failed());
            // Nothing past the budget is drawn.
            if (!c.bounds) {
                EXPECT_FALSE(s.covered(32, 32));
            }
        } else {
            EXPECT_EQ(log.err, "");
            EXPECT_EQ(qvl::run_failed(), failed_before);
            if (!c.bounds) {
                EXPECT_TRUE(s.covered(32, 32));
            }
        }
    }
}

// An instance file's brushes are built once per walk and placed for every placement: placed many
// times, under rotations and nested in another file placed twice, they give the same list, bounds
// and samples as building them again at each placement, under every kind of layer.
TEST(Scene, InstancesPlacedManyTimesGiveWhatBuildingThemAgainGives) {
    scene s;
    vmf_document part;
    part.visgroups = {{"west", 1, {}}};
    vmf_solid tagged = vmf_box({-96, -32, 0}, {-32, 32, 48});
    tagged.visgroup_ids = {1};
    vmf_solid hill = vmf_box({0, 0, -16}, {128, 128, 0});
    vmf_displacement disp;
    disp.power = 2;
    disp.start_position = {0, 0, 0};
    for (int k = 0; k < 25; ++k) disp.distances.push_back((k * 7) % 5 * 4.0);
    disp.normals.assign(25, {0, 0, 1});
    vmf_box_side(hill, vmf_box_face::top).displacement = disp;
    part.world_solids = {tagged, hill};
    vmf_entity detail = vmf_entity_of("func_detail");
    detail.solids = {vmf_box({32, -96, 0}, {96, -32, 160})};
    part.entities.push_back(detail);
    part.entities.push_back(vmf_func_instance("box.vmf", {-64, 64, 0}, {0, 45, 0}));
    s.instance("part.vmf", part);
    s.instance("box.vmf", box_at_origin({0, 0, 0}, {32, 32, 96}));
    // Every placement is in the files' visgroup "west" too, so that the visgroup layer enters them.
    const auto placed = [](std::string_view file, vmf_point at, vmf_angles angles = {}) {
        vmf_entity e = vmf_func_instance(file, at, angles);
        e.visgroup_ids = {1};
        return e;
    };
    vmf_document wrap;
    wrap.visgroups = {{"west", 1, {}}};
    wrap.entities.push_back(placed("part.vmf", {0, 0, 0}));
    wrap.entities.push_back(placed("part.vmf", {0, 300, 20}, {0, 180, 0}));
    s.instance("wrap.vmf", wrap);
    vmf_document doc;
    doc.visgroups = {{"west", 1, {}}};
    doc.world_solids.push_back(vmf_box({-1024, -1024, -64}, {1024, 1024, -32}));
    doc.entities.push_back(placed("part.vmf", {-600, -600, 0}));
    doc.entities.push_back(placed("part.vmf", {300, -500, 10}, {0, 90, 0}));
    doc.entities.push_back(placed("part.vmf", {-400, 200, 0}, {20, 30, 10}));
    doc.entities.push_back(placed("wrap.vmf", {400, 100, 0}, {0, 270, 0}));
    doc.entities.push_back(placed("wrap.vmf", {-700, 500, 30}));
    s.load(doc);

    struct walked {
        std::vector<solidgen_vert> triangles;
        v3f bounds[2];
        std::vector<uint8_t> samples;
    };
    const auto walk = [&](const char* visgroup, const char* classname, bool reuse) {
        qvl::raster::set_instance_reuse(reuse);
        walked w;
        qvl_target t{};
        qvl_target_geometry(&t, 32, 32, 0, &kProbe);
        t.bounds[0] = {INFINITY, INFINITY, INFINITY};
        t.bounds[1] = {-INFINITY, -INFINITY, -INFINITY};
        const qvl_filter filter = {visgroup, classname, 1};
        qvl_display_list* list = qvl_dl_create();
        qvl_dl_vmf_bounds(list, &t, s.map.get(), s.map->root, &filter, nullptr, nullptr);
        qvl_dl_each(
            list,
            [](void* user, const solidgen_vert* tri) {
                auto* out = static_cast<std::vector<solidgen_vert>*>(user);
                out->insert(out->end(), tri, tri + 3);
            },
            &w.triangles);
        qvl_dl_free(list);
        std::memcpy(w.bounds, t.bounds, sizeof w.bounds);
        s.fit_world();
        s.render(visgroup, classname, false);
        const auto* bytes = reinterpret_cast<const uint8_t*>(s.target.fragments);
        w.samples.assign(bytes, bytes + size_t{s.target.width} * s.target.height * sizeof(probe_fragment));
        qvl::raster::set_instance_reuse(true);
        return w;
    };
    const struct {
        const char* visgroup;
        const char* classname;
    } layers[] = {
        {nullptr, nullptr}, {"west", nullptr}, {nullptr, "func_detail"}, {nullptr, "func_instance"}};
    for (const auto& layer : layers) {
        SCOPED_TRACE(std::string(layer.visgroup ? layer.visgroup : "") +
                     (layer.classname ? layer.classname : ""));
        const walked once = walk(layer.visgroup, layer.classname, true);
        const walked again = walk(layer.visgroup, layer.classname, false);
        ASSERT_FALSE(once.triangles.empty());
        ASSERT_EQ(once.triangles.size(), again.triangles.size());
        EXPECT_EQ(std::memcmp(once.triangles.data(), again.triangles.data(),
                              once.triangles.size() * sizeof(solidgen_vert)),
                  0);
        EXPECT_EQ(std::memcmp(once.bounds, again.bounds, sizeof once.bounds), 0);
        EXPECT_EQ(once.samples, again.samples);
    }
}

// Solids costly to build (so many corners that they are refused after the work), one in the
// world and one in a brush entity, are built once however often their file is placed, as their
// one message each says.
TEST(Scene, AnInstanceFilePlacedTwiceBuildsItsSolidsOnce) {
    for (const bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "built once" : "the plain walk");
        scene s;
        // 190 planes through a point meet in more corners than a solid may have.
        s.load_path(hostile_placed_solid(s.dir.path, 190, 2));
        qvl::raster::set_instance_reuse(reuse);
        qvl_display_list* list = qvl_dl_create();
        const qvl_filter filter = {nullptr, nullptr, 0};
        const auto log =
            qvl_test::capture([&] { qvl_dl_vmf(list, s.map.get(), s.map->root, &filter, nullptr, nullptr); });
        qvl_dl_free(list);
        qvl::raster::set_instance_reuse(true);
        size_t messages = 0;
        for (size_t at = 0; (at = log.err.find("corners; it is skipped", at)) != std::string::npos; ++at)
            ++messages;
        EXPECT_EQ(messages, reuse ? 2u : 4u) << log.err; // a world solid and a func_detail's
    }
}

} // namespace
