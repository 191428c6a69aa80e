// Tree construction, look-up, iteration and the number tokenizer.
#include "core/qvl_core.h"
#include "fixtures/kv_tree.h"
#include "keyvalues/vdf.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using qvl_fixture::tree_ptr;

// Builds small trees by hand with vdf_create_node and vdf_kv_append, then reads them back through
// the look-ups, the iterators and the typed getters, checking the raw buffers where layout
// matters. The root is normally held in a tree_ptr, which owns the whole tree, so a test can
// append freely and clean up nothing. The tokenizer is driven by a table of texts and by direct
// calls with other converters and strides. The deep-tree test is the exception on ownership: it
// keeps a raw root and hands it to vdf_free_r on another thread.
tree_ptr make_root() {
    return tree_ptr(vdf_create_node(nullptr, nullptr));
}

TEST(VdfTree, CreatedNodeIsZeroFilledAndAppendedToParent) {
    tree_ptr root = make_root();
    EXPECT_EQ(root->name, nullptr);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(root->children, nullptr);
    EXPECT_EQ(root->pairs, nullptr);
    EXPECT_EQ(root->xref_flags, 0);
    EXPECT_EQ(root->xref_index, 0);

    const std::string name = "world";
    vdf_node* world = vdf_create_node(root.get(), name.c_str());
    ASSERT_NE(world->name, nullptr);
    EXPECT_NE(world->name, name.c_str()) << "the name must be a private copy";
    EXPECT_STREQ(world->name, "world");
    EXPECT_EQ(world->parent, root.get());
    ASSERT_EQ(qvl_sb_count(root->children), 1u);
    EXPECT_EQ(root->children[0], world);

    vdf_node* empty = vdf_create_node(root.get(), "");
    ASSERT_NE(empty->name, nullptr);
    EXPECT_STREQ(empty->name, "");
    uint32_t it = 0;
    // An empty string is a real name to search for and skips "world"; only a null name matches
    // every child.
    EXPECT_EQ(vdf_next(root.get(), "", &it), empty);
}

