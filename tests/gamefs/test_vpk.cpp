// Package lookups and file fetches: the directory walk and its index, versions and malformed
// directories, preload/archive/embedded content, the cached archive, loose files and letter case,
// and the real packages of the shared corpus.
#include "common/process.hpp"
#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"
#include "fixtures/vpk_writer.h"
#include "gamefs/valve_fs.h"
#include "gamefs/vpk_tree.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using qvl_fixture::vpk_add;
using qvl_fixture::vpk_embedded;
using qvl_fixture::vpk_package;

// A null pointer and zero-length content both come back as an empty string, so a caller that must
// tell them apart has to test the pointer first, as fetch does. The size is used as given and must
// not be negative.
std::string bytes_of(const uint8_t* data, int64_t size) {
    return data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
}

// The order matters: fs_exit releases what the pointers in fs_global own, and only then may they
// be zeroed. Zeroing first would lose the pointers. The memset also clears the plain fields, such
// as vpk_dir_path and exedir, so no test sees the paths of the one before.
void reset_fs_global() {
    fs_exit(); // search paths, every package, the open archive
    std::memset(&fs_global, 0, sizeof fs_global);
}

// A package and loose folders on disk, installed into fs_global the way the search path loader
// leaves it.
class VpkTest : public ::testing::Test {
protected:
    qvl_test::temp_dir tmp{"vpk"};

    // fs_global is shared by the whole process, so it is cleared before the test as well as after
    // it; state left by code outside this fixture cannot leak in.
    void SetUp() override { reset_fs_global(); }
    void TearDown() override { reset_fs_global(); }

    fs::path game() const { return tmp.path / "game"; }
    fs::path dir_file() const { return game() / "pak01_dir.vpk"; }

    // Puts a directory into fs_global as if it had been read from path, without reading or
    // checking anything. The bytes are copied, so the caller's vector may die afterwards. The path
    // matters even though it is never opened here: archive names are derived from it and refusal
    // messages quote it.
    void install_directory(const std::vector<uint8_t>& bytes, const fs::path& path) {
        // The previous buffer is released before its pointer is overwritten, which lets one test
        // install several packages in turn.
        vpk_free(fs_global.vpk_dir);
        // malloc(0) may return null, which would look like no package at all. One byte for an
        // empty input keeps the pointer non-null, so the "empty" case reaches the header check and
        // is refused with a reason.
        fs_global.vpk_dir = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        if (!bytes.empty()) std::memcpy(fs_global.vpk_dir, bytes.data(), bytes.size());
        fs_global.vpk_dir_size = static_cast<int64_t>(bytes.size());
        std::snprintf(fs_global.vpk_dir_path, sizeof fs_global.vpk_dir_path, "%s", path.string().c_str());
    }

    // Writes the package to disk and installs the same directory bytes in memory. The directory
    // comes from memory, while archives are opened from the files beside dir_file(), so a test can
    // delete or rewrite an archive after this call and see the effect.
    qvl_fixture::vpk_built load(const vpk_package& package) {
        fs::create_directories(game());
        auto built = qvl_fixture::vpk_write(dir_file(), package);
        install_directory(built.directory, dir_file());
        return built;
    }

    // Creates the folder and appends it to the search paths; the order of calls is the order of
    // the search. The stored text ends in a slash. The malloc'd copy passes to fs_global and is
    // given back through fs_exit in reset_fs_global.
    void add_search_path(const fs::path& folder) {
        fs::create_directories(folder);
        const std::string text = folder.string() + "/";
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.c_str(), text.size() + 1);
        qvl::sb_push(fs_global.searchpaths, copy);
    }

    // The fetched content, or "<null>"; with the size check of valve_fs_get_s.
    static std::string fetch(const char* path) {
        // Starting at -1 makes the check below meaningful: on failure valve_fs_get_s must itself
        // write 0, and a size left untouched would fail the test.
        int64_t size = -1;
        uint8_t* data = valve_fs_get_s(path, &size);
        if (!data) {
            EXPECT_EQ(size, 0) << path;
            return "<null>";
        }
        // The buffer belongs to the caller, so the content is copied out before vpk_free.
        std::string out = bytes_of(data, size);
        vpk_free(data);
        return out;
    }
};

// The names overlap on purpose: crate exists as mdl and vtx in one folder and as vvd in another,
// which gives near misses for the lookups. Other tests rely on this layout; the malformed
// directory test indexes the second file of the first folder of the first extension, so keep two
// mdl files together at the front.
vpk_package props_package(int version = 2) {
    vpk_package p;
    p.version = version;
    vpk_add(p, "models/props/crate.mdl", "crate mdl");
    vpk_add(p, "models/props/barrel.mdl", "barrel mdl");
    vpk_add(p, "models/other/crate.vvd", "other vvd");
    vpk_add(p, "models/props/crate.vtx", "crate vtx");
    return p;
}

// ---- lookups ----

