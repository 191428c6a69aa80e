// The line parser: statements, quoting, comments, line ends, error reports and recovery.
#include "core/qvl_core.h"
#include "keyvalues/vdf.h"
#include "vdf_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using vdf_test::dump;
using vdf_test::error_line;
using vdf_test::parse_text;

// One row of the table: the text to parse and what must come out of it. Messages and errors are
// kept apart because not every report counts as an error. A quote still open at the line end and
// an overlong block name both log a message yet leave the count at 0.
struct parse_case {
    const char* label;
    std::string text;
    std::string tree;                  // dump() of the root
    std::vector<std::string> messages; // log_error messages, in order
    uint32_t errors;                   // of which "Unexpected token" reports
};

// GoogleTest finds this overload by argument lookup and prints the label for a failed case instead
// of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const parse_case& c) {
    return os << c.label;
}

// Test names from the case labels, so a failure names the case rather than its index.
std::string case_name(const testing::TestParamInfo<parse_case>& info) {
    // GoogleTest accepts only letters, digits and underscores here and needs each name to be
    // unique within a suite, so labels must keep to that.
    return info.param.label;
}

class VdfParse : public testing::TestWithParam<parse_case> {};

TEST_P(VdfParse, BuildsTreeAndReports) {
    const parse_case& c = GetParam();
    vdf_test::parse_result r = parse_text(c.text);
    EXPECT_EQ(dump(r.root.get()), c.tree);
    // The expected lines are joined into one string and compared with the whole of stderr, so a
    // missing, surplus or reordered message fails, and an empty list demands silence.
    std::string expected;
    for (const std::string& m : c.messages) expected += error_line(m);
    EXPECT_EQ(r.stderr_text, expected);
    EXPECT_EQ(r.errors, c.errors);
}

// Eight lines, each ended by a line feed. The context test below relies on that count.
const std::string kExample = "\"world\"\n"
                             "{\n"
                             "\t\"id\" \"1\"\n"
                             "\t\"solid\"\n"
                             "\t{\n"
                             "\t\t\"id\" \"2\"\n"
                             "\t}\n"
                             "}\n";

// Puts a carriage return before each line feed without looking for one already there, so the input
// must use bare line feeds.
std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Longer than the 2047 bytes a block name may have, so it is cut when used as a name but survives
// whole as a key or value.
const std::string kLongName(3000, 'n');

