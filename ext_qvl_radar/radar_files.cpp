// The radar's image files: PNG through libpng (its rows deflated by zlib in slabs), DXT1/DXT5 DDS
// through libsquish, each through the host's output writer (a hidden temporary file in its folder,
// renamed into place when complete).
#include "radar.hpp"
#include "radar_dds_format.hpp"

#include <png.h>
#include <squish.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

namespace radar {

namespace {

constexpr const char* kWriteFailed = "the file could not be written";

// Stores the lowest byte first whatever the host's byte order: 0x81007, the header flags write_dds
// combines, becomes 07 10 08 00.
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

// A level's picture is mostly flat colour: the fastest deflate and the row-above filter keep
// nearly all the gain at a fraction of the time the adaptive filters take.
constexpr int kDeflateLevel = 1;

// libpng reports its errors by a long jump back here; nothing on this frame needs a destructor.
// Writes the header, then either the picture's rows through libpng (rows non-null) or the deflated
// rows given as pieces of one zlib stream in one IDAT chunk, then the end.
bool png_into(qvl_out* file, uint32_t width, uint32_t height, const uint8_t* rows,
              const std::vector<std::vector<uint8_t>>* pieces, uint32_t adler) {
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
    png_set_compression_level(png, kDeflateLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (rows) {
        for (uint32_t y = 0; y < height; ++y) png_write_row(png, rows + static_cast<size_t>(y) * width * 4);
        png_write_end(png, nullptr);
    } else {
        // The zlib stream: its header (deflate, 32 KB window, the fastest level), the raw deflate
        // pieces, and the Adler-32 of the filtered rows.
        const uint8_t header[2] = {0x78, 0x01};
        const uint8_t check[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                  static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
        uint64_t length = sizeof header + sizeof check;
        for (const std::vector<uint8_t>& p : *pieces) length += p.size();
        if (length > PNG_UINT_31_MAX) png_error(png, "the compressed picture does not fit in one chunk");
        const auto idat = reinterpret_cast<png_const_bytep>("IDAT");
        png_write_chunk_start(png, idat, static_cast<png_uint_32>(length));
        png_write_chunk_data(png, header, sizeof header);
        for (const std::vector<uint8_t>& p : *pieces) png_write_chunk_data(png, p.data(), p.size());
        png_write_chunk_data(png, check, sizeof check);
        png_write_chunk_end(png);
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    }
    png_destroy_write_struct(&png, &info);
    return true;
}

bool write_png_file(const char* path, uint32_t width, uint32_t height, const uint8_t* rows,
                    const std::vector<std::vector<uint8_t>>* pieces, uint32_t adler) {
    qvl_out* file = qvl_out_open(path);
    if (!file) return false;
    // libpng's own failures have been reported; the commit reports a failed write with its reason.
    if (!png_into(file, width, height, rows, pieces, adler)) qvl_out_fail(file, 0);
    return qvl_out_commit(file) != 0;
}

void dds_header(uint8_t* h, uint32_t width, uint32_t height, uint32_t blocks_bytes, bool dxt5) {
    put32(h, dds::kMagic);
    put32(h + dds::kOffsetSize, dds::kHeaderSize);
    put32(h + dds::kOffsetFlags,
          dds::kFlagCaps | dds::kFlagHeight | dds::kFlagWidth | dds::kFlagPixelFormat | dds::kFlagLinearSize);
    put32(h + dds::kOffsetHeight, height);
    put32(h + dds::kOffsetWidth, width);
    put32(h + dds::kOffsetLinearSize, blocks_bytes);
    put32(h + dds::kOffsetMipCount, 0);
    put32(h + dds::kOffsetPixelFormat, dds::kPixelFormatSize);
    put32(h + dds::kOffsetPixelFormatFlags, dds::kPixelFormatFourCC);
    put32(h + dds::kOffsetFourCC, dds::kFourCCDxt5 * dxt5 + dds::kFourCCDxt1 * !dxt5);
    put32(h + dds::kOffsetCaps, dds::kCapsTexture);
}

int squish_flags(bool dxt5) {
    return (dxt5 ? squish::kDxt5 : squish::kDxt1) | squish::kColourClusterFit;
}

// The 16 texels of the block at (bx, by) of rows starting at picture row `top`, and the mask of
// those inside the picture.
int block_texels(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t top, uint32_t bx, uint32_t by,
                 uint8_t (&texels)[64]) {
    int mask = 0;
    for (uint32_t k = 0; k < 16; ++k) {
        const uint32_t x = bx * 4 + k % 4, y = by * 4 + k / 4;
        if (x < width && y < height) {
            std::memcpy(&texels[k * 4], &rgba[(static_cast<size_t>(y - top) * width + x) * 4], 4);
            mask |= 1 << k;
        } else {
            std::memset(&texels[k * 4], 0, 4);
        }
    }
    return mask;
}

// A block's compressed bytes depend on its texels alone, and a level's picture repeats blocks (the
// void around it, flat floors): blocks met before are looked up by their texels, the one just
// before and the last few thousand by a hash, instead of compressed again.
class block_cache {
public:
    void compress(const uint8_t (&texels)[64], int mask, bool dxt5, uint8_t* out) {
        const uint32_t bytes = dxt5 ? dds::kBlockBytesDxt5 : dds::kBlockBytesDxt1;
        if (last_ && same(*last_, texels, mask)) {
            std::memcpy(out, last_->block, bytes);
            return;
        }
        entry& e = entries_[hash(texels, mask) & (kEntries - 1)];
        if (!same(e, texels, mask)) {
            std::memcpy(e.texels, texels, sizeof texels);
            e.mask = mask;
            squish::CompressMasked(texels, mask, e.block, squish_flags(dxt5));
        }
        std::memcpy(out, e.block, bytes);
        last_ = &e;
    }

private:
    struct entry {
        uint8_t texels[64];
        int mask = -1; // no block has this mask: the entry is empty
        uint8_t block[16];
    };
    static constexpr size_t kEntries = 4096;
    static bool same(const entry& e, const uint8_t (&texels)[64], int mask) {
        return e.mask == mask && std::memcmp(e.texels, texels, sizeof texels) == 0;
    }
    static uint32_t hash(const uint8_t (&texels)[64], int mask) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(mask);
        for (size_t k = 0; k < 64; k += 8) {
            uint64_t v;
            std::memcpy(&v, texels + k, 8);
            h = (h ^ v) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 29;
        }
        return static_cast<uint32_t>(h ^ (h >> 32));
    }
    std::vector<entry> entries_ = std::vector<entry>(kEntries);
    const entry* last_ = nullptr;
};

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

} // namespace

bool write_png(const char* path, const picture& pic) {
    return write_png_file(path, pic.width, pic.height, pic.rgba.data(), nullptr, 0);
}

std::vector<uint8_t> dds_blocks(const picture& pic, bool dxt5) {
    const uint32_t bw = (pic.width + 3) / 4, bh = (pic.height + 3) / 4;
    const uint32_t block_bytes = dxt5 ? dds::kBlockBytesDxt5 : dds::kBlockBytesDxt1;
    std::vector<uint8_t> blocks(static_cast<size_t>(bw) * bh * block_bytes);
    uint8_t texels[64];
    for (uint32_t by = 0; by < bh; ++by)
        for (uint32_t bx = 0; bx < bw; ++bx) {
            const int mask = block_texels(pic.rgba.data(), pic.width, pic.height, 0, bx, by, texels);
            squish::CompressMasked(texels, mask, &blocks[(static_cast<size_t>(by) * bw + bx) * block_bytes],
                                   squish_flags(dxt5));
        }
    return blocks;
}

bool write_dds(const char* path, const picture& pic) {
    const bool dxt5 = !pic.opaque();
    const std::vector<uint8_t> blocks = dds_blocks(pic, dxt5);
    std::vector<uint8_t> file(dds::kFileHeaderBytes + blocks.size(), 0);
    dds_header(file.data(), pic.width, pic.height, static_cast<uint32_t>(blocks.size()), dxt5);
    std::memcpy(file.data() + dds::kFileHeaderBytes, blocks.data(), blocks.size());
    return qvl_write_file(path, file.data(), file.size()) != 0;
}

bool write_pictures(const char* png_path, const char* dds_path, const section_cells& cells, uint32_t threads,
                    write_times* times) {
    const uint32_t w = cells.width, h = cells.height;
    if (w == 0 || h == 0) return false;
    const section_colours colours(cells, threads);
    const bool dxt5 = !colours.opaque();
    const uint32_t block_bytes = dxt5 ? dds::kBlockBytesDxt5 : dds::kBlockBytesDxt1;
    const uint32_t bw = (w + 3) / 4, bh = (h + 3) / 4;
    // Slabs of whole rows of blocks, several per thread so that uneven ones even out, and small
    // enough that each thread's rows (the slab's colours and filtered rows, and the rows the
    // outlines look at around it) stay in its caches.
    const uint32_t slab = 16;
    const uint32_t slabs = (h + slab - 1) / slab;
    std::vector<uint8_t> dds(dds::kFileHeaderBytes + static_cast<size_t>(bw) * bh * block_bytes);
    dds_header(dds.data(), w, h, static_cast<uint32_t>(dds.size() - dds::kFileHeaderBytes), dxt5);
    // Each slab's rows, filtered by the row above, as a raw deflate stream of its own ending on a
    // byte (the last one ending the stream), and their Adler-32: the pieces in order are the
    // picture's zlib stream without its header and check.
    std::vector<std::vector<uint8_t>> pieces(slabs);
    std::vector<uint32_t> adlers(slabs);
    std::vector<uLong> lengths(slabs);
    const uint32_t parts = std::max<uint32_t>(1, std::min(threads, slabs));
    std::vector<write_times> spent(parts);
    std::vector<int> failed(parts, 0);
    std::atomic<uint32_t> next_slab{0};
    run_parts(parts, parts, [&](uint32_t part) {
        std::vector<uint8_t> rgba(static_cast<size_t>(slab + 1) * w * 4);
        std::vector<uint8_t> raw(static_cast<size_t>(slab) * (1 + static_cast<size_t>(w) * 4));
        std::vector<float> scratch;
        block_cache cache;
        z_stream z{};
        if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            failed[part] = 1;
            return;
        }
        // Slabs are taken as threads come free (their cost varies with what they show); each slab's
        // blocks and deflated piece depend on its rows alone, so the bytes do not depend on who
        // took it.
        for (uint32_t k; (k = next_slab.fetch_add(1, std::memory_order_relaxed)) < slabs;) {
            const uint32_t y0 = k * slab, y1 = std::min(h, y0 + slab);
            // The row above the slab too, for the PNG's filter.
            const uint32_t from = y0 > 0 ? y0 - 1 : 0;
            colours.rows(from, y1, rgba.data(), scratch);
            const uint8_t* first = rgba.data() + static_cast<size_t>(y0 - from) * w * 4;

            auto start = clock_type::now();
            for (uint32_t by = y0 / 4; by < (y1 + 3) / 4; ++by)
                for (uint32_t bx = 0; bx < bw; ++bx) {
                    uint8_t texels[64];
                    const int mask = block_texels(first, w, h, y0, bx, by, texels);
                    cache.compress(
                        texels, mask, dxt5,
                        &dds[dds::kFileHeaderBytes + (static_cast<size_t>(by) * bw + bx) * block_bytes]);
                }
            spent[part].dds_ms += ms_since(start);

            start = clock_type::now();
            const size_t stride = static_cast<size_t>(w) * 4;
            uint8_t* out = raw.data();
            for (uint32_t y = y0; y < y1; ++y) {
                const uint8_t* row = first + static_cast<size_t>(y - y0) * stride;
                const uint8_t* above = y > 0 ? row - stride : nullptr;
                *out++ = PNG_FILTER_VALUE_UP;
                for (size_t i = 0; i < stride; ++i)
                    out[i] = static_cast<uint8_t>(row[i] - (above ? above[i] : 0));
                out += stride;
            }
            const auto length = static_cast<uLong>(out - raw.data());
            lengths[k] = length;
            adlers[k] =
                static_cast<uint32_t>(adler32(adler32(0L, Z_NULL, 0), raw.data(), static_cast<uInt>(length)));
            std::vector<uint8_t>& piece = pieces[k];
            piece.resize(deflateBound(&z, length) + 16);
            z.next_in = raw.data();
            z.avail_in = static_cast<uInt>(length);
            z.next_out = piece.data();
            z.avail_out = static_cast<uInt>(piece.size());
            const int done = deflate(&z, k + 1 == slabs ? Z_FINISH : Z_SYNC_FLUSH);
            if ((k + 1 == slabs ? done != Z_STREAM_END : done != Z_OK) || z.avail_in != 0) failed[part] = 1;
            piece.resize(piece.size() - z.avail_out);
            piece.shrink_to_fit();
            deflateReset(&z);
            spent[part].png_ms += ms_since(start);
        }
        deflateEnd(&z);
    });
    if (times) {
        *times = {};
        for (const write_times& t : spent) times->png_ms += t.png_ms, times->dds_ms += t.dds_ms;
    }
    bool ok = true;
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        log_error("PNG writer: zlib could not compress the picture: '%s' is not written\n", png_path);
        ok = false;
    } else {
        uLong adler = adler32(0L, Z_NULL, 0);
        for (uint32_t k = 0; k < slabs; ++k)
            adler = adler32_combine(adler, adlers[k], static_cast<z_off_t>(lengths[k]));
        ok = write_png_file(png_path, w, h, nullptr, &pieces, static_cast<uint32_t>(adler));
    }
    return qvl_write_file(dds_path, dds.data(), dds.size()) != 0 && ok;
}

} // namespace radar
