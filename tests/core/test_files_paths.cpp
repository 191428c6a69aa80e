// Whole-file readers, path cutting and index combinations.
#include "common/process.hpp"
#include "core/qvl_core.h"
#include "fixtures/hostile_maps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Pins the edge cases of the path cutters, the whole-file readers and the combination stepper.
// Path rows give one input and the expected result of three functions, two of which cut the
// caller's buffer in place. The file tests work on real files in temporary folders, and buffers
// the readers return are released here with free. Sizes come back through an out parameter, so the
// tests preset it to see whether a call wrote it.
struct path_row {
    const char* input;
    const char* stripext;
    const char* downlvl;
    const char* filename;
};

TEST(Paths, CutTable) {
    // A dot before the last separator is no extension, so "x.y/file" stays whole, and
    // "dir/map.tar.vmf" loses its last extension alone. Going down a level ignores one trailing
    // separator: "a/b/c/" becomes "a/b/", and "a/" becomes empty.
    const path_row rows[] = {
        {"maps/de_test.vmf", "maps/de_test", "maps/", "de_test.vmf"},
        {"maps/de_test", "maps/de_test", "maps/", "de_test"},
        {"a/b/c/", "a/b/c/", "a/b/", ""},
        {"de_test", "de_test", "", "de_test"},
        {"a/", "a/", "", ""},
        {"C:\\maps\\de_test", "C:\\maps\\de_test", "C:\\maps\\", "de_test"},
        {"x.y/file", "x.y/file", "x.y/", "file"},
        {"dir/map.tar.vmf", "dir/map.tar", "dir/", "map.tar.vmf"},
        {".vmf", "", "", ".vmf"},
        {"", "", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.input);
        // Each cutter needs its own copy, or the second would start from text the first had
        // already shortened.
        std::string a = r.input, b = r.input;
        qvl_stripext(a.data());
        qvl_downlvl(b.data());
        EXPECT_STREQ(a.c_str(), r.stripext);
        EXPECT_STREQ(b.c_str(), r.downlvl);
        EXPECT_STREQ(qvl_filename(r.input), r.filename);
    }
}

TEST(Paths, FindersAndAbsoluteForms) {
    const char* abc = "a.b.c";
    EXPECT_EQ(qvl_findext(abc, '.'), abc + 4);
    EXPECT_EQ(qvl_findext("abc", '.'), nullptr);
    const char* dotted = "abc.";
    // The result points just past the last dot, so a trailing dot gives the terminator at index 4,
    // an empty extension, while a text without a dot gives null.
    EXPECT_EQ(qvl_findext(dotted, '.'), dotted + 4);
    const char* mixed = "a\\b/c";
    EXPECT_EQ(qvl_findsep(mixed), mixed + 4);
    EXPECT_EQ(qvl_findsep("abc"), nullptr);

    // A drive letter with its colon is what counts as absolute here; a leading slash does not.
    EXPECT_EQ(qvl_path_is_abs("C:"), 1);
    EXPECT_EQ(qvl_path_is_abs("C:\\maps"), 1);
    EXPECT_EQ(qvl_path_is_abs("/abs/path"), 0);
    EXPECT_EQ(qvl_path_is_abs("C"), 0);
    EXPECT_EQ(qvl_path_is_abs(""), 0);
}

