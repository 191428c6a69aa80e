// The radar's pictures written in slabs of rows on threads (the outlines of each slab found with
// the rows around it, the ramp found in parts, the PNG's rows deflated piece by piece, the DDS
// blocks looked up among the blocks met before) against the plain way: the whole picture composed
// at once, written by libpng alone, its blocks compressed one by one.
#include "common/png_pixels.hpp"
#include "radar.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A section of floors at a few heights (with bumps, so heights differ by fractions), ramps, walls
// and the void, some pixels covered in part, tinted squares; the same for a seed.
radar::section_cells section(uint32_t width, uint32_t height, uint32_t samples, bool covered, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> bump(-2, 2);
    std::uniform_int_distribution<uint32_t> any(0, 1000);
    radar::section_cells s;
    s.allocate(width, height);
    s.samples = samples;
    s.pixel = 12.0f;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            radar::cell& c = s.cells[static_cast<size_t>(y) * width + x];
            // Storeys by squares of 24 pixels, a ramp across the middle, the void round the edge.
            const uint32_t level = (x / 24 + 2 * (y / 24)) % 5;
            float h = 64.0f * static_cast<float>(level) + bump(random);
            if (y > height / 3 && y < height / 2) h = static_cast<float>(x) * 1.5f;
            const bool inside = covered || (x > 3 && y > 5 && x + 7 < width && y + 2 < height);
            uint32_t drawn = inside ? samples : 0;
            if (inside && !covered && any(random) < 60) drawn = 1 + any(random) % samples;
            uint32_t walls = drawn && (x % 37 == 0 || any(random) < 80) ? 1 + any(random) % drawn : 0;
            if (drawn && level == 4) walls = drawn; // roofs nobody reaches
            c.height = drawn ? h : NAN;
            c.shade = static_cast<uint8_t>(drawn ? 100 + any(random) % 60 : 128);
            c.slope = static_cast<uint8_t>(drawn ? any(random) % 90 : 0);
            c.drawn = static_cast<uint8_t>(drawn | walls << 4);
            const bool buy = x > width / 2 && x < width / 2 + 30 && y > 10 && y < 50;
            const bool bomb = x > 20 && x < 60 && y > height - 60 && y < height - 20;
            c.tints = static_cast<uint8_t>((buy ? samples : 0) | (bomb ? samples / 2 + 1 : 0) << 4);
        }
    return s;
}

// The rounding of the fragments' normals, the light and the slope is the library's: every value
// a few steps either side of each half between -32768 and 32768, and values at random in that range.
TEST(RadarPictures, RoundingAwayFromZeroIsTheLibrarysLround) {
    uint64_t checked = 0, differ = 0;
    const auto check = [&](float t) {
        ++checked;
        if (radar::round_away(t) != std::lround(t) && ++differ <= 5) ADD_FAILURE() << t;
    };
    for (int k = -32768; k <= 32768; ++k) {
        const float half = static_cast<float>(k) + 0.5f;
        float up = half, down = half;
        for (int step = 0; step < 6; ++step) {
            check(up), check(down);
            up = std::nextafter(up, INFINITY), down = std::nextafter(down, -INFINITY);
        }
        check(static_cast<float>(k));
    }
    std::mt19937 random(11);
    std::uniform_real_distribution<float> any(-32767.0f, 32767.0f), small(-2.0f, 2.0f);
    for (int k = 0; k < 1000000; ++k) check(any(random)), check(small(random));
    EXPECT_EQ(differ, 0u) << "of " << checked;
}

TEST(RadarPictures, SlabsOnThreadsWriteWhatTheWholePictureAtOnceWrites) {
    const fs::path dir = fs::temp_directory_path() / ("qvl_radar_pictures_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct picture_case {
        uint32_t width, height, samples;
        bool covered;
    };
    // Square and not, heights that are no whole number of slabs, every sampling's sample count, and
    // a picture covered everywhere (written as DXT1).
    for (const picture_case c : {picture_case{256, 256, 4, false}, picture_case{200, 132, 8, false},
                                 picture_case{1024, 64, 1, false}, picture_case{128, 128, 4, true},
                                 picture_case{2048, 96, 4, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const radar::section_cells s = section(c.width, c.height, c.samples, c.covered, c.width + c.height);
        const radar::picture whole = radar::compose_whole(s);
        ASSERT_TRUE(radar::write_png((dir / "plain.png").string().c_str(), whole));
        ASSERT_TRUE(radar::write_dds((dir / "plain.dds").string().c_str(), whole));
        const std::string plain_dds = slurp(dir / "plain.dds");
        ASSERT_EQ(plain_dds.size(), 128 + c.width * c.height / 16 * (c.covered ? 8u : 16u));
        size_t outlined = 0, transparent = 0;
        for (size_t i = 0; i < whole.rgba.size(); i += 4) {
            outlined += whole.rgba[i] < 30 && whole.rgba[i + 3] == 255;
            transparent += whole.rgba[i + 3] == 0;
        }
        EXPECT_GT(outlined, 100u) << "outlines and walls";
        EXPECT_EQ(transparent > 0, !c.covered);
        for (const uint32_t threads : {1u, 3u, 16u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            radar::write_times times;
            ASSERT_TRUE(radar::write_pictures((dir / "fast.png").string().c_str(),
                                              (dir / "fast.dds").string().c_str(), s, threads, &times));
            EXPECT_TRUE(slurp(dir / "fast.dds") == plain_dds);
            const auto fast = qvl_test::read_png_pixels(dir / "fast.png");
            ASSERT_TRUE(fast);
            EXPECT_EQ(fast->width, c.width);
            EXPECT_EQ(fast->height, c.height);
            EXPECT_TRUE(fast->rgba == whole.rgba);
        }
        const auto plain_png = qvl_test::read_png_pixels(dir / "plain.png");
        ASSERT_TRUE(plain_png);
        EXPECT_TRUE(plain_png->rgba == whole.rgba);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
