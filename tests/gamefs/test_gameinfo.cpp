// Game search paths from gameinfo.txt: folders, "Game" entries, the package directory file,
// the summary, refusals of texts that do not fit, and release.
#include "common/capture.hpp"
#include "common/process.hpp"
#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"
#include "fixtures/hostile_maps.h"
#include "fixtures/vpk_writer.h"
#include "gamefs/valve_fs.h"
#include "gamefs/valve_fs_search.hpp"
#include "gamefs/vpk_tree.hpp"
#include "keyvalues/vdf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qvl_test::error_line;
using qvl_test::info_line;

namespace {

using qvl_test::captured;

// Runs the real set-up and returns only its printed text, standard output in `out` and errors in
// `err`. The outcome itself stays in the global `fs_global`, which the tests then read directly or
// through search_paths() and packs().
captured set_gameinfo(const std::string& path) {
    return qvl_test::capture([&] { fs_set_gameinfo(path.c_str()); });
}

// Copies the strings out of `fs_global`, so a list taken before a second set-up or fs_exit() can
// still be compared afterwards.
std::vector<std::string> search_paths() {
    std::vector<std::string> paths;
    for (const char* p : qvl::sb_span(fs_global.searchpaths)) paths.emplace_back(p);
    return paths;
}

// Wraps the given entries in the nested blocks the reader looks for. The closing brace is appended
// straight after the argument, so each entry has to bring its own newline, as in "\t\t\tGame
// mod\n".
std::string gameinfo_with(const std::string& search_paths) {
    return "\"GameInfo\"\n{\n\tgame \"Test\"\n\tFileSystem\n\t{\n\t\tSteamAppId 1\n\t\tSearchPaths\n\t\t{\n" +
           search_paths + "\t\t}\n\t}\n}\n";
}

// Builds the complete expected printout, so tests can compare the whole output for equality and
// catch extra or reordered lines. It has room for one pack line, left blank when `pack` is empty;
// a test that loads several packages has to insert the other lines itself.
std::string summary(const std::string& gamedir, const std::string& exedir, const std::string& pack,
                    const std::vector<std::string>& paths) {
    std::string s = info_line("fs_info:\n") + info_line("  gamedir: " + gamedir + "\n") +
                    info_line("   exedir: " + exedir + "\n") + info_line("      bin: \n") +
                    info_line("     pack: " + pack + "\n") + info_line("  searchpaths:\n");
    for (const std::string& p : paths) s += info_line("    '" + p + "'\n");
    return s;
}

// `count` is the number of search paths in use, not of packages tried. Zero is a valid count,
// expected when no search path was read at all.
std::string not_found(int count) {
    return error_line("Could not locate pak01_dir.vpk in " + std::to_string(count) +
                      " searchpaths. Stock models will not load!\n");
}

// Gives each test its own folder and a zeroed `fs_global`. The file system state is one global for
// the whole process, so whatever a test left in it would leak into the next.
struct GameInfo : testing::Test {
    qvl_test::temp_dir dir{"gameinfo"};
    // Ends in a slash because the tests build expected paths by plain concatenation, such as root
    // + "g/mod/". It is initialised from `dir`, so it must stay declared after it.
    std::string root = dir.path.string() + "/";
    void SetUp() override {
        // The order matters: fs_exit() releases what the fields still hold, and clearing them
        // first would lose those pointers. The memset is needed as well, since fs_exit() leaves
        // some fields alone, such as `gamedir` and `archive_index`.
        fs_exit();
        std::memset(&fs_global, 0, sizeof fs_global);
    }
    // Runs before `dir` is destroyed, so packages and handles are released while the test's folder
    // still exists.
    void TearDown() override {
        fs_exit();
        std::memset(&fs_global, 0, sizeof fs_global);
    }
};

// Replaces "$G" by the game folder (that of gameinfo.txt) and "$E" by the folder above it.
std::string expand(std::string text, const std::string& gamedir, const std::string& exedir) {
    // Both folders end in a slash, so a marker is followed directly by the rest of the path: with
    // gamedir "/tmp/t4/mod/", "$Gcustom/a/" becomes "/tmp/t4/mod/custom/a/". Each search restarts
    // at the beginning of the text, so a replacement must not contain its own marker or the loop
    // would never end.
    for (size_t at; (at = text.find("$G")) != std::string::npos;) text.replace(at, 2, gamedir);
    for (size_t at; (at = text.find("$E")) != std::string::npos;) text.replace(at, 2, exedir);
    return text;
}

// A small valid package directory holding one file.
void write_package(const fs::path& dir_path, const std::string& file = "models/x.mdl",
                   const std::string& data = "x") {
    // The data is embedded in the directory file, so the package is complete as one file and no
    // numbered archive has to be written beside it.
    qvl_fixture::vpk_package package;
    qvl_fixture::vpk_add(package, file, data, qvl_fixture::vpk_embedded);
    fs::create_directories(dir_path.parent_path());
    qvl_fixture::vpk_write(dir_path, package);
}

// Lists packages in lookup order by the path of their directory file. A package whose contents
// were refused is listed too, so being in this list does not mean its files can be found.
std::vector<std::string> packs() {
    std::vector<std::string> list;
    for (const valve_fs_pack& p : qvl::sb_span(fs_global.packs)) list.emplace_back(p.dir_path);
    return list;
}

// The forms real gameinfo.txt files write their search paths in, each in a fresh game tree
// ($E/mod/gameinfo.txt), with the folders and packages it holds: the folders the game searches
// and the packages loaded, in lookup order.
TEST_F(GameInfo, SearchPathFormsResolveAsTheGameReadsThem) {
    // `lines` holds the entries without indentation, each ended by a newline. Only wildcard
    // entries need their folders on disk; a plain folder entry is expected in `paths` even when
    // nothing exists there, as with "/nowhere/abs".
    struct form_case {
        const char* name;
        std::string lines;
        std::vector<std::string> folders_on_disk; // relative to $E
        std::vector<std::string> packages_on_disk;
        std::vector<std::string> paths;
        std::vector<std::string> packs;
    };
    // Entries without a placeholder or an absolute path resolve against $E. That is why "Game mod"
    // and "Game ./mod/." both give $Emod/, the same folder as $G, and are dropped as repeats. A
    // package entry is matched by its directory file: "x.vpk" and "x_dir.vpk" both come to
    // $Ex_dir.vpk. In the wildcard case folder b is listed before a, so the expected order has to
    // come from sorting.
    const form_case cases[] = {
        {"the game folder itself, with its package",
         "Game |gameinfo_path|.\n",
         {},
         {"mod/pak01_dir.vpk"},
         {"$G"},
         {"$Gpak01_dir.vpk"}},
        {"a named package beside the game",
         "game+mod |all_source_engine_paths|hl2/hl2_misc.vpk\n",
         {},
         {"hl2/hl2_misc_dir.vpk"},
         {},
         {"$Ehl2/hl2_misc_dir.vpk"}},
        {"keys holding game among their parts, in any case",
         "game+mod a\nGAME+game_write b\ngame+game_write+mod+mod_write+default_write_path c\nmod skip1\n"
         "mod+mod_write skip2\ngamebin skip3\nplatform skip4\ngame_lv skip5\nlogdir skip6\n",
         {},
         {},
         {"$Ea/", "$Eb/", "$Ec/"},
         {}},
        {"quoted values with spaces and backslashes",
         "game \"|all_source_engine_paths|..\\Team Fortress 2\\tf\\tf2_misc.vpk\"\n"
         "game \"|all_source_engine_paths|..\\Team Fortress 2\\tf\"\n",
         {},
         {},
         {"$E../Team Fortress 2/tf/"},
         {}},
        {"every sub-folder of a folder, sorted by name",
         "game+mod |gameinfo_path|custom/*\nGame base\n",
         {"mod/custom/b", "mod/custom/a", "base"},
         {"mod/custom/b/pak01_dir.vpk"},
         {"$Gcustom/a/", "$Gcustom/b/", "$Ebase/"},
         {"$Gcustom/b/pak01_dir.vpk"}},
        {"a folder or package named twice is used once",
         "Game |gameinfo_path|.\nGame mod\nGame ./mod/.\nGame x.vpk\ngame x_dir.vpk\n",
         {},
         {"x_dir.vpk"},
         {"$G"},
         {"$Ex_dir.vpk"}},
        {"absolute paths",
         "Game /nowhere/abs\nGame \"D:\\Games\\hl2\\\"\nGame c:/x\n",
         {},
         {},
         {"/nowhere/abs/", "D:/Games/hl2/", "c:/x/"},
         {}},
        {"dot components dropped, others kept",
         "Game ./a/./b/.\nGame \"a/../c//d\"\n",
         {},
         {},
         {"$Ea/b/", "$Ea/../c//d/"},
         {}},
        {"placeholders not known here are left out",
         "game |appid_440|tf\ngame |appid_440|tf/x.vpk\nGame e\n",
         {},
         {},
         {"$Ee/"},
         {}},
    };
    int serial = 0;
    // Each case gets its own tree, t0/, t1/ and so on, so files written for one case cannot
    // satisfy another.
    for (const form_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string exedir = root + "t" + std::to_string(serial++) + "/";
        const std::string gamedir = exedir + "mod/";
        std::string lines;
        // Indents each entry to the depth used inside gameinfo_with(). Every entry has to end in a
        // newline: without one, find() returns npos, `next + 1` wraps to 0 and the loop starts
        // over.
        for (size_t at = 0, next; at < c.lines.size(); at = next + 1) {
            next = c.lines.find('\n', at);
            lines += "\t\t\t" + c.lines.substr(at, next - at) + "\n";
        }
        qvl_test::write_file(gamedir + "gameinfo.txt", gameinfo_with(lines));
        for (const std::string& f : c.folders_on_disk) fs::create_directories(exedir + f);
        for (const std::string& p : c.packages_on_disk) write_package(exedir + p);
        // Everything the case needs must be on disk by now, because wildcards are expanded and
        // packages loaded during this call.
        const captured log = set_gameinfo(gamedir + "gameinfo.txt");
        std::vector<std::string> want_paths, want_packs;
        for (const std::string& p : c.paths) want_paths.push_back(expand(p, gamedir, exedir));
        for (const std::string& p : c.packs) want_packs.push_back(expand(p, gamedir, exedir));
        EXPECT_EQ(search_paths(), want_paths);
        EXPECT_EQ(packs(), want_packs);
        // `vpk_dir` and `vpk_dir_path` describe the first package of the list. The pointer is
        // compared with packs[0].dir itself, so both must refer to the same memory and not to
        // equal copies.
        if (want_packs.empty()) {
            EXPECT_EQ(fs_global.vpk_dir, nullptr);
        } else {
            EXPECT_STREQ(fs_global.vpk_dir_path, want_packs.front().c_str());
            EXPECT_EQ(fs_global.vpk_dir, fs_global.packs[0].dir);
        }
        // One pack line per package loaded.
        for (const std::string& p : want_packs)
            EXPECT_NE(log.out.find(info_line("     pack: " + p + "\n")), std::string::npos) << log.out;
        // Position 0 means the warning is printed ahead of the summary. Both |appid_440| entries,
        // the folder and the package, are absent from the expected lists, while the plain entry
        // after them is kept.
        if (std::string(c.name).starts_with("placeholders")) {
            EXPECT_EQ(log.out.find(qvl_test::warn_line("Search paths starting with |appid_440| are not used "
                                                       "(the placeholder is not known here)\n")),
                      0u)
                << log.out;
        }
        // SetUp runs once for the whole loop, so each case has to release its own state before the
        // next begins.
        fs_exit();
    }
}

// Block names in any letter case, "SearchPaths" quoted or not.
TEST_F(GameInfo, BlockNamesCompareIgnoringCase) {
    // The three block names differ from the usual spelling in case, and one is quoted. If any of
    // them failed to match, the single entry would never be reached and the list would be empty.
    qvl_test::write_file(
        dir.path / "g/mod/gameinfo.txt",
        "gameinfo\n{\n\tFILESYSTEM\n\t{\n\t\t\"searchpaths\"\n\t\t{\n\t\t\tgame |gameinfo_path|.\n"
        "\t\t}\n\t}\n}\n");
    set_gameinfo(root + "g/mod/gameinfo.txt");
    EXPECT_EQ(search_paths(), std::vector<std::string>{root + "g/mod/"});
}

// A named package that cannot be read is reported once with its path; a folder without
// pak01_dir.vpk is quiet; a package that is not a directory file is refused but keeps its place
// as the first package found.
TEST_F(GameInfo, PackagesThatCannotBeUsedAreReported) {
    // The entries cover each outcome in turn: a missing package named twice, a folder without a
    // package, a package with unreadable contents, and finally a good one that has to work in
    // spite of those before it.
    qvl_test::write_file(dir.path / "g/mod/gameinfo.txt",
                         gameinfo_with("\t\t\tGame missing.vpk\n\t\t\tGame missing.vpk\n\t\t\tGame quiet\n"
                                       "\t\t\tGame broken.vpk\n\t\t\tGame |gameinfo_path|.\n"));
    qvl_test::write_file(dir.path / "g/broken_dir.vpk", "not a package");
    write_package(dir.path / "g/mod/pak01_dir.vpk");
    const captured log = set_gameinfo(root + "g/mod/gameinfo.txt");
    // The entry says missing.vpk but the error names missing_dir.vpk, the file that was actually
    // opened. Position 0 makes it the first error, matching its place in the list.
    EXPECT_EQ(log.err.find(error_line("Could not read package directory " + root +
                                      "g/missing_dir.vpk (No such file or directory)\n")),
              0u)
        << log.err;
    EXPECT_NE(log.err.find(error_line("Package directory " + root + "g/broken_dir.vpk refused: ")),
              std::string::npos)
        << log.err;
    // Starts looking one character past the first mention, so any hit would be a second report for
    // the repeated entry.
    EXPECT_EQ(log.err.find("missing_dir", log.err.find("missing_dir") + 1), std::string::npos) << log.err;
    EXPECT_EQ(packs(), (std::vector<std::string>{root + "g/broken_dir.vpk", root + "g/mod/pak01_dir.vpk"}));
    EXPECT_STREQ(fs_global.vpk_dir_path, (root + "g/broken_dir.vpk").c_str());
    // The sound package is still searched.
    int64_t size = 0;
    // The refused package comes first in lookup order, so this succeeds only if the lookup passes
    // over it and goes on to the next. The returned buffer belongs to the caller and is released
    // with free().
    uint8_t* data = valve_fs_get_s("models/x.mdl", &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(size)), "x");
    std::free(data);
}

