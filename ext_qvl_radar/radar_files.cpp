// The radar's image files: PNG through libpng, DXT1/DXT5 DDS through libsquish, each through the
// host's output writer (a hidden temporary file in its folder, renamed into place when complete).
#include "radar.hpp"
#include "radar_dds_format.hpp"

#include <png.h>
#include <squish.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

namespace radar {

namespace {

constexpr const char* kWriteFailed = "the file could not be written";

void put32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
    at[3] = static_cast<uint8_t>(v >> 24);
}

[[noreturn]] void png_error_fn(png_structp png, png_const_charp message) {
    // A failed write is the file's own failure, reported with its reason when the file is given up;
    // anything else is libpng's.
    if (std::strcmp(message, kWriteFailed) != 0) log_error("PNG writer: %s\n", message);
    png_longjmp(png, 1);
}

void png_write_fn(png_structp png, png_bytep data, size_t length) {
    if (!qvl_out_write(static_cast<qvl_out*>(png_get_io_ptr(png)), data, length))
        png_error(png, kWriteFailed);
}

void png_flush_fn(png_structp) {}

void png_warning_fn(png_structp, png_const_charp) {}

// libpng reports its errors by a long jump back here; nothing on this frame needs a destructor.
bool png_into(qvl_out* file, const picture& pic) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_fn, png_warning_fn);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, file, png_write_fn, png_flush_fn);
    // A level's picture is mostly flat colour: the fastest deflate and the row-above filter keep
    // nearly all the gain at a fraction of the time the adaptive filters take.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_IHDR(png, info, pic.width, pic.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < pic.height; ++y)
        png_write_row(png, &pic.rgba[static_cast<size_t>(y) * pic.width * 4]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool write_png(const char* path, const picture& pic) {
    qvl_out* file = qvl_out_open(path);
    if (!file) return false;
    // libpng's own failures have been reported; the commit reports a failed write with its reason.
    if (!png_into(file, pic)) qvl_out_fail(file, 0);
    return qvl_out_commit(file) != 0;
}

std::vector<uint8_t> dds_blocks(const picture& pic, bool dxt5, uint32_t threads) {
    const uint32_t bw = (pic.width + 3) / 4, bh = (pic.height + 3) / 4;
    const uint32_t block_bytes = dxt5 ? dds::kBlockBytesDxt5 : dds::kBlockBytesDxt1;
    std::vector<uint8_t> blocks(static_cast<size_t>(bw) * bh * block_bytes);
    const int flags = (dxt5 ? squish::kDxt5 : squish::kDxt1) | squish::kColourClusterFit;
    const auto rows_of_blocks = [&](uint32_t first, uint32_t last) {
        uint8_t texels[16 * 4];
        for (uint32_t by = first; by < last; ++by) {
            for (uint32_t bx = 0; bx < bw; ++bx) {
                int mask = 0;
                for (uint32_t k = 0; k < 16; ++k) {
                    const uint32_t x = bx * 4 + k % 4, y = by * 4 + k / 4;
                    if (x < pic.width && y < pic.height) {
                        std::memcpy(&texels[k * 4], &pic.rgba[(static_cast<size_t>(y) * pic.width + x) * 4],
                                    4);
                        mask |= 1 << k;
                    } else {
                        std::memset(&texels[k * 4], 0, 4);
                    }
                }
                squish::CompressMasked(texels, mask,
                                       &blocks[(static_cast<size_t>(by) * bw + bx) * block_bytes], flags);
            }
        }
    };
    threads = std::max<uint32_t>(1, std::min(threads, bh));
    if (threads == 1) {
        rows_of_blocks(0, bh);
    } else {
        // Each block depends on its 16 texels only, so any split gives the same bytes.
        run_parts(threads, threads, [&](uint32_t k) {
            rows_of_blocks(static_cast<uint32_t>(uint64_t{bh} * k / threads),
                           static_cast<uint32_t>(uint64_t{bh} * (k + 1) / threads));
        });
    }
    return blocks;
}

bool write_dds(const char* path, const picture& pic, uint32_t threads, double* compress_ms) {
    const bool dxt5 = !pic.opaque();
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> blocks = dds_blocks(pic, dxt5, threads);
    if (compress_ms) {
        *compress_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::vector<uint8_t> file(dds::kFileHeaderBytes + blocks.size(), 0);
    uint8_t* h = file.data();
    put32(h, dds::kMagic);
    put32(h + dds::kOffsetSize, dds::kHeaderSize);
    put32(h + dds::kOffsetFlags,
          dds::kFlagCaps | dds::kFlagHeight | dds::kFlagWidth | dds::kFlagPixelFormat | dds::kFlagLinearSize);
    put32(h + dds::kOffsetHeight, pic.height);
    put32(h + dds::kOffsetWidth, pic.width);
    put32(h + dds::kOffsetLinearSize, static_cast<uint32_t>(blocks.size()));
    put32(h + dds::kOffsetMipCount, 0);
    put32(h + dds::kOffsetPixelFormat, dds::kPixelFormatSize);
    put32(h + dds::kOffsetPixelFormatFlags, dds::kPixelFormatFourCC);
    put32(h + dds::kOffsetFourCC, dxt5 ? dds::kFourCCDxt5 : dds::kFourCCDxt1);
    put32(h + dds::kOffsetCaps, dds::kCapsTexture);
    std::memcpy(h + dds::kFileHeaderBytes, blocks.data(), blocks.size());
    return qvl_write_file(path, file.data(), file.size()) != 0;
}

} // namespace radar
