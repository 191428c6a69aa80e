// The program as it is installed and packaged: the usual tree under a prefix, the extension found
// from the program's own location whatever the working folder, packages whose program renders the
// example level, and a build configured without the test and benchmark libraries.
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvl_test::contains;
using qvl_test::run_program;

// Renders the installed example level (with its game folder) from a folder of its own.
void renders_example(const fs::path& root, const fs::path& program, const std::string& label) {
    SCOPED_TRACE(label);
    const fs::path share = root / "share/quorvel/examples";
    const fs::path elsewhere = root.parent_path() / ("elsewhere_" + label);
    fs::create_directories(elsewhere);
    const auto r =
        run_program(program.string(),
                    {(share / "maps/qvl_example.vmf").string(), "-g",
                     (share / "game/quorvel_example/gameinfo.txt").string(), "-o", "radar", "-r", "64"},
                    elsewhere);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Loading dynamic library (ext/qvl_substance.so)")) << r.out;
    EXPECT_TRUE(contains(r.out, "Done (2 of 2 loaded)")) << r.out;
    for (const char* file : {"radar_all.pfm", "radar_all.tga", "radar.txt"})
        EXPECT_GT(fs::file_size(elsewhere / file), 0u) << file;
}

TEST(Install, TheUsualTreeUnderATemporaryPrefixRunsFromAnotherFolder) {
    QVL_SKIP_ON_WINDOWS("runs CMake and CPack, Linux programs; the Windows zip is checked by .ci/run");
    qvl_test::temp_dir dir("install");
    const fs::path prefix = dir.path / "prefix";
    const auto install = run_program(QVL_CMAKE, {"--install", QVL_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    for (const char* file :
         {"bin/Quorvel", "lib/quorvel/ext/qvl_substance.so", "share/quorvel/examples/maps/qvl_example.vmf",
          "share/quorvel/examples/game/quorvel_example/pak01_dir.vpk",
          "share/quorvel/examples/game/quorvel_base/pak01_dir.vpk", "share/doc/quorvel/README.md",
          "share/doc/quorvel/docs/benchmarks.md", "share/doc/quorvel/docs/qvl_example_radar.png",
          "share/doc/quorvel/docs/asi-jac2-deima_radar.png",
          "share/doc/quorvel/docs/testmap_bsp_and_vmf_radar.png"})
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    // Every extension the build made is installed beside the default one.
    for (const auto& entry : fs::directory_iterator(fs::path(QVL_BUILD_DIR) / "ext")) {
        if (entry.path().extension() != ".so" || entry.path().stem() == "qvl_phases")
            continue; // a measuring tool
        EXPECT_TRUE(fs::is_regular_file(prefix / "lib/quorvel/ext" / entry.path().filename()))
            << entry.path();
    }
    renders_example(prefix, prefix / "bin/Quorvel", "prefix");

    // The working folder's ext/ still comes first, so a run can try an extension of its own: here
    // one without an exit entry, which the host refuses.
    const fs::path cwd = dir.path / "own_ext";
    fs::create_directories(cwd / "ext");
    fs::copy_file(fs::path(QVL_TEST_LIB_DIR) / "ext" / "qvl_testext_noexit.so",
                  cwd / "ext" / "qvl_substance.so");
    const auto own =
        run_program((prefix / "bin/Quorvel").string(),
                    {(prefix / "share/quorvel/examples/maps/qvl_example.vmf").string(), "-o", "radar"}, cwd);
    EXPECT_EQ(own.status, 1);
    EXPECT_TRUE(contains(own.err, "Could not load that DLL (Windows unkown)")) << own.out << own.err;

    // Without the installed extension folder the program says where it looked for nothing.
    fs::remove_all(prefix / "lib");
    const auto missing = run_program(
        (prefix / "bin/Quorvel").string(),
        {(prefix / "share/quorvel/examples/maps/qvl_example.vmf").string(), "-o", "radar"}, dir.path);
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "Could not load that DLL (Windows unkown)")) << missing.err;
}

