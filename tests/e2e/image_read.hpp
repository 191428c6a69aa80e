// Minimal readers of the program's PFM and TGA files for end-to-end checks. Both return pixels top
// row first (the row with the largest world y), whatever row order the file stores.
#pragma once

#include "common/process.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qvl_test {

struct tga_image {
    uint32_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> bytes; // channels bytes per pixel, as stored (blue, green, red, alpha for 4)

    const uint8_t* at(uint32_t x, uint32_t y) const {
        return &bytes[(static_cast<size_t>(y) * width + x) * channels];
    }
    uint8_t alpha(uint32_t x, uint32_t y) const { return at(x, y)[3]; }
    size_t covered() const {
        size_t n = 0;
        for (size_t i = 3; channels == 4 && i < bytes.size(); i += 4) n += bytes[i] != 0;
        return n;
    }
};

inline std::optional<tga_image> read_tga(const std::filesystem::path& path) {
    const std::string data = slurp(path);
    if (data.size() < 18) return std::nullopt;
    const auto u8 = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
    tga_image img;
    img.width = u8(12) | (u8(13) << 8);
    img.height = u8(14) | (u8(15) << 8);
    img.channels = u8(16) / 8;
    const size_t size = static_cast<size_t>(img.width) * img.height * img.channels;
    if (img.channels == 0 || data.size() != 18 + size) return std::nullopt;
    img.bytes.resize(size);
    const size_t row = static_cast<size_t>(img.width) * img.channels;
    const bool top_first = (u8(17) & 0x20) != 0;
    for (uint32_t y = 0; y < img.height; ++y) {
        const uint32_t src = top_first ? y : img.height - 1 - y;
        std::memcpy(&img.bytes[y * row], data.data() + 18 + src * row, row);
    }
    return img;
}

struct pfm_image {
    uint32_t width = 0, height = 0;
    std::vector<float> rgb; // three floats per pixel

    const float* at(uint32_t x, uint32_t y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

inline std::optional<pfm_image> read_pfm(const std::filesystem::path& path) {
    const std::string data = slurp(path);
    std::istringstream head(data);
    std::string magic;
    pfm_image img;
    double scale = 0;
    if (!(head >> magic >> img.width >> img.height >> scale) || magic != "PF" || scale >= 0)
        return std::nullopt;
    const size_t start = static_cast<size_t>(head.tellg()) + 1; // one whitespace byte ends the header
    const size_t row = static_cast<size_t>(img.width) * 3;
    if (data.size() != start + row * img.height * 4) return std::nullopt;
    img.rgb.resize(row * img.height);
    // The format stores the bottom row first.
    for (uint32_t y = 0; y < img.height; ++y) {
        std::memcpy(&img.rgb[y * row], data.data() + start + (img.height - 1 - y) * row * 4, row * 4);
    }
    return img;
}

} // namespace qvl_test
