// The option pass: argument vectors in, run record fields and messages out. Cases that end the
// process run the real program.
#include "common/capture.hpp"
#include "common/process.hpp"
#include "app/qvl_options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Holds all that one scan leaves behind. The words sit in a vector on the heap, so moving an
// outcome leaves the strings, and the pointers into them, where they are. Read the names only
// while the outcome they came from is alive.
struct scan_outcome {
    std::unique_ptr<std::vector<std::string>> args; // the record's names point into these
    qvl_api api;
    qvl::run_options options;
    qvl::scan_result result;
    std::string out;
    std::string err = {};
};

// Runs the option pass inside the test process on the given words, which leave out the program
// name, and captures both output streams. Words that make the scan end the process can't be tested
// here; those go through run_program further down.
scan_outcome scan(std::vector<std::string> words) {
    scan_outcome o{};
    o.args = std::make_unique<std::vector<std::string>>(std::move(words));
    auto& args = *o.args;
    // The program name goes in before any pointer is taken: inserting at the front moves the
    // strings, and pointers gathered earlier would no longer match them.
    args.insert(args.begin(), "Quorvel");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // As in main, the array ends with a null pointer that the count does not include.
    argv.push_back(nullptr);
    // Many scans run in one process, so the scanner is reset and the record filled with its
    // defaults each time; otherwise one test could depend on what an earlier one scanned.
    qvl::scanner_reset();
    qvl::api_defaults(o.api);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.result = qvl::scan_options(o.api, o.options, static_cast<int>(args.size()), argv.data());
    // Text still waiting in the C stream buffers has to reach the capture before it is read back.
    std::fflush(stdout);
    std::fflush(stderr);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

using qvl_test::error_line;

// The values a run has when no option is given. Sampling mode 2 is rgss, the third name in the
// list none, 2x, rgss, 8r. The heights are open at both ends, so each infinity is checked for its
// sign too.
TEST(Scanner, DefaultsWithOnlyTheMap) {
    const auto o = scan({"map.vmf"});
    ASSERT_EQ(o.result, qvl::scan_result::run);
    EXPECT_EQ(o.api.layer_count, 1);
    EXPECT_STREQ(o.api.layers[0].name, "map.vmf");
    EXPECT_EQ(o.api.layers[0].type, QVL_LAYER_MAP);
    EXPECT_EQ(o.api.padding, 128.0f);
    EXPECT_EQ(o.api.resolution, 1024);
    EXPECT_EQ(o.api.write_txt, 1);
    EXPECT_EQ(o.api.sampling_mode, 2);
    EXPECT_TRUE(std::isinf(o.api.min_z) && o.api.min_z < 0);
    EXPECT_TRUE(std::isinf(o.api.max_z) && o.api.max_z > 0);
    EXPECT_EQ(o.api.api_version, 1u);
    EXPECT_EQ(o.options.gameinfo, nullptr);
    EXPECT_EQ(o.options.extension, nullptr);
    EXPECT_FALSE(o.options.output_given);
    EXPECT_EQ(o.err, "");
}

// The member defaults repeat the scanner's own, so a row names just the fields its options change.
// If a default changes in the program, it must change here and in DefaultsWithOnlyTheMap as well.
struct field_case {
    const char* label = "";
    std::vector<std::string> args = {};
    float padding = 128.0f;
    int32_t resolution = 1024;
    int32_t sampling = 2;
    float min_z = -INFINITY;
    float max_z = INFINITY;
    int32_t write_txt = 1;
    std::string err = {};
};

TEST(Scanner, OptionValues) {
    // A long option may be cut short. --ma and --mi are the shortest forms that reach max and min,
    // since --m goes to multi-sample. Equal heights are accepted: a range is refused when min lies
    // above max, not when they meet.
    const field_case cases[] = {
        {.label = "short value", .args = {"map.vmf", "-r", "512"}, .resolution = 512},
        {.label = "value before map", .args = {"-r", "256", "map.vmf"}, .resolution = 256},
        {.label = "later value wins", .args = {"-r", "256", "map.vmf", "-r", "64"}, .resolution = 64},
        {.label = "resolution with a plus sign", .args = {"map.vmf", "-r", "+512"}, .resolution = 512},
        {.label = "largest resolution", .args = {"map.vmf", "-r", "65535"}, .resolution = 65535},
        {.label = "long prefix", .args = {"map.vmf", "--pad=64"}, .padding = 64},
        {.label = "full long name", .args = {"map.vmf", "--padding=32.5"}, .padding = 32.5f},
        {.label = "max prefix", .args = {"map.vmf", "--ma=5"}, .max_z = 5},
        {.label = "min prefix", .args = {"map.vmf", "--mi=5"}, .min_z = 5},
        {.label = "negative min after =", .args = {"map.vmf", "--min=-100"}, .min_z = -100},
        {.label = "exponent form", .args = {"map.vmf", "--max=1.5e3"}, .max_z = 1500},
        {.label = "equal heights", .args = {"map.vmf", "--min=64", "--max=64"}, .min_z = 64, .max_z = 64},
        {.label = "sampling 8r", .args = {"map.vmf", "--multi-sample=8r"}, .sampling = 3},
        {.label = "sampling none", .args = {"map.vmf", "--multi-sample=none"}, .sampling = 0},
        {.label = "sampling 2x", .args = {"map.vmf", "--multi-sample=2x"}, .sampling = 1},
        {.label = "no txt", .args = {"map.vmf", "--no-txt"}, .write_txt = 0},
    };
    // Every field is compared in every row, so an option that also changes a neighbouring field
    // fails. The layer count of 1 shows that a value such as the 256 in "-r 256 map.vmf" is not
    // taken for a layer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto o = scan(c.args);
        ASSERT_EQ(o.result, qvl::scan_result::run);
        EXPECT_EQ(o.api.layer_count, 1);
        EXPECT_STREQ(o.api.layers[0].name, "map.vmf");
        EXPECT_EQ(o.api.padding, c.padding);
        EXPECT_EQ(o.api.resolution, c.resolution);
        EXPECT_EQ(o.api.sampling_mode, c.sampling);
        EXPECT_EQ(o.api.min_z, c.min_z);
        EXPECT_EQ(o.api.max_z, c.max_z);
        EXPECT_EQ(o.api.write_txt, c.write_txt);
        EXPECT_EQ(o.err, c.err);
    }
}

