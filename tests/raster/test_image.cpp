// Image writers: exact PFM and TGA bytes, sample averaging, refused input, failed opens, and the
// written files read back with ImageMagick for pixel values and orientation.
#include "core/qvl_placement.hpp"
#include "raster/qvl_raster.h"

#include "common/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using qvl_test::error_line;
using qvl_test::slurp;

namespace {

// Fragments of four floats; tests fill them directly.
void clear4(void* fragment) {
    // Zero bytes are 0.0f in each of the four floats, so a pixel that was never set or drawn is
    // saved as 0 in every channel. Tests that set three values rely on the fourth staying zero.
    std::memset(fragment, 0, 16);
}
// The triangle and the weights are ignored, so a covered sample becomes 1 in all four channels
// whatever the normals or heights are. Coverage can then be read from a single channel of the
// saved picture.
void white4(void* fragment, const solidgen_vert*, float, float, float) {
    const float one[4] = {1, 1, 1, 1};
    std::memcpy(fragment, one, sizeof one);
}
// The stride of 16 bytes is four floats. It has to agree with the 16 used in image_target::sample
// and with the fragment size quoted in the refusal messages.
const qvl_shader float4 = {16, white4, clear4};

// Owns a render target for the length of one test: created and cleared on construction, freed on
// destruction. Tests write samples straight into its fragment buffer, so most of them check the
// writers without the rasterizer.
struct image_target {
    qvl_target t{};
    image_target(uint32_t w, uint32_t h, int32_t mode) {
        qvl_create_target(&t, w, h, mode, &float4);
        qvl_rt_clear(&t);
    }
    ~image_target() { qvl_rt_free(&t); }
    // A copy would hold the same buffer pointers, and both destructors would then free them.
    image_target(const image_target&) = delete;
    image_target& operator=(const image_target&) = delete;
    // Sample k of the pixel in image column i, image row r (0 at the top).
    float* sample(uint32_t i, uint32_t r, uint32_t k = 0) {
        // Samples of one pixel lie next to each other, pixels run along a row, and rows run from
        // the top. With width 3 and four samples, column 2, row 1, sample 1 is (1 * 3 + 2) * 4 + 1
        // = 21, at byte 336. The cast comes first so the product is formed in size_t.
        const size_t index = (static_cast<size_t>(r) * t.width + i) * static_cast<size_t>(t.num_samples) + k;
        return reinterpret_cast<float*>(t.fragments + index * 16);
    }
    // All samples of the pixel get the same values, so their average is the value itself in any
    // mode. A list shorter than four leaves the remaining floats as they were; a longer one would
    // run into the next sample.
    void set(uint32_t i, uint32_t r, std::initializer_list<float> values) {
        for (uint32_t k = 0; k < static_cast<uint32_t>(t.num_samples); ++k) {
            std::copy(values.begin(), values.end(), sample(i, r, k));
        }
    }
};

// PF marks a three-channel image, and the negative scale says that the floats are stored
// little-endian. For 2 x 1 the header is 3 + 4 + 5 = 12 bytes.
std::string pfm_header(uint32_t w, uint32_t h) {
    return "PF\n" + std::to_string(w) + " " + std::to_string(h) + "\n-1.0\n";
}

// Copies the floats in the host's byte order, so comparing with a file whose header says
// little-endian assumes a little-endian host.
std::string floats(std::initializer_list<float> values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

// Takes int so that values such as 0xFF can be listed without a narrowing error; the cast keeps
// the low eight bits.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Builds the 18-byte header, with width and height stored low byte first. A width of 300 becomes
// 0x2C, 0x01, since 300 = 1 * 256 + 44.
std::string tga_header(int type, int w, int h, int bpp, int descriptor) {
    return bytes(
        {0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, w & 0xFF, w >> 8, h & 0xFF, h >> 8, bpp, descriptor});
}

TEST(ImageWriters, PfmOfTwoPixels) {
    qvl_test::temp_dir dir("rast_pfm");
    image_target t(2, 1, 0);
    t.set(0, 0, {1, 2, 3});
    t.set(1, 0, {4, 5, 6});
    const std::string path = (dir.path / "a.pfm").string();
    EXPECT_EQ(qvl_rt_save_c32f(&t.t, path.c_str(), 0), 1);
    const std::string file = slurp(path);
    // 12 header bytes and two pixels of three 4-byte floats: 12 + 24 = 36.
    EXPECT_EQ(file.size(), 36u);
    EXPECT_EQ(file, pfm_header(2, 1) + floats({1, 2, 3, 4, 5, 6}));
}

// The bottom image row comes first in a PFM file; the TGA keeps the top row first.
TEST(ImageWriters, PfmRowsRunBottomToTop) {
    qvl_test::temp_dir dir("rast_pfm_rows");
    image_target t(2, 2, 0);
    t.set(0, 0, {1, 1, 1});
    t.set(1, 0, {2, 2, 2});
    t.set(0, 1, {3, 3, 3});
    t.set(1, 1, {4, 4, 4});
    const std::string path = (dir.path / "rows.pfm").string();
    // Offset 4 skips the first float, so each pixel is read from floats 1 to 3. The last of these
    // was never set, hence two equal values and a 0 per pixel. The read ends at 4 + 12 = 16,
    // exactly the end of the fragment.
    ASSERT_EQ(qvl_rt_save_c32f(&t.t, path.c_str(), 4), 1);
    EXPECT_EQ(slurp(path), pfm_header(2, 2) + floats({3, 3, 0, 4, 4, 0, 1, 1, 0, 2, 2, 0}));

    // The same picture as a flat array with the top row first, which shows that the lower-level
    // writer does the row flip as well.
    const float data[] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    ASSERT_EQ(qvl_32f_write(path.c_str(), 2, 2, data), 1);
    EXPECT_EQ(slurp(path), pfm_header(2, 2) + floats({3, 3, 3, 4, 4, 4, 1, 1, 1, 2, 2, 2}));

    const std::string tga = (dir.path / "rows.tga").string();
    const uint32_t pixels[] = {0x01, 0x02, 0x03, 0x04};
    ASSERT_EQ(qvl_tga_write(tga.c_str(), 2, 2, 1, pixels), 1);
    EXPECT_EQ(slurp(tga), tga_header(3, 2, 2, 8, 0x20) + bytes({1, 2, 3, 4}));
}

TEST(ImageWriters, SamplesAreAveraged) {
    qvl_test::temp_dir dir("rast_avg");
    // Both modes need four samples per pixel, as the loop below writes samples 0 to 3 directly.
    for (int32_t mode : {1, 2}) {
        image_target t(1, 1, mode);
        const float values[4] = {0, 0, 1, 1};
        for (uint32_t k = 0; k < 4; ++k) {
            float* s = t.sample(0, 0, k);
            // The samples differ, so a writer that took just one of them would give 0 or 1. The
            // mean is 2 / 4 = 0.5, stored as such in the PFM, while the TGA holds 0.5 * 255 =
            // 127.5 cut to 127, alpha included.
            s[0] = s[1] = s[2] = s[3] = values[k];
        }
        const std::string pfm = (dir.path / "avg.pfm").string();
        const std::string tga = (dir.path / "avg.tga").string();
        ASSERT_EQ(qvl_rt_save_c32f(&t.t, pfm.c_str(), 0), 1);
        ASSERT_EQ(qvl_rt_save_tga(&t.t, tga.c_str(), 0, 4), 1);
        EXPECT_EQ(slurp(pfm), pfm_header(1, 1) + floats({0.5f, 0.5f, 0.5f}));
        EXPECT_EQ(slurp(tga), tga_header(2, 1, 1, 32, 0x20) + bytes({127, 127, 127, 127}));
    }
    // Eight samples: f = 255 / 8 per sample sums exactly to 255.
    image_target t(1, 1, 3);
    // Three different channel values make the order visible: red 255, green 127 and blue 0 come
    // out as 0, 127, 255.
    t.set(0, 0, {1, 0.5f, 0, 1});
    const std::string tga = (dir.path / "eight.tga").string();
    ASSERT_EQ(qvl_rt_save_tga(&t.t, tga.c_str(), 0, 3), 1);
    EXPECT_EQ(slurp(tga), tga_header(2, 1, 1, 24, 0x20) + bytes({0, 127, 255}));
}

// One channel is an 8-bit grayscale image, two add 8 alpha bits; three and four are stored blue,
// green, red (, alpha) with the top-left origin and no alpha bits in the descriptor.
TEST(ImageWriters, TgaLayoutPerChannelCount) {
    const struct {
        uint32_t channels;
        int type, bpp, descriptor;
        std::string pixel;
    } cases[] = {
        {1, 3, 8, 0x20, bytes({0xFF})},
        {2, 3, 16, 0x28, bytes({0xFF, 0x00})},
        {3, 2, 24, 0x20, bytes({0x00, 0x00, 0xFF})},
        {4, 2, 32, 0x20, bytes({0x00, 0x00, 0xFF, 0xFF})},
    };
    qvl_test::temp_dir dir("rast_tga");
    image_target t(1, 1, 0);
    // Pure red with full alpha: if red and blue were swapped, the three- and four-channel files
    // would hold different bytes.
    t.set(0, 0, {1, 0, 0, 1});
    for (const auto& c : cases) {
        const std::string path = (dir.path / ("k" + std::to_string(c.channels) + ".tga")).string();
        ASSERT_EQ(qvl_rt_save_tga(&t.t, path.c_str(), 0, c.channels), 1);
        EXPECT_EQ(slurp(path), tga_header(c.type, 1, 1, c.bpp, c.descriptor) + c.pixel) << c.channels;
    }
    // The packed pixels hold channel 0 in their first memory byte.
    const std::string path = (dir.path / "packed.tga").string();
    uint32_t packed[2];
    const uint8_t memory[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    // Copying bytes fixes the memory layout whatever the host's byte order, which integer literals
    // would not.
    std::memcpy(packed, memory, sizeof memory);
    const struct {
        uint32_t channels;
        std::string pixels;
    } direct[] = {
        {1, bytes({0x10, 0x50})},
        {2, bytes({0x10, 0x20, 0x50, 0x60})},
        {3, bytes({0x30, 0x20, 0x10, 0x70, 0x60, 0x50})},
        {4, bytes({0x30, 0x20, 0x10, 0x40, 0x70, 0x60, 0x50, 0x80})},
    };
    for (const auto& d : direct) {
        ASSERT_EQ(qvl_tga_write(path.c_str(), 2, 1, d.channels, packed), 1);
        // The first 18 bytes are the header, whose layout the loop over the cases has already
        // checked, so just the pixel bytes are compared here.
        EXPECT_EQ(slurp(path).substr(18), d.pixels) << d.channels;
    }
    const std::string wide = (dir.path / "wide.tga").string();
    // A width above 255 is needed to put a non-zero value in the high byte of the width field.
    std::vector<uint32_t> row(300, 0);
    ASSERT_EQ(qvl_tga_write(wide.c_str(), 300, 1, 1, row.data()), 1);
    EXPECT_EQ(slurp(wide).substr(0, 18), tga_header(3, 300, 1, 8, 0x20));
}

// Sums outside 0 to 255 saturate instead of wrapping; truncation, not rounding, inside.
TEST(ImageWriters, TgaChannelsSaturate) {
    qvl_test::temp_dir dir("rast_sat");
    image_target t(1, 1, 0);
    // Red 2.0 goes to 255, green -1.0 to 0 and NaN in blue to 0. Alpha 0.999 * 255 is about 254.7,
    // which is cut to 254 where rounding would give 255.
    t.set(0, 0, {2.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 0.999f});
    const std::string path = (dir.path / "sat.tga").string();
    ASSERT_EQ(qvl_rt_save_tga(&t.t, path.c_str(), 0, 4), 1);
    EXPECT_EQ(slurp(path).substr(18), bytes({0, 0, 255, 254})); // blue, green, red, alpha
    // Infinity and 1e30 are far outside the range of an integer, so the limit has to apply before
    // the conversion to a byte: red and green give 255, blue 0.
    t.set(0, 0, {std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 0.5f});
    ASSERT_EQ(qvl_rt_save_tga(&t.t, path.c_str(), 0, 4), 1);
    EXPECT_EQ(slurp(path).substr(18), bytes({0, 255, 255, 127}));
}

// A target refused for a zero size still gives its files: the header alone.
TEST(ImageWriters, ZeroSizedTargetGivesTheHeaderAlone) {
    qvl_test::temp_dir dir("rast_zero");
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{0, 4}, {3, 0}}) {
        qvl_target t{};
        // Whatever creation prints for the zero size is captured and dropped; its wording is not
        // under test here.
        testing::internal::CaptureStderr();
        qvl_create_target(&t, w, h, 3, &float4);
        testing::internal::GetCapturedStderr();
        // Sets the case apart from the freed target in RefusedInputWritesNoFile: neither has
        // buffers, but here there are no pixels to read, so saving succeeds.
        ASSERT_EQ(t.fragments, nullptr);
        const std::string pfm = (dir.path / "zero.pfm").string();
        const std::string tga = (dir.path / "zero.tga").string();
        EXPECT_EQ(qvl_rt_save_c32f(&t, pfm.c_str(), 0), 1);
        EXPECT_EQ(qvl_rt_save_tga(&t, tga.c_str(), 0, 3), 1);
        EXPECT_EQ(slurp(pfm), pfm_header(w, h));
        EXPECT_EQ(slurp(tga), tga_header(2, static_cast<int>(w), static_cast<int>(h), 24, 0x20));
        // A null data pointer is accepted because the image has no pixels. With a size of 1 x 1
        // the same pointer is refused.
        EXPECT_EQ(qvl_32f_write(pfm.c_str(), w, h, nullptr), 1);
        EXPECT_EQ(slurp(pfm), pfm_header(w, h));
        EXPECT_EQ(qvl_tga_write(tga.c_str(), w, h, 1, nullptr), 1);
        EXPECT_EQ(slurp(tga), tga_header(3, static_cast<int>(w), static_cast<int>(h), 8, 0x20));
    }
}

TEST(ImageWriters, UnopenableFileIsReported) {
    qvl_test::temp_dir dir("rast_noopen");
    image_target t(2, 2, 1);
    const std::string pfm = (dir.path / "missing" / "a.pfm").string();
    const std::string tga = (dir.path / "missing" / "a.tga").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvl_rt_save_c32f(&t.t, pfm.c_str(), 0), 0);
    EXPECT_EQ(qvl_rt_save_tga(&t.t, tga.c_str(), 12, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              error_line("File write error (No such file or directory): '" + pfm + "'\n") +
                  error_line("File write error (No such file or directory): '" + tga + "'\n"));
    EXPECT_FALSE(fs::exists(dir.path / "missing"));

    // The lower-level writers only return 0; the message function says it for them.
    const float data[12] = {};
    const uint32_t pixels[4] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvl_32f_write(pfm.c_str(), 2, 2, data), 0);
    EXPECT_EQ(qvl_tga_write(tga.c_str(), 2, 2, 4, pixels), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    qvl_write_filerr("x/y.tga");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              error_line("File write error (No such file or directory): 'x/y.tga'\n"));
}