TEST_F(GameInfo, PathWithoutSeparatorUsesTheWorkingFolder) {
    qvl_test::write_file(dir.path / "gameinfo.txt", gameinfo_with("\t\t\tGame csgo\n"));
    write_package(dir.path / "csgo/pak01_dir.vpk");
    const fs::path before = fs::current_path();
    // The working folder belongs to the whole process. It is put back right after the call and
    // before any assertion, because a failing ASSERT returns from the test and would otherwise
    // leave later tests in the wrong folder.
    fs::current_path(dir.path);
    const captured log = set_gameinfo("gameinfo.txt");
    fs::current_path(before);
    // With no separator in the path there is no folder part, so both fields are empty and a
    // relative entry gets no prefix: "Game csgo" becomes just "csgo/".
    EXPECT_STREQ(fs_global.gamedir, "");
    EXPECT_STREQ(fs_global.exedir, "");
    EXPECT_EQ(search_paths(), std::vector<std::string>{"csgo/"});
    ASSERT_NE(fs_global.vpk_dir, nullptr);
    EXPECT_EQ(fs_global.vpk_dir_size, static_cast<int64_t>(fs::file_size(dir.path / "csgo/pak01_dir.vpk")));
    EXPECT_STREQ(fs_global.vpk_dir_path, "csgo/pak01_dir.vpk");
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(log.out, summary("", "", "csgo/pak01_dir.vpk", {"csgo/"}));
}