TEST(VdfTree, BuffersGrowOneElementAtATimeByDoubling) {
    tree_ptr root = make_root();
    // Capacity starts at 1 and doubles when an append finds the buffer full: the fifth append
    // finds 4 of 4 used and moves to 8, the ninth moves to 16.
    const uint32_t expected_caps[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (uint32_t i = 0; i < std::size(expected_caps); ++i) {
        vdf_kv_append(root.get(), "k", "v");
        vdf_create_node(root.get(), "c");
        EXPECT_EQ(qvl_sb_cap(root->pairs), expected_caps[i]) << "after " << i + 1 << " pairs";
        EXPECT_EQ(qvl_sb_cap(root->children), expected_caps[i]) << "after " << i + 1 << " children";
        // Slot 2 of the raw header holds the element size. Pairs are stored by value, while
        // children are stored as pointers.
        EXPECT_EQ(qvl_sb_raw(root->pairs)[2], sizeof(vdf_kv));
        EXPECT_EQ(qvl_sb_raw(root->children)[2], sizeof(vdf_node*));
    }
}

TEST(VdfTree, PairIsOneBlockKeyThenValue) {
    tree_ptr root = make_root();
    char key[] = "classname";
    char value[] = "prop_static";
    char* stored = vdf_kv_append(root.get(), key, value);
    EXPECT_NE(stored, value);
    // Both caller buffers are overwritten after the append, so the checks below pass only if the
    // text was copied. The new value has 11 characters like the old one, so it fits the array
    // exactly.
    std::strcpy(value, "changed!!!!");
    key[0] = 'X';
    ASSERT_EQ(qvl_sb_count(root->pairs), 1u);
    const vdf_kv& kv = root->pairs[0];
    EXPECT_EQ(kv.value, stored);
    // The value starts right after the key's terminator: 9 characters plus 1 puts it 10 bytes into
    // the block.
    EXPECT_EQ(kv.value, kv.key + std::strlen("classname") + 1);
    EXPECT_STREQ(kv.key, "classname");
    EXPECT_STREQ(kv.value, "prop_static");

    char* empty = vdf_kv_append(root.get(), "", "");
    EXPECT_STREQ(empty, "");
    // An empty key still takes one byte for its terminator, so the value sits at key + 1.
    EXPECT_EQ(root->pairs[1].value, root->pairs[1].key + 1);
}

TEST(VdfTree, LookUpsOnMissingData) {
    EXPECT_STREQ(kv_get(nullptr, "classname", ""), "");
    EXPECT_EQ(kv_get(nullptr, "classname", nullptr), nullptr);
    uint32_t it = 0;
    EXPECT_EQ(vdf_next(nullptr, "entity", &it), nullptr);
    EXPECT_EQ(kv_iter(nullptr, "a", &it), nullptr);
    EXPECT_EQ(kv_get_int(nullptr, "a", 7), 7);
    EXPECT_EQ(kv_get_float(nullptr, "a", 1.5f), 1.5f);

    tree_ptr root = make_root();
    const char* def = "default";
    // This compares addresses, not text: the caller's own default pointer must come back, not a
    // copy of it.
    EXPECT_EQ(kv_get(root.get(), "a", def), def) << "no pairs at all";
    EXPECT_EQ(vdf_next(root.get(), nullptr, &it), nullptr) << "no children at all";
    EXPECT_EQ(kv_iter(root.get(), "a", &it), nullptr);
    // The same position went through every iterator call above, on a null node and on an empty
    // one, and none of them may move it.
    EXPECT_EQ(it, 0u);
    // With one pair under another key, the look-ups now have to scan and miss instead of stopping
    // at an empty buffer.
    vdf_kv_append(root.get(), "b", "1");
    EXPECT_EQ(kv_get(root.get(), "a", def), def);
    EXPECT_EQ(kv_get_int(root.get(), "a", -3), -3);
    EXPECT_EQ(kv_get_float(root.get(), "a", 2.5f), 2.5f);
}

TEST(VdfTree, RepeatedKeysFirstWinsAndIterVisitsAll) {
    tree_ptr root = make_root();
    vdf_kv_append(root.get(), "visgroupid", "3");
    vdf_kv_append(root.get(), "other", "x");
    vdf_kv_append(root.get(), "visgroupid", "7");
    EXPECT_STREQ(kv_get(root.get(), "visgroupid", nullptr), "3");

    uint32_t it = 0;
    EXPECT_STREQ(kv_iter(root.get(), "visgroupid", &it), "3");
    // The position is the index just after the match. The first hit at index 0 leaves 1; the next
    // search steps over "other" at index 1, hits index 2 and leaves 3.
    EXPECT_EQ(it, 1u);
    EXPECT_STREQ(kv_iter(root.get(), "visgroupid", &it), "7");
    EXPECT_EQ(it, 3u);
    EXPECT_EQ(kv_iter(root.get(), "visgroupid", &it), nullptr);
    EXPECT_EQ(it, 3u);
    it = 10;
    EXPECT_EQ(kv_iter(root.get(), "visgroupid", &it), nullptr);
    EXPECT_EQ(it, 10u) << "a position past the end stays where it was";
}

TEST(VdfTree, ComparisonsAreExact) {
    tree_ptr root = make_root();
    // The near misses are stored first, one differing in case and one by a trailing space, so a
    // looser comparison would return "1" or "2" instead of "3".
    vdf_kv_append(root.get(), "Origin", "1");
    vdf_kv_append(root.get(), "origin ", "2");
    vdf_kv_append(root.get(), "origin", "3");
    EXPECT_STREQ(kv_get(root.get(), "origin", nullptr), "3");
    vdf_create_node(root.get(), "Solid");
    vdf_node* solid = vdf_create_node(root.get(), "solid");
    EXPECT_EQ(vdf_next(root.get(), "solid", nullptr), solid);
    // A prefix of a stored name is not a match either.
    EXPECT_EQ(vdf_next(root.get(), "soli", nullptr), nullptr);
}

TEST(VdfTree, ChildWalking) {
    tree_ptr root = make_root();
    vdf_node* a = vdf_create_node(root.get(), "solid");
    vdf_node* b = vdf_create_node(root.get(), "entity");
    vdf_node* unnamed = vdf_create_node(root.get(), nullptr);
    vdf_node* c = vdf_create_node(root.get(), "solid");

    std::vector<vdf_node*> all;
    uint32_t it = 0;
    while (vdf_node* n = vdf_next(root.get(), nullptr, &it)) all.push_back(n);
    // A null name matches every child, including the one that has no name itself.
    EXPECT_EQ(all, (std::vector<vdf_node*>{a, b, unnamed, c}));
    EXPECT_EQ(it, 4u);

    std::vector<vdf_node*> solids;
    it = 0;
    while (vdf_node* n = vdf_next(root.get(), "solid", &it)) solids.push_back(n);
    // A search by name has to step over the unnamed child, whose name pointer is null, to reach
    // the second match at index 3.
    EXPECT_EQ(solids, (std::vector<vdf_node*>{a, c}));
    EXPECT_EQ(it, 4u) << "the position stays after the last match when nothing more is found";

    // Without a position each call starts from the first child, so repeating it gives the same
    // node.
    EXPECT_EQ(vdf_next(root.get(), "solid", nullptr), a);
    EXPECT_EQ(vdf_next(root.get(), "solid", nullptr), a);
    it = 1;
    EXPECT_EQ(vdf_next(root.get(), "entity", &it), b);
    EXPECT_EQ(it, 2u);
    EXPECT_EQ(vdf_next(root.get(), "entity", &it), nullptr);
    // A failed search leaves the position at 2; it does not run on to the child count of 4.
    EXPECT_EQ(it, 2u);
}

TEST(VdfTree, ScalarConversions) {
    tree_ptr root = make_root();
    vdf_kv_append(root.get(), "a", "12abc");
    vdf_kv_append(root.get(), "b", "abc");
    vdf_kv_append(root.get(), "c", "  -42");
    vdf_kv_append(root.get(), "d", "99999999999999999999");
    vdf_kv_append(root.get(), "e", "-0.5e2xyz");
    vdf_kv_append(root.get(), "f", "1e300");
    vdf_kv_append(root.get(), "g", "-1e300");
    vdf_kv_append(root.get(), "h", "3.4028235e38");
    // Conversion stops at the first character that does not belong to the number, so "12abc" gives
    // 12.
    EXPECT_EQ(kv_get_int(root.get(), "a", 5), 12);
    EXPECT_EQ(kv_get_int(root.get(), "b", 5), 0) << "an existing pair converts, the default is not used";
    EXPECT_EQ(kv_get_int(root.get(), "c", 5), -42);
    // A value beyond the 32-bit range is clamped to the limit rather than wrapped.
    EXPECT_EQ(kv_get_int(root.get(), "d", 5), INT32_MAX);
    EXPECT_EQ(kv_get_float(root.get(), "e", 1.0f), -50.0f);
    EXPECT_EQ(kv_get_float(root.get(), "b", 1.0f), 0.0f);
    // 1e300 fits a double but not a float, so narrowing must give infinity with the sign kept.
    EXPECT_EQ(kv_get_float(root.get(), "f", 1.0f), INFINITY);
    EXPECT_EQ(kv_get_float(root.get(), "g", 1.0f), -INFINITY);
    // As a double this text lies slightly above FLT_MAX yet still rounds down to it, so a plain
    // "greater than FLT_MAX" test before narrowing would wrongly give infinity.
    EXPECT_EQ(kv_get_float(root.get(), "h", 1.0f), FLT_MAX)
        << "rounds to the largest float, as hardware would";
}

// The length of expected also sizes the output buffer, so it must be at least count. Where it is
// longer, the extra elements act as guards: with a count of 3 and four elements, the last must
// still be -1.
struct array_case {
    const char* label;
    const char* text;
    uint32_t count;
    std::vector<float> expected; // untouched elements keep the sentinel -1
};

// Lets gtest print the label when a case fails, instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const array_case& c) {
    return os << c.label;
}

