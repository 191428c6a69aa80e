// Game search paths from gameinfo.txt: folders, "Game" entries, the package directory file,
// the summary, refusals of texts that do not fit, and release.
#include "common/capture.hpp"
#include "common/process.hpp"
#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"
#include "gamefs/valve_fs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qvl_test::error_line;
using qvl_test::info_line;

namespace {

using qvl_test::captured;

captured set_gameinfo(const std::string& path) {
    return qvl_test::capture([&] { fs_set_gameinfo(path.c_str()); });
}

std::vector<std::string> search_paths() {
    std::vector<std::string> paths;
    for (const char* p : qvl::sb_span(fs_global.searchpaths)) paths.emplace_back(p);
    return paths;
}

std::string gameinfo_with(const std::string& search_paths) {
    return "\"GameInfo\"\n{\n\tgame \"Test\"\n\tFileSystem\n\t{\n\t\tSteamAppId 1\n\t\tSearchPaths\n\t\t{\n" +
           search_paths + "\t\t}\n\t}\n}\n";
}

std::string summary(const std::string& gamedir, const std::string& exedir, const std::string& pack,
                    const std::vector<std::string>& paths) {
    std::string s = info_line("fs_info:\n") + info_line("  gamedir: " + gamedir + "\n") +
                    info_line("   exedir: " + exedir + "\n") + info_line("      bin: \n") +
                    info_line("     pack: " + pack + "\n") + info_line("  searchpaths:\n");
    for (const std::string& p : paths) s += info_line("    '" + p + "'\n");
    return s;
}

std::string not_found(int count) {
    return error_line("Could not locate pak01_dir.vpk in " + std::to_string(count) +
                      " searchpaths. Stock models will not load!\n");
}

struct GameInfo : testing::Test {
    qvl_test::temp_dir dir{"gameinfo"};
    std::string root = dir.path.string() + "/";
    void SetUp() override {
        fs_exit();
        std::memset(&fs_global, 0, sizeof fs_global);
    }
    void TearDown() override {
        fs_exit();
        std::memset(&fs_global, 0, sizeof fs_global);
    }
};

TEST_F(GameInfo, GameEntriesBecomeSearchPathsInFileOrder) {
    qvl_test::write_file(dir.path / "game/mod/gameinfo.txt",
                         gameinfo_with("\t\t\tgame+mod mod/custom/*\n"
                                       "\t\t\tGame |gameinfo_path|.\n"
                                       "\t\t\tGame mod\n"
                                       "\t\t\tgame lower_case_key\n"
                                       "\t\t\tGameBin bin\n"
                                       "\t\t\tGame \"D:\\Games\\hl2\"\n"
                                       "\t\t\tGame \"hl2/../hl2//x\"\n"
                                       "\t\t\tGame |all_source_engine_paths|hl2\n"));
    const captured log = set_gameinfo(root + "game/mod/gameinfo.txt");
    const std::string gamedir = root + "game/mod/";
    const std::string exedir = root + "game/";
    EXPECT_STREQ(fs_global.gamedir, gamedir.c_str());
    EXPECT_STREQ(fs_global.exedir, exedir.c_str());
    EXPECT_STREQ(fs_global.bin, "");
    const std::vector<std::string> expected = {exedir + "mod/", "D:\\Games\\hl2/", exedir + "hl2/../hl2//x/"};
    EXPECT_EQ(search_paths(), expected);
    EXPECT_EQ(fs_global.vpk_dir, nullptr);
    EXPECT_EQ(log.err, not_found(3));
    EXPECT_EQ(log.out, summary(gamedir, exedir, exedir + "hl2/../hl2//x/pak01_dir.vpk", expected));
}

TEST_F(GameInfo, PathWithoutSeparatorUsesTheWorkingFolder) {
    qvl_test::write_file(dir.path / "gameinfo.txt", gameinfo_with("\t\t\tGame csgo\n"));
    qvl_test::write_file(dir.path / "csgo/pak01_dir.vpk", "dir");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path);
    const captured log = set_gameinfo("gameinfo.txt");
    fs::current_path(before);
    EXPECT_STREQ(fs_global.gamedir, "");
    EXPECT_STREQ(fs_global.exedir, "");
    EXPECT_EQ(search_paths(), std::vector<std::string>{"csgo/"});
    ASSERT_NE(fs_global.vpk_dir, nullptr);
    EXPECT_EQ(fs_global.vpk_dir_size, 3);
    EXPECT_STREQ(fs_global.vpk_dir_path, "csgo/pak01_dir.vpk");
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(log.out, summary("", "", "csgo/pak01_dir.vpk", {"csgo/"}));
}

TEST_F(GameInfo, OnlyTheFirstBlockAtEachLevelIsRead) {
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
    EXPECT_EQ(fs_global.searchpaths, nullptr);
    EXPECT_EQ(log.err, not_found(0));
    EXPECT_EQ(log.out, summary(root + "g/b/", root + "g/", "", {}));
}