TEST_F(GameInfo, OnlyTheFirstBlockAtEachLevelIsRead) {
    // The file holds two complete "GameInfo" blocks one after the other, and only the entry of the
    // first may appear.
    qvl_test::write_file(dir.path / "g/a/gameinfo.txt",
                         gameinfo_with("\t\t\tGame first\n") + gameinfo_with("\t\t\tGame second\n"));
    set_gameinfo(root + "g/a/gameinfo.txt");
    EXPECT_EQ(search_paths(), std::vector<std::string>{root + "g/first/"});
    fs_exit();

    // A first "FileSystem" without search paths hides a later one that has them.
    qvl_test::write_file(dir.path / "g/b/gameinfo.txt",
                         "GameInfo\n{\n\tFileSystem\n\t{\n\t}\n\tFileSystem\n\t{\n\t\tSearchPaths\n\t\t{\n"
                         "\t\t\tGame later\n\t\t}\n\t}\n}\n");
    const captured log = set_gameinfo(root + "g/b/gameinfo.txt");
    // No entry was read, so the array was never created. Set-up still runs to its end: it reports
    // zero search paths and prints the summary with the folders filled in.
    EXPECT_EQ(fs_global.searchpaths, nullptr);
    EXPECT_EQ(log.err, not_found(0));
    EXPECT_EQ(log.out, summary(root + "g/b/", root + "g/", "", {}));
}