class VdfTokenizer : public testing::TestWithParam<array_case> {};

TEST_P(VdfTokenizer, SplitsIntoFloats) {
    const array_case& c = GetParam();
    std::vector<float> out(c.expected.size(), -1.0f);
    kv_parse_array(c.text, sizeof(float), c.count, vdf_str_to_float, out.data());
    EXPECT_EQ(out, c.expected) << "text: " << (c.text ? c.text : "(null)");
}

// Brackets and white space end a token; a comma does not, so "1,2,3" is a single token that
// converts to 1 and leaves two sentinels. A word is a token too and stores 0. Labels become test
// names, so each must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, VdfTokenizer,
    testing::Values(
        array_case{"three_bracketed_groups", "(1 2 3) (4 5 6) (7 8 9)", 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        array_case{"stops_at_the_count", "[0 0 1 0] 0.25", 4, {0, 0, 1, 0}},
        array_case{"reads_past_the_bracket", "[0 0 1 0] 0.25", 5, {0, 0, 1, 0, 0.25f}},
        array_case{"comma_is_not_a_separator", "1,2,3", 3, {1, -1, -1}},
        array_case{"fewer_numbers_than_asked", "1 2", 3, {1, 2, -1}},
        array_case{"more_numbers_than_asked", "1 2 3 4 5", 3, {1, 2, 3, -1}},
        array_case{"tabs_and_spaces", "\t 7\t\t8  ", 3, {7, 8, -1}},
        array_case{"nested_brackets", "(((5)))[6]", 3, {5, 6, -1}},
        array_case{"empty_text", "", 3, {-1, -1, -1}}, array_case{"null_text", nullptr, 3, {-1, -1, -1}},
        array_case{"only_spaces", "   ", 3, {-1, -1, -1}}, array_case{"count_zero", "1 2 3", 0, {-1, -1}},
        array_case{"word_reads_as_zero", "x 2", 2, {0, 2}}),
    [](const testing::TestParamInfo<array_case>& info) { return std::string(info.param.label); });

