// The writer: top-level form, block layout, unescaped text, failures to create a file, and the
// write-parse-write round trip on fixtures and on the shared corpus of real maps.
#include "core/qvl_core.h"
#include "fixtures/vmf_writer.h"
#include "keyvalues/vdf.h"
#include "vdf_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vdf_test::dump;
using vdf_test::parse_text;
using vdf_test::tree_ptr;

// What a writer puts on a stream, read back from a temporary file (binary, so line ends stay).
// The file is named by this process and a serial rather than taken from tmpfile, whose name
// series Windows' C library shares between processes, so suites run side by side met in it.
template <typename F>
std::string written_by(F&& write) {
    // The counter belongs to one instantiation of the template, so the lambdas of out_text and
    // indent_text count separately and both start at 0. Their names may repeat within the process
    // because a call removes its file before it returns.
    static int serial = 0;
    const fs::path path = fs::temp_directory_path() /
                          ("qvl_vdf_write_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
    FILE* file = std::fopen(path.string().c_str(), "w+b");
    // A caller that compares with a fixed text then fails with this readable string instead of
    // passing a null stream to the writer.
    if (!file) return "(no temporary file)";
    write(file);
    // A stream open for update needs a flush or a reposition between writing and reading; the
    // rewind below then starts the reading at byte 0.
    std::fflush(file);
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    // With an error code, remove reports a failure there instead of throwing, so a file that
    // cannot be deleted does not spoil the result.
    std::error_code ec;
    fs::remove(path, ec);
    return text;
}

// A node's contents stand at depth + 1, so the default depth of -1 without a header puts them in
// column zero, which is the top-level form.
std::string out_text(const vdf_node* node, int32_t depth = -1, int32_t with_header = 0) {
    return written_by([&](FILE* file) { vdf_out(node, depth, with_header, file); });
}

std::string indent_text(int32_t count) {
    return written_by([&](FILE* file) { vdf_out_indent(count, file); });
}

// Opened as binary so that line ends are compared as they are on disk. A missing file gives the
// same empty string as an empty one, so a test that cares must ask for existence separately.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The tree of the two-block example: world with id 1 and a solid with id 2.
tree_ptr example_tree() {
    // The root sits in the owning pointer; world is a plain pointer into the tree and must not be
    // used after the root is gone.
    tree_ptr root(vdf_create_node(nullptr, nullptr));
    vdf_node* world = vdf_create_node(root.get(), "world");
    vdf_kv_append(world, "id", "1");
    vdf_kv_append(vdf_create_node(world, "solid"), "id", "2");
    return root;
}

// The expected bytes for example_tree, shared by the stream, vdf_save and vdf_print tests, so the
// three routes are held to the same output.
const char kExampleText[] = "\"world\"\n"
                            "{\n"
                            "\t\"id\" \"1\"\n"
                            "\t\"solid\"\n"
                            "\t{\n"
                            "\t\t\"id\" \"2\"\n"
                            "\t}\n"
                            "}\n";

TEST(VdfWrite, IndentWritesTabsOnlyForPositiveCounts) {
    EXPECT_EQ(indent_text(0), "");
    EXPECT_EQ(indent_text(-5), "");
    EXPECT_EQ(indent_text(3), "\t\t\t");
    EXPECT_EQ(indent_text(100), std::string(100, '\t'));
}

TEST(VdfWrite, TopLevelFormOfTheExample) {
    tree_ptr root = example_tree();
    EXPECT_EQ(out_text(root.get()), kExampleText);
}

TEST(VdfWrite, EmptyRootAndPairsOnlyRoot) {
    tree_ptr root(vdf_create_node(nullptr, nullptr));
    EXPECT_EQ(out_text(root.get()), "");
    vdf_kv_append(root.get(), "a", "1");
    // An empty value must still be written as a pair of quotes, otherwise the key would stand
    // alone on its line.
    vdf_kv_append(root.get(), "b", "");
    EXPECT_EQ(out_text(root.get()), "\"a\" \"1\"\n\"b\" \"\"\n");
}

TEST(VdfWrite, HeaderAtAGivenDepthAndPairsBeforeChildren) {
    tree_ptr root(vdf_create_node(nullptr, "entity"));
    vdf_create_node(root.get(), "editor"); // created before the pairs, still written after them
    vdf_kv_append(root.get(), "k", "v");
    vdf_kv_append(root.get(), "k", "w");
    vdf_create_node(root.get(), "editor");
    // With a header, the name and its braces stand at the given depth, here one tab, and the
    // contents at two. The repeated key stays as two pairs in order, and an empty child still gets
    // both braces.
    EXPECT_EQ(out_text(root.get(), 1, 1), "\t\"entity\"\n"
                                          "\t{\n"
                                          "\t\t\"k\" \"v\"\n"
                                          "\t\t\"k\" \"w\"\n"
                                          "\t\t\"editor\"\n"
                                          "\t\t{\n"
                                          "\t\t}\n"
                                          "\t\t\"editor\"\n"
                                          "\t\t{\n"
                                          "\t\t}\n"
                                          "\t}\n");
    // Without the header the node's own name and braces are left out, at any depth.
    EXPECT_EQ(out_text(root.get(), 0, 0),
              "\t\"k\" \"v\"\n\t\"k\" \"w\"\n\t\"editor\"\n\t{\n\t}\n\t\"editor\"\n\t{\n\t}\n");
}

TEST(VdfWrite, TextIsWrittenUnescaped) {
    tree_ptr root(vdf_create_node(nullptr, nullptr));
    vdf_kv_append(root.get(), "say", "a \"quoted\" word");
    vdf_kv_append(root.get(), "two", "line one\nline two");
    vdf_kv_append(root.get(), "path", "a\\b");
    const std::string text = out_text(root.get());
    EXPECT_EQ(text, "\"say\" \"a \"quoted\" word\"\n\"two\" \"line one\nline two\"\n\"path\" \"a\\b\"\n");
    // Read back, the quote splits the value differently: that is the format's limit, not a fault.
    vdf_test::parse_result back = parse_text(text);
    // The value ends at the first inner quote, which leaves the letter and the space before it.
    EXPECT_STREQ(kv_get(back.root.get(), "say", nullptr), "a ");
}

TEST(VdfWrite, ChildWithoutNameIsWrittenAsEmptyName) {
    tree_ptr root(vdf_create_node(nullptr, nullptr));
    vdf_kv_append(vdf_create_node(root.get(), nullptr), "k", "v");
    const std::string text = out_text(root.get());
    EXPECT_EQ(text, "\"\"\n{\n\t\"k\" \"v\"\n}\n");
    // The name comes back as an empty string, not null: dump would print a null name as "(null)",
    // and here nothing stands before the brace.
    EXPECT_EQ(dump(parse_text(text).root.get()), "{k=v}");
}

TEST(VdfWrite, DeepTreeClosesEveryLevel) {
    // The writer walks with a stack of its own; every level must close in order.
    constexpr int kDepth = 3000;
    tree_ptr root(vdf_create_node(nullptr, nullptr));
    vdf_node* at = root.get();
    for (int i = 0; i < kDepth; ++i) at = vdf_create_node(at, "b");
    vdf_kv_append(at, "k", "v");
    const std::string text = out_text(root.get());
    // Each level: name line and two brace lines at depth d; the pair at depth kDepth.
    const size_t tabs = 3 * (size_t{kDepth} * (kDepth - 1) / 2) + kDepth;
    EXPECT_EQ(text.size(), tabs + size_t{kDepth} * (4 + 2 + 2) + 8);
    EXPECT_EQ(std::count(text.begin(), text.end(), '{'), kDepth);
    // Four bytes of name line, two of brace line, then one tab and the quote that opens the
    // child's name.
    EXPECT_EQ(text.substr(0, 8), "\"b\"\n{\n\t\"");
}

// Gives a test its own folder, named by process id so that parallel runs stay apart. The framework
// calls SetUp and TearDown around each test, so no files pass from one to the next.
class VdfSave : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qvl_kvw_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    // Deletes recursively, so dir_ must stay the folder made in SetUp.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(VdfSave, WritesTopLevelFormAndTruncates) {
    const fs::path path = dir_ / "out.vmf";
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // vdf_save opens the file.
    std::ofstream(path) << "old contents that are longer than what follows\n";
    tree_ptr root = example_tree();
    vdf_save(root.get(), path.string().c_str());
    EXPECT_EQ(slurp(path), kExampleText);

    tree_ptr empty(vdf_create_node(nullptr, nullptr));
    // The file now holds the 48 bytes of the example; saving an empty root must cut it to 0 and
    // still leave the file in place.
    vdf_save(empty.get(), path.string().c_str());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(VdfSave, FileThatCannotBeCreatedIsReported) {
    tree_ptr root = example_tree();
    // The parent folder is absent, so opening fails, and the last check shows that vdf_save does
    // not create the folder itself.
    const fs::path path = dir_ / "no_such_folder" / "out.vmf";
    testing::internal::CaptureStderr();
    vdf_save(root.get(), path.string().c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, vdf_test::error_line("Could not create file '" + path.string() +
                                        "' (No such file or directory)\n"));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(VdfSave, WriteFailureIsReported) {
#ifdef _WIN32
    GTEST_SKIP() << "no full device for a Windows program (Linux only; not on Windows)";
#endif
    // This device opens normally and refuses writes for lack of space. A buffered stream can hold
    // the short example and meet the error as late as the flush or close, so checking the open
    // alone would not catch it.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fill";
    tree_ptr root = example_tree();
    testing::internal::CaptureStderr();
    vdf_save(root.get(), "/dev/full");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              vdf_test::error_line("Could not write file '/dev/full' (No space left on device)\n"));
}

TEST(VdfPrint, WritesTopLevelFormToStandardOutput) {
    tree_ptr root = example_tree();
    testing::internal::CaptureStdout();
    vdf_print(root.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kExampleText);
}

// Writing a parsed text, parsing that and writing again must give the same bytes: the tree
// survives the writer whole.
void expect_round_trip(const vdf_node* root, const std::string& label) {
    // The two writings are compared, not the source text, because the first writing already drops
    // comments and normalises quoting and spacing. Values holding a quote do not belong here, as
    // they split when read back.
    const std::string first = out_text(root);
    vdf_test::parse_result again = parse_text(first);
    EXPECT_EQ(again.stderr_text, "") << label;
    EXPECT_EQ(again.errors, 0u) << label;
    const std::string second = out_text(again.root.get());
    // Compared as a plain condition so that a failure prints the label and sizes rather than two
    // whole map texts.
    EXPECT_TRUE(first == second) << label << ": the second writing differs (" << first.size() << " vs "
                                 << second.size() << " bytes)";
}

TEST(VdfRoundTrip, HandBuiltAndParsedTrees) {
    tree_ptr root = example_tree();
    vdf_kv_append(root.get(), "top", "level pair");
    vdf_kv_append(root.get(), "", "");
    // Braces, slashes, tabs and outer spaces are ordinary text inside quotes; the parser must not
    // take them for blocks or comments, nor trim them.
    vdf_node* odd = vdf_create_node(root.get(), "with { braces } and // slashes");
    vdf_kv_append(odd, "k { }", "v // not a comment");
    vdf_kv_append(odd, "tab\tin key", "  spaces  ");
    vdf_create_node(odd, "");
    expect_round_trip(root.get(), "hand built");

    // Loose text in every form the parser accepts: unquoted words, CRLF, comments, odd spacing.
    vdf_test::parse_result loose = parse_text(
        "// header\r\nversioninfo\r\n{\r\n  editorversion 400 // trailing\r\n\t\"x\"\t\"y\"\r\n}\r\n");
    // The comments are gone, the bare words are quoted, CRLF has become a single line feed and the
    // gap between key and value is one space.
    EXPECT_EQ(out_text(loose.root.get()),
              "\"versioninfo\"\n{\n\t\"editorversion\" \"400\"\n\t\"x\" \"y\"\n}\n");
    expect_round_trip(loose.root.get(), "loose text");
}

TEST(VdfRoundTrip, FixtureMap) {
    using namespace qvl_fixture;
    vmf_document doc;
    doc.visgroups.push_back({"walls", 1, {{"inner", 2, {}}}});
    vmf_solid box = vmf_box({-64, -64, 0}, {64, 64, 128});
    box.visgroup_ids = {1, 2};
    doc.world_solids.push_back(box);
    vmf_solid disp = vmf_box({0, 0, 0}, {256, 256, 16});
    vmf_box_side(disp, vmf_box_face::top).displacement = vmf_displacement{};
    doc.world_solids.push_back(disp);
    doc.world_solids.push_back(vmf_box({0, 0, 0}, {8, 8, 8}));
    doc.world_solids.back().hidden = true;
    doc.entities.push_back(vmf_prop("prop_static", "models/props/crate.mdl", {1, 2, 3}, {0, 90, 0}));
    doc.entities.push_back(vmf_func_instance("instances/a.vmf", {10, 0, 0}));
    doc.crlf = true;
    vdf_test::parse_result parsed = parse_text(doc.text());
    EXPECT_EQ(parsed.stderr_text, "");
    // An empty tree would pass the round trip trivially, since it writes nothing both times, so
    // the world block has to be there first.
    ASSERT_NE(vdf_next(parsed.root.get(), "world", nullptr), nullptr);
    expect_round_trip(parsed.root.get(), "fixture map");
}

TEST(VdfCorpus, EveryMapParsesCleanlyAndRoundTrips) {
    const fs::path maps = fs::path(QVL_CORPUS_DIR) / "maps";
    if (!fs::is_directory(maps)) GTEST_SKIP() << "no map corpus at " << maps;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(maps))
        if (entry.is_regular_file() && entry.path().extension() == ".vmf") files.push_back(entry.path());
    // Directory iteration has no fixed order; sorting makes failures appear in the same sequence
    // on each run.
    std::sort(files.begin(), files.end());
    if (files.empty()) GTEST_SKIP() << "no .vmf files under " << maps;
    for (const fs::path& file : files) {
        const std::string label = fs::relative(file, maps).string();
        testing::internal::CaptureStderr();
        tree_ptr root(vdf_open_file(file.string().c_str()));
        // This capture must end before expect_round_trip, which starts its own through parse_text;
        // the framework allows one stderr capture at a time.
        const std::string err = testing::internal::GetCapturedStderr();
        // A null root ends the whole test here because the lines below dereference it; the other
        // checks let the loop go on to the next map.
        ASSERT_NE(root, nullptr) << label;
        EXPECT_EQ(err, "") << label;
        EXPECT_NE(root->children, nullptr) << label << ": no blocks at all";
        expect_round_trip(root.get(), label);
    }
    std::printf("checked %zu maps under %s\n", files.size(), maps.string().c_str());
}

} // namespace