// A long option without '=' gets one message for each option its name could begin, then a single
// hint, and the scan ends as a usage error.
TEST(Scanner, LongOptionsWithoutTheirValueAreAllNamedThenRefused) {
    const auto hint = [](const std::string& fix) {
        return error_line("Long options take their value after '=': " + fix + "\n");
    };
    const std::string padding = error_line("Long option 'padding' requires argument\n");
    // The word "--" has an empty name, which begins every long option that takes a value, so all
    // five complain. They do so in the scanner's order, and the hint names the first of them,
    // padding.
    const std::string five = padding + error_line("Long option 'multi-sample' requires argument\n") +
                             error_line("Long option 'extension' requires argument\n") +
                             error_line("Long option 'min' requires argument\n") +
                             error_line("Long option 'max' requires argument\n");
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        // The hint names the option typed, with the next argument when that can be its value.
        {{"--padding", "map.vmf"}, padding + hint("--padding=<value>")},
        {{"map.vmf", "--"}, five + hint("--padding=<value>")},
        {{"map.vmf", "--padding", "64"}, padding + hint("--padding=64")},
        {{"map.vmf", "--max", "512.5"},
         error_line("Long option 'max' requires argument\n") + hint("--max=512.5")},
        {{"map.vmf", "--extension", "qvl_radar"},
         error_line("Long option 'extension' requires argument\n") + hint("--extension=qvl_radar")},
        // The value after the option is read as a layer by the scanner, as it always was; the run is
        // refused rather than drawing a layer called 50.
        {{"map.vmf", "--min", "50"}, error_line("Long option 'min' requires argument\n") + hint("--min=50")},
        {{"map.vmf", "--mi", "--max"},
         error_line("Long option 'min' requires argument\n") +
             error_line("Long option 'max' requires argument\n") + hint("--min=<value>")},
    };
    for (const auto& c : cases) {
        // The second word labels the row, so each row needs at least two words.
        SCOPED_TRACE(c.args[1]);
        const auto o = scan(c.args);
        EXPECT_EQ(o.result, qvl::scan_result::usage_error);
        EXPECT_EQ(o.err, c.err);
        // The lower height keeps its default even in the "--min 50" row: the 50 appears in the
        // hint but is not used.
        EXPECT_EQ(o.api.min_z, -INFINITY);
    }
}