TEST_F(VpkTest, FindsByExtensionFolderAndName) {
    load(props_package());
    struct lookup {
        const char* path;
        bool found;
    };
    const lookup cases[] = {
        {"models/props/crate.mdl", true},
        {"models/props/barrel.mdl", true},
        {"models/other/crate.vvd", true},
        {"models/props/crate.vvd", false}, // the extension exists, not in this folder
        {"models/props/crate.phy", false}, // no such extension
        {"models/props/Crate.mdl", false}, // the lookup itself is exact
        {"models\\props\\crate.mdl", false},
        {"crate.mdl", false},          // no slash
        {"models/props/crate", false}, // no dot
        {"models/props.mdl", false},   // folder "models", name "props"
        {"/models/props/crate.mdl", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const vpk_entry* e = vpk_find(fs_global.vpk_dir, c.path);
        EXPECT_EQ(e != nullptr, c.found) << c.path;
        // split_path gives nothing for a path without a slash or a dot, such as "crate.mdl"; the
        // walk is then skipped and the expected result is null.
        const auto w = qvl::vpk::split_path(c.path);
        const auto* d = qvl::vpk::fs_directory();
        ASSERT_NE(d, nullptr);
        const vpk_entry* linear = w ? qvl::vpk::find_linear(d->data, d->at, *w) : nullptr;
        // Compares addresses, not contents: the indexed lookup and the plain walk must land on the
        // same record, and both must give null on a miss.
        EXPECT_EQ(e, linear) << c.path;
    }
    const vpk_entry* e = vpk_find(fs_global.vpk_dir, "models/props/barrel.mdl");
    ASSERT_NE(e, nullptr);
    // The entry is packed and may lie unaligned in the directory, while EXPECT_EQ binds references
    // to its arguments. The checks therefore use an aligned copy.
    const vpk_entry fields = *e;
    EXPECT_EQ(fields.length, 10u);
    EXPECT_EQ(fields.crc, qvl_fixture::vpk_crc32("barrel mdl"));
    EXPECT_EQ(fields.terminator, 0xffff);
    const auto* base = fs_global.vpk_dir;
    // A found entry points into the installed buffer and is not a separate copy, so it must not be
    // used after the package is replaced or freed.
    EXPECT_TRUE(reinterpret_cast<const uint8_t*>(e) > base &&
                reinterpret_cast<const uint8_t*>(e) < base + fs_global.vpk_dir_size);
}

TEST_F(VpkTest, NullAndForeignDirectoriesAndOverlongPaths) {
    EXPECT_EQ(vpk_find(nullptr, "models/props/crate.mdl"), nullptr);
    // built.directory holds the same bytes as the installed buffer but at another address. The
    // lookup accepts only the buffer registered in fs_global, where the size is recorded.
    const auto built = load(props_package());
    // A buffer whose size is not known cannot be walked safely.
    EXPECT_EQ(vpk_find(built.directory.data(), "models/props/crate.mdl"), nullptr);
    // 7 characters of "models/", 500 of the name and 4 of ".mdl" make 511, which with the closing
    // zero fills 512 bytes. This is the longest path the test expects to be found.
    std::string longest = "models/" + std::string(511 - 7 - 4, 'a') + ".mdl";
    ASSERT_EQ(longest.size(), 511u);
    vpk_package p = props_package();
    vpk_add(p, longest, "long");
    load(p);
    EXPECT_NE(vpk_find(fs_global.vpk_dir, longest.c_str()), nullptr);
    const std::string too_long = "models/" + std::string(512 - 7 - 4, 'a') + ".mdl";
    EXPECT_EQ(vpk_find(fs_global.vpk_dir, too_long.c_str()), nullptr);
    EXPECT_EQ(fetch(too_long.c_str()), "<null>");
}

// Only the first group of an extension, and in it the first group of a folder, are searched.
TEST_F(VpkTest, FirstMatchingGroupDecides) {
    vpk_package p;
    // The tree is laid out by hand so that repeated extension and folder groups stand exactly
    // where the test needs them.
    auto rec = [](std::string name, std::string data) {
        qvl_fixture::vpk_record r;
        r.name = std::move(name);
        r.data = std::move(data);
        return r;
    };
    p.tree = {
        {"mdl",
         {{"a", {rec("one", "a/one 1"), rec("one", "a/one 2")}}, {"b", {}}, {"a", {rec("two", "a/two")}}}},
        {"vvd", {{"a", {rec("one", "vvd")}}}},
        {"mdl", {{"c", {rec("three", "c/three")}}, {"a", {rec("four", "a/four")}}}},
    };
    load(p);
    // "a/one" has two records and the first wins. "a/two" sits in the second "a" folder of the
    // first mdl group, and "c/three" and "a/four" sit in the second mdl group, so none of them is
    // reached. "b" is an empty folder. The vvd group between the two mdl groups is found as usual.
    const std::map<std::string, std::string> expected = {
        {"a/one.mdl", "a/one 1"},  {"a/two.mdl", "<null>"},  {"b/x.mdl", "<null>"},
        {"c/three.mdl", "<null>"}, {"a/four.mdl", "<null>"}, {"a/one.vvd", "vvd"},
    };
    const auto* d = qvl::vpk::fs_directory();
    ASSERT_NE(d, nullptr);
    for (const auto& [path, content] : expected) {
        EXPECT_EQ(fetch(path.c_str()), content) << path;
        const auto w = qvl::vpk::split_path(path.c_str());
        // Dereferencing w needs no check here because every path in the table has a slash and a
        // dot.
        EXPECT_EQ(d->lookup.find(d->data, *w), qvl::vpk::find_linear(d->data, d->at, *w)) << path;
    }
}

// The index must answer exactly as the walk on packages of many groups and near-miss names.
TEST(VpkIndex, MatchesLinearWalkOnRandomPackages) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(7);
    // "dx90.vtx" yields names with two dots, such as "n3.dx90.vtx". The index and the walk are
    // handed the same split, so they must agree on these as well.
    const char* exts[] = {"mdl", "vvd", "vtx", "dx90.vtx", "phy"};
    // "props" and "Props" differ only in case and must stay separate folders, since lookups are
    // exact.
    const char* parts[] = {"models", "props", "Props", "a", "b", "c"};
    for (int round = 0; round < 20; ++round) {
        vpk_package p;
        // Even rounds build version 1 packages and odd rounds version 2, so both header sizes are
        // covered.
        p.version = 1 + round % 2;
        std::vector<std::string> paths;
        for (int i = 0; i < 300; ++i) {
            std::string path = std::string(parts[rng() % 6]) + "/" + parts[rng() % 6];
            path += "/n" + std::to_string(rng() % 40) + "." + exts[rng() % 5];
            // The path is remembered whether or not it is stored. The branch that extends the last
            // group below adds a record under another random name, so the queries are a mix of
            // hits and misses.
            paths.push_back(path);
            // Appending to the last group or opening a new one gives repeated groups.
            if (rng() % 4 == 0 || p.tree.empty()) {
                qvl_fixture::vpk_package single;
                vpk_add(single, path, "x");
                p.tree.push_back(single.tree.front());
            } else {
                auto& eg = p.tree.back();
                qvl_fixture::vpk_record r;
                r.name = "n" + std::to_string(rng() % 40);
                r.data = std::to_string(i);
                // 0 to 2 preload bytes vary the distance from one record to the next, so a walk
                // that ignored them would lose its place.
                r.preload = static_cast<uint16_t>(rng() % 3);
                if (eg.folders.empty() || rng() % 3 == 0) eg.folders.push_back({parts[rng() % 6], {}});
                eg.folders.back().files.push_back(r);
            }
        }
        const auto built = qvl_fixture::vpk_build(p);
        std::string why;
        const auto dir = qvl::vpk::open_directory(built.directory, &why);
        ASSERT_TRUE(dir) << why;
        for (const auto& base : paths) {
            // Each path is also tried with one character more and one less, for example
            // "a/b/n3.mdl", "a/b/n3.mdlx" and "a/b/n3.md". The change falls in the extension, so
            // slash and dot remain and the split still succeeds. Over 20 rounds of 300 paths this
            // makes 18000 comparisons.
            for (std::string path : {base, base + "x", base.substr(0, base.size() - 1)}) {
                const auto w = qvl::vpk::split_path(path.c_str());
                ASSERT_TRUE(w);
                ASSERT_EQ(dir->lookup.find(dir->data, *w), qvl::vpk::find_linear(dir->data, dir->at, *w))
                    << path;
            }
        }
    }
}