TEST_F(GameInfo, EveryFolderPackageIsLoadedInSearchPathOrder) {
    // Folder "none" gets no package, so it must appear as a search path without a pack line. The
    // other two packages hold the same file name with contents of different length, which lets the
    // size check below tell which one became `vpk_dir`.
    qvl_test::write_file(dir.path / "g/mod/gameinfo.txt",
                         gameinfo_with("\t\t\tGame none\n\t\t\tGame one\n\t\t\tGame two\n"));
    write_package(dir.path / "g/one/pak01_dir.vpk", "models/a.mdl", "first");
    write_package(dir.path / "g/two/pak01_dir.vpk", "models/a.mdl", "second");
    const captured log = set_gameinfo(root + "g/mod/gameinfo.txt");
    const std::string one = root + "g/one/pak01_dir.vpk";
    const std::string two = root + "g/two/pak01_dir.vpk";
    ASSERT_NE(fs_global.vpk_dir, nullptr);
    ASSERT_EQ(fs_global.vpk_dir_size, static_cast<int64_t>(fs::file_size(one)));
    EXPECT_STREQ(fs_global.vpk_dir_path, one.c_str());
    EXPECT_EQ(packs(), (std::vector<std::string>{one, two}));
    EXPECT_EQ(log.err, "");
    // summary() writes only the first pack line, so the second is inserted directly behind it; the
    // output must list packages together and in search path order.
    std::string expected = summary(root + "g/mod/", root + "g/", one, search_paths());
    const std::string first_pack = info_line("     pack: " + one + "\n");
    expected.insert(expected.find(first_pack) + first_pack.size(), info_line("     pack: " + two + "\n"));
    EXPECT_EQ(log.out, expected);

    // The release must also reset counts and arrays to zero or null, since a later set-up or
    // lookup starts from these fields.
    fs_exit();
    EXPECT_EQ(fs_global.vpk_dir, nullptr);
    EXPECT_EQ(fs_global.vpk_dir_size, 0);
    EXPECT_EQ(fs_global.searchpaths, nullptr);
    EXPECT_EQ(fs_global.packs, nullptr);
    EXPECT_EQ(fs_global.sources, nullptr);
    EXPECT_STREQ(fs_global.gamedir, (root + "g/mod/").c_str()); // folders stay
}

// A folder is one search path whatever it is named through (links, "..", its own name), and a
// package file one package, under the first name met: a game folder named through many links
// would otherwise read its package once per name.
TEST_F(GameInfo, AFolderOrPackageNamedThroughLinksIsUsedOnce) {
    QVL_SKIP_ON_WINDOWS("symbolic links, which Windows grants only to administrators");
    const qvl_fixture::hostile_game game = qvl_fixture::hostile_aliased_game(dir.path, 12, 3, 0);
    const std::string mod = root + "game/mod/";
    // However many names lead to the folder, only the first one met is kept, here a0, both for the
    // search path and for the package inside it.
    const captured log = set_gameinfo(game.gameinfo.string());
    EXPECT_EQ(search_paths(), (std::vector<std::string>{mod + "a0/"}));
    EXPECT_EQ(packs(), (std::vector<std::string>{mod + "a0/pak01_dir.vpk"}));
    EXPECT_EQ(log.err, "");
    int64_t size = 0;
    // `size` starts at 0, so the check on 1 also fails when nothing is found, and freeing a null
    // result does nothing.
    uint8_t* data = valve_fs_get_s("models/mod/file2.mdl", &size);
    EXPECT_EQ(size, 1);
    std::free(data);

    // The folder's package named as a package, and the folder again through ".." and a link to
    // its parent.
    fs::create_directory_symlink("..", dir.path / "game/mod/up");
    // The link "up" leads from mod/ to its parent, so "up/mod" and "../mod" both come back to
    // mod/. The package is first named directly and then met again as the folder's own
    // pak01_dir.vpk; it must count once, under the direct entry's place.
    qvl_test::write_file(
        dir.path / "game/mod/gameinfo.txt",
        gameinfo_with("\t\t\tgame |gameinfo_path|pak01.vpk\n\t\t\tgame |gameinfo_path|.\n"
                      "\t\t\tgame |gameinfo_path|../mod\n\t\t\tgame |gameinfo_path|up/mod\n"));
    const captured again = set_gameinfo(game.gameinfo.string());
    EXPECT_EQ(search_paths(), (std::vector<std::string>{mod}));
    EXPECT_EQ(packs(), (std::vector<std::string>{mod + "pak01_dir.vpk"}));
    EXPECT_EQ(again.err, "");
}

