// Image writers: the render target's fragments averaged per pixel into PFM (float) and TGA (8-bit) files.
#include "raster/qvl_raster.h"

#include "core/qvl_core.h"
#include "core/qvl_out_file.hpp"
#include "core/qvl_outputs.hpp"

#include <array>
#include <bit>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The PFM rows go bottom to top, the order that format defines, so the image reads the same way up
// as the TGA of the same pixels. row(r, out) fills image row r (0 at the top) with width × 3 floats.
// False with the reason in `error` when the file could not be written whole.
template <class RowFn>
bool write_pfm(const char* path, uint32_t width, uint32_t height, RowFn&& row, int& error) {
    if (!path) return false;
    qvl::out_file file(path);
    char header[64];
    const int length =
        std::snprintf(header, sizeof header, "PF\n%" PRIu32 " %" PRIu32 "\n-1.0\n", width, height);
    bool ok = length > 0 && file.write(header, static_cast<size_t>(length));
    if (ok && width != 0 && height != 0) {
        std::vector<float> line(static_cast<size_t>(width) * 3);
        for (uint32_t r = height; ok && r-- > 0;) {
            row(r, line.data());
            ok = file.write(line.data(), line.size() * sizeof(float));
        }
    }
    ok = ok && file.commit();
    error = file.error();
    return ok;
}

constexpr uint32_t kTgaMaxSide = 0xFFFF; // the header holds 16-bit sizes

bool tga_fits(uint32_t width, uint32_t height, uint32_t channels) {
    return width <= kTgaMaxSide && height <= kTgaMaxSide && channels >= 1 && channels <= 4;
}

// One and two channels make a grayscale image (the second channel its 8-bit alpha); three and four
// a true-colour image stored blue, green, red, alpha.
std::array<uint8_t, 18> tga_header(uint32_t width, uint32_t height, uint32_t channels) {
    const bool gray = channels <= 2;
    const uint8_t descriptor = static_cast<uint8_t>(0x20 | (channels == 2 ? 8 : 0)); // top-left origin
    return {0,
            0,
            static_cast<uint8_t>(gray ? 3 : 2),
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            static_cast<uint8_t>(width & 0xFF),
            static_cast<uint8_t>(width >> 8),
            static_cast<uint8_t>(height & 0xFF),
            static_cast<uint8_t>(height >> 8),
            static_cast<uint8_t>(channels * 8),
            descriptor};
}

// Packed pixels (channel 0 in the lowest memory byte) to the file's byte order.
void tga_pack_row(const uint32_t* pixels, uint32_t width, uint32_t channels, uint8_t* out) {
    for (uint32_t i = 0; i < width; ++i) {
        uint8_t c[4];
        std::memcpy(c, pixels + i, 4);
        if (channels > 2) {
            const uint8_t swapped[4] = {c[2], c[1], c[0], c[3]};
            std::memcpy(out, swapped, channels);
        } else {
            std::memcpy(out, c, channels);
        }
        out += channels;
    }
}

// row(r, out) fills image row r (0 at the top) with width packed pixels.
template <class RowFn>
bool write_tga(const char* path, uint32_t width, uint32_t height, uint32_t channels, RowFn&& row,
               int& error) {
    if (!path || !tga_fits(width, height, channels)) return false;
    qvl::out_file file(path);
    const auto header = tga_header(width, height, channels);
    bool ok = file.write(header.data(), header.size());
    if (ok && width != 0 && height != 0) {
        std::vector<uint32_t> packed(width);
        std::vector<uint8_t> bytes(static_cast<size_t>(width) * channels);
        for (uint32_t r = 0; ok && r < height; ++r) {
            row(r, packed.data());
            tga_pack_row(packed.data(), width, channels, bytes.data());
            ok = file.write(bytes.data(), bytes.size());
        }
    }
    ok = ok && file.commit();
    error = file.error();
    return ok;
}

