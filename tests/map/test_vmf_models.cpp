// The prop model index: reserved entry 0, distinct names in order of first use, prop tags.
#include "common/process.hpp"
#include "fixtures/vmf_writer.h"
#include "map/map_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qvl_fixture;
using namespace map_test;

namespace {

struct ModelIndex : testing::Test {
    qvl_test::temp_dir dir{"vmfmodels"};
    std::string at(const std::string& relative) const { return (dir.path / relative).string(); }
};

// The count covers distinct names without the reserved entry, so it is one less than model_count.
// Tests compare it with all of log.out, which also checks that loading prints nothing more.
std::string index_log(unsigned count) {
    return qvl_test::info_line("Indexing all models\n") +
           qvl_test::info_line("Indexed (" + std::to_string(count) + ") models\n");
}

TEST_F(ModelIndex, DistinctNamesInOrderOfFirstUse) {
    vmf_document doc;
    doc.entities.push_back(vmf_prop("prop_static", "models/a.mdl"));
    doc.entities.push_back(vmf_prop("prop_static", "models/b.mdl"));
    doc.entities.push_back(vmf_prop("prop_static", "models/a.mdl"));
    doc.entities.push_back(vmf_prop("prop_static", "models/A.mdl")); // case counts
    doc.entities.push_back(vmf_entity_of("prop_physics"));           // no model: the empty name
    ASSERT_TRUE(doc.write(at("level.vmf")));
    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(log.out, index_log(4));

    const char* names[] = {"models/a.mdl", "models/b.mdl", "models/A.mdl", ""};
    // Four distinct names plus the reserved entry make five. The loop below therefore starts at 1
    // and reads names[i - 1].
    ASSERT_EQ(model_count(map.get()), 5u);
    for (int i = 1; i <= 4; ++i) {
        const vmf_model& m = map->models[i];
        EXPECT_STREQ(m.name, names[i - 1]);
        EXPECT_EQ(m.hash, djb2(names[i - 1]));
        // Indexing only collects names: entries start as not used and without a mesh.
        EXPECT_EQ(m.used, 0);
        EXPECT_EQ(m.mesh.indices, nullptr);
        EXPECT_EQ(m.mesh.num_vertices, 0u);
        // The empty name has a real index, 4, and is thus distinct from the 0 that means no such
        // model.
        EXPECT_EQ(vmf_get_mdl(map.get(), names[i - 1]), i);
    }
    // The third prop repeats the first name and gets 1 again; "models/A.mdl" is new and takes 3.
    const int expected[] = {1, 2, 1, 3, 4};
    const auto props = entities(map->root);
    for (size_t i = 0; i < props.size(); ++i) {
        EXPECT_EQ(props[i]->xref_flags, VMF_XREF_PROP) << i;
        EXPECT_EQ(props[i]->xref_index, expected[i]) << i;
    }
    EXPECT_EQ(vmf_get_mdl(map.get(), "models/c.mdl"), 0);
    // A null name is not treated as the empty name, which would have given 4 here.
    EXPECT_EQ(vmf_get_mdl(map.get(), nullptr), 0);
    EXPECT_EQ(vmf_get_mdl(nullptr, "models/a.mdl"), 0);
}

TEST_F(ModelIndex, InstancePropsComeAfterTheMapsAndAreTaggedOnce) {
    vmf_document level;
    // The instances stand before the map's own prop in the file, yet map.mdl gets index 1 and
    // crate.mdl index 2: the map's own tree is indexed before its instances.
    level.entities.push_back(vmf_func_instance("crate.vmf", {0, 0, 0}));
    level.entities.push_back(vmf_func_instance("crate.vmf", {128, 0, 0}));
    level.entities.push_back(vmf_prop("prop_static", "models/map.mdl"));
    ASSERT_TRUE(level.write(at("level.vmf")));
    vmf_document crate;
    crate.entities.push_back(vmf_prop("prop_dynamic", "models/crate.mdl"));
    crate.entities.push_back(vmf_prop("prop_static", "models/map.mdl"));
    ASSERT_TRUE(crate.write(at("crate.vmf")));

    auto [map, log] = load(at("level.vmf"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(log.out, index_log(2));
    ASSERT_EQ(model_count(map.get()), 3u);
    EXPECT_STREQ(map->models[1].name, "models/map.mdl");
    EXPECT_STREQ(map->models[2].name, "models/crate.mdl");
    // Both placements share one tree, so there is a single set of prop entities to tag. The second
    // prop names map.mdl and reuses index 1 from the map.
    const auto inner = entities(map->instances[0].root);
    EXPECT_EQ(inner[0]->xref_index, 2);
    EXPECT_EQ(inner[1]->xref_index, 1);
}

TEST_F(ModelIndex, OnlyClassesStartingWithPropAreProps) {
    struct {
        const char* classname;
        int prop;
    } cases[] = {{"prop_static", 1},          {"prop_", 1},      {"prop", 0},
                 {"Prop_static", 0},          {"func_brush", 0}, {"xprop_static", 0},
                 {"prop_dynamic_override", 1}};
    // The match is on the leading "prop_", underscore included and case respected: "prop_" alone
    // passes, while "prop" and "Prop_static" do not.
    for (const auto& c : cases) {
        // A node made without a parent belongs to no tree, so each round has to free its own.
        vdf_node* node = vdf_create_node(nullptr, "entity");
        vdf_kv_append(node, "classname", c.classname);
        EXPECT_EQ(vmf_class_is_prop(node), c.prop) << c.classname;
        vdf_free_r(node);
    }
    // Only the first "classname" pair counts.
    vdf_node* node = vdf_create_node(nullptr, "entity");
    // A node that has no "classname" yet counts as not a prop, the same answer as for a null node
    // below.
    EXPECT_EQ(vmf_class_is_prop(node), 0);
    vdf_kv_append(node, "classname", "func_detail");
    vdf_kv_append(node, "classname", "prop_static");
    EXPECT_EQ(vmf_class_is_prop(node), 0);
    vdf_free_r(node);
    EXPECT_EQ(vmf_class_is_prop(nullptr), 0);
}

TEST_F(ModelIndex, PopulatingBeforeTheIndexKeepsEntryZeroReserved) {
    vdf_node* root = vdf_create_node(nullptr, nullptr);
    vdf_node* prop = vdf_create_node(root, "entity");
    vdf_kv_append(prop, "classname", "prop_static");
    vdf_kv_append(prop, "model", "models/x.mdl");
    // The model table is still null in a zeroed map, so the first populate call must add the
    // reserved entry itself. Without it the prop would get index 0, which means no model.
    vmf_map* map = static_cast<vmf_map*>(qvl_calloc(sizeof(vmf_map)));
    // The tree is handed to the map, so vmf_free at the end is the only release here and root is
    // not freed separately.
    map->root = root;
    vmf_populate_models(root, map);
    // A null node adds nothing: the count below stays at the reserved entry plus one model.
    vmf_populate_models(nullptr, map);
    ASSERT_EQ(model_count(map), 2u);
    EXPECT_EQ(map->models[0].name, nullptr);
    EXPECT_EQ(prop->xref_index, 1);
    vmf_free(map);
}

} // namespace
