// The whole program drawing in bands against the whole-target path (the measuring extension
// qvl_phases runs the default extension's whole-target steps): the same file bytes for every
// sampling mode, thread count and a range of sizes, on the example level with its props and
// layers and on every corpus map; the thread option; the memory a large image takes.
#include "common/process.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <psapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvl_test::contains;
using qvl_test::run_program;

#if defined(QVL_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The example level and its game folder (props from a package), written once per test.
struct example {
    qvl_test::temp_dir dir{"bands_e2e"};
    std::string map = QVL_SOURCE_DIR "/examples/maps/qvl_example.vmf";
    std::string gameinfo;
    example() {
        const auto r = run_program(QVL_BUILD_DIR "/make_example_game", {(dir.path / "game").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        gameinfo = (dir.path / "game" / "quorvel_example" / "gameinfo.txt").string();
    }
};

// Runs the program twice, through bands with each thread count and through the whole target, and
// expects every image file of the first to equal the second's byte for byte.
void expect_same_files(const std::vector<std::string>& args, const std::vector<std::string>& layers,
                       const fs::path& out, const std::vector<int>& thread_counts) {
    std::vector<std::string> whole_args = args;
    whole_args.insert(whole_args.end(), {"-o", (out / "whole").string(), "--extension=qvl_phases"});
    const auto whole = run_program(QVL_BIN, whole_args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    for (int threads : thread_counts) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::vector<std::string> band_args = args;
        band_args.insert(band_args.end(), {"-o", (out / "bands").string(), "-j", std::to_string(threads)});
        const auto bands = run_program(QVL_BIN, band_args);
        ASSERT_EQ(bands.status, 0) << bands.err;
        for (const std::string& layer : layers) {
            for (const char* ext : {".pfm", ".tga"}) {
                const std::string name = "_" + layer + ext;
                const std::string expected = qvl_test::slurp(out / ("whole" + name));
                ASSERT_FALSE(expected.empty()) << name;
                EXPECT_TRUE(qvl_test::slurp(out / ("bands" + name)) == expected) << name << " differs";
            }
        }
    }
}

TEST(BandsRun, ExampleLevelGivesTheWholeTargetsFilesInEveryModeSizeAndThreadCount) {
    example ex;
    const std::vector<int> sizes =
        kSanitized ? std::vector<int>{1, 7, 130} : std::vector<int>{1, 7, 1000, 1025};
    for (const char* mode : {"none", "2x", "rgss", "8r"}) {
        for (int size : sizes) {
            SCOPED_TRACE(std::string(mode) + " at " + std::to_string(size));
            expect_same_files({ex.map, "-g", ex.gameinfo, "-r", std::to_string(size),
                               std::string("--multi-sample=") + mode},
                              {"all"}, ex.dir.path, {1, 2, 15});
        }
    }
}

TEST(BandsRun, LayersAndHeightRangeGiveTheWholeTargetsFiles) {
    example ex;
    expect_same_files({ex.map, "-g", ex.gameinfo, "-r", "301", "--min=-40", "--max=200", "buildings",
                       "ground", "-e", "prop_static", "-e", "func_buyzone"},
                      {"buildings", "ground", "prop_static", "func_buyzone"}, ex.dir.path, {1, 15});
}

TEST(BandsRun, EveryCorpusMapGivesTheWholeTargetsFiles) {
    const fs::path index = fs::path(QVL_CORPUS_DIR) / "maps" / "INDEX.tsv";
    if (!fs::exists(index)) GTEST_SKIP() << "the shared corpus is not present at " << QVL_CORPUS_DIR;
    std::vector<std::string> maps;
    {
        const std::string text = qvl_test::slurp(index);
        size_t at = text.find('\n');
        while (at != std::string::npos && at + 1 < text.size()) {
            const size_t end = text.find('\n', at + 1);
            const std::string line = text.substr(at + 1, end - at - 1);
            const std::string path = line.substr(0, line.find('\t'));
            if (path.ends_with(".vmf")) maps.push_back(path);
            at = end;
        }
    }
    qvl_test::temp_dir out("bands_corpus");
    for (const std::string& map : maps) {
        SCOPED_TRACE(map);
        // Under the sanitizers the same comparison at a size they finish in good time.
        expect_same_files({(fs::path(QVL_CORPUS_DIR) / "maps" / map).string(), "-r",
                           kSanitized ? "256" : "1024", "--multi-sample=rgss"},
                          {"all"}, out.path, {15});
    }
}

TEST(BandsRun, ThreadOptionTakesAWholeCountAndTheDrawSaysHowItRuns) {
    example ex;
    for (const char* bad : {"0", "-3", "x", "2x", "1025", "99999999999"}) {
        SCOPED_TRACE(bad);
        const auto r = run_program(QVL_BIN, {ex.map, "-j", bad, "-o", (ex.dir.path / "bad").string()});
        EXPECT_EQ(r.status, 2) << r.err;
        if (bad[0] != '-') {
            EXPECT_TRUE(
                contains(r.err, qvl_test::error_line("Unusable thread count '" + std::string(bad) +
                                                     "': it must be a whole number from 1 to 1024\n")))
                << r.err;
        }
        EXPECT_FALSE(fs::exists(ex.dir.path / "bad_all.pfm"));
    }
    const auto r = run_program(QVL_BIN, {ex.map, "-g", ex.gameinfo, "-r", "512", "--multi-sample=8r", "-j",
                                         "3", "--verbose", "-o", (ex.dir.path / "ok").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // One line with --verbose, after the models are loaded; a row of 512 pixels × 8 samples × 36 bytes, 28 of
    // them within the 4 MB of a band.
    const std::string line =
        qvl_test::info_line("Drawing in bands of 28 rows (8 samples per pixel) on 3 threads\n");
    const size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "said more than once";
    EXPECT_LT(r.out.find("Done (2 of 2 loaded)"), at) << r.out;
    for (const auto& entry : fs::directory_iterator(ex.dir.path)) {
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
            << "temporary file left: " << entry.path();
    }
}

// Memory no longer grows with the samples: a 4096 image with 8 samples per pixel was a 4.8 GB
// target; drawn in bands it takes a few bands' worth.
TEST(BandsRun, LargeImageWithManySamplesStaysSmallInMemory) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' own memory hides the program's";
    example ex;
    const std::string out = (ex.dir.path / "big").string();
    std::vector<std::string> args = {QVL_BIN, ex.map, "-g", ex.gameinfo, "-r", "4096", "--multi-sample=8r",
                                     "-o",    out};
#ifdef _WIN32
    // The peak working set of this run alone, from its own process.
    std::wstring line;
    for (const auto& a : args)
        line += (line.empty() ? L"" : L" ") + qvl_test::quote_argument(qvl_test::wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi));
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    const bool measured = GetProcessMemoryInfo(pi.hProcess, &counters, sizeof counters);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_EQ(code, 0u);
    ASSERT_TRUE(measured);
    const double peak_mb = static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
#else
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, QVL_BIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid); // this run's own peak, not the test's other children
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const double peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
#endif
    std::printf("peak memory of a 4096 8r run: %.1f MB\n", peak_mb);
    EXPECT_LT(peak_mb, 600.0);
    EXPECT_EQ(fs::file_size(ex.dir.path / "big_all.tga"), 18u + 4096u * 4096u * 4u);
}

} // namespace