// ---- headers and malformed directories ----

TEST_F(VpkTest, ReadsVersionOneAndTwoHeaders) {
    for (int version : {1, 2}) {
        vpk_package p = props_package(version);
        // Embedded data lies behind the tree, so its position depends on the header size. Reading
        // it back shows that the 12 or 28 bytes were skipped correctly; a file in an archive alone
        // would not reveal a shift there.
        vpk_add(p, "models/props/inside.mdl", "embedded bytes", vpk_embedded);
        const auto built = load(p);
        EXPECT_EQ(built.header_size, version == 1 ? 12u : 28u);
        EXPECT_EQ(fetch("models/props/crate.mdl"), "crate mdl") << version;
        EXPECT_EQ(fetch("models/props/inside.mdl"), "embedded bytes") << version;
    }
}

TEST_F(VpkTest, RefusesMalformedDirectoriesOnceWithAReason) {
    // Version 1 keeps the layout simple: signature at byte 0, version at 4, tree size at 8, and
    // the tree from 12 on. The patches below and the offset of the last entry count on this.
    vpk_package good = props_package(1);
    const auto built = qvl_fixture::vpk_build(good);
    // Returns a changed copy with the bytes at the given offset overwritten, so each case starts
    // from the same intact directory. The replacement must fit inside it, because nothing is
    // inserted.
    auto patched = [&](size_t at, std::vector<uint8_t> with) {
        auto b = built.directory;
        std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    vpk_package bad_terminator = props_package(1);
    // The record before this one is intact, so the case shows that a single bad record refuses the
    // whole directory.
    bad_terminator.tree[0].folders[0].files[1].terminator = 0x1234;
    vpk_package huge_preload = props_package(1);
    // Without preload bytes the last entry is followed only by the three zero bytes that close the
    // file, folder and extension lists, which makes its position easy to compute from the end.
    huge_preload.tree.back().folders.back().files.back().preload = 0;
    const auto preload_built = qvl_fixture::vpk_build(huge_preload);
    // The last entry's preload count claims more bytes than the tree holds.
    auto preload_bytes = preload_built.directory;
    // Steps back over the 3 closing zeros and the 18 bytes of the entry: crc 4, preload count 2,
    // archive index 2, offset 4, length 4, terminator 2.
    const size_t last_entry = preload_bytes.size() - 3 - 18;
    // Byte 4 of the entry is the low byte of the preload count. It now claims 255 bytes where only
    // 3 remain, while the terminator stays valid, so the refusal is for the preload and not for
    // the terminator.
    preload_bytes[last_entry + 4] = 0xff;

    struct bad {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    // Numbers are little-endian, so the bytes 34 12 aa 56 read as 0x56aa1234. The oversized tree
    // claims 0xffff bytes. The one of 20 bytes holds "mdl" with its zero (4) and "models/props"
    // with its zero (13), then stops 3 characters into the first file name.
    const bad cases[] = {
        {"empty", {}, "shorter than a package header"},
        {"short", std::vector<uint8_t>(built.directory.begin(), built.directory.begin() + 10),
         "shorter than a package header"},
        {"signature", patched(0, {0x34, 0x12, 0xaa, 0x56}), "signature 0x56aa1234"},
        {"version 3", patched(4, {3, 0, 0, 0}), "version 3 is neither 1 nor 2"},
        {"tree past end", patched(8, {0xff, 0xff, 0, 0}), "runs past the end"},
        {"truncated tree", patched(8, {20, 0, 0, 0}), "unterminated"},
        {"terminator", qvl_fixture::vpk_build(bad_terminator).directory, "0xffff terminator"},
        {"preload", preload_bytes, "truncated preload"},
    };
    for (const auto& c : cases) {
        install_directory(c.bytes, dir_file());
        // The capture spans both calls below. The first makes the directory be examined and
        // refused; the second must give null again without a further message.
        testing::internal::CaptureStderr();
        EXPECT_EQ(fetch("models/props/crate.mdl"), "<null>") << c.what;
        EXPECT_EQ(vpk_find(fs_global.vpk_dir, "models/props/crate.mdl"), nullptr) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Package directory " + dir_file().string() + " refused: "), std::string::npos)
            << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
        // Looks for a second "refused" behind the first one; finding none proves that the reason
        // was printed once for two requests.
        EXPECT_EQ(err.find("refused", err.find("refused") + 1), std::string::npos)
            << "reported twice: " << err;
    }
}

// ---- content ----

TEST_F(VpkTest, ContentIsPreloadThenArchiveOrEmbeddedBytes) {
    vpk_package p;
    // The last two arguments are the archive number and the count of preload bytes: "PRELOAD" is
    // stored in the directory and the other 12 bytes in archive 0. The reader must join them in
    // that order.
    vpk_add(p, "models/a/split.mdl", "PRELOADarchive part", 0, 7);
    // All 12 bytes are preload, so nothing remains for archive 38, and the content must come back
    // even with that file removed.
    vpk_add(p, "models/a/allpre.vmt", "only preload", 38, 12);
    vpk_add(p, "models/a/emb.mdl", "EMBEDDED data", vpk_embedded, 3);
    // An empty file is a success: fetch must give an empty string and not "<null>", so the loader
    // returns a non-null pointer with size 0.
    vpk_add(p, "models/a/empty.mdl", "", 0);
    // vpk_add returns the stored record, so a field can be falsified after the data is in place.
    // Here the entry claims 1000 bytes although the embedded data ends far earlier.
    vpk_add(p, "models/a/pastend.mdl", "x", vpk_embedded).length = 1000;
    // The offset lies at 1 GiB, far behind the end of a tiny archive, so the archive opens but the
    // read cannot be satisfied.
    vpk_add(p, "models/a/short.mdl", "y", 0).offset = 1u << 30;
    vpk_add(p, "models/a/huge.mdl", "z", 0).length = 0xfffffff0u; // refused before any allocation
    load(p);
    fs::remove(qvl_fixture::vpk_archive_path(dir_file(), 38)); // preload-only data needs no archive
    testing::internal::CaptureStderr();
    EXPECT_EQ(fetch("models/a/split.mdl"), "PRELOADarchive part");
    EXPECT_EQ(fetch("models/a/allpre.vmt"), "only preload");
    EXPECT_EQ(fetch("models/a/emb.mdl"), "EMBEDDED data");
    EXPECT_EQ(fetch("models/a/empty.mdl"), "");
    EXPECT_EQ(fetch("models/a/pastend.mdl"), "<null>");
    EXPECT_EQ(fetch("models/a/short.mdl"), "<null>");
    EXPECT_EQ(fetch("models/a/huge.mdl"), "<null>");
    // Entries whose data cannot be read in full give null without a message, unlike a missing
    // archive, which is reported.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    uint8_t* data = valve_fs_get("models/a/split.mdl");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, "PRELOAD", 7), 0);
    vpk_free(data);
}

// ---- the cached archive ----

TEST_F(VpkTest, OpensEachArchiveOncePerRunOfReads) {
    vpk_package p;
    vpk_add(p, "models/a/one.mdl", "three one", 3);
    vpk_add(p, "models/a/two.mdl", "three two", 3);
    vpk_add(p, "models/a/twelve.mdl", "twelve", 12);
    load(p);
    EXPECT_EQ(fetch("models/a/one.mdl"), "three one");
    // The index names the archive held open, which is what lets the next read from it skip the
    // open.
    EXPECT_EQ(fs_global.archive_index, 3);
    // An open archive stays readable after its file is removed, so only a reopen would fail.
    fs::remove(qvl_fixture::vpk_archive_path(dir_file(), 3));
    EXPECT_EQ(fetch("models/a/two.mdl"), "three two");
    // Reading from archive 12 replaces the cached archive 3. The next request for 3 has to open
    // its file again, and that file is gone.
    EXPECT_EQ(fetch("models/a/twelve.mdl"), "twelve");
    EXPECT_EQ(fs_global.archive_index, 12);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fetch("models/a/one.mdl"), "<null>");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, qvl_test::error_line("Could not locate " + (game() / "pak01_003.vpk").string() + "\n"));
    EXPECT_EQ(fs_global.archive, nullptr);
    // After a failed open the index is already 3 while the archive pointer is null. An equal index
    // alone therefore does not mean that the archive is open; the pointer must be checked too.
    EXPECT_EQ(fs_global.archive_index, 3);
    // The same archive is tried again on the next request.
    qvl_test::write_file(qvl_fixture::vpk_archive_path(dir_file(), 3), "three onethree two");
    // "three two" starts at byte 9, right behind "three one", which is why the rewritten archive
    // holds both strings joined together.
    EXPECT_EQ(fetch("models/a/two.mdl"), "three two");
}