// Letters behind one dash that take a value all read the same next word. In "-og x" both the
// output path and the gameinfo become "x", and the scan goes on with the word after it.
TEST(Scanner, GroupedValueLettersShareTheNextArgument) {
    const auto o = scan({"-og", "x", "map.vmf"});
    ASSERT_EQ(o.result, qvl::scan_result::run);
    EXPECT_STREQ(o.api.output_path, "x");
    EXPECT_TRUE(o.options.output_given);
    EXPECT_STREQ(o.options.gameinfo, "x");
    ASSERT_EQ(o.api.layer_count, 1);
    EXPECT_STREQ(o.api.layers[0].name, "map.vmf");

    // A value letter before other letters: the later letters still get their turn and the value
    // argument is not taken for a positional.
    const auto p = scan({"-rg", "640", "map.vmf"});
    // "640" is read as a number for r and as text for g. The layer count of 1 proves that it was
    // then skipped and not added as a name.
    ASSERT_EQ(p.result, qvl::scan_result::run);
    EXPECT_EQ(p.api.resolution, 640);
    EXPECT_STREQ(p.options.gameinfo, "640");
    ASSERT_EQ(p.api.layer_count, 1);
    EXPECT_STREQ(p.api.layers[0].name, "map.vmf");
}

TEST(Scanner, ExtensionNameIsKeptUncopied) {
    std::vector<std::string> args = {"map.vmf", "--extension=foo"};
    // scan takes its words by value, so what the outcome points to is its own copy and not this
    // local vector.
    const auto o = scan(args);
    EXPECT_STREQ(o.options.extension, "foo");
}

// The first positional is the map and takes entry 0, even when a class option stands before it.
// The others follow in command line order: a later positional is a visgroup, and the word after -e
// is a class name.
TEST(Scanner, LayerNamesFromPositionalsAndClassOptionKeepTheirOrder) {
    const auto o = scan({"-e", "func_buyzone", "map.vmf", "layout", "-e", "prop_static", "cover"});
    ASSERT_EQ(o.result, qvl::scan_result::run);
    ASSERT_EQ(o.api.layer_count, 5);
    const char* names[] = {"map.vmf", "func_buyzone", "layout", "prop_static", "cover"};
    const int32_t types[] = {QVL_LAYER_MAP, QVL_LAYER_CLASSNAME, QVL_LAYER_VISGROUP, QVL_LAYER_CLASSNAME,
                             QVL_LAYER_VISGROUP};
    // Runs parallel to the layers: index i must speak of the same entry in both. Since the map
    // goes in front of func_buyzone, the flag of that class has to end up at index 1 together with
    // its name.
    const bool from_e[] = {false, true, false, true, false};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(o.api.layers[i].name, names[i]);
        EXPECT_EQ(o.api.layers[i].type, types[i]);
        EXPECT_EQ(o.options.from_class_option[i], from_e[i]);
    }
}

// Tests the limit from both sides. The words n0 to n19 fill all 20 entries, with n0 as the map,
// and n20 is one too many.
TEST(Scanner, TwentyEntriesAtMost) {
    std::vector<std::string> args = {};
    for (int i = 0; i < 20; ++i) args.push_back("n" + std::to_string(i));
    auto o = scan(args);
    ASSERT_EQ(o.result, qvl::scan_result::run);
    EXPECT_EQ(o.api.layer_count, 20);
    EXPECT_STREQ(o.api.layers[19].name, "n19");

    args.push_back("n20");
    o = scan(args);
    EXPECT_EQ(o.result, qvl::scan_result::usage_error);
    EXPECT_EQ(o.err, error_line("Too many arguments! Max 20\n"));

    // Class layers count against the same limit, the map's entry included.
    std::vector<std::string> with_e;
    // Twenty class layers and the map make 21 entries, so this is refused although there is just
    // one positional.
    for (int i = 0; i < 20; ++i) {
        with_e.push_back("-e");
        with_e.push_back("c" + std::to_string(i));
    }
    with_e.push_back("map.vmf");
    o = scan(with_e);
    EXPECT_EQ(o.result, qvl::scan_result::usage_error);
}

