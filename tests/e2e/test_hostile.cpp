// The whole program on small hostile maps (written by the generators in tools/fixtures): each run
// ends in bounded time with a clear message, and a failed part fails the run.
#include "common/process.hpp"
#include "fixtures/hostile_maps.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvl_test::contains;
using namespace qvl_fixture;
using qvl_test::run_program;

// Hands back the status and both output streams without checking them, so a test can expect a
// failed run as easily as a good one.
qvl_test::run_result quorvel(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    return run_program(QVL_BIN, args, cwd);
}

// The program with its address space capped at `kib` KiB (the shell's ulimit -v), as on a machine
// with little memory or under a container's limit; a run that hangs ends with status 124.
[[maybe_unused]] qvl_test::run_result quorvel_capped(uint64_t kib, const std::vector<std::string>& args) {
    std::vector<std::string> line = {"-c",  "ulimit -v " + std::to_string(kib) + " && exec \"$@\"",
                                     "sh",  "/usr/bin/timeout",
                                     "120", QVL_BIN};
    line.insert(line.end(), args.begin(), args.end());
    return run_program("/bin/sh", line);
}

[[maybe_unused]] std::vector<fs::path> temporaries_in(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".part-") != std::string::npos) found.push_back(e.path());
    return found;
}

// The program under a bound on its wall time: a run that would hang ends with status 124.
qvl_test::run_result quorvel_within(int seconds, const std::vector<std::string>& args) {
    std::vector<std::string> line = {std::to_string(seconds), QVL_BIN};
    line.insert(line.end(), args.begin(), args.end());
    return run_program("/usr/bin/timeout", line);
}

TEST(Hostile, PlacementsPastTheBudgetFailTheRunNamingTheBudget) {
    qvl_test::temp_dir dir("hostile");
    // 2^30 is 1,073,741,824 placements, over a thousand times the budget of 1,000,000, so the run
    // can only end in reasonable time by stopping at the budget.
    const fs::path map = hostile_doubling_chain(dir.path, 30); // 2^30 placements
    const auto r = quorvel({map.string(), "-r", "64", "-o", (dir.path / "out").string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "more than 1000000 instances (the budget of one layer)")) << r.err;
}

TEST(Hostile, FileTextInMessagesCannotDriveTheTerminal) {
    qvl_test::temp_dir dir("hostile");
    const fs::path map = hostile_escape_map(dir.path);
    const auto r = quorvel({map.string(), "-r", "64", "-o", (dir.path / "out").string()});
    // The unexpected tokens are reported on stderr, yet the run still counts as a success.
    EXPECT_EQ(r.status, 0) << r.err;
    // The log's own colour codes are the only escape sequences on the terminal.
    EXPECT_FALSE(contains(r.err, "\x1b]")) << r.err;
    EXPECT_FALSE(contains(r.err, "\x1b[2J")) << r.err;
    EXPECT_FALSE(contains(r.err, "\x07")) << r.err;
    // The doubled backslashes make this the printable text \x1b and \x07, four characters for each
    // control byte, not the bytes themselves.
    EXPECT_TRUE(contains(r.err, "Unexpected token '\\x1b]0;owned\\x07\\x1b[2J\\x1b[H'")) << r.err;
    // The quote before the first A and the dots after the last pin the cut at exactly 80
    // characters.
    EXPECT_TRUE(contains(r.err, "Unexpected token '" + std::string(80, 'A') + "...'")) << r.err;
}

