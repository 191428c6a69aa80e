// Entity placements and visgroups.
#include "core/qvl_placement.hpp"
#include "fixtures/kv_tree.h"
#include "fixtures/vmf_writer.h"
#include "map/map_test_util.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

using namespace qvl_fixture;

namespace {

using columns = std::array<float, 12>;

// Elements 0 to 8 hold the images of the x, y and z axes, three numbers each, and 9 to 11 the
// origin. The tables below rely on this order.
constexpr columns kIdentity = std::to_array(qvl::kIdentityPlacement.m);

struct node_owner {
    vdf_node* node = vdf_create_node(nullptr, "entity");
    ~node_owner() { vdf_free_r(node); }
    // Appends without replacing, so a repeated key stays in the node twice; returning the node's
    // owner lets calls be chained.
    node_owner& with(const char* key, const char* value) {
        vdf_kv_append(node, key, value);
        return *this;
    }
};

// vmf_entity_transform changes the matrix in place, so the input is copied in first and the result
// copied out. A null entity is passed straight through.
columns place(const vdf_node* entity, const columns& input = kIdentity) {
    m4x3f m;
    for (int i = 0; i < 12; ++i) m.m[i] = input[i];
    vmf_entity_transform(entity, &m);
    columns out;
    for (int i = 0; i < 12; ++i) out[i] = m.m[i];
    return out;
}

void expect_near(const columns& got, const columns& want, float tolerance) {
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "element " << i;
}

TEST(Placement, AnglesTurnInYawPitchRollOrder) {
    struct {
        const char* angles;
        // Turns about one axis can't show the order, so the last case mixes all three: its x axis
        // starts with cos 20 * cos 30 = 0.8138 and ends with -sin 20 = -0.3420.
        columns want;
    } cases[] = {
        {"0 90 0", {0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"90 0 0", {0, 0, -1, 0, 1, 0, 1, 0, 0, 0, 0, 0}},
        {"0 0 90", {1, 0, 0, 0, 0, 1, 0, -1, 0, 0, 0, 0}},
        {"20 30 10",
         {0.8138f, 0.4698f, -0.3420f, -0.4410f, 0.8826f, 0.1632f, 0.3785f, 0.0180f, 0.9254f, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angles);
        node_owner e;
        e.with("angles", c.angles);
        expect_near(place(e.node), c.want, 1e-4f);
    }
}

TEST(Placement, ComposesOntoTheGivenPlacementWithoutScalingTheOrigin) {
    node_owner e;
    e.with("uniformscale", "2").with("origin", "1 2 3");
    // The given quarter turn takes the origin (1, 2, 3) to (-2, 1, 3), which is added to (100,
    // 200, 300). Had the scale reached it too, the result would be (96, 202, 306).
    expect_near(place(e.node, {0, 1, 0, -1, 0, 0, 0, 0, 1, 100, 200, 300}),
                {0, 2, 0, -2, 0, 0, 0, 0, 2, 98, 201, 303}, 1e-5f);
}

TEST(Placement, MissingKeysAndZeroScale) {
    const columns input = {0, 1, 0, -1, 0, 0, 0, 0, 1, 5, 6, 7};
    node_owner bare;
    bare.with("classname", "prop_static");
    EXPECT_EQ(place(bare.node, input), input);
    EXPECT_EQ(place(nullptr, input), input);
    node_owner flat;
    flat.with("uniformscale", "0").with("origin", "1 1 1").with("angles", "0 45 0");
    // A written scale of 0 is kept and flattens all three axes, unlike a missing key, which leaves
    // them alone. The origin still applies.
    expect_near(place(flat.node), {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}, 0);
    // Only the first "uniformscale" counts; short number lists read the rest as 0.
    node_owner twice;
    twice.with("uniformscale", "3").with("uniformscale", "5").with("origin", "4");
    expect_near(place(twice.node), {3, 0, 0, 0, 3, 0, 0, 0, 3, 4, 0, 0}, 1e-6f);
}

struct Visgroups : testing::Test {
    qvl_fixture::tree_ptr tree;
    vdf_node* root = nullptr;
    void SetUp() override {
        vmf_document doc;
        doc.visgroups.push_back({"Trees", 3, {{"Pines", 7, {}}}});
        doc.visgroups.push_back({"trees", 9, {}});
        doc.visgroups.push_back({"Trees", 11, {}}); // a later block of the same name
        std::string text = doc.text() + "visgroups\n{\n\tvisgroup\n\t{\n\t\t\"name\" \"Late\"\n\t}\n}\n";
        // 12 is the length of "visgroups\n{\n", so the group without an id becomes the first child
        // of the first block. "Late" sits in a second block.
        text.insert(text.find("visgroups\n{\n") + 12, "\tvisgroup\n\t{\n\t\t\"name\" \"NoId\"\n\t}\n");
        tree = qvl_fixture::parse_kv(text);
        root = tree.get();
    }
};

// -1 means not found, while 0 is a group that has no id. The first of two equal names wins, so
// "Trees" gives 3 and not 11, and "Late" gives -1 because the second block isn't searched.
TEST_F(Visgroups, NamesGiveTheirIdExactlyAndNestedGroupsAreNotFound) {
    struct {
        const char* name;
        int id;
    } cases[] = {{"Trees", 3}, {"trees", 9}, {"TREES", -1}, {"Pines", -1},
                 {"NoId", 0},  {"Late", -1}, {"", -1}};
    for (const auto& c : cases) EXPECT_EQ(vmf_visgroup_id(root, c.name), c.id) << c.name;
    EXPECT_EQ(vmf_visgroup_id(nullptr, "Trees"), -1);
    vdf_node* empty = vdf_create_node(nullptr, nullptr);
    EXPECT_EQ(vmf_visgroup_id(empty, "Trees"), -1);
    vdf_free_r(empty);
}

TEST(VisgroupMatch, EveryListedIdMatchesAndNoOther) {
    vdf_node* solid = vdf_create_node(nullptr, "solid");
    vdf_node* editor = vdf_create_node(solid, "editor");
    vdf_kv_append(editor, "color", "0 255 0");
    vdf_kv_append(editor, "visgroupid", "3");
    vdf_kv_append(editor, "visgroupid", "9");
    for (int id : {3, 9}) EXPECT_EQ(vmf_visgroup_match(solid, id), 1) << id;
    // 0 is tried because the color value also starts with 0: a match on the wrong key would show
    // here.
    for (int id : {0, 1, 4, -1}) EXPECT_EQ(vmf_visgroup_match(solid, id), 0) << id;
    vdf_node* bare = vdf_create_node(nullptr, "solid");
    vdf_create_node(bare, "side");
    // Without an editor block even id 0 must not match, so a missing id can't pass for 0.
    EXPECT_EQ(vmf_visgroup_match(bare, 0), 0);
    EXPECT_EQ(vmf_visgroup_match(nullptr, 3), 0);
    vdf_free_r(solid);
    vdf_free_r(bare);
}

} // namespace