// Lookups follow the search paths in order; within a folder its package comes before its loose
// files. A model is found in the second package, another in a mod folder's loose files, and an
// entry whose archive is missing fails without trying the loose copy.
TEST_F(GameInfo, LookupsFollowTheSearchPathsPackageBeforeLooseFiles) {
    // These entries give four places in order: the mod package, the mod folder's loose files, the
    // named package, then the base folder's loose files. The files below are spread so that each
    // neighbouring pair is told apart by at least one lookup.
    qvl_test::write_file(dir.path / "g/mod/gameinfo.txt",
                         gameinfo_with("\t\t\tGame |gameinfo_path|.\n"
                                       "\t\t\tGame |all_source_engine_paths|base/base_misc.vpk\n"
                                       "\t\t\tGame |all_source_engine_paths|base\n"));
    write_package(dir.path / "g/mod/pak01_dir.vpk", "models/mod.mdl", "mod package");
    qvl_fixture::vpk_package misc;
    qvl_fixture::vpk_add(misc, "models/barrel.mdl", "barrel in the second package",
                         qvl_fixture::vpk_embedded);
    qvl_fixture::vpk_add(misc, "models/mod.mdl", "hidden by the first package", qvl_fixture::vpk_embedded);
    qvl_fixture::vpk_add(misc, "models/lost.mdl", "in an archive that is missing", 3);
    fs::create_directories(dir.path / "g/base");
    qvl_fixture::vpk_write(dir.path / "g/base/base_misc_dir.vpk", misc);
    // Removing the archive after the package is written leaves an entry in the directory whose
    // data cannot be read. That is different from having no entry, which would let the lookup move
    // on to the loose copy in base/.
    fs::remove(qvl_fixture::vpk_archive_path(dir.path / "g/base/base_misc_dir.vpk", 3));
    qvl_test::write_file(dir.path / "g/mod/models/loose.mdl", "loose in the mod folder");
    qvl_test::write_file(dir.path / "g/mod/models/mod.mdl", "loose copy after the folder's package");
    qvl_test::write_file(dir.path / "g/mod/models/barrel.mdl",
                         "loose in the mod folder, before the named package");
    qvl_test::write_file(dir.path / "g/base/models/lost.mdl", "loose copy of the lost one");
    qvl_test::write_file(dir.path / "g/base/models/base.mdl", "loose in the base folder");
    set_gameinfo(root + "g/mod/gameinfo.txt");
    ASSERT_EQ(packs(),
              (std::vector<std::string>{root + "g/mod/pak01_dir.vpk", root + "g/base/base_misc_dir.vpk"}));

    const struct {
        const char* path;
        const char* content; // null: not found
    } cases[] = {
        {"models/mod.mdl", "mod package"},
        {"models/MOD.mdl", "mod package"},
        {"models/loose.mdl", "loose in the mod folder"},
        // The mod folder (its package, then its loose files) comes before the named package.
        {"models/barrel.mdl", "loose in the mod folder, before the named package"},
        {"models/base.mdl", "loose in the base folder"},
        {"models/lost.mdl", nullptr},
        {"models/none.mdl", nullptr},
    };
    // Capturing each lookup keeps messages from the expected failures out of the test's own
    // output. A null `content` means the lookup has to return null, whether because the path is
    // unknown or because its entry cannot be read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int64_t size = -1;
        uint8_t* data = nullptr;
        const captured log = qvl_test::capture([&] { data = valve_fs_get_s(c.path, &size); });
        if (!c.content) {
            EXPECT_EQ(data, nullptr);
            continue;
        }
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(size)), c.content);
        std::free(data);
    }
    // Without the loose copy in the mod folder, the barrel comes from the second package.
    fs::remove(dir.path / "g/mod/models/barrel.mdl");
    // Set-up is not repeated after the file is removed, so lookups have to notice loose files that
    // disappear later and fall through to the next source.
    int64_t size = 0;
    uint8_t* barrel = valve_fs_get_s("models/barrel.mdl", &size);
    ASSERT_NE(barrel, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(barrel), static_cast<size_t>(size)),
              "barrel in the second package");
    std::free(barrel);
}

TEST_F(GameInfo, UnreadableFileIsReportedAndChangesNothing) {
    // A good set-up comes first so there is a state to lose. The failed one must leave search
    // paths and folders as they were and print no summary, so reading the new file has to succeed
    // before the old state is dropped.
    qvl_test::write_file(dir.path / "g/mod/gameinfo.txt", gameinfo_with("\t\t\tGame mod\n"));
    set_gameinfo(root + "g/mod/gameinfo.txt");
    const std::vector<std::string> before = search_paths();
    const std::string missing = root + "nowhere/gameinfo.txt";
    const captured log = set_gameinfo(missing);
    EXPECT_EQ(log.out, "");
    EXPECT_EQ(log.err,
              error_line("Could not read gameinfo.txt '" + missing + "'; stock models will not load\n"));
    EXPECT_EQ(search_paths(), before);
    EXPECT_STREQ(fs_global.gamedir, (root + "g/mod/").c_str());
}

TEST_F(GameInfo, ASecondSetUpReplacesTheFirst) {
    qvl_test::write_file(dir.path / "g/a/gameinfo.txt", gameinfo_with("\t\t\tGame one\n"));
    // One byte is no valid package, yet `vpk_dir` is expected to be set, because a refused package
    // still takes its place as the first one. That gives the second set-up something to clear
    // without fs_exit() being called in between.
    qvl_test::write_file(dir.path / "g/one/pak01_dir.vpk", "x");
    qvl_test::write_file(dir.path / "h/b/gameinfo.txt", gameinfo_with("\t\t\tGame two\n"));
    set_gameinfo(root + "g/a/gameinfo.txt");
    ASSERT_NE(fs_global.vpk_dir, nullptr);
    set_gameinfo(root + "h/b/gameinfo.txt");
    EXPECT_EQ(search_paths(), std::vector<std::string>{root + "h/two/"});
    EXPECT_EQ(fs_global.vpk_dir, nullptr);
    EXPECT_STREQ(fs_global.vpk_dir_path, "");
}