TEST(Hostile, OutputsAppearWholeOrLeaveTheEarlierFile) {
    QVL_SKIP_ON_WINDOWS("a file-size limit the run inherits and a symbolic link at an output");
#ifndef _WIN32
    qvl_test::temp_dir dir("hostile");
    const fs::path map = hostile_small_map(dir.path);
    const fs::path out = dir.path / "out";
    qvl_test::write_file(out.string() + "_all.pfm", "earlier image");
    qvl_test::write_file(dir.path / "elsewhere.txt", "someone's file");
    fs::create_symlink(dir.path / "elsewhere.txt", out.string() + "_all.tga");

    // A 12.6 MB PFM under an 8 MB file-size limit (which the run inherits); the 4 MB TGA and the
    // radar text fit.
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit lowered = saved;
    lowered.rlim_cur = 8 << 20;
    setrlimit(RLIMIT_FSIZE, &lowered);
    const auto r = quorvel({map.string(), "-r", "1024", "-o", out.string()});
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "File write error (File too large): '" + out.string() + "_all.pfm'"))
        << r.err;
    EXPECT_EQ(qvl_test::slurp(out.string() + "_all.pfm"), "earlier image");
    EXPECT_EQ(qvl_test::slurp(dir.path / "elsewhere.txt"), "someone's file");
    EXPECT_FALSE(fs::is_symlink(out.string() + "_all.tga"));
    EXPECT_EQ(fs::file_size(out.string() + "_all.tga"), 18u + 1024u * 1024u * 4u);
    EXPECT_TRUE(fs::exists(out.string() + ".txt"));
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
#endif
}

TEST(Hostile, MapsOfFourGigabytesAndMoreAreRefusedWithTheirSize) {
    qvl_test::temp_dir dir("hostile");
    // The size is 4,294,967,296 + 300 bytes; cut to 32 bits it would pass for a 300-byte file. The
    // ull suffix keeps the shift from overflowing int.
    const fs::path map = hostile_huge_map(dir.path, (4ull << 30) + 300); // sparse
    const auto r = quorvel({map.string(), "-r", "64", "-o", (dir.path / "out").string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "is 4294967596 bytes; files of 4 GiB and more are not read")) << r.err;
    EXPECT_FALSE(fs::exists(dir.path / "out_all.pfm"));
}

TEST(Hostile, AFilePlacingItselfUnderOtherSpellingsIsOneEntryAndOneCycle) {
    qvl_test::temp_dir dir("hostile");
    const fs::path map = hostile_alias_cycle(dir.path); // "./self.vmf" and ".//self.vmf"
    const auto r = quorvel({map.string(), "-r", "64", "-o", (dir.path / "out").string()});
    // A cycle is skipped with a message and does not fail the run.
    EXPECT_EQ(r.status, 0) << r.err;
    // Read once as an instance (under the first spelling); its own references are that entry.
    EXPECT_TRUE(contains(r.out, "Instance cycle: '" + (dir.path / "maps" / "./self.vmf").string() +
                                    "' places itself; skipping the repeated placement"))
        << r.out;
    EXPECT_TRUE(fs::exists(dir.path / "out_all.pfm"));
}