// Archive numbers are padded to at least three digits but never cut: 7 becomes "007" and 1000
// stays "1000". The exists checks cover the names the fixture writes, the fetches those the loader
// builds.
TEST_F(VpkTest, ArchiveNumbersKeepAllTheirDigits) {
    vpk_package p;
    vpk_add(p, "models/a/big.mdl", "thousand", 1000);
    vpk_add(p, "models/a/small.mdl", "seven", 7);
    const auto built = load(p);
    EXPECT_TRUE(fs::exists(game() / "pak01_1000.vpk"));
    EXPECT_TRUE(fs::exists(game() / "pak01_007.vpk"));
    EXPECT_EQ(fetch("models/a/big.mdl"), "thousand");
    EXPECT_EQ(fetch("models/a/small.mdl"), "seven");
}

TEST_F(VpkTest, MissingArchiveIsReportedAndLooseFilesAreNotTried) {
    vpk_package p;
    vpk_add(p, "models/a/gone.mdl", "in archive", 5);
    load(p);
    fs::remove(game() / "pak01_005.vpk");
    // The loose copy is reachable through this search path, so the null below shows that an entry
    // found in the package settles the request even when its data cannot be read.
    add_search_path(game());
    qvl_test::write_file(game() / "models/a/gone.mdl", "loose copy");
    testing::internal::CaptureStderr();
    EXPECT_EQ(fetch("models/a/gone.mdl"), "<null>");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              qvl_test::error_line("Could not locate " + (game() / "pak01_005.vpk").string() + "\n"));
}