TEST_F(GameInfo, TextsThatDoNotFitTheirFieldsAreRefused) {
    // The gameinfo.txt path itself.
    const std::string long_path = root + std::string(520, 'a') + "/gameinfo.txt";
    // The folder name alone has 520 characters, over the 512-byte limit. The file does not exist
    // either, so getting the length message shows that the length is checked before the file is
    // opened.
    const captured refused = set_gameinfo(long_path);
    EXPECT_NE(refused.err.find("does not fit in 512 bytes"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(long_path), std::string::npos);
    EXPECT_EQ(refused.out, "");
    EXPECT_STREQ(fs_global.gamedir, "");

    // A search path that does not fit, and one that fits but leaves no room for the file name.
    const std::string exedir = root + "g/";
    // Lengths are chosen around 512 bytes. The first entry comes to 512 characters with exedir,
    // 513 with its slash, so it cannot fit. The second comes to 505, then 506 with its slash,
    // which fits, but the 13 characters of "pak01_dir.vpk" take it to 519. Subtracting exedir's
    // length keeps these totals the same wherever the temporary folder is.
    const std::string too_long(512 - exedir.size(), 'b');
    const std::string no_room(505 - exedir.size(), 'c');
    qvl_test::write_file(
        dir.path / "g/mod/gameinfo.txt",
        gameinfo_with("\t\t\tGame " + too_long + "\n\t\t\tGame " + no_room + "\n\t\t\tGame mod\n"));
    const captured log = set_gameinfo(exedir + "mod/gameinfo.txt");
    // Only the first entry is dropped. The second stays a search path, because its loose files can
    // still be looked up even though its package path cannot be formed; hence the count of 2 in
    // the error below.
    EXPECT_EQ(search_paths(), (std::vector<std::string>{exedir + no_room + "/", exedir + "mod/"}));
    EXPECT_NE(log.err.find("Search path '" + exedir + too_long + "/' does not fit"), std::string::npos)
        << log.err;
    EXPECT_NE(log.err.find("Package directory path '" + exedir + no_room + "/pak01_dir.vpk' does not fit"),
              std::string::npos)
        << log.err;
    EXPECT_NE(log.err.find(not_found(2)), std::string::npos);
    // No package is written under mod/, so this line names the last path tried and not a loaded
    // package. It appears together with the not-found error.
    EXPECT_NE(log.out.find(info_line("     pack: " + exedir + "mod/pak01_dir.vpk\n")), std::string::npos);
}

TEST_F(GameInfo, ExitIsSafeWithoutSetUpAndTwice) {
    fs_exit();
    // An open archive handle stands in for one left by an earlier read. Release must close it and
    // null the pointer, so that the following call has nothing to close again. The index keeps its
    // value of 7, so it says nothing unless the handle is set too.
    fs_global.archive = std::tmpfile();
    fs_global.archive_index = 7;
    fs_exit();
    EXPECT_EQ(fs_global.archive, nullptr);
    EXPECT_EQ(fs_global.archive_index, 7);
    fs_exit();
}

// The plain lookup along the search paths, every package probed in order, for comparison with
// the fetch, which skips the packages that cannot hold a path.
std::string reference_get(const std::string& path) {
    // Package entries are tried under the path as given and then in lower case. Only ASCII letters
    // are changed, which keeps the result independent of the locale.
    std::string lower = path;
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // Each source is either a package, when `pack` is 0 or more, or the loose files of the folder
    // that `searchpath` indexes. Walking them in order and stopping at the first hit is what
    // defines the right answer.
    for (const valve_fs_source& s : qvl::sb_span(fs_global.sources)) {
        int64_t size = 0;
        uint8_t* data = nullptr;
        if (s.pack >= 0) {
            const auto* d = qvl::vpk::pack_directory(s.pack);
            if (!d) continue;
            const vpk_entry* e = nullptr;
            // The cast gives both list elements the type const std::string*; without it the type
            // of the list could not be deduced, since `lower` is not const.
            for (const std::string* p : {&path, static_cast<const std::string*>(&lower)})
                if (!e)
                    if (const auto w = qvl::vpk::split_path(p->c_str()))
                        e = qvl::vpk::find_linear(d->data, d->at, *w);
            if (!e) continue;
            data = qvl::vpk::read_entry(*d, e, &size, s.pack);
            // An entry that exists but cannot be read ends the walk instead of falling through to
            // later sources. The separate text keeps this apart from a plain miss.
            if (!data) return "<unreadable>";
        } else {
            data = qvl::vpk::loose_in(fs_global.searchpaths[s.searchpath], path, &size);
            if (!data) continue;
        }
        std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(size));
        std::free(data);
        return out;
    }
    return "<none>";
}