// Inputs accepted without any message. Two tokens on a line make a pair; a single token names the
// block that a brace on a later line opens. The line feed is what completes a statement, so in
// last_line_without_line_feed the pair c=d is dropped silently and only a=b remains. In
// backslash_is_ordinary the quote after the final backslash still closes the value. Blocks left
// open at the end of the text stay in the tree with what they hold.
INSTANTIATE_TEST_SUITE_P(
    Statements, VdfParse,
    testing::Values(
        parse_case{"empty", "", "", {}, 0}, parse_case{"example", kExample, "world{id=1 solid{id=2}}", {}, 0},
        parse_case{"example_crlf", with_crlf(kExample), "world{id=1 solid{id=2}}", {}, 0},
        parse_case{"blank_and_comment_lines", "\n\n// top\n   \t\n\"a\" \"b\" // trailing\n", "a=b", {}, 0},
        parse_case{"unquoted_words", "key value\n", "key=value", {}, 0},
        parse_case{"free_indentation", " \t \"k\"\t  \t\"v\"  \t\n", "k=v", {}, 0},
        parse_case{"third_token_ignored", "\"a\" \"b\" \"c\"\n", "a=b", {}, 0},
        parse_case{"adjacent_quotes_one_token", "\"a\"\"b\"\n{\n}\n", "a{}", {}, 0},
        parse_case{"braces_and_comment_in_quotes", "\"k\" \"x // {y} }\"\n", "k=x // {y} }", {}, 0},
        parse_case{"comment_cuts_unquoted", "key val//comment\n", "key=val", {}, 0},
        parse_case{"single_slash_is_ordinary", "a/b c/d\n", "a/b=c/d", {}, 0},
        parse_case{"empty_quoted_tokens", "\"\" \"\"\n\"\"\n{\n}\n", "= {}", {}, 0},
        parse_case{"backslash_is_ordinary", "\"p\" \"a\\\\b\\\"\n", "p=a\\\\b\\", {}, 0},
        parse_case{"duplicates_kept",
                   "\"k\" \"1\"\n\"k\" \"2\"\n\"s\"\n{\n}\n\"s\"\n{\n}\n",
                   "k=1 k=2 s{} s{}",
                   {},
                   0},
        parse_case{"blocks_left_open", "\"a\"\n{\n\"k\" \"v\"\n\"b\"\n{\n", "a{k=v b{}}", {}, 0},
        parse_case{"last_line_without_line_feed", "\"a\" \"b\"\n\"c\" \"d\"", "a=b", {}, 0},
        parse_case{"ends_inside_quote", "\"a\" \"b\"\n\"c\" \"unterminated", "a=b", {}, 0},
        parse_case{"ends_inside_comment", "\"a\" \"b\" // no line feed", "a=b", {}, 0},
        parse_case{"ends_after_brace", "\"a\"\n{", "a{}", {}, 0},
        parse_case{"rest_of_brace_line_skipped", "\"a\"\n{ \"k\" \"v\"\n} \"x\" \"y\"\n", "a{}", {}, 0}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Errors, VdfParse,
    testing::Values(
        parse_case{"missing_closing_quote",
                   "\"k\" \"v\n\"a\" \"b\"\n",
                   "k=v a=b",
                   {"Unexpected end of line character (Line: 1)\n"},
                   0},
        parse_case{"missing_closing_quote_crlf",
                   "\"x\" \"y\"\r\n\"k\" \"v w\r\n\"a\" \"b\"\r\n",
                   "x=y k=v w a=b",
                   {"Unexpected end of line character (Line: 2)\n"},
                   0},
        parse_case{"missing_quote_on_key",
                   "\"k\n\"a\"\n{\n}\n",
                   "a{}",
                   {"Unexpected end of line character (Line: 1)\n", "Unexpected token 'k' (Line: 2)\n"},
                   1},
        parse_case{
            "surplus_close_at_top", "}\n\"a\" \"b\"\n", "a=b", {"Unexpected token '}' (Line: 1)\n"}, 1},
        parse_case{"surplus_close_line_counts_braces",
                   "// c\n\"w\"\n{\n}\n\n}\n",
                   "w{}",
                   {"Unexpected token '}' (Line: 6)\n"},
                   1},
        parse_case{
            "open_without_name", "{\n\"k\" \"v\"\n}\n", "{k=v}", {"Unexpected token '{' (Line: 1)\n"}, 1},
        // The name pending from line 1 is used again (it is never cleared); "solid" stays in the
        // key slot and is dropped when the text ends.
        parse_case{"name_and_brace_on_one_line",
                   "\"world\"\n{\n\"solid\" {\n}\n}\n",
                   "world{world{}}",
                   {"Unexpected token '{' (Line: 3)\n"},
                   1},
        // The token before the brace is completed at the next line end, in the new child.
        parse_case{"token_before_brace_completed_later",
                   "\"a\"\n{\n\"b\" {\n\"v\"\n}\n}\n",
                   "a{a{b=v}}",
                   {"Unexpected token '{' (Line: 3)\n"},
                   1},
        parse_case{"unquoted_name_runs_into_brace",
                   "world{\n\"id\" \"1\"\n}\n",
                   "{world=1}",
                   {"Unexpected token '{' (Line: 1)\n"},
                   1},
        parse_case{"pair_after_single_token_line",
                   "\"name\"\n\"k\" \"v\"\n{\n\"x\" \"y\"\n}\n",
                   "k=v name{x=y}",
                   {"Unexpected token 'name' (Line: 2)\n", "Unexpected token 'name' (Line: 2)\n"},
                   2},
        parse_case{"second_single_token_line_replaces_name",
                   "\"a\"\n\"b\"\n{\n}\n",
                   "b{}",
                   {"Unexpected token 'a' (Line: 2)\n"},
                   1},
        // Past the second token quotes are not scanned, so a brace in such text is a brace.
        parse_case{"brace_in_ignored_quotes",
                   "\"a\" \"b\" \"{\"\n\"k\" \"v\"\n",
                   "{a=b}",
                   {"Unexpected token '{' (Line: 1)\n"},
                   1},
        parse_case{"comment_in_ignored_quotes", "\"a\" \"b\" \"c // d\n\"k\" \"v\"\n", "a=b k=v", {}, 0},
        parse_case{"long_block_name_cut",
                   "\"" + kLongName + "\"\n{\n}\n",
                   std::string(2047, 'n') + "{}",
                   {"Block name longer than 2047 bytes, cut to its first 2047 (Line: 1)\n"},
                   0},
        parse_case{"long_pair_kept_whole",
                   "\"" + kLongName + "\" \"" + kLongName + "\"\n",
                   kLongName + "=" + kLongName,
                   {},
                   0}),
    case_name);

TEST(VdfParseContext, CountsLinesAndLeavesCursorOnTerminator) {
    std::string text = kExample + "\"tail\" \"x\"";
    // The parser writes terminators into the text it is given, so it gets a writable copy that
    // ends in a zero byte.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    qvl_fixture::kv_parse p;
    p.feed(buffer.data());
    const vdf_ctx& ctx = p.ctx;
    const vdf_node* root = p.root.get();
    // Counting starts at 1 and the example adds eight line feeds; the tail line has none.
    EXPECT_EQ(ctx.lines, 9u);
    EXPECT_EQ(ctx.cursor, buffer.data() + text.size());
    EXPECT_EQ(ctx.current, root);
    // Closing a block does not clear the name, so the last one read is still here after both
    // blocks are closed.
    EXPECT_STREQ(ctx.name, "solid");
    EXPECT_EQ(ctx.expect_block, 0);
    // The unfinished last line keeps its tokens in the context, pointing into the buffer.
    ASSERT_NE(ctx.tokens[0], nullptr);
    // Comparing equal as a C string shows that the closing quote was overwritten with a
    // terminator.
    EXPECT_STREQ(ctx.tokens[0], "tail");
    // The index is 1 rather than 2 although both tokens were read: a closing quote alone does not
    // move on to the next slot.
    EXPECT_EQ(ctx.token_index, 1u);
}

TEST(VdfParseContext, NeverClimbsAboveTheGivenNode) {
    // Parsing into a node that already sits in a tree: a surplus brace must not move the
    // parse out into the enclosing tree.
    vdf_test::tree_ptr outer(vdf_create_node(nullptr, "outer"));
    vdf_node* inner = vdf_create_node(outer.get(), "inner");
    std::string text = "}\n\"k\" \"v\"\n";
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    vdf_ctx ctx{};
    // The root member is the upper limit for closing braces. With current equal to it, a closing
    // brace is reported instead of moving to the parent.
    ctx.root = ctx.current = inner;
    ctx.lines = 1;
    testing::internal::CaptureStderr();
    vdf_parse_feedbuffer(&ctx, buffer.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), error_line("Unexpected token '}' (Line: 1)\n"));
    EXPECT_EQ(dump(inner), "k=v");
    // Had the brace moved the parse up to the parent, the pair k=v would have landed here.
    EXPECT_EQ(outer->pairs, nullptr);
}