TEST_F(VpkTest, WithoutADirectoryPathArchivesComeFromTheCsgoFolder) {
    vpk_package p;
    vpk_add(p, "models/a/x.mdl", "csgo archive", 2);
    const auto built = qvl_fixture::vpk_build(p);
    // The archive is written by hand under csgo because vpk_build, unlike load, leaves nothing
    // beside a directory file. "csgo archive" is exactly 12 bytes.
    qvl_test::write_file(tmp.path / "csgo/pak01_002.vpk", bytes_of(built.archives.at(2).data(), 12));
    install_directory(built.directory, "");
    fs_global.vpk_dir_path[0] = '\0';
    // exedir ends in a slash, and the archive is expected at exedir followed by
    // "csgo/pak01_002.vpk".
    std::snprintf(fs_global.exedir, sizeof fs_global.exedir, "%s/", tmp.path.string().c_str());
    EXPECT_EQ(fetch("models/a/x.mdl"), "csgo archive");
}

// ---- package, loose files and letter case ----

TEST_F(VpkTest, PackageFirstThenEachSearchPathInOrder) {
    vpk_package p;
    vpk_add(p, "models/a/both.mdl", "from package");
    load(p);
    add_search_path(tmp.path / "first");
    add_search_path(tmp.path / "second");
    qvl_test::write_file(tmp.path / "first/models/a/both.mdl", "loose both");
    qvl_test::write_file(tmp.path / "second/models/a/only.mdl", "second only");
    qvl_test::write_file(tmp.path / "first/models/a/twice.mdl", "first twice");
    qvl_test::write_file(tmp.path / "second/models/a/twice.mdl", "second twice");
    // A directory that bears the wanted name must not count as the file; the search has to go on
    // to the second path.
    fs::create_directories(tmp.path / "first/models/a/folder.mdl");
    qvl_test::write_file(tmp.path / "second/models/a/folder.mdl", "not a folder");
    EXPECT_EQ(fetch("models/a/both.mdl"), "from package");
    EXPECT_EQ(fetch("models/a/only.mdl"), "second only");
    EXPECT_EQ(fetch("models/a/twice.mdl"), "first twice");
    EXPECT_EQ(fetch("models/a/folder.mdl"), "not a folder");
    EXPECT_EQ(fetch("models/a/nowhere.mdl"), "<null>");
}