// Each -x text is stored whole, in the order given, and is not split at '='. The value may be
// empty, as in "empty=", but the key may not, and the '=' has to be there, as the refused rows
// show.
TEST(Scanner, ExtensionOptionsKeepTheirTextsAndOrder) {
    const auto o = scan({"-x", "sections=64,256", "map.vmf", "-x", "skybox=keep", "-x", "empty="});
    ASSERT_EQ(o.result, qvl::scan_result::run);
    ASSERT_EQ(o.api.ext_option_count, 3);
    EXPECT_STREQ(o.api.ext_options[0], "sections=64,256");
    EXPECT_STREQ(o.api.ext_options[1], "skybox=keep");
    EXPECT_STREQ(o.api.ext_options[2], "empty=");
    EXPECT_EQ(o.api.layer_count, 1); // option values are not layer names
    // A new scan starts with no extension options, so none are carried over from the scan above.
    EXPECT_EQ(scan({"map.vmf"}).api.ext_option_count, 0);

    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"map.vmf", "-x", "novalue"},
         error_line("Extension option 'novalue' is not of the form key=value\n")},
        {{"map.vmf", "-x", "=value"}, error_line("Extension option '=value' is not of the form key=value\n")},
    };
    for (const auto& c : refused) {
        const auto r = scan(c.args);
        EXPECT_EQ(r.result, qvl::scan_result::usage_error);
        EXPECT_EQ(r.err, c.err);
    }

    // Fills the table exactly: with room for 64, the texts run from k0=v to k63=v and the last one
    // sits at index 63. The option added after that is the 65th and must be refused.
    std::vector<std::string> many = {"map.vmf"};
    for (int i = 0; i < QVL_MAX_EXT_OPTIONS; ++i) {
        many.push_back("-x");
        many.push_back("k" + std::to_string(i) + "=v");
    }
    auto m = scan(many);
    ASSERT_EQ(m.result, qvl::scan_result::run);
    EXPECT_EQ(m.api.ext_option_count, QVL_MAX_EXT_OPTIONS);
    EXPECT_STREQ(m.api.ext_options[QVL_MAX_EXT_OPTIONS - 1], "k63=v");
    many.push_back("-x");
    many.push_back("one=more");
    m = scan(many);
    EXPECT_EQ(m.result, qvl::scan_result::usage_error);
    EXPECT_EQ(m.err, error_line("Too many extension options! Max 64\n"));
}

// Whichever of help and version is met first decides, also among letters behind one dash: -hv
// gives the help and -vh the version. The text goes to standard output, and the scan reports which
// of the two it was.
TEST(Scanner, HelpAndVersionEndTheScan) {
    struct {
        std::vector<std::string> args;
        qvl::scan_result result;
        bool help;
    } cases[] = {
        {{"-h"}, qvl::scan_result::help, true},
        {{"--help"}, qvl::scan_result::help, true},
        {{"-hv"}, qvl::scan_result::help, true},
        {{"-v"}, qvl::scan_result::version, false},
        {{"--version"}, qvl::scan_result::version, false},
        {{"-vh"}, qvl::scan_result::version, false},
        {{"-v", "-q"}, qvl::scan_result::version, false},
    };
    for (const auto& c : cases) {
        const auto o = scan(c.args);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.out,
                  c.help ? std::string(qvl::help_text()) + "\n" : "Quorvel build: 3, api_version: 1\n");
    }
    // The sampling line is made from the table of modes, the default first.
    EXPECT_NE(qvl::help_text().find("\n   --no-txt                       Don't create matching radar txt\n"
                                    "   --multi-sample=rgss            [ none, 2x, rgss, 8r ]\n"
                                    "   --extension=EXT                Use an extension binary instead\n"),
              std::string::npos)
        << qvl::help_text();
}

