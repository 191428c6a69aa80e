// Read-back of the radar extension's pictures by independent decoders (Pillow, ImageMagick), and
// of its DDS header, for end-to-end checks.
#pragma once

#include "common/process.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qvl_test {

struct rgba_image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bytes; // four bytes a pixel, top row first

    const uint8_t* at(uint32_t x, uint32_t y) const {
        return &bytes[(static_cast<size_t>(y) * width + x) * 4];
    }
};

// Pillow and ImageMagick are Linux programs, which a Windows test program cannot run here; the
// Windows build's pictures are compared with the Linux build's instead (tools/compare_windows.py).
#ifdef _WIN32
constexpr const char* kReaderWhy =
    "Pillow and ImageMagick are Linux programs a Windows program cannot run here; tools/compare_windows.py "
    "compares the pictures with the Linux build's";
#endif

// Why a test that reads pictures back skips: what it lacks.
inline std::string no_picture_reader(const char* missing) {
#ifdef _WIN32
    (void)missing;
    return kReaderWhy;
#else
    return missing;
#endif
}

inline bool have_pillow() {
#ifdef _WIN32
    return false;
#endif
    return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
}

inline bool have_imagemagick() {
#ifdef _WIN32
    return false;
#endif
    // The `convert` on PATH may be a stand-in that reads only PNG; the real one is asked for by path.
    return std::filesystem::exists("/usr/bin/convert") &&
           std::system("/usr/bin/convert -list format 2>/dev/null | grep -q DDS") == 0;
}

inline std::optional<rgba_image> raw_image(const std::filesystem::path& raw, uint32_t width,
                                           uint32_t height) {
    rgba_image img{width, height, {}};
    const std::string data = slurp(raw);
    // Four bytes a pixel, so a 2 by 2 picture must be exactly 16 bytes.
    if (data.size() != static_cast<size_t>(width) * height * 4) return std::nullopt;
    img.bytes.assign(data.begin(), data.end());
    return img;
}

inline std::optional<rgba_image> decode_with_pillow(const std::filesystem::path& path, uint32_t width,
                                                    uint32_t height) {
    // Each decoder has its own suffix, so the two dumps of one picture do not collide.
    const std::filesystem::path raw = path.string() + ".pillow.raw";
    const std::string cmd =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; "
        "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" '" +
        path.string() + "' '" + raw.string() + "'";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    auto img = raw_image(raw, width, height);
    std::filesystem::remove(raw);
    return img;
}

inline std::optional<rgba_image> decode_with_imagemagick(const std::filesystem::path& path, uint32_t width,
                                                         uint32_t height) {
    const std::filesystem::path raw = path.string() + ".magick.raw";
    // Depth 8 forces one byte per channel; a deeper dump would fail the length check in raw_image.
    const std::string cmd = "/usr/bin/convert '" + path.string() + "' -depth 8 rgba:'" + raw.string() + "'";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    auto img = raw_image(raw, width, height);
    std::filesystem::remove(raw);
    return img;
}

// Low byte first, so 01 02 00 00 gives 513. A read past the end gives 0, so a short file yields
// zero fields. The unsigned casts keep bytes from 0x80 up from sign-extending.
inline uint32_t le32(const std::string& data, size_t at) {
    if (at + 4 > data.size()) return 0;
    return static_cast<uint8_t>(data[at]) | static_cast<uint8_t>(data[at + 1]) << 8 |
           static_cast<uint8_t>(data[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 3])) << 24;
}

struct dds_header {
    uint32_t magic, size, flags, height, width, linear_size, mip_count, pf_size, pf_flags, fourcc, caps;
};

// Values are matched to fields by position, so this list and the order in dds_header must change
// together.
inline dds_header read_dds_header(const std::string& data) {
    return {le32(data, 0),  le32(data, 4),  le32(data, 8),  le32(data, 12), le32(data, 16), le32(data, 20),
            le32(data, 28), le32(data, 76), le32(data, 80), le32(data, 84), le32(data, 108)};
}

} // namespace qvl_test