TEST(Files, ReadersOnEmptyAndMissingFiles) {
    qvl_test::temp_dir dir("files");
    const std::string empty = (dir.path / "empty.txt").string();
    const std::string data = (dir.path / "data.bin").string();
    const std::string missing = (dir.path / "missing.txt").string();
    qvl_test::write_file(empty, "");
    // The explicit length keeps the embedded zero byte, where a plain literal would end after
    // "ab".
    qvl_test::write_file(data, std::string("ab\0c", 4));

    int64_t size = -7;
    char* raw = fs_disk_open_read(empty.c_str(), 0, &size);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(size, 0);
    std::free(raw);

    // Text readers count the terminator they add: an empty file gives size 1, and the four-byte
    // file below gives 5.
    char* text = fs_disk_load_text(empty.c_str(), &size);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(text[0], '\0');
    std::free(text);

    text = qvl_textasset_read_s(data.c_str(), &size);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(std::string(text, 5), std::string("ab\0c\0", 5));
    std::free(text);

    uint8_t* bytes = qvl_asset_read_s(data.c_str(), &size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(bytes[3], 'c');
    std::free(bytes);

    // A missing file must leave the size untouched, so 99 has to survive all three calls.
    size = 99;
    EXPECT_EQ(fs_disk_open_read(missing.c_str(), 1, &size), nullptr);
    EXPECT_EQ(fs_disk_load_text(missing.c_str(), &size), nullptr);
    EXPECT_EQ(qvl_asset_read_s(missing.c_str(), &size), nullptr);
    EXPECT_EQ(size, 99);
    EXPECT_EQ(qvl_asset_read(missing.c_str()), nullptr);
    EXPECT_EQ(qvl_textasset_read(missing.c_str()), nullptr);
    // A folder opens but cannot be read as a file.
    EXPECT_EQ(qvl_asset_read(dir.path.string().c_str()), nullptr);
}

TEST(Files, SizesAreSixtyFourBitAndFilesPastTheRecordsSizesAreRefused) {
    qvl_test::temp_dir dir("files_huge");
    // A sparse file: a small map, then a hole up to 4 GiB + 300 bytes.
    const std::filesystem::path huge = qvl_fixture::hostile_huge_map(dir.path, (4ull << 30) + 300);
    ASSERT_EQ(std::filesystem::file_size(huge), (4ull << 30) + 300);
    FILE* f = std::fopen(huge.string().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // A size cut to 32 bits would come out as 300.
    EXPECT_EQ(fs_file_size(f), static_cast<int64_t>((4ull << 30) + 300));
    std::fclose(f);

    int64_t size = 0;
    testing::internal::CaptureStderr();
    // Cleared so that EFBIG can only come from the call below.
    errno = 0;
    EXPECT_EQ(fs_disk_open_read(huge.string().c_str(), 1, &size), nullptr);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              qvl_test::error_line("'" + huge.string() +
                                   "' is 4294967596 bytes; files of 4 GiB and more are not read\n"));
    // Unlike a missing file, a refused one still reports its size.
    EXPECT_EQ(size, static_cast<int64_t>((4ull << 30) + 300));

    // The bound counts the bytes the caller asks for on top (the text readers' terminator).
    std::filesystem::resize_file(huge, UINT32_MAX - 1);
    testing::internal::CaptureStderr();
    // 4294967294 bytes plus the 2 extra make 4294967296, exactly 4 GiB, so the file is refused
    // though its own size is below that.
    EXPECT_EQ(fs_disk_open_read(huge.string().c_str(), 2, &size), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is 4294967294 bytes"), std::string::npos);
}

TEST(Combinations, LexicographicOrder) {
    int32_t c[3];
    qvl_comb_init(3, c);
    // Init already yields the first combination, so it is recorded before the loop steps to the
    // next.
    std::vector<std::vector<int32_t>> seen = {{c[0], c[1], c[2]}};
    while (qvl_comb(3, 4, c)) seen.push_back({c[0], c[1], c[2]});
    const std::vector<std::vector<int32_t>> expected = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(c[0], 1); // the last combination stays

    // Choosing nothing writes nothing, so the 7 stays, and there is no next combination.
    int32_t none[1] = {7};
    qvl_comb_init(0, none);
    EXPECT_EQ(none[0], 7);
    EXPECT_EQ(qvl_comb(0, 4, none), 0);

    int32_t pair[2];
    qvl_comb_init(2, pair);
    // Starts at 1 for the pair from init; nine steps then reach the 10 ways to pick 2 of 5.
    int count = 1;
    while (qvl_comb(2, 5, pair)) ++count;
    EXPECT_EQ(count, 10);
}

} // namespace