// Sampling names must match in full and in case, so RGSS is refused although rgss is a mode. The
// shortened --m=5 is here because it reaches multi-sample, and its message is about a sampling
// pattern, not a height.
TEST(Scanner, InvalidSamplingNames) {
    for (const char* arg : {"--multi-sample=RGSS", "--m=5", "--multi-sample="}) {
        const auto o = scan({"map.vmf", arg});
        EXPECT_EQ(o.result, qvl::scan_result::usage_error) << arg;
        // The message quotes what follows the first '='. In "--m=5" that sign is at index 3, so
        // the text from index 4 is "5". When the '=' is the last character, substr starts at the
        // end of the string, which is allowed and gives an empty one.
        const std::string value = std::string(arg).substr(std::string(arg).find('=') + 1);
        EXPECT_EQ(o.err, error_line("Invalid sampling pattern '" + value + "'\n") +
                             error_line("The sampling patterns are none, 2x, rgss, 8r\n"));
    }
}

// One command line and the three names that come from it. In each row folder and name joined give
// output, as the folder keeps its closing separator.
struct names_case {
    std::vector<std::string> args = {};
    const char* output;
    const char* name;
    const char* folder;
};

TEST(Scanner, DerivedNames) {
    // Without -o the output is the map path less its .vmf. With -o the name and folder come from
    // the given path, so "out/radar" yields "radar" and "out/" and not the map's own. The dot in
    // "a.b/map" belongs to a folder and must not be cut as an extension. Both kinds of slash
    // separate folders.
    const names_case cases[] = {
        {{"maps/de_test.vmf"}, "maps/de_test", "de_test", "maps/"},
        {{"maps/de_test.vmf", "-o", "out/radar"}, "out/radar", "radar", "out/"},
        {{"a.b/map"}, "a.b/map", "map", "a.b/"},
        {{"C:\\maps\\de_test.vmf"}, "C:\\maps\\de_test", "de_test", "C:\\maps\\"},
    };
    for (const auto& c : cases) {
        // Not const, because derive_names writes its results back into the record.
        auto o = scan(c.args);
        ASSERT_EQ(o.result, qvl::scan_result::run);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(qvl::derive_names(o.api, o.options));
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_STREQ(o.api.output_path, c.output);
        EXPECT_STREQ(o.api.map_name, c.name);
        EXPECT_STREQ(o.api.map_folder, c.folder);
        // The output is compared whole, so the three lines must come in this order with nothing
        // between them.
        EXPECT_EQ(out, qvl_test::info_line(std::string("output_path: '") + c.output + "'\n") +
                           qvl_test::info_line(std::string("vmf_name: '") + c.name + "'\n") +
                           qvl_test::info_line(std::string("vmf_folder: '") + c.folder + "'\n"));
    }
}

// An output path needs a file name after its last separator. It can lack one because -o ends in a
// separator, or because nothing is left once .vmf is removed: "maps/.vmf" becomes "maps/". The
// example in the message keeps the separator that was typed.
TEST(Scanner, OutputNamesThatAreFoldersAreRefused) {
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"map.vmf", "-o", "out/"},
         error_line(
             "Unusable output name 'out/': it names a folder; add the name the files begin with, such as "
             "'out/map'\n")},
        {{"map.vmf", "-o", "out\\"},
         error_line(
             "Unusable output name 'out\\': it names a folder; add the name the files begin with, such "
             "as 'out\\map'\n")},
        {{".vmf"}, error_line("Unusable output name '' from the map path '.vmf': give one with -o\n")},
        {{"maps/.vmf"},
         error_line("Unusable output name 'maps/' from the map path 'maps/.vmf': give one with -o\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto o = scan(c.args);
        // The scan itself accepts these words; the refusal comes from derive_names, so both steps
        // are needed to see it.
        ASSERT_EQ(o.result, qvl::scan_result::run);
        const auto log = qvl_test::capture([&] { EXPECT_FALSE(qvl::derive_names(o.api, o.options)); });
        EXPECT_EQ(log.out, "") << "nothing is derived for a name that is refused";
        EXPECT_EQ(log.err, c.err);
    }
}

