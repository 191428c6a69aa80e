// A PNG's pixels as 8-bit RGBA, read with libpng, so tests can pin a picture by what it shows
// rather than by its compressed bytes (which depend on the zlib at hand).
#pragma once

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace qvl_test {

struct png_pixels {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba; // top row first
};

inline std::optional<png_pixels> read_png_pixels(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.string().c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    png_pixels out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

} // namespace qvl_test