TEST_F(VpkTest, NothingLoadedFindsNothing) {
    EXPECT_EQ(fetch("models/a/x.mdl"), "<null>");
    EXPECT_EQ(valve_fs_get(nullptr), nullptr);
}

// The exact spelling is looked up first and the all-lowercase path only after a miss.
// "models/Props/Exact.mdl" hits its own record, while "models/PROPS/EXACT.mdl" matches nothing and
// falls back to "models/props/exact.mdl".
TEST_F(VpkTest, PackageFallsBackToTheLowercasePath) {
    vpk_package p;
    vpk_add(p, "models/props/crate.mdl", "lower");
    vpk_add(p, "models/Props/Exact.mdl", "exact");
    vpk_add(p, "models/props/exact.mdl", "lowered exact");
    load(p);
    EXPECT_EQ(fetch("Models/Props/Crate.MDL"), "lower");
    EXPECT_EQ(fetch("models/Props/Exact.mdl"), "exact");
    EXPECT_EQ(fetch("models/PROPS/EXACT.mdl"), "lowered exact");
}

TEST_F(VpkTest, LooseFilesMatchEachComponentWhateverTheCase) {
    QVL_SKIP_ON_WINDOWS("names that differ only in letter case side by side (a case-sensitive file system)");
    add_search_path(tmp.path / "one");
    add_search_path(tmp.path / "two");
    qvl_test::write_file(tmp.path / "one/Models/Props_Junk/Crate01.MDL", "mixed on disk");
    qvl_test::write_file(tmp.path / "two/models/props_junk/crate01.mdl", "exact in two");
    qvl_test::write_file(tmp.path / "two/models/Dup/a.mdl", "upper folder");
    qvl_test::write_file(tmp.path / "two/models/dup/b.mdl", "lower folder");
    qvl_test::write_file(tmp.path / "two/models/x/File.mdl", "File");
    qvl_test::write_file(tmp.path / "two/models/x/file.mdl", "file");
    qvl_test::write_file(tmp.path / "two/models/x/FILE.mdl", "FILE");
    // The first search path that holds the file in any letter case wins.
    EXPECT_EQ(fetch("models/props_junk/crate01.mdl"), "mixed on disk");
    EXPECT_EQ(fetch("MODELS/PROPS_JUNK/CRATE01.mdl"), "mixed on disk");
    // The exact spelling is taken when present; otherwise the lowest in byte order.
    EXPECT_EQ(fetch("models/x/file.mdl"), "file");
    // Capitals sort before small letters, so the candidates order as "FILE", "File", "file" and
    // the first is taken. By the same rule "DUP" resolves to "Dup" below. Each component is
    // settled on its own, without going back to try another folder.
    EXPECT_EQ(fetch("models/x/fIle.mdl"), "FILE");
    EXPECT_EQ(fetch("models/DUP/a.mdl"), "upper folder");
    EXPECT_EQ(fetch("models/DUP/b.mdl"), "<null>"); // "Dup" is the folder chosen, without b.mdl
    EXPECT_EQ(fetch("models/dup/b.mdl"), "lower folder");
    EXPECT_EQ(fetch("models/x/file.mdl/"), "<null>");
}

TEST_F(VpkTest, OverlongLooseNamesAreRefused) {
    // Each component has 200 characters, short enough for common file systems, yet the two already
    // make 401 with the slash between them. A slash and the 111 characters of rel bring the total
    // to at least 513.
    const fs::path deep = tmp.path / std::string(200, 'd') / std::string(200, 'e');
    add_search_path(deep);
    const std::string rel = "models/" + std::string(100, 'm') + ".mdl";
    // The file really exists, so the null below comes from the length of the name and not from
    // absence.
    qvl_test::write_file(deep / rel, "too deep");
    ASSERT_GE(deep.string().size() + 1 + rel.size(), 512u);
    EXPECT_EQ(fetch(rel.c_str()), "<null>");
}

// ---- the shared corpus ----

struct listed_entry {
    std::string path, archive;
    uint64_t offset = 0, length = 0, preload = 0;
    uint32_t crc = 0;
};

// Drops the heading line and splits the others at tabs. An empty last cell yields no cell at all,
// so callers check the row size before indexing. A file that cannot be opened gives no rows, which
// the counts in the tests then expose.
std::vector<std::vector<std::string>> read_tsv(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line); // column names
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        std::string cell;
        while (std::getline(s, cell, '\t')) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