TEST_F(GameInfo, LookupsMatchAPlainWalkOverEveryPackage) {
    // Four packages and two loose folders holding overlapping sets of files, then a wildcard over
    // folders holding a package, loose files under a top folder of another letter case, both or
    // neither.
    std::string lines;
    // Package p holds every (p+1)th file starting at p: package 0 has all of 0 to 59, package 1
    // has 1, 3, 5 and so on, package 3 has 3, 7, 11. File 11 is therefore in all four, each copy
    // naming its package, so a hit from the wrong one shows. The mod folder's entry goes in after
    // package 1, which puts loose files between packages.
    for (int p = 0; p < 4; ++p) {
        qvl_fixture::vpk_package package;
        for (int i = p; i < 60; i += p + 1)
            qvl_fixture::vpk_add(
                package, "models/set" + std::to_string(i % 3) + "/m" + std::to_string(i) + ".mdl",
                "package " + std::to_string(p) + " file " + std::to_string(i), qvl_fixture::vpk_embedded);
        const std::string name = "p" + std::to_string(p);
        fs::create_directories(dir.path / "g" / name);
        qvl_fixture::vpk_write(dir.path / "g" / name / (name + "_dir.vpk"), package);
        lines += "\t\t\tgame |all_source_engine_paths|" + name + "/" + name + ".vpk\n";
        if (p == 1) lines += "\t\t\tgame |gameinfo_path|.\n";
    }
    lines += "\t\t\tgame base\n";
    lines += "\t\t\tgame |gameinfo_path|custom/*\n";
    // The remainders spread the kinds over six folders: c0 and c2 get a package, c1 loose files,
    // c4 both, c3 and c5 nothing.
    for (int c = 0; c < 6; ++c) {
        const fs::path folder = dir.path / "g/mod/custom" / ("c" + std::to_string(c));
        fs::create_directories(folder);
        if (c % 2 == 0)
            write_package(folder / "pak01_dir.vpk", "models/set2/m" + std::to_string(c) + ".mdl",
                          "custom package " + std::to_string(c));
        if (c % 3 == 1)
            qvl_test::write_file(folder / (c == 1 ? "MODELS" : "Models") / "SET3" /
                                     ("m" + std::to_string(c) + ".mdl"),
                                 "custom loose " + std::to_string(c));
    }
    for (int i = 0; i < 60; i += 7)
        qvl_test::write_file(dir.path / "g/mod/models/set0" / ("m" + std::to_string(i) + ".mdl"),
                             "mod loose");
    for (int i = 0; i < 60; i += 5)
        qvl_test::write_file(dir.path / "g/base/models/set1" / ("m" + std::to_string(i) + ".mdl"),
                             "base loose");
    qvl_test::write_file(dir.path / "g/mod/gameinfo.txt", gameinfo_with(lines));
    set_gameinfo(root + "g/mod/gameinfo.txt");
    // Four named packages plus those of c0, c2 and c4.
    ASSERT_EQ(qvl_sb_count(fs_global.packs), 7u);
    size_t found = 0;
    // Set 3 and the numbers 60 to 63 lie outside what the packages p0 to p3 hold, so misses are
    // compared as well as hits. The forms vary letter case, add "." and ".." components, and
    // finish with a name that has no folder at all.
    for (int set = 0; set < 4; ++set)
        for (int i = 0; i < 64; ++i)
            for (const char* form : {"models/set%d/m%d.mdl", "MODELS/Set%d/M%d.mdl", "./models/set%d/m%d.mdl",
                                     "Models/../models/set%d/m%d.mdl", "m%d%d.mdl"}) {
                char path[64];
                std::snprintf(path, sizeof path, form, set, i);
                SCOPED_TRACE(path);
                int64_t size = 0;
                uint8_t* data = valve_fs_get_s(path, &size);
                const std::string got =
                    data ? std::string(reinterpret_cast<char*>(data), static_cast<size_t>(size))
                         : std::string("<none>");
                std::free(data);
                EXPECT_EQ(got, reference_get(path));
                found += data != nullptr;
            }
    // Guards against an agreement made only of misses, which would pass even if both lookups found
    // nothing.
    EXPECT_GT(found, 200u);
}