float load_float(const uint8_t* at) {
    float v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Channel sums outside 0 to 255 saturate (a NaN gives 0) rather than wrap, so a slightly
// overbright white stays white.
uint8_t channel_byte(float sum) {
    if (!(sum > 0.0f)) return 0;
    if (sum >= 255.0f) return 255;
    return static_cast<uint8_t>(sum);
}

// The checks every target writer makes before reading fragments: buffers present when there are
// pixels, a sample count the target can hold, and `floats` values from `offset` inside a fragment.
bool target_readable(const qvl_target* target, const char* path, int32_t offset, uint32_t floats,
                     bool buffers = true) {
    const char* name = path ? path : "";
    if (!target || !path) {
        log_error("Image '%s' not written: no target or no path\n", name);
        return false;
    }
    if (target->width == 0 || target->height == 0) return true; // header only, nothing is read
    if ((buffers && !target->fragments) || !target->shader || target->num_samples < 1 ||
        target->num_samples > 8) {
        log_error("Image '%s' not written: the render target has no buffers\n", name);
        return false;
    }
    const int64_t end = static_cast<int64_t>(offset) + 4 * static_cast<int64_t>(floats);
    if (offset < 0 || end > target->shader->stride) {
        log_error("Image '%s' not written: %" PRIu32 " floats from byte %" PRId32
                  " do not fit in a fragment of %" PRId32 " bytes\n",
                  name, floats, offset, target->shader->stride);
        return false;
    }
    return true;
}

// One image row of a pixel's samples (width × n fragments from `sample`, already at the caller's
// offset) averaged into width × 3 floats. The mean is a sum of samples pre-multiplied by 1/n.
void resolve_pfm_row(const uint8_t* sample, uint32_t width, uint32_t n, size_t stride, float* out) {
    const float weight = 1.0f / static_cast<float>(n);
    for (uint32_t i = 0; i < width; ++i, out += 3) {
        float sum[3] = {0.0f, 0.0f, 0.0f};
        for (uint32_t k = 0; k < n; ++k, sample += stride) {
            for (int c = 0; c < 3; ++c) sum[c] += load_float(sample + 4 * c) * weight;
        }
        std::memcpy(out, sum, sizeof sum);
    }
}

// The same for `channels` floats per sample, scaled to 0 .. 255 and packed one pixel to a word.
void resolve_tga_row(const uint8_t* sample, uint32_t width, uint32_t n, size_t stride, uint32_t channels,
                     uint32_t* out) {
    const float weight = 255.0f / static_cast<float>(n);
    for (uint32_t i = 0; i < width; ++i) {
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (uint32_t k = 0; k < n; ++k, sample += stride) {
            for (uint32_t c = 0; c < channels; ++c) sum[c] += load_float(sample + 4 * c) * weight;
        }
        const uint8_t bytes[4] = {channel_byte(sum[0]), channel_byte(sum[1]), channel_byte(sum[2]),
                                  channel_byte(sum[3])};
        std::memcpy(out + i, bytes, sizeof bytes);
    }
}

// First fragment byte of pixel (r, i)'s first sample, at the caller's offset.
const uint8_t* pixel_samples(const qvl_target* target, uint32_t r, uint32_t i, int32_t offset) {
    const size_t n = static_cast<size_t>(target->num_samples);
    const size_t index = (static_cast<size_t>(r) * target->width + i) * n;
    return target->fragments + index * static_cast<size_t>(target->shader->stride) + offset;
}

// Whether any of the samples was drawn: a drawn sample's depth is its height + 16385, above the
// cleared 0.0. Read in blocks without an early exit inside, so the loop vectorises.
bool depth_drawn(const float* depth, size_t count) {
    if (!depth) return false;
    constexpr size_t kBlock = 4096;
    for (size_t at = 0; at < count; at += kBlock) {
        const size_t end = count - at < kBlock ? count : at + kBlock;
        uint32_t any = 0; // the bits: an OR of integers vectorises, and 0.0f is all zero bits
        for (size_t i = at; i < end; ++i) any |= std::bit_cast<uint32_t>(depth[i]);
        if (any != 0) return true;
    }
    return false;
}

bool target_drawn(const qvl_target* target) {
    if (target->num_samples < 1) return false;
    return depth_drawn(target->depth, static_cast<size_t>(target->width) * target->height *
                                          static_cast<size_t>(target->num_samples));
}

} // namespace