TEST(VdfTokenizerLimits, TokenKeepsItsFirst63Bytes) {
    // 70 digits: only the first 63 reach the converter, and the token still ends at the separator.
    std::string digits(70, '1');
    std::string text = digits + " 5";
    std::vector<std::string> seen;
    struct capture {
        static void convert(const char* token, void* element) {
            static_cast<std::vector<std::string>*>(element)->push_back(token);
        }
    };
    // A stride of 0 hands every token the same element: the capture vector.
    kv_parse_array(text.c_str(), 0, 4, capture::convert, &seen);
    // Four tokens were allowed but the text holds two; the digits past the 63rd are dropped and do
    // not come back as a token of their own.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::string(63, '1'));
    EXPECT_EQ(seen[1], "5");

    double value = 0;
    kv_parse_array(digits.c_str(), sizeof(double), 1, vdf_str_to_double, &value);
    // Here the long token ends with the text, not at a separator. 63 ones are about 1.1e62 and all
    // 70 would be about 1.1e69, so a missing cut shows clearly.
    EXPECT_DOUBLE_EQ(value, std::strtod(std::string(63, '1').c_str(), nullptr));
}

TEST(VdfTokenizerLimits, TypedArrayAccessors) {
    tree_ptr root = make_root();
    vdf_kv_append(root.get(), "plane", "(0 0 1.5) (2 3 4) (-5 6 7)");
    vdf_kv_append(root.get(), "ints", "10 -20 30x");
    vdf_kv_append(root.get(), "empty", "");

    double plane[9] = {};
    // The three groups are flattened into nine consecutive doubles in text order.
    kv_double_array(root.get(), "plane", 9, plane);
    const double expected_plane[9] = {0, 0, 1.5, 2, 3, 4, -5, 6, 7};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(plane[i], expected_plane[i]) << i;

    int32_t ints[4] = {9, 9, 9, 9};
    kv_int_array(root.get(), "ints", 4, ints);
    EXPECT_EQ(ints[0], 10);
    EXPECT_EQ(ints[1], -20);
    EXPECT_EQ(ints[2], 30);
    // Four were asked for and three are present, so the last element keeps what the caller put
    // there.
    EXPECT_EQ(ints[3], 9);

    float f[3] = {4, 4, 4};
    // An empty value, a missing key and a null node all leave the output untouched; there is no
    // zero fill.
    kv_float_array(root.get(), "empty", 3, f);
    kv_float_array(root.get(), "missing", 3, f);
    kv_float_array(nullptr, "plane", 3, f);
    EXPECT_EQ(f[0], 4);
    EXPECT_EQ(f[2], 4);
    kv_float_array(root.get(), "plane", 2, f);
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[1], 0);
    // A count of 2 stops before the third number, 1.5, so the old 4 remains.
    EXPECT_EQ(f[2], 4);
}

TEST(VdfTree, FreesDeepAndWideTreesOnASmallStack) {
    // A release that recursed once per level would need megabytes of stack for this tree; on a
    // thread of 256 KB it crashes the test. Leaks and double frees show under the sanitizer build.
    vdf_node* root = vdf_create_node(nullptr, nullptr);
    // Each new node becomes the parent of the next, giving a chain 200000 levels deep with one
    // pair on each level.
    vdf_node* at = root;
    for (int i = 0; i < 200000; ++i) {
        vdf_kv_append(at, "id", "1");
        at = vdf_create_node(at, "solid");
    }
    // These siblings hang beside the chain on the same root, so one release has to handle both
    // shapes.
    for (int i = 0; i < 1000; ++i) vdf_kv_append(vdf_create_node(root, "side"), "plane", "(0 0 0)");

    struct job {
        vdf_node* root;
        bool done = false;
    } work{root};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 262144 bytes across 200000 levels is little more than one byte per level, far less than any
    // call frame.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // needs; the tree travels through the void pointer.
    const auto release = [](void* p) -> void* {
        auto* w = static_cast<job*>(p);
        vdf_free_r(w->root);
        w->done = true;
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, release, &work), 0);
    // The thread holds a pointer to work on this stack frame, so it must finish before the frame
    // goes. The join also makes its write to done visible here.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(work.done);
}

} // namespace