TEST(Install, PackagesUnpackedAnywhereRenderTheExampleLevel) {
    QVL_SKIP_ON_WINDOWS("runs CMake and CPack, Linux programs; the Windows zip is checked by .ci/run");
    if (!fs::exists("/usr/bin/dpkg-deb"))
        GTEST_SKIP() << "dpkg-deb is not installed; no .deb is made or read";
    qvl_test::temp_dir dir("package");
    const auto pack = run_program(QVL_CPACK, {"-G", "DEB;TGZ", "--config",
                                              std::string(QVL_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                                              (dir.path / "packages").string()});
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;

    const fs::path deb = dir.path / "packages" / "quorvel_3_amd64.deb";
    const fs::path tgz = dir.path / "packages" / "quorvel-3-Linux.tar.gz";
    ASSERT_TRUE(fs::exists(deb) || fs::exists(dir.path / "packages" / "quorvel_3_arm64.deb")) << pack.out;
    fs::path deb_file = deb;
    for (const auto& entry : fs::directory_iterator(dir.path / "packages"))
        if (entry.path().extension() == ".deb") deb_file = entry.path();

    const fs::path deb_root = dir.path / "deb";
    ASSERT_EQ(run_program("/usr/bin/dpkg-deb", {"-x", deb_file.string(), deb_root.string()}).status, 0);
    renders_example(deb_root / "usr", deb_root / "usr/bin/Quorvel", "deb");

    ASSERT_TRUE(fs::exists(tgz)) << pack.out;
    const fs::path tgz_root = dir.path / "tgz";
    fs::create_directories(tgz_root);
    ASSERT_EQ(run_program("/bin/tar", {"-xzf", tgz.string(), "-C", tgz_root.string()}).status, 0);
    renders_example(tgz_root / "quorvel-3-Linux", tgz_root / "quorvel-3-Linux/bin/Quorvel", "tgz");
}

TEST(Install, ConfiguresWithoutTheTestAndBenchmarkLibraries) {
    QVL_SKIP_ON_WINDOWS("runs CMake and CPack, Linux programs; the Windows zip is checked by .ci/run");
    qvl_test::temp_dir dir("configure");
    const std::vector<std::string> without = {"-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                                              "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"};
    auto configure = [&](const std::string& folder, std::vector<std::string> more) {
        std::vector<std::string> args = {"-S", QVL_SOURCE_DIR, "-B", (dir.path / folder).string(),
                                         "-G", "Ninja"};
        args.insert(args.end(), more.begin(), more.end());
        return run_program(QVL_CMAKE, args);
    };
    const auto off = configure("off", {without[0], without[1], "-DQVL_TESTS=OFF", "-DQVL_BENCH=OFF"});
    EXPECT_EQ(off.status, 0) << off.out << off.err;

    const auto needed = configure("needed", {without[0], without[1], "-DQVL_BENCH=OFF"});
    EXPECT_NE(needed.status, 0);
    EXPECT_TRUE(contains(needed.err, "GoogleTest was not found")) << needed.err;
    EXPECT_TRUE(contains(needed.err, "-DQVL_TESTS=OFF")) << needed.err;

    // The corpus location is a cache entry that -D sets, and the configure step says in one line
    // that the corpus tests will skip.
    const auto elsewhere = configure("corpus", {"-DQVL_BENCH=OFF", "-DQVL_CORPUS_DIR=/nonexistent/corpus"});
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
    EXPECT_TRUE(contains(elsewhere.out, "Corpus tests skipped: no corpus at /nonexistent/corpus"))
        << elsewhere.out;
    EXPECT_TRUE(contains(qvl_test::slurp(dir.path / "corpus" / "CMakeCache.txt"),
                         "QVL_CORPUS_DIR:PATH=/nonexistent/corpus"));
}

} // namespace