// A lookup that no search path can answer costs the same with 2000 package folders under a
// wildcard as with one: the folders are not probed on disk one by one.
TEST_F(GameInfo, AMissedLookupCostsTheSameWhateverTheNumberOfPackageFolders) {
    // Returns the seconds spent in lookups alone; building the tree and setting up grow with the
    // number of folders and are kept out of the timing. Each size gets its own folder under `dir`.
    auto lookups_take = [&](int folders) {
        const qvl_fixture::hostile_game game =
            qvl_fixture::hostile_package_folders(dir.path / std::to_string(folders), folders, 0);
        set_gameinfo(game.gameinfo.string());
        EXPECT_EQ(qvl_sb_count(fs_global.packs), static_cast<uint32_t>(folders));
        const auto start = std::chrono::steady_clock::now();
        // Every path is different, so no miss can be answered from the result of an earlier one.
        for (int i = 0; i < 400; ++i) {
            const std::string path = "models/missing/m" + std::to_string(i) + ".mdl";
            EXPECT_EQ(valve_fs_get(path.c_str()), nullptr);
        }
        // A model each folder's package holds is still found.
        uint8_t* data = valve_fs_get(("models/addon" + std::to_string(folders - 1) + "/file0.mdl").c_str());
        EXPECT_NE(data, nullptr);
        std::free(data);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double one = lookups_take(1);
    const double many = lookups_take(2000);
    // The factor and the fixed quarter second absorb timing noise: if one folder takes 0.001 s, up
    // to 0.27 s is accepted. Probing each folder in turn would cost about 2000 times the single
    // case once the lookups dominate.
    EXPECT_LT(many, 20 * one + 0.25) << "one folder: " << one << " s, 2000 folders: " << many << " s";
}

// Every corpus gameinfo.txt resolves to folders without placeholders, and the only errors are the
// packages it names that the corpus does not hold; five of them against lists worked out by hand
// ($E is the corpus's gameinfo folder, $G the file's own folder).
TEST_F(GameInfo, RealFilesFromTheCorpus) {
    const fs::path corpus = fs::path(QVL_CORPUS_DIR) / "gameinfo";
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "corpus gameinfo files not present at " << corpus;
    const std::string sdk_tf = "source-sdk-2013_mod_tf";
    // Each entry maps a corpus folder name to its expected folders and then its expected packages,
    // both in lookup order. The packages are not on disk, so they are checked against the
    // resolver's list and not against packs().
    const std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> by_hand = {
        {"tn2", {{"$G", "$Eportal2/", "$Eportal2_dlc2/", "$Eportal2/../bee2/"}, {}}},
        {"csgo", {{"$G"}, {}}},
        {"garrysmod",
         {{"$G", "$Esourceengine/", "$Egarrysmod/download/"},
          {"$Egarrysmod/garrysmod_dir.vpk", "$Esourceengine/hl2_textures_dir.vpk",
           "$Esourceengine/hl2_sound_vo_english_dir.vpk", "$Esourceengine/hl2_sound_misc_dir.vpk",
           "$Esourceengine/hl2_misc_dir.vpk"}}},
        {"open_fortress",
         {{"$G", "$E../Team Fortress 2/tf/", "$Ehl2/", "$Gdownload/"},
          {"$E../Team Fortress 2/tf/tf2_misc_dir.vpk", "$E../Team Fortress 2/tf/tf2_sound_misc_dir.vpk",
           "$E../Team Fortress 2/tf/tf2_sound_vo_english_dir.vpk",
           "$E../Team Fortress 2/tf/tf2_textures_dir.vpk", "$E../Team Fortress 2/hl2/hl2_textures_dir.vpk",
           "$E../Team Fortress 2/hl2/hl2_sound_vo_english_dir.vpk",
           "$E../Team Fortress 2/hl2/hl2_sound_misc_dir.vpk", "$Ehl2/hl2_misc_dir.vpk"}}},
        // Its packages and base folders sit behind |appid_440| and |appid_243750|.
        {sdk_tf, {{"$G", "$Emod_tf/download/"}, {}}},
    };
    size_t files = 0, checked = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        const fs::path file = entry.path() / "gameinfo.txt";
        if (!fs::is_regular_file(file)) continue;
        SCOPED_TRACE(file.string());
        ++files;
        // Forward slashes are used here and in the expected folders, so the string comparisons
        // hold on every platform.
        const captured log = set_gameinfo(file.generic_string());
        const std::string exedir = corpus.generic_string() + "/";
        const std::string gamedir = entry.path().generic_string() + "/";
        EXPECT_STREQ(fs_global.exedir, exedir.c_str());
        EXPECT_NE(log.out.find(info_line("fs_info:\n")), std::string::npos);
        EXPECT_FALSE(search_paths().empty());
        std::string expected_err;
        vdf_node* tree = vdf_open_file(file.string().c_str());
        ASSERT_NE(tree, nullptr);
        // Calls the resolver directly on a separately parsed tree, giving the full list including
        // packages that set-up then fails to open. The result is still used after the tree is
        // freed.
        const auto resolved = qvl::gamefs::resolve_search_paths(tree, gamedir, exedir);
        vdf_free_r(tree);
        std::vector<std::string> folders, packages;
        for (const auto& p : resolved) {
            (p.package ? packages : folders).push_back(p.path);
            if (p.package)
                expected_err += error_line("Could not read package directory " + p.path +
                                           " (No such file or directory)\n");
        }
        EXPECT_EQ(folders, search_paths());
        // The whole error text is compared: one line per named package in order, then the
        // not-found line. Anything else reported for a real file fails the test.
        EXPECT_EQ(log.err, expected_err + not_found(static_cast<int>(qvl_sb_count(fs_global.searchpaths))));
        for (const std::string& p : search_paths()) {
            EXPECT_TRUE(p.ends_with("/")) << p;
            EXPECT_EQ(p.find('|'), std::string::npos) << p;
        }
        const std::string name = entry.path().filename().string();
        if (const auto hand = by_hand.find(name); hand != by_hand.end()) {
            ++checked;
            std::vector<std::string> want_folders, want_packages;
            for (const std::string& p : hand->second.first)
                want_folders.push_back(expand(p, gamedir, exedir));
            for (const std::string& p : hand->second.second)
                want_packages.push_back(expand(p, gamedir, exedir));
            EXPECT_EQ(folders, want_folders);
            EXPECT_EQ(packages, want_packages);
        }
        if (name == "ps-mel-speedrunmod") {
            // A quoted value ending in a backslash is a drive-letter path, taken whole.
            ASSERT_FALSE(search_paths().empty());
            EXPECT_EQ(search_paths().back(), "D:/.p2-common/");
        }
        fs_exit();
    }
    // A corpus folder that is present but nearly empty would otherwise pass, as would a hand-made
    // list whose folder was renamed; the second check requires each of those lists to have been
    // used.
    EXPECT_GT(files, 10u);
    EXPECT_EQ(checked, by_hand.size());
}

// Windows gives the game's folder with backslashes: a folder named through the placeholder and by
// its name relative to the engine's folder is still one search path, ending in one separator.
TEST(GameInfoWindows, BackslashedGameFolderIsOneSearchPathWhicheverWayItIsNamed) {
#ifndef _WIN32
    GTEST_SKIP() << "backslashes separate folders on Windows only";
#endif
    // Works on the resolver alone and never touches `fs_global`, so it needs no fixture, and the
    // C: folders it names do not have to exist.
    qvl_test::temp_dir dir("gameinfo_win");
    qvl_test::write_file(dir.path / "gameinfo.txt", "\"GameInfo\"\n{\n\"FileSystem\"\n{\n\"SearchPaths\"\n{\n"
                                                    "\"Game\" \"|gameinfo_path|.\"\n\"Game\" \"mod\"\n"
                                                    "\"Game\" \"mod\\sub\"\n}\n}\n}\n");
    vdf_node* tree = vdf_open_file((dir.path / "gameinfo.txt").string().c_str());
    ASSERT_NE(tree, nullptr);
    const auto resolved = qvl::gamefs::resolve_search_paths(tree, "C:\\Games\\x\\mod\\", "C:\\Games\\x\\");
    vdf_free_r(tree);
    std::vector<std::string> paths;
    for (const auto& p : resolved) paths.push_back(p.path);
    // "mod" resolves to the game folder with a different last separator, so the two names have to
    // be matched with both kinds of slash treated alike, and the first spelling is kept. In
    // "mod\sub" only the entry's own backslash is turned into a slash; the engine folder in front
    // keeps its backslashes.
    EXPECT_EQ(paths, (std::vector<std::string>{"C:\\Games\\x\\mod\\", "C:\\Games\\x\\mod/sub/"}));
}

} // namespace