// Every way an output can fail: one line with the real reason in the message; no half-written or
// temporary file is left, an earlier file of the name stays as it was, and a symlink at the path
// is replaced rather than written through.
TEST(ImageWriters, FailedWritesSayWhyAndLeaveTheEarlierFile) {
    qvl_test::temp_dir dir("rast_fail");
    image_target t(64, 64, 0); // 49 KB of PFM
    const auto files_in = [&](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto save = [&](const std::string& path) {
        testing::internal::CaptureStderr();
        const int32_t written = qvl_rt_save_c32f(&t.t, path.c_str(), 0);
        return std::make_pair(written, testing::internal::GetCapturedStderr());
    };
    const auto expect_refused = [&](const std::string& path, const std::string& reason) {
        const auto [written, err] = save(path);
        EXPECT_EQ(written, 0);
        EXPECT_EQ(err, error_line("File write error (" + reason + "): '" + path + "'\n"));
    };

    SCOPED_TRACE("a folder at the path");
    fs::create_directories(dir.path / "folder.pfm");
    expect_refused((dir.path / "folder.pfm").string(), "Is a directory");

#ifndef _WIN32 // no full device, file-size limit or symbolic link for a Windows program here
    if (fs::exists("/dev/full")) {
        SCOPED_TRACE("a full disk");
        expect_refused("/dev/full", "No space left on device");
    }

    {
        SCOPED_TRACE("a file-size limit below the image");
        const std::string path = (dir.path / "limited.pfm").string();
        qvl_test::write_file(path, "earlier image");
        struct rlimit saved {};
        getrlimit(RLIMIT_FSIZE, &saved);
        void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lowered = saved;
        lowered.rlim_cur = 16 * 1024;
        setrlimit(RLIMIT_FSIZE, &lowered);
        expect_refused(path, "File too large");
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(slurp(path), "earlier image");
    }

    if (geteuid() != 0) {
        SCOPED_TRACE("a folder that may not be written");
        fs::create_directories(dir.path / "locked");
        fs::permissions(dir.path / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        expect_refused((dir.path / "locked" / "a.pfm").string(), "Permission denied");
        fs::permissions(dir.path / "locked", fs::perms::owner_all);
    } else {
        std::printf("the read-only folder case is skipped: root may write anywhere\n");
    }

    {
        SCOPED_TRACE("a symlink at the path");
        const fs::path target = dir.path / "elsewhere.txt";
        qvl_test::write_file(target, "not an image");
        fs::create_symlink(target, dir.path / "link.pfm");
        EXPECT_EQ(save((dir.path / "link.pfm").string()).first, 1);
        EXPECT_EQ(slurp(target), "not an image");
        EXPECT_FALSE(fs::is_symlink(dir.path / "link.pfm"));
        EXPECT_EQ(slurp(dir.path / "link.pfm").size(), pfm_header(64, 64).size() + 64 * 64 * 12);
    }
#endif

    for (const std::string& name : files_in(dir.path))
        EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
}

// Reads that would leave the fragment, channel counts a TGA pixel cannot hold, sizes its header
// cannot hold, and targets without buffers are refused before any file is made.
TEST(ImageWriters, RefusedInputWritesNoFile) {
    qvl_test::temp_dir dir("rast_refuse");
    image_target small(2, 2, 0);
    // 70000 does not fit in the 16-bit width field of a TGA header, whose largest value is 65535.
    image_target wide(70000, 1, 0);
    qvl_target freed{};
    qvl_create_target(&freed, 2, 2, 0, &float4);
    // After this the target has no buffers although it was made as 2 x 2, so there are pixels to
    // save but nothing to read them from.
    qvl_rt_free(&freed);
    const std::string path = (dir.path / "out").string();
    const std::string quoted = "'" + path + "'";
    // A read must start at 0 or later and end within 16 bytes. Three floats from byte 8 end at 8 +
    // 12 = 20, and four floats from byte 4 end at 4 + 16 = 20, so both are refused.
    const struct {
        const qvl_target* target;
        int32_t offset;
        uint32_t channels; // 0 picks the PFM writer
        std::string message;
    } cases[] = {
        {&small.t, 8, 0,
         "Image " + quoted + " not written: 3 floats from byte 8 do not fit in a fragment of 16 bytes\n"},
        {&small.t, -4, 0,
         "Image " + quoted + " not written: 3 floats from byte -4 do not fit in a fragment of 16 bytes\n"},
        {&small.t, 4, 4,
         "Image " + quoted + " not written: 4 floats from byte 4 do not fit in a fragment of 16 bytes\n"},
        {&small.t, 0, 5, "Image " + quoted + " not written: a TGA image holds 1 to 4 channels, not 5\n"},
        {&wide.t, 0, 3,
         "Image " + quoted + " not written: a TGA image is at most 65535 x 65535 pixels, not 70000 x 1\n"},
        {&freed, 0, 0, "Image " + quoted + " not written: the render target has no buffers\n"},
        {&freed, 0, 4, "Image " + quoted + " not written: the render target has no buffers\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const int32_t written = c.channels ? qvl_rt_save_tga(c.target, path.c_str(), c.offset, c.channels)
                                           : qvl_rt_save_c32f(c.target, path.c_str(), c.offset);
        EXPECT_EQ(written, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), error_line(c.message));
        EXPECT_FALSE(fs::exists(path)) << c.message;
    }
    // Zero channels is tested apart from the table, where 0 stands for the PFM writer.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvl_rt_save_tga(&small.t, path.c_str(), 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              error_line("Image " + quoted + " not written: a TGA image holds 1 to 4 channels, not 0\n"));
    // One pixel is enough even for the 70000-wide call, because the size is refused before pixels
    // are read.
    const uint32_t pixel = 0;
    EXPECT_EQ(qvl_tga_write(path.c_str(), 70000, 1, 1, &pixel), 0);
    EXPECT_EQ(qvl_tga_write(path.c_str(), 1, 1, 5, &pixel), 0);
    EXPECT_EQ(qvl_tga_write(path.c_str(), 1, 1, 1, nullptr), 0);
    EXPECT_EQ(qvl_32f_write(path.c_str(), 1, 1, nullptr), 0);
    EXPECT_FALSE(fs::exists(path));
}

// ImageMagick's view of a file: pixel (x, y) with y = 0 at the top, channel values at full range.
struct read_back {
    // Becomes true once the header line has been parsed, so a missing program or an unreadable
    // file leaves it false.
    bool ok = false;
    double range = 0;
    // Each vector holds as many channels as ImageMagick printed for that pixel, which need not be
    // the channel count of the file.
    std::map<std::pair<int, int>, std::vector<double>> pixels;
};

// ImageMagick's own converter by its full path: a `convert` found first on PATH may be some other
// program of that name.
constexpr const char* kConvert = "/usr/bin/convert";

bool have_convert() {
#ifdef _WIN32
    return false; // a Linux program, which a Windows program cannot run here
#endif
    const std::string command = std::string(kConvert) + " -version 2>/dev/null | grep -q ImageMagick";
    return std::system(command.c_str()) == 0;
}

read_back image_magick(const std::string& path) {
    read_back out;
    // The txt: format prints a header line and then one line per pixel, and the dash sends it to
    // standard output for the pipe.
    const std::string command = std::string(kConvert) + " '" + path + "' txt:- 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        int x = 0, y = 0;
        double v[4] = {};
        if (line[0] == '#') {
            int w = 0, h = 0;
            // Width and height are parsed just to reach the third number, the value that stands
            // for full intensity.
            if (std::sscanf(line, "# ImageMagick pixel enumeration: %d,%d,%lf", &w, &h, &out.range) == 3)
                out.ok = true;
            continue;
        }
        // sscanf stops at the first part that does not match, so its count tells how many channels
        // there were. A line with one value gives n = 3 and one channel; red, green and blue give
        // n = 5 and three. Fewer than three means no channel was read and the line is dropped.
        const int n = std::sscanf(line, "%d,%d: (%lf,%lf,%lf,%lf", &x, &y, &v[0], &v[1], &v[2], &v[3]);
        if (n >= 3) out.pixels[{x, y}] = std::vector<double>(v, v + (n - 2));
    }
    pclose(pipe);
    return out;
}

// Pixels of a 3 x 2 target; image row 0 is the top row, the one with the largest world y.
TEST(ImageWriters, ImageMagickReadsValuesTheRightWayUp) {
    if (!have_convert())
        GTEST_SKIP() << "ImageMagick is not installed at " << kConvert << "; files not read back";
    qvl_test::temp_dir dir("rast_im");
    image_target t(3, 2, 0);
    // The two rows and the three columns all differ, so a picture flipped either way fails the
    // comparison.
    const float colours[2][3][4] = {{{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}},
                                    {{1, 1, 1, 0.5f}, {0, 0, 0, 1}, {0.5f, 0.5f, 0.5f, 0}}};
    for (uint32_t r = 0; r < 2; ++r) {
        for (uint32_t i = 0; i < 3; ++i) std::copy(colours[r][i], colours[r][i] + 4, t.sample(i, r));
    }
    const std::string pfm = (dir.path / "c.pfm").string();
    const std::string tga4 = (dir.path / "c4.tga").string();
    const std::string tga3 = (dir.path / "c3.tga").string();
    const std::string tga1 = (dir.path / "c1.tga").string();
    ASSERT_EQ(qvl_rt_save_c32f(&t.t, pfm.c_str(), 0), 1);
    ASSERT_EQ(qvl_rt_save_tga(&t.t, tga4.c_str(), 0, 4), 1);
    ASSERT_EQ(qvl_rt_save_tga(&t.t, tga3.c_str(), 0, 3), 1);
    ASSERT_EQ(qvl_rt_save_tga(&t.t, tga1.c_str(), 0, 1), 1);

    // Compares with a tolerance of one step of the reader's range (0.5 becomes 127 of 255).
    const auto expect_pixels = [&](const std::string& path, int channels, bool truncated) {
        const read_back image = image_magick(path);
        ASSERT_TRUE(image.ok) << path;
        ASSERT_EQ(image.pixels.size(), 6u) << path;
        for (int r = 0; r < 2; ++r) {
            for (int i = 0; i < 3; ++i) {
                const auto& got = image.pixels.at({i, r});
                // Alpha may be missing from the reader's output, so a four-channel file needs just
                // three values here. Where alpha is printed, the loop below compares it too.
                ASSERT_GE(static_cast<int>(got.size()), std::min(channels, 3)) << path;
                for (int c = 0; c < static_cast<int>(got.size()); ++c) {
                    // A grey pixel may be printed as one value or repeated over several channels;
                    // each of them is compared with channel 0.
                    const float value = channels == 1 ? colours[r][i][0] : colours[r][i][c];
                    // TGA values were cut to whole steps of 255 when written, so 0.5 is expected
                    // as 127. PFM keeps the float, so it is scaled by the range that ImageMagick
                    // reports.
                    const double want = truncated ? std::floor(value * 255.0) : value * image.range;
                    EXPECT_NEAR(got[c], want, 1.0) << path << " pixel " << i << "," << r << " channel " << c;
                }
            }
        }
    };
    expect_pixels(pfm, 3, false);
    expect_pixels(tga4, 4, true);
    expect_pixels(tga3, 3, true);
    expect_pixels(tga1, 1, true);
    // ImageMagick 6 reads a 16-bit grayscale TGA as 5-5-5 colour, so the two-channel file is
    // checked byte by byte above and not read back here.
}

// A drawn triangle in the lower left of the world lands in the lower left of both pictures.
TEST(ImageWriters, DrawnTriangleKeepsItsCornerInBothFiles) {
    if (!have_convert())
        GTEST_SKIP() << "ImageMagick is not installed at " << kConvert << "; files not read back";
    qvl_test::temp_dir dir("rast_im_draw");
    image_target t(8, 8, 2);
    t.t.bounds[0] = {0, 0, -10};
    t.t.bounds[1] = {8, 8, 10};
    // The sample offsets are in world units and depend on the size of a cell, so they have to be
    // worked out again after the bounds change and before drawing. Here 8 units over 8 pixels make
    // a cell of 1 x 1.
    qvl_update_subsamples(&t.t);
    solidgen_vert triangle[3] = {};
    // The corners run clockwise seen from above, which is the side that is drawn; swapping two of
    // them would leave the picture empty.
    triangle[0].position = {0, 0, 0};
    triangle[1].position = {0, 4, 0};
    triangle[2].position = {4, 0, 0};
    qvl_draw(&t.t, triangle, 1, &qvl::kIdentityPlacement);
    const std::string pfm = (dir.path / "d.pfm").string();
    const std::string tga = (dir.path / "d.tga").string();
    ASSERT_EQ(qvl_rt_save_c32f(&t.t, pfm.c_str(), 0), 1);
    ASSERT_EQ(qvl_rt_save_tga(&t.t, tga.c_str(), 0, 3), 1);
    for (const auto& path : {pfm, tga}) {
        const read_back image = image_magick(path);
        ASSERT_TRUE(image.ok) << path;
        // Row 6 from the top is world row 7 - 6 = 1. The samples lie within half a cell of (1, 1),
        // so x + y is at most 3, below the slanted edge at x + y = 4. All of them are covered and
        // the average is full white.
        EXPECT_NEAR(image.pixels.at({1, 6})[0], image.range, 1.0) << path; // inside, bottom left
        EXPECT_NEAR(image.pixels.at({6, 1})[0], 0.0, 1.0) << path;         // top right stays clear
        // If the rows were written upside down, the triangle would cover this pixel, so this check
        // and the first one catch a vertical flip.
        EXPECT_NEAR(image.pixels.at({1, 1})[0], 0.0, 1.0) << path;         // top left stays clear
    }
}

} // namespace