TEST(Hostile, InstanceReferencesOutsideTheMapsTreeAreRefusedAndNotRead) {
    qvl_test::temp_dir dir("hostile");
    const fs::path map = hostile_outside_reference(dir.path); // game/maps/steal.vmf
    const auto r = quorvel({map.string(), "-r", "64", "-o", (dir.path / "out").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The tree is the parent of the map's own folder, in resolved form. From game/maps,
    // '../../secret.txt' climbs one level above it.
    const std::string tree = fs::weakly_canonical(dir.path / "game").string();
    EXPECT_TRUE(
        contains(r.err, "Instance file '../../secret.txt' refused: it lies outside the map's folder tree '" +
                            tree + "'"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "Instance file '" + fs::absolute(dir.path / "secret.txt").string() +
                                    "' refused: an absolute path is not followed"))
        << r.err;
    EXPECT_FALSE(contains(r.err + r.out, "root:x:0:0")) << r.err;
    // A refusal must come before any attempt to load, so the loader's own failure message must be
    // absent.
    EXPECT_FALSE(contains(r.err, "Failed to load instance file")) << r.err;
}

// A FIFO anywhere in the game folder (nobody writes to it, so a read would wait for ever) is
// refused at once as not a regular file: the gameinfo.txt with a message, a package, its archive
// or a loose model file as a model that does not load.
TEST(Hostile, SpecialFilesInTheGameFolderAreRefusedNotWaitedFor) {
    QVL_SKIP_ON_WINDOWS("FIFOs and sockets in the game folder");
    const struct {
        const char* fifo;
        const char* message; // on standard error
    } cases[] = {
        {"gameinfo.txt", "': it is not a regular file; stock models will not load"},
        {"pak01_dir.vpk", "Could not locate pak01_dir.vpk"},
        {"pak01_000.vpk", "Could not locate "},
        {"models/missing/m1.dx90.vtx", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fifo);
        qvl_test::temp_dir dir("hostile");
        const hostile_game game = hostile_fifo_in_game(dir.path, c.fifo);
        const auto r = quorvel_within(20, {game.map.string(), "-g", game.gameinfo.string(), "-r", "64", "-o",
                                           (dir.path / "out").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.out, "Done (0 of 2 loaded)")) << r.out;
        EXPECT_TRUE(fs::exists(dir.path / "out_all.pfm"));
    }
}

// More threads than four per core are not started: the run says how many it uses, and the files
// are the bytes of a run on one thread.
TEST(Hostile, AThreadCountAboveFourPerCoreIsLoweredAndSaidSo) {
    qvl_test::temp_dir dir("hostile");
    const fs::path map = hostile_small_map(dir.path);
    for (const char* extension : {"qvl_substance", "qvl_radar"}) {
        SCOPED_TRACE(extension);
        const std::string ext = std::string("--extension=") + extension;
        // The same output name in two folders: the radar text holds it.
        fs::create_directories(dir.path / extension / "one");
        fs::create_directories(dir.path / extension / "many");
        const fs::path one = dir.path / extension / "one" / "out";
        const fs::path many = dir.path / extension / "many" / "out";
        const auto r1 = quorvel({map.string(), "-r", "256", "-j", "1", ext, "-o", one.string()});
        ASSERT_EQ(r1.status, 0) << r1.err;
        const auto r = quorvel({map.string(), "-r", "256", "-j", "1024", ext, "-o", many.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "1024 threads asked for; ")) << r.out;
        EXPECT_TRUE(contains(r.out, " are used, four per core of the ")) << r.out;
        for (const char* tail : {"_all.pfm", "_all.tga", "_radar.png", "_radar.dds", ".txt"}) {
            if (!fs::exists(one.string() + tail)) continue;
            EXPECT_EQ(qvl_test::slurp(many.string() + tail), qvl_test::slurp(one.string() + tail)) << tail;
        }
    }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVL_SANITIZED 1
#endif

// Under an address-space limit threads and buffers run out at every stage of a run: whatever gives
// out first, the run ends with its files or with one out-of-memory line and status 1, never an
// abort, and no temporary file is left.
TEST(Hostile, UnderAMemoryLimitARunEndsCleanlyWhateverRunsOut) {
#if defined(QVL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under a capped address space";
#elif defined(_WIN32)
    GTEST_SKIP() << "no address-space cap for a Windows process (Linux only; not on Windows)";
#else
    qvl_test::temp_dir dir("hostile");
    const fs::path map = hostile_small_map(dir.path);
    for (const char* extension : {"qvl_substance", "qvl_radar"}) {
        for (const uint64_t mib : {200, 300, 500, 700, 1000, 4000}) {
            SCOPED_TRACE(std::string(extension) + " under " + std::to_string(mib) + " MiB");
            const fs::path out = dir.path / (std::string(extension) + std::to_string(mib));
            const auto r =
                quorvel_capped(mib << 10, {map.string(), "-r", "2048", "-j", "512",
                                           std::string("--extension=") + extension, "-o", out.string()});
            ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
            if (r.status == 1) {
                EXPECT_TRUE(contains(r.err, "Out of memory") || contains(r.err, "could not be allocated"))
                    << r.err;
            }
            EXPECT_FALSE(contains(r.err, "terminate called")) << r.err;
            EXPECT_TRUE(temporaries_in(dir.path).empty()) << temporaries_in(dir.path).front();
        }
    }
#endif
}

} // namespace