// The two lengths are checked at different steps. A path of 600 characters is above 511 and stops
// the scan.
TEST(Scanner, NamesThatDoNotFitTheirFieldsAreRefused) {
    const std::string long_output(600, 'o');
    auto o = scan({"map.vmf", "-o", long_output});
    EXPECT_EQ(o.result, qvl::scan_result::usage_error);
    EXPECT_NE(o.err.find("Output path is longer than 511 characters"), std::string::npos);

    // The path has 4 + 200 = 204 characters and fits its field, so the scan succeeds. The part
    // after the slash has 200, above the 127 allowed for a map name, and is refused when the names
    // are derived.
    const std::string long_name = "out/" + std::string(200, 'n');
    o = scan({"map.vmf", "-o", long_name});
    ASSERT_EQ(o.result, qvl::scan_result::run);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qvl::derive_names(o.api, o.options));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Map name is longer than 127 characters"),
              std::string::npos);
}

// What the program itself prints and returns when the scan ends it.
struct process_case {
    std::vector<std::string> args = {};
    // Exit status: 0 after help or version, 2 for a command line that is refused.
    int status;
    std::string out;
    std::string err = {};
};

// The message expected for a resolution that is no whole number or lies out of range. The limits
// belong to the range: 65535 passes in OptionValues, while 0 and 70000 are refused.
std::string unusable_resolution(const std::string& value) {
    return error_line("Unusable resolution '" + value + "': it must be a whole number from 1 to 65535\n");
}

// Follows the message for an unknown option or a missing map. A known option with a missing or
// unusable value is reported without it.
const std::string try_help = error_line("Try 'Quorvel --help'\n");