// Binary mode keeps the bytes unchanged on every platform. A file that cannot be opened gives an
// empty vector.
std::vector<uint8_t> read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A walk listing of every record with its path as package tools print it (" " folder and
// extension stand for none).
std::map<std::string, const vpk_entry*> list_records(const qvl::vpk::directory& d) {
    // The walk names an extension, then a folder, then its files, so the visitor keeps the current
    // two names for the records that follow. The visitor is passed as a temporary; out is a
    // reference so that the results outlive it.
    struct visitor {
        const qvl::vpk::directory& d;
        std::map<std::string, const vpk_entry*>& out;
        std::string ext_name, folder_name;
        void ext(std::string_view e, uint64_t) { ext_name = e; }
        void folder(std::string_view f, uint64_t) { folder_name = f; }
        void file(const qvl::vpk::record& r) {
            std::string path = folder_name == " " ? "" : folder_name + "/";
            path += r.name;
            if (ext_name != " ") path += "." + ext_name;
            // emplace keeps the first record of a repeated path, in line with the lookup. The
            // stored pointers lead into d.data and are valid only as long as the directory is.
            out.emplace(path, reinterpret_cast<const vpk_entry*>(d.data.data() + r.entry_at));
        }
    };
    std::map<std::string, const vpk_entry*> out;
    // walk returns its error text, so an empty string means the whole tree was read.
    EXPECT_EQ(qvl::vpk::walk(d.data, d.at, visitor{d, out, {}, {}}), "");
    return out;
}

class VpkCorpus : public VpkTest {
protected:
    fs::path root() const { return fs::path(QVL_CORPUS_DIR) / "vpk"; }
    void SetUp() override {
        // The override replaces the base version, so the reset has to be called explicitly. A skip
        // raised in SetUp keeps the test body from running.
        VpkTest::SetUp();
        if (!fs::exists(root() / "INDEX.tsv")) GTEST_SKIP() << "shared corpus not present at " << root();
    }
};

TEST_F(VpkCorpus, ValidPackagesListAndReadWithMatchingCrc) {
    int packages = 0;
    for (const auto& row : read_tsv(root() / "INDEX.tsv")) {
        ASSERT_GE(row.size(), 14u);
        const std::string& file = row[0];
        // Only rows with the package signature that are not marked NEGATIVE are expected to load.
        if (row[12] != "0x55aa1234" || row[13].find("NEGATIVE") != std::string::npos) continue;
        SCOPED_TRACE(file);
        ++packages;
        // Clears the cached archive and directory of the previous row, so nothing read for one
        // package can serve the next.
        reset_fs_global();
        install_directory(read_all(root() / file), root() / file);
        const qvl::vpk::directory* d = qvl::vpk::fs_directory();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::to_string(d->at.version), row[1]);
        EXPECT_EQ(std::to_string(d->at.tree_end - d->at.tree_begin), row[3]);

        const auto records = list_records(*d);
        const auto listed = read_tsv(root() / (file + ".list.tsv"));
        // With equal counts, and every listed path found below, neither side can hold extra
        // records as long as the listing names each path once.
        EXPECT_EQ(records.size(), listed.size());
        int read = 0;
        for (const auto& cells : listed) {
            ASSERT_EQ(cells.size(), 6u);
            const std::string& path = cells[0];
            const auto it = records.find(path);
            ASSERT_NE(it, records.end()) << path;
            const vpk_entry* e = it->second;
            const vpk_entry fields = *e; // packed: compare copies, not references into the file
            const bool embedded = cells[1] == "dir";
            EXPECT_EQ(fields.archive_index, embedded ? 0x7fff : std::stoul(cells[1])) << path;
            EXPECT_EQ(fields.offset, std::stoul(cells[2])) << path;
            EXPECT_EQ(fields.length, std::stoul(cells[3])) << path;
            EXPECT_EQ(fields.preload_bytes, std::stoul(cells[4])) << path;
            EXPECT_EQ(fields.crc, std::stoul(cells[5], nullptr, 16)) << path;
            // Paths with a folder and an extension go through the public lookup as well.
            if (qvl::vpk::split_path(path.c_str())) {
                EXPECT_EQ(vpk_find(fs_global.vpk_dir, path.c_str()), e) << path;
            }

            // Data can be read if it is embedded, if it is all preload (length 0), or if its
            // archive is present. Other entries have had their fields compared and are left at
            // that.
            const bool readable =
                embedded || fields.length == 0 ||
                fs::exists(qvl_fixture::vpk_archive_path(root() / file, fields.archive_index));
            if (!readable) continue;
            int64_t size = 0;
            uint8_t* data = qvl::vpk::read_entry(*d, e, &size);
            ASSERT_NE(data, nullptr) << path;
            // The sum is formed in 64 bits, because a 32-bit length plus the preload count could
            // wrap around.
            EXPECT_EQ(static_cast<uint64_t>(size), fields.preload_bytes + uint64_t{fields.length}) << path;
            // The stored crc covers the preload and the remaining bytes together, so it also
            // checks that the two parts were joined correctly.
            EXPECT_EQ(qvl_fixture::vpk_crc32(std::span<const uint8_t>(data, static_cast<size_t>(size))),
                      fields.crc)
                << path;
            vpk_free(data);
            ++read;
        }
        // The comparison adds 1 for the platform_misc package, which may have no readable entry;
        // any other package needs at least one, or its content checks would pass without running.
        EXPECT_GT(read + (file.find("platform_misc") != std::string::npos), 0) << "nothing readable";
    }
    // An exact count keeps the test from passing when the index is empty or the filter above drops
    // rows it should keep.
    EXPECT_EQ(packages, 9);
}