extern "C" {

void qvl_write_filerr(const char* path) {
    log_error("File write error (No such file or directory): '%s'\n", path ? path : "");
}

int32_t qvl_32f_write(const char* path, uint32_t width, uint32_t height, const float* data) {
    if (!data && width != 0 && height != 0) return 0;
    const size_t row_floats = static_cast<size_t>(width) * 3;
    int error = 0;
    return write_pfm(
        path, width, height,
        [&](uint32_t r, float* out) { std::memcpy(out, data + r * row_floats, row_floats * sizeof(float)); },
        error);
}

int32_t qvl_tga_write(const char* path, uint32_t width, uint32_t height, uint32_t channels,
                      const uint32_t* data) {
    if (!data && width != 0 && height != 0) return 0;
    int error = 0;
    return write_tga(
        path, width, height, channels,
        [&](uint32_t r, uint32_t* out) {
            std::memcpy(out, data + static_cast<size_t>(r) * width,
                        static_cast<size_t>(width) * sizeof(uint32_t));
        },
        error);
}

int32_t qvl_rt_save_c32f(const qvl_target* target, const char* path, int32_t offset) {
    if (!target_readable(target, path, offset, 3)) return 0;
    const uint32_t n = target->width && target->height ? static_cast<uint32_t>(target->num_samples) : 1;
    const size_t stride = target->shader ? static_cast<size_t>(target->shader->stride) : 0;
    int error = 0;
    const bool ok = write_pfm(
        path, target->width, target->height,
        [&](uint32_t r, float* out) {
            resolve_pfm_row(pixel_samples(target, r, 0, offset), target->width, n, stride, out);
        },
        error);
    if (!ok)
        qvl::report_unwritten(path, error);
    else
        qvl::note_output(path, !target_drawn(target));
    return ok;
}

int32_t qvl_rt_save_tga(const qvl_target* target, const char* path, int32_t offset, uint32_t channels) {
    if (channels < 1 || channels > 4) {
        log_error("Image '%s' not written: a TGA image holds 1 to 4 channels, not %" PRIu32 "\n",
                  path ? path : "", channels);
        return 0;
    }
    if (!target_readable(target, path, offset, channels)) return 0;
    if (!tga_fits(target->width, target->height, channels)) {
        log_error("Image '%s' not written: a TGA image is at most %" PRIu32 " x %" PRIu32
                  " pixels, not %" PRIu32 " x %" PRIu32 "\n",
                  path, kTgaMaxSide, kTgaMaxSide, target->width, target->height);
        return 0;
    }
    const uint32_t n = target->width && target->height ? static_cast<uint32_t>(target->num_samples) : 1;
    const size_t stride = target->shader ? static_cast<size_t>(target->shader->stride) : 0;
    int error = 0;
    const bool ok = write_tga(
        path, target->width, target->height, channels,
        [&](uint32_t r, uint32_t* out) {
            resolve_tga_row(pixel_samples(target, r, 0, offset), target->width, n, stride, channels, out);
        },
        error);
    if (!ok)
        qvl::report_unwritten(path, error);
    else
        qvl::note_output(path, !target_drawn(target));
    return ok;
}

} // extern "C"