// Drives the line helpers one at a time, setting the cursor by hand. The result is 1 for a
// carriage return, 2 for a line feed and 0 for any other character; both line end characters are
// overwritten with a terminator, so the text must be a writable array.
TEST(VdfParseSteps, LineControlAndWaitEndl) {
    char text[] = "\r\nab\rc\nd";
    qvl_fixture::kv_parse p;
    vdf_ctx& ctx = p.ctx;
    ctx.cursor = text;
    EXPECT_EQ(vdf_line_control(&ctx), 1);
    EXPECT_EQ(text[0], '\0');
    ctx.cursor = text + 1;
    char token[] = "ab";
    ctx.tokens[0] = token; // a pending single token: the line feed completes it as a block name
    EXPECT_EQ(vdf_line_control(&ctx), 2);
    EXPECT_EQ(text[1], '\0');
    EXPECT_EQ(ctx.lines, 2u);
    EXPECT_EQ(ctx.tokens[0], nullptr);
    EXPECT_EQ(ctx.expect_block, 1);
    EXPECT_STREQ(ctx.name, "ab");
    ctx.cursor = text + 2;
    EXPECT_EQ(vdf_line_control(&ctx), 0);

    // Runs from index 2 to the line feed at index 6 and leaves it in place, uncounted, so that the
    // normal line handling can still complete the line.
    vdf_wait_endl(&ctx);
    EXPECT_EQ(ctx.cursor, text + 6);
    EXPECT_EQ(text[4], '\0') << "carriage returns on the way are cut";
    EXPECT_EQ(text[6], '\n');
    ctx.cursor = text + 7;
    vdf_wait_endl(&ctx);
    EXPECT_EQ(ctx.cursor, text + 8) << "stops on the terminator";

    // A nonzero index makes the reset visible. The line count goes from 2 to 3 here, which also
    // shows that the waits above added nothing.
    ctx.token_index = 1;
    vdf_newln(&ctx);
    EXPECT_EQ(ctx.lines, 3u);
    EXPECT_EQ(ctx.token_index, 0u);
}