TEST(ProgramCommandLine, EndsWithMessagesAndStatus) {
    const std::string help = std::string(qvl::help_text()) + "\n";
    const std::string version = "Quorvel build: 3, api_version: 1\n";
    // Words are handled from left to right, so "-z -v" fails at -z before the version is reached.
    // A word that begins with a dash is not taken as the value of a short option: "-r -5" is
    // reported as a missing argument, not as a resolution of -5. In "-rz 64" the unknown z ends
    // the run although r has its value.
    const process_case cases[] = {
        {{}, 2, "", error_line("Missing required argument: mapfile\n") + try_help},
        {{"-h"}, 0, help, ""},
        {{"--help"}, 0, help, ""},
        {{"-v"}, 0, version, ""},
        {{"-hv"}, 0, help, ""},
        {{"-vh"}, 0, version, ""},
        {{"-v", "-q"}, 0, version, ""},
        {{"-z", "-v"}, 2, "", error_line("Unknown opt '-z'\n") + try_help},
        {{"-x", "-v"}, 2, "", error_line("Option 'x' requires argument!\n")},
        {{"map.vmf", "--bogus=1"}, 2, "", error_line("Unknown opt '--bogus=1'\n") + try_help},
        {{"map.vmf", "-rz", "64"}, 2, "", error_line("Unknown opt '-z'\n") + try_help},
        {{"map.vmf", "-r"}, 2, "", error_line("Option 'r' requires argument!\n")},
        {{"map.vmf", "-r", "-5"}, 2, "", error_line("Option 'r' requires argument!\n")},
        {{"map.vmf", "-o"}, 2, "", error_line("Option 'o' requires argument!\n")},
        {{"map.vmf", "--m=5"},
         2,
         "",
         error_line("Invalid sampling pattern '5'\n") +
             error_line("The sampling patterns are none, 2x, rgss, 8r\n")},
        {{"map.vmf", "-r", "0"}, 2, "", unusable_resolution("0")},
        {{"map.vmf", "-r", "-r"}, 2, "", error_line("Option 'r' requires argument!\n")},
        {{"map.vmf", "-r", "70000"}, 2, "", unusable_resolution("70000")},
        {{"-"}, 2, "", error_line("Unknown opt '-'\n") + try_help},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        // The exit status can be seen only from outside, so the built program is started for each
        // row.
        const auto r = qvl_test::run_program(QVL_BIN, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Values are read whole and checked before anything is loaded: each of these ends the run with
// exit status 2 and one message naming the option and the value, and nothing on standard output.
TEST(ProgramCommandLine, UnusableValuesAreRefused) {
    // As in the scanner test, a height needs its '='. In the program the two messages end the run
    // with status 2, and no help hint follows.
    const std::string missing_min = error_line("Long option 'min' requires argument\n") +
                                    error_line("Long options take their value after '=': --min=50\n");
    // The rows fail in different ways: no number at all, extra characters after one, a number too
    // large for its type, a sign without digits, and nan, which can be read but is not finite.
    // Stopping at the first bad character would turn 512px into 512. The messages give the full
    // option name even where a short form was typed, as with --pad and --ma.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"map.vmf", "-r", "abc"}, unusable_resolution("abc")},
        {{"map.vmf", "-r", "512px"}, unusable_resolution("512px")},
        {{"map.vmf", "-r", "1.5"}, unusable_resolution("1.5")},
        {{"map.vmf", "-r", ""}, unusable_resolution("")},
        {{"map.vmf", "-r", "99999999999"}, unusable_resolution("99999999999")},
        {{"map.vmf", "-r", "+"}, unusable_resolution("+")},
        {{"map.vmf", "--max=abc"}, error_line("Unusable --max value 'abc': it must be a finite number\n")},
        {{"map.vmf", "--min=1e999"},
         error_line("Unusable --min value '1e999': it must be a finite number\n")},
        {{"map.vmf", "--min=nan"}, error_line("Unusable --min value 'nan': it must be a finite number\n")},
        {{"map.vmf", "--padding=x"},
         error_line("Unusable --padding value 'x': it must be a finite number\n")},
        {{"map.vmf", "--pad=64u"},
         error_line("Unusable --padding value '64u': it must be a finite number\n")},
        {{"map.vmf", "--ma="}, error_line("Unusable --max value '': it must be a finite number\n")},
        {{"map.vmf", "--min", "50"}, missing_min},
        {{"map.vmf", "--min=100", "--max=50"},
         error_line("Unusable height range: --min=100 is above --max=50\n")},
        {{"map.vmf", "-o", "out/"},
         error_line(
             "Unusable output name 'out/': it names a folder; add the name the files begin with, such as "
             "'out/map'\n")},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        const auto r = qvl_test::run_program(QVL_BIN, c.args);
        EXPECT_EQ(r.status, 2);
        // Empty output shows that the run ended early: once the names are derived, the program's
        // information lines would be found here.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// A missing output folder fails before the map is read, not after the drawing.
TEST(ProgramCommandLine, MissingOutputFolderFailsAtOnce) {
    qvl_test::temp_dir cwd("outfolder");
    // A plain file, so that "file/deima" has a folder part that exists but is not a folder.
    qvl_test::write_file(cwd.path / "file", "x");
    // The program runs in another folder, so the map is given by its place in the source tree. It
    // is a real map, so that a missing one cannot be the reason for the failure.
    const std::string map = std::string(QVL_SOURCE_DIR) + "/examples/maps/qvl_example.vmf";
    struct {
        const char* output;
        std::string err;
    } cases[] = {
        {"missing/deima", error_line("Output folder 'missing/' does not exist\n")},
        {"file/deima", error_line("Output folder 'file/' is not a folder\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto r = qvl_test::run_program(QVL_BIN, {map, "-o", c.output, "-r", "4096"}, cwd.path);
        // The status is 1 and not 2: the command line is well formed, but the folder it names
        // cannot be used.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("Indexing all models"), std::string::npos) << "the map was loaded:\n" << r.out;
    }
    // The one entry is the plain file made above. Any output, or a folder created on the way,
    // would raise the count.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd.path), {}), 1) << "nothing was written";
}

// The words n0 to n20 are 21 names. The first 20 fit, and the last ends the run before the map n0
// is looked for, so the limit is the one error reported.
TEST(ProgramCommandLine, TwentyFirstPositionalEndsTheRun) {
    std::vector<std::string> args = {};
    for (int i = 0; i < 21; ++i) args.push_back("n" + std::to_string(i));
    const auto r = qvl_test::run_program(QVL_BIN, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, error_line("Too many arguments! Max 20\n"));
}

} // namespace