// A file being written band by band: rows land at their own offsets, from any thread, and the file
// takes its name only once every row is there.
struct qvl_image_file {
    std::string path;
    std::unique_ptr<qvl::out_file> out;
    bool pfm = true;
    uint32_t width = 0, height = 0, channels = 0, samples = 0;
    size_t stride = 0;
    int32_t offset = 0;
    uint64_t header = 0;    // bytes before the first row
    uint64_t row_bytes = 0; // bytes of one image row in the file
    std::atomic<uint64_t> rows_written{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> drawn{false}; // some band held a drawn sample
};

namespace {

// Opens the temporary file beside the final one (so the rename stays on one file system) and
// writes the header.
qvl_image_file* open_image(const qvl_target* target, const char* path, int32_t offset, bool pfm,
                           uint32_t channels, const void* header, size_t header_bytes) {
    auto file = std::make_unique<qvl_image_file>();
    file->path = path;
    file->pfm = pfm;
    file->width = target->width;
    file->height = target->height;
    file->channels = channels;
    file->samples = static_cast<uint32_t>(target->num_samples);
    file->stride = static_cast<size_t>(target->shader->stride);
    file->offset = offset;
    file->header = header_bytes;
    file->row_bytes = static_cast<uint64_t>(target->width) * (pfm ? 3 * sizeof(float) : channels);
    file->out = std::make_unique<qvl::out_file>(path);
    if (!file->out->write_at(header, header_bytes, 0)) {
        qvl::report_unwritten(path, file->out->error());
        return nullptr;
    }
    return file.release();
}

} // namespace

extern "C" {

qvl_image_file* qvl_pfm_open(const qvl_target* target, const char* path, int32_t offset) {
    if (!target_readable(target, path, offset, 3, false)) return nullptr;
    char header[64];
    const int length = std::snprintf(header, sizeof header, "PF\n%" PRIu32 " %" PRIu32 "\n-1.0\n",
                                     target->width, target->height);
    if (length <= 0) return nullptr;
    return open_image(target, path, offset, true, 3, header, static_cast<size_t>(length));
}

qvl_image_file* qvl_tga_open(const qvl_target* target, const char* path, int32_t offset, uint32_t channels) {
    if (channels < 1 || channels > 4) {
        log_error("Image '%s' not written: a TGA image holds 1 to 4 channels, not %" PRIu32 "\n",
                  path ? path : "", channels);
        return nullptr;
    }
    if (!target_readable(target, path, offset, channels, false)) return nullptr;
    if (!tga_fits(target->width, target->height, channels)) {
        log_error("Image '%s' not written: a TGA image is at most %" PRIu32 " x %" PRIu32
                  " pixels, not %" PRIu32 " x %" PRIu32 "\n",
                  path, kTgaMaxSide, kTgaMaxSide, target->width, target->height);
        return nullptr;
    }
    const auto header = tga_header(target->width, target->height, channels);
    return open_image(target, path, offset, false, channels, header.data(), header.size());
}

int32_t qvl_band_save(qvl_image_file* file, const qvl_band* band) {
    if (!file || !band || !band->fragments || !file->out->is_open()) return 0;
    if (band->rows == 0 || band->first_row >= file->height || band->rows > file->height - band->first_row ||
        !band->target || band->target->width != file->width ||
        band->target->num_samples != static_cast<int32_t>(file->samples)) {
        file->failed = true;
        return 0;
    }
    const uint32_t width = file->width;
    const uint32_t n = file->samples;
    const size_t row_samples = static_cast<size_t>(width) * n;
    // The band's rows in file order: PFM rows run bottom to top, so the band's last row comes first.
    std::vector<uint8_t> bytes(static_cast<size_t>(file->row_bytes) * band->rows);
    std::vector<uint32_t> packed(file->pfm ? 0 : width);
    for (uint32_t k = 0; k < band->rows; ++k) {
        const uint8_t* sample = band->fragments + k * row_samples * file->stride + file->offset;
        if (file->pfm) {
            auto* out = reinterpret_cast<float*>(bytes.data() + (band->rows - 1 - k) * file->row_bytes);
            resolve_pfm_row(sample, width, n, file->stride, out);
        } else {
            resolve_tga_row(sample, width, n, file->stride, file->channels, packed.data());
            tga_pack_row(packed.data(), width, file->channels, bytes.data() + k * file->row_bytes);
        }
    }
    const uint32_t first_in_file = file->pfm ? file->height - band->first_row - band->rows : band->first_row;
    if (!file->out->write_at(bytes.data(), bytes.size(), file->header + first_in_file * file->row_bytes)) {
        file->failed = true;
        return 0;
    }
    file->rows_written += band->rows;
    if (!file->drawn.load(std::memory_order_relaxed) && depth_drawn(band->depth, row_samples * band->rows))
        file->drawn.store(true, std::memory_order_relaxed);
    return 1;
}

int32_t qvl_image_close(qvl_image_file* file, int32_t keep) {
    if (!file) return 0;
    std::unique_ptr<qvl_image_file> owned(file);
    if (keep == 0) {
        // Abandoned: the temporary file goes with the writer. A file abandoned because its own
        // writes failed (the drawing stops once no file takes its bands) still says why.
        if (file->failed || file->out->error() != 0)
            qvl::report_unwritten(file->path.c_str(), file->out->error());
        return 0;
    }
    // A row no band delivered is a write this file could not make.
    if (!file->failed && file->rows_written != file->height) file->out->fail(EIO);
    if (!file->failed && file->out->commit()) {
        qvl::note_output(file->path.c_str(), !file->drawn.load(std::memory_order_relaxed));
        return 1;
    }
    qvl::report_unwritten(file->path.c_str(), file->out->error());
    return 0;
}

} // extern "C"
