// The layering check (tools/check_layers.sh) on small trees written here: a clean tree passes, and
// each way an include can cross the layers is caught, written as a developer might write it.
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvl_test::contains;

// Adjacent literals join into one path, so QVL_SOURCE_DIR has to be a string literal macro. The
// script is taken from the source tree, while the tree it inspects is passed as its argument.
const std::string kChecker = QVL_SOURCE_DIR "/tools/check_layers.sh";

// Three host folders (app on raster on core), an extension and a tool extension, every include
// within the rules.
void write_clean_tree(const fs::path& root) {
    // The QVL_DEPS_ lists give the permitted edges: core has none, so an include of raster/ from
    // host/core breaks the rules. Some entries are there to catch false alarms: r.cpp includes
    // "r.h" from its own folder, main.cpp has an include inside a comment that names no existing
    // file, and demo.cpp uses <png.h> and <vector>, which are not host headers.
    const std::vector<std::pair<const char*, const char*>> files = {
        {"CMakeLists.txt",
         "set(QVL_DEPS_core \"\")\nset(QVL_DEPS_raster core)\nset(QVL_DEPS_app core raster)\n"},
        {"host/core/c.h", "#include <stdint.h>\n"},
        {"host/raster/r.h", "#include \"core/c.h\"\n"},
        {"host/raster/r.cpp", "#include \"r.h\"\n#include \"core/c.h\"\n#include <vector>\n"},
        {"host/app/qvl_api.h", "#include \"raster/r.h\"\n"},
        {"host/app/main.cpp", "#include \"app/qvl_api.h\"\n// #include \"nothing/here.h\"\n"},
        {"ext_demo/demo.hpp", "#pragma once\n#include \"app/qvl_api.h\"\n"},
        {"ext_demo/demo.cpp", "#include \"demo.hpp\"\n#include <png.h>\n#include <vector>\n"},
        {"tools/ext_probe/probe.cpp", "#include \"app/qvl_api.h\"\n"},
    };
    // No folder is created here beforehand, so write_file is relied on to make the parents of
    // nested paths such as host/core/c.h.
    for (const auto& [path, text] : files) qvl_test::write_file(root / path, text);
}

TEST(LayerCheck, ACleanTreePassesAndPrintsItsGraph) {
    QVL_SKIP_ON_WINDOWS("runs tools/check_layers.sh, a shell script");
    qvl_test::temp_dir dir("layers_clean");
    write_clean_tree(dir.path);
    // Naming bash as the program means the script needs no execute permission.
    const auto r = qvl_test::run_program("/bin/bash", {kChecker, dir.path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Standard error must be empty as well, so a warning printed alongside status 0 still fails
    // the test.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "raster -> core")) << r.out;
    EXPECT_TRUE(contains(r.out, "app -> raster")) << r.out;
}

TEST(LayerCheck, EveryWayAroundTheLayersIsCaught) {
    QVL_SKIP_ON_WINDOWS("runs tools/check_layers.sh, a shell script");
    // Each case adds one file under a name the clean tree does not use, so the added include is
    // the only violation.
    const struct {
        const char* what;
        const char* file;
        const char* text;
        // Matched as a substring. Where it holds a line number, that counts within the added file:
        // the include after <stdint.h> is expected at up.cpp:2. An extension's "../host/core/c.h"
        // is expected to be reported as core/c.h, not as it was spelled.
        const char* message; // part of what the check says
    } cases[] = {
        {"a folder includes one above it", "host/core/up.cpp", "#include \"raster/r.h\"\n",
         "host/core/up.cpp:1 includes raster/, which core does not build on"},
        {"spaces after the '#'", "host/core/up.cpp", "#include <stdint.h>\n#  include \"raster/r.h\"\n",
         "host/core/up.cpp:2 includes raster/, which core does not build on"},
        {"spaces and tabs around the '#'", "host/core/up.cpp", "  #\tinclude  \"raster/r.h\"\n",
         "includes raster/, which core does not build on"},
        {"a host header in angle brackets, upwards", "host/core/up.cpp", "#include <raster/r.h>\n",
         "includes raster/, which core does not build on"},
        {"a host header in angle brackets, on an allowed edge", "host/app/x.cpp", "#include <raster/r.h>\n",
         "host/app/x.cpp:1: #include <raster/r.h> names a host header; include it with quotes"},
        {"a path climbing into another folder", "host/core/up.cpp", "#include \"../raster/r.h\"\n",
         "host/core/up.cpp:1: #include \"../raster/r.h\" climbs with '..'"},
        {"a path climbing out of the folder", "host/raster/y.cpp", "#include \"../x.h\"\n",
         "#include \"../x.h\" climbs with '..'"},
        {"an extension includes an internal header", "ext_demo/bad.cpp", "#include \"core/c.h\"\n",
         "ext_demo/bad.cpp:1: the extension includes host header core/c.h"},
        {"an extension includes one in angle brackets", "ext_demo/bad.cpp", "#include <raster/r.h>\n",
         "the extension includes host header raster/r.h"},
        {"an extension reaches one by a relative path", "ext_demo/bad.cpp", "#include \"../host/core/c.h\"\n",
         "the extension includes host header core/c.h"},
        {"an extension's header includes one", "ext_demo/demo2.hpp", "# include \"raster/r.h\"\n",
         "ext_demo/demo2.hpp:1: the extension includes host header raster/r.h"},
        {"a tool's extension includes one", "tools/ext_probe/more.cpp", "#include \"raster/r.h\"\n",
         "tools/ext_probe/more.cpp:1: the extension includes host header raster/r.h"},
        {"an extension includes the interface in angle brackets", "ext_demo/bad.cpp",
         "#include <app/qvl_api.h>\n", "include \"app/qvl_api.h\" with quotes"},
        {"an extension reaches the interface by a path of its own", "ext_demo/bad.cpp",
         "#include \"../host/app/qvl_api.h\"\n", "reaches the interface by a path of its own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps one case's bad file from producing the message another
        // case expects.
        qvl_test::temp_dir dir("layers");
        write_clean_tree(dir.path);
        qvl_test::write_file(dir.path / c.file, c.text);
        const auto r = qvl_test::run_program("/bin/bash", {kChecker, dir.path.string()});
        // Exactly 1, not merely nonzero: bash ends with 127 when it cannot find the script, and
        // that must not count as a caught include.
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

TEST(LayerCheck, TheRepositoryKeepsItsLayers) {
    QVL_SKIP_ON_WINDOWS("runs tools/check_layers.sh, a shell script");
    // Here the checker runs on the source tree it belongs to, so a forbidden include in the
    // project itself fails this test, with the script's message shown.
    const auto r = qvl_test::run_program("/bin/bash", {kChecker, QVL_SOURCE_DIR});
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