TEST_F(VpkCorpus, FetchesThroughTheGamePathsAndLetterCase) {
    const fs::path broken = root() / "valvepak/broken_dir.vpk";
    install_directory(read_all(broken), broken);
    const std::string upper = fetch("UpperCaseFolder/UpperCaseFile.txt");
    EXPECT_EQ(qvl_fixture::vpk_crc32(upper), 0x32cff012u);
    // Not present in this spelling: the lowercase folder holds it.
    const std::string lowered = fetch("UpperCaseFolder/bad_file_forfun.txt");
    EXPECT_EQ(qvl_fixture::vpk_crc32(lowered), 0x15c1490fu);
    EXPECT_EQ(qvl_fixture::vpk_crc32(fetch("folder with space/file name with space.txt")), 0x76d91432u);

    const fs::path l4d = root() / "l4d-trans_vmodels/pak01_dir.vpk";
    // The second package replaces the first without a reset in between, so the lookups below must
    // use the new directory and archives beside the new path.
    install_directory(read_all(l4d), l4d);
    EXPECT_EQ(qvl_fixture::vpk_crc32(fetch("materials/ads/ad01.vmt")), 0x7ba17ee0u);
    testing::internal::CaptureStderr();
    const std::string missing = fetch("materials/vgui/addons/mytestmap/addonimage.vtf");
    const std::string err = testing::internal::GetCapturedStderr();
    // Its archive 049 is not part of the corpus.
    ASSERT_NE(vpk_find(fs_global.vpk_dir, "materials/vgui/addons/mytestmap/addonimage.vtf"), nullptr);
    EXPECT_EQ(missing, "<null>");
    EXPECT_EQ(err, qvl_test::error_line("Could not locate " +
                                        (root() / "l4d-trans_vmodels/pak01_049.vpk").string() + "\n"));
}

// A mod folder laid out as a game would be (links into the corpus): the package beside the second
// search path and loose models whose companions differ in letter case.
TEST_F(VpkCorpus, RealGameFolderThroughTheSearchPaths) {
    QVL_SKIP_ON_WINDOWS("symbolic links into the corpus, which Windows grants only to administrators");
    const fs::path corpus(QVL_CORPUS_DIR);
    fs::create_directories(tmp.path / "tn2");
    fs::create_directories(tmp.path / "portal2");
    fs::create_symlink(corpus / "gameinfo/tn2/gameinfo.txt", tmp.path / "tn2/gameinfo.txt");
    fs::create_symlink(root() / "tn2/pak01_dir.vpk", tmp.path / "portal2/pak01_dir.vpk");
    fs::create_directory_symlink(corpus / "models/tn2/models", tmp.path / "portal2/models");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Sets up the search paths and the package from gameinfo.txt instead of installing them by
    // hand. What it prints is captured and dropped, since only the resulting state is tested.
    fs_set_gameinfo((tmp.path / "tn2/gameinfo.txt").string().c_str());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_NE(fs_global.vpk_dir, nullptr);

    EXPECT_EQ(qvl_fixture::vpk_crc32(fetch("materials/vgui/portal2logo.vmt")), 0xda3e2320u);
    // The package part of the request: the mixed-case path is found through the lowercase
    // fallback.
    EXPECT_EQ(qvl_fixture::vpk_crc32(fetch("Materials/VGUI/Portal2Logo.VTF")), 0xfbbc92eau);
    const fs::path vtx = corpus / "models/tn2/models/props_bts/Fan01_broken.dx90.vtx";
    const std::string expected = qvl_test::slurp(vtx);
    // Guards the comparisons below: an empty expected string would make them say nothing about the
    // content.
    ASSERT_FALSE(expected.empty());
    // The file on disk is spelled "Fan01", so this lowercase request needs the case-insensitive
    // match on loose files, while the next one uses the exact name.
    EXPECT_EQ(fetch("models/props_bts/fan01_broken.dx90.vtx"), expected);
    EXPECT_EQ(fetch("models/props_bts/Fan01_broken.dx90.vtx"), expected);
}

TEST_F(VpkCorpus, InvalidTerminatorPackageIsRefused) {
    const fs::path bad = root() / "valvepak/invalid_terminator.vpk";
    install_directory(read_all(bad), bad);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fetch("UpperCaseFolder/UpperCaseFile.txt"), "<null>");
    const std::string err = testing::internal::GetCapturedStderr();
    // The same refusal as in the patched "terminator" case, here from a real file: one bad record
    // makes the whole package unusable, whichever path is asked for.
    EXPECT_NE(err.find("refused: entry without its 0xffff terminator"), std::string::npos) << err;
}

} // namespace