TEST_F(GameInfo, TheFirstSearchPathWithADirectoryFileGivesThePackage) {
    qvl_test::write_file(dir.path / "g/mod/gameinfo.txt",
                         gameinfo_with("\t\t\tGame none\n\t\t\tGame one\n\t\t\tGame two\n"));
    qvl_test::write_file(dir.path / "g/one/pak01_dir.vpk", std::string("first\0dir", 9));
    qvl_test::write_file(dir.path / "g/two/pak01_dir.vpk", "second");
    const captured log = set_gameinfo(root + "g/mod/gameinfo.txt");
    const std::string pack = root + "g/one/pak01_dir.vpk";
    ASSERT_NE(fs_global.vpk_dir, nullptr);
    ASSERT_EQ(fs_global.vpk_dir_size, 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fs_global.vpk_dir), 9), std::string("first\0dir", 9));
    EXPECT_STREQ(fs_global.vpk_dir_path, pack.c_str());
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(log.out, summary(root + "g/mod/", root + "g/", pack, search_paths()));

    fs_exit();
    EXPECT_EQ(fs_global.vpk_dir, nullptr);
    EXPECT_EQ(fs_global.vpk_dir_size, 0);
    EXPECT_EQ(fs_global.searchpaths, nullptr);
    EXPECT_STREQ(fs_global.gamedir, (root + "g/mod/").c_str()); // folders stay
}

TEST_F(GameInfo, UnreadableFileIsReportedAndChangesNothing) {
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
    const captured refused = set_gameinfo(long_path);
    EXPECT_NE(refused.err.find("does not fit in 512 bytes"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(long_path), std::string::npos);
    EXPECT_EQ(refused.out, "");
    EXPECT_STREQ(fs_global.gamedir, "");

    // A search path that does not fit, and one that fits but leaves no room for the file name.
    const std::string exedir = root + "g/";
    const std::string too_long(512 - exedir.size(), 'b');
    const std::string no_room(505 - exedir.size(), 'c');
    qvl_test::write_file(
        dir.path / "g/mod/gameinfo.txt",
        gameinfo_with("\t\t\tGame " + too_long + "\n\t\t\tGame " + no_room + "\n\t\t\tGame mod\n"));
    const captured log = set_gameinfo(exedir + "mod/gameinfo.txt");
    EXPECT_EQ(search_paths(), (std::vector<std::string>{exedir + no_room + "/", exedir + "mod/"}));
    EXPECT_NE(log.err.find("Search path '" + exedir + too_long + "/' does not fit"), std::string::npos)
        << log.err;
    EXPECT_NE(log.err.find("Package directory path '" + exedir + no_room + "/pak01_dir.vpk' does not fit"),
              std::string::npos)
        << log.err;
    EXPECT_NE(log.err.find(not_found(2)), std::string::npos);
    EXPECT_NE(log.out.find(info_line("     pack: " + exedir + "mod/pak01_dir.vpk\n")), std::string::npos);
}

TEST_F(GameInfo, ExitIsSafeWithoutSetUpAndTwice) {
    fs_exit();
    fs_global.archive = std::tmpfile();
    fs_global.archive_index = 7;
    fs_exit();
    EXPECT_EQ(fs_global.archive, nullptr);
    EXPECT_EQ(fs_global.archive_index, 7);
    fs_exit();
}

TEST_F(GameInfo, RealFilesFromTheCorpus) {
    const fs::path corpus = fs::path(QVL_CORPUS_DIR) / "gameinfo";
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "corpus gameinfo files not present at " << corpus;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        const fs::path file = entry.path() / "gameinfo.txt";
        if (!fs::is_regular_file(file)) continue;
        SCOPED_TRACE(file.string());
        ++files;
        const captured log = set_gameinfo(file.string());
        const std::string exedir = corpus.string() + "/";
        EXPECT_STREQ(fs_global.exedir, exedir.c_str());
        EXPECT_NE(log.out.find(info_line("fs_info:\n")), std::string::npos);
        EXPECT_EQ(log.err, not_found(static_cast<int>(qvl_sb_count(fs_global.searchpaths))));
        for (const std::string& p : search_paths()) {
            EXPECT_TRUE(p.ends_with("/")) << p;
            EXPECT_EQ(p.find('|'), std::string::npos) << p;
        }
        const std::string name = entry.path().filename().string();
        if (name == "csgo") {
            EXPECT_EQ(search_paths(), std::vector<std::string>{exedir + "csgo/"});
        }
        if (name == "ps-mel-speedrunmod") {
            // A quoted value ending in a backslash is a drive-letter path, taken whole.
            EXPECT_EQ(search_paths(), std::vector<std::string>{"D:\\.p2-common\\/"});
        }
        fs_exit();
    }
    EXPECT_GT(files, 10u);
}

} // namespace