TEST(VdfParseSteps, StructureStringAndTokenStart) {
    char text[] = "{}x\"body\" rest";
    qvl_fixture::kv_parse p;
    vdf_ctx& ctx = p.ctx;
    const qvl_fixture::tree_ptr& root = p.root;
    // Sets up by hand the state that a line holding only the name blk would leave, since an
    // opening brace is accepted only while a block is expected.
    std::strcpy(ctx.name, "blk");
    ctx.expect_block = 1;

    ctx.cursor = text;
    EXPECT_EQ(vdf_parse_structure(&ctx), 1);
    ASSERT_EQ(qvl_sb_count(root->children), 1u);
    EXPECT_EQ(ctx.current, root->children[0]);
    EXPECT_STREQ(ctx.current->name, "blk");
    // Cleared by the opening brace, so another one without a new name in between would be
    // reported.
    EXPECT_EQ(ctx.expect_block, 0);
    ctx.cursor = text + 1;
    EXPECT_EQ(vdf_parse_structure(&ctx), 1);
    EXPECT_EQ(ctx.current, root.get());
    ctx.cursor = text + 2;
    EXPECT_EQ(vdf_parse_structure(&ctx), 0);

    // Index 4 is the first character inside the quotes. The token start is recorded there, then
    // the string scan ends at the quote at index 8 and leaves the cursor on 9.
    ctx.cursor = text + 4;
    vdf_parse_begin_token(&ctx, ctx.cursor);
    vdf_parse_string(&ctx);
    EXPECT_EQ(ctx.cursor, text + 9) << "continues after the closing quote";
    EXPECT_STREQ(ctx.tokens[0], "body");

    // A full line: starting a token is ignored rather than written past the two slots.
    ctx.token_index = 2;
    vdf_parse_begin_token(&ctx, text + 10);
    EXPECT_EQ(ctx.token_index, 2u);
    EXPECT_EQ(ctx.tokens[0], text + 4);
    EXPECT_EQ(ctx.tokens[1], nullptr);
}

// Gives the file tests a scratch directory. The process id keeps test processes running at the
// same time apart; tests within one process reuse the path, so it is removed after each.
class VdfLoad : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("qvl_kv_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = dir_ / name;
        // Binary mode keeps carriage returns and zero bytes as given. The temporary stream is
        // closed at the end of this statement, so the file is complete before its path is
        // returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(VdfLoad, OpensFileIntoNewRoot) {
    const std::string path = write("a.vmf", with_crlf(kExample));
    vdf_test::tree_ptr root(vdf_open_file(path.c_str()));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->name, nullptr);
    EXPECT_EQ(dump(root.get()), "world{id=1 solid{id=2}}");

    // An empty file still yields a root, which sets it apart from a missing file, where the result
    // is null.
    const std::string empty = write("empty.vmf", "");
    vdf_test::tree_ptr empty_root(vdf_open_file(empty.c_str()));
    ASSERT_NE(empty_root, nullptr);
    EXPECT_EQ(empty_root->pairs, nullptr);
    EXPECT_EQ(empty_root->children, nullptr);
}

TEST_F(VdfLoad, MissingFileLeavesNodeUntouched) {
    const std::string path = (dir_ / "missing.vmf").string();
    EXPECT_EQ(vdf_open_file(path.c_str()), nullptr);
    vdf_test::tree_ptr root(vdf_create_node(nullptr, "keep"));
    vdf_kv_append(root.get(), "a", "b");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Failure is told by the return value alone: both output streams must stay empty and the node
    // keeps its pair.
    EXPECT_EQ(vdf_load_into(path.c_str(), root.get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dump(root.get()), "a=b");
}

TEST_F(VdfLoad, LoadsIntoExistingNodeAndKeepsWhatItHeld) {
    const std::string path = write("b.vmf", "\"k\" \"v\"\n");
    vdf_test::tree_ptr root(vdf_create_node(nullptr, nullptr));
    vdf_kv_append(root.get(), "first", "1");
    EXPECT_EQ(vdf_load_into(path.c_str(), root.get()), 1);
    // Loaded pairs are added after those already in the node.
    EXPECT_EQ(dump(root.get()), "first=1 k=v");
}

TEST_F(VdfLoad, ZeroByteEndsTheTextWithAWarning) {
    static const char bytes[] = "\"a\" \"b\"\n\"c\" \"d\"\n\0\"e\" \"f\"\n";
    // The explicit length keeps the zero byte inside the string, where construction from a plain
    // pointer would stop, and the minus one drops the terminator of the literal.
    const std::string path = write("z.vmf", std::string(bytes, sizeof bytes - 1));
    testing::internal::CaptureStdout();
    vdf_test::tree_ptr root(vdf_open_file(path.c_str()));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dump(root.get()), "a=b c=d");
    EXPECT_NE(out.find("holds a zero byte on line 3"), std::string::npos) << out;
}

} // namespace
