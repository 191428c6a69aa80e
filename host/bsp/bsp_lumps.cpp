// Header, lump directory (both field orders) and lump bytes, compressed lumps decoded with liblzma.
#include "bsp/bsp_lumps.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qvl::bsp {

namespace f = bsp_format;

namespace {

// Turns the bytes of a compiled map into lumps that the other readers can index. The constructor
// checks the header and settles which field order the directory uses, and only then can lumps be
// asked for. A lump comes back as a view, either into the file itself or into a decoded copy that
// the map object keeps, while records adds a check on the record size. Game lumps have a directory
// of their own, searched by id, and share the same LZMA decoding. Whatever cannot be read ends in
// refuse, which throws.
constexpr const char* kLumpNames[] = {"entities",
                                      "planes",
                                      "texture data",
                                      "vertices",
                                      "visibility",
                                      "nodes",
                                      "texture info",
                                      "faces",
                                      "lighting",
                                      "occlusion",
                                      "leaves",
                                      "face ids",
                                      "edges",
                                      "surface edges",
                                      "models",
                                      "world lights",
                                      "leaf faces",
                                      "leaf brushes",
                                      "brushes",
                                      "brush sides",
                                      "areas",
                                      "area portals",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "displacements",
                                      "original faces",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "displacement vertices",
                                      "",
                                      "game lump",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "embedded files",
                                      "",
                                      "",
                                      "texture names",
                                      "texture name table"};

// A read that fails gives 0, so callers check the size first wherever 0 could be mistaken for a
// real value.
uint32_t u32(bytes data, int64_t at) {
    return read_at<uint32_t>(data, at).value_or(0);
}

// An empty lump passes whatever its offset. Any other must start at byte 1036 or later, which also
// rules out negative offsets, and end inside the file.
bool fits_file(const lump_entry& e, uint64_t size) {
    if (e.length == 0) return true;
    return e.offset >= static_cast<int64_t>(f::kHeaderSize) && fits(size, e.offset, e.length, 1);
}

} // namespace

// Never returns, so the code after a failed check can rely on what was checked.
void refuse(const std::string& what) {
    throw damaged(what);
}

std::string lump_name(int index) {
    // The table stops at index 44 and has blanks; those indices get the bare number, so 40 gives
    // "lump 40 (embedded files)" and 58 gives "lump 58".
    const char* name = index >= 0 && index < static_cast<int>(std::size(kLumpNames)) ? kLumpNames[index] : "";
    return "lump " + std::to_string(index) + (*name ? std::string(" (") + name + ")" : std::string());
}

bool compressed(bytes block) {
    // A block too short to hold the four bytes gives an empty optional, which equals no value, so
    // it counts as uncompressed.
    return read_at<uint32_t>(block, 0) == f::kLzmaIdent;
}

std::vector<uint8_t> decode_lzma_stream(bytes coded, const uint8_t properties[5], uint64_t actual,
                                        const std::string& what) {
    // The claimed size comes from the file, so it is bounded before anything is allocated from it.
    // Counting the input as at least one byte keeps the ratio limit above zero for an empty
    // stream.
    if (actual > kMaxDecoded || actual > std::max<uint64_t>(coded.size(), 1) * kMaxRatio)
        refuse(what + " claims " + std::to_string(actual) + " bytes from " + std::to_string(coded.size()) +
               " compressed ones, more than is read");
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    // On success liblzma allocates the options, with malloc because no allocator is passed; they
    // belong to this function until the free below.
    if (lzma_properties_decode(&filters[0], nullptr, properties, f::kLzmaPropertyBytes) != LZMA_OK)
        refuse(what + " has unusable compression properties");
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // The stream may or may not end with a marker; its length is known. Distances never reach past
    // the start of the output, so a dictionary larger than it is never needed.
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // The low half is enough for both callers: a lump header stores the size in 32 bits, and an
    // embedded file is limited to 256 MiB.
    options->ext_size_low = static_cast<uint32_t>(actual);
    options->ext_size_high = 0;
    // For 100000 bytes of output, a declared 16 MiB dictionary becomes 100000 bytes; for 10 bytes
    // it becomes the library's minimum. The inner max keeps the upper bound from falling below the
    // lower one, which clamp requires.
    options->dict_size =
        std::clamp<uint32_t>(options->dict_size, LZMA_DICT_SIZE_MIN,
                             static_cast<uint32_t>(std::max<uint64_t>(actual, LZMA_DICT_SIZE_MIN)));

    std::vector<uint8_t> out(actual);
    size_t in_pos = 0, out_pos = 0;
    const lzma_ret ret = lzma_raw_buffer_decode(filters, nullptr, coded.data(), &in_pos, coded.size(),
                                                out.data(), &out_pos, out.size());
    // Freed before the result is tested, because refuse throws and would skip it.
    std::free(options);
    if (ret != LZMA_OK || out_pos != actual)
        refuse(what + " does not decode (" +
               (ret == LZMA_MEM_ERROR ? std::string("out of memory")
                                      : "stream damaged after " + std::to_string(out_pos) + " of " +
                                            std::to_string(actual) + " bytes") +
               ")");
    return out;
}

std::vector<uint8_t> decode_lzma(bytes block, const std::string& what) {
    // Must come first: the subtraction below is unsigned and would wrap for a block under 17
    // bytes.
    if (block.size() < f::kLzmaHeader) refuse(what + " is compressed but shorter than its 17-byte header");
    const uint64_t actual = u32(block, f::kLzmaActualSize);
    const uint64_t coded = u32(block, f::kLzmaCodedSize);
    // The block may be longer than its data, as when a game lump passes everything up to the end
    // of the file. A block of 117 bytes can hold at most 100 coded ones.
    if (coded > block.size() - f::kLzmaHeader)
        refuse(what + " says it holds " + std::to_string(coded) + " compressed bytes, more than the " +
               std::to_string(block.size() - f::kLzmaHeader) + " it has");
    return decode_lzma_stream(block.subspan(f::kLzmaHeader, static_cast<size_t>(coded)),
                              block.data() + f::kLzmaProperties, actual, what);
}

map_file::map_file(bytes data) : data_(data) {
    // With the whole header present, the fixed-offset reads below cannot fall back to 0.
    if (data.size() < f::kHeaderSize) {
        refuse("it is " + std::to_string(data.size()) + " bytes, shorter than the " +
               std::to_string(f::kHeaderSize) + "-byte header");
    }
    if (u32(data, 0) != f::kIdent) refuse("it does not start with VBSP");
    version_ = static_cast<int32_t>(u32(data, 4));
    revision_ = static_cast<int32_t>(u32(data, f::kRevisionAt));
    if (version_ < f::kMinVersion || version_ > f::kMaxVersion)
        refuse("version " + std::to_string(version_) + " is not read (versions " +
               std::to_string(f::kMinVersion) + " to " + std::to_string(f::kMaxVersion) + " are)");

    // Both readings of the directory are built, and the checks below choose between them.
    std::array<lump_entry, f::kLumpCount> usual{}, version_first{};
    for (int i = 0; i < f::kLumpCount; ++i) {
        const int64_t at =
            static_cast<int64_t>(f::kDirectoryAt + f::kDirectoryEntry * static_cast<uint64_t>(i));
        const int32_t a = static_cast<int32_t>(u32(data, at)), b = static_cast<int32_t>(u32(data, at + 4)),
                      c = static_cast<int32_t>(u32(data, at + 8));
        const uint32_t fourcc = u32(data, at + 12);
        usual[static_cast<size_t>(i)] = {a, b, c, fourcc};
        version_first[static_cast<size_t>(i)] = {b, c, a, fourcc};
    }
    // One branch of version 21 writes each entry's version before its offset. Lump versions are
    // small, so read in the usual order such a directory puts lumps inside the header; the order
    // in which every lump lies past the header and inside the file is the one written.
    auto all_fit = [&](const std::array<lump_entry, f::kLumpCount>& lumps, int* bad) {
        for (int i = 0; i < f::kLumpCount; ++i) {
            if (!fits_file(lumps[static_cast<size_t>(i)], data.size())) {
                *bad = i;
                return false;
            }
        }
        return true;
    };
    int bad = 0, bad_other = 0;
    // The usual order wins when both fit. A version-first entry of 1, 2000, 500 reads here as
    // offset 1, inside the header, and fails; in the other order it is 500 bytes at 2000.
    if (all_fit(usual, &bad)) {
        lumps_ = usual;
    } else if (version_ == 21 && all_fit(version_first, &bad_other)) {
        lumps_ = version_first;
        version_first_ = true;
    } else {
        // The message describes the first misfit in the usual order, even when both orders were
        // tried.
        const lump_entry& e = usual[static_cast<size_t>(bad)];
        refuse(lump_name(bad) + " lies outside the file (" + std::to_string(e.length) + " bytes at " +
               std::to_string(e.offset) + " of " + std::to_string(data.size()) + ")");
    }
}

// The index must be from 0 to 63, as it is not checked. The view returned must not outlive this
// object or the file's bytes.
bytes map_file::lump(int index) {
    const size_t i = static_cast<size_t>(index);
    const lump_entry& e = lumps_[i];
    const bytes raw = *sub_records(data_, e.offset, e.length, 1);
    // The game lump is never compressed as a whole: its entries are, each on its own.
    if (index == f::kGameLump || !compressed(raw)) return raw;
    // Decoded on first use and kept, so later calls return the same bytes. The flag is set only
    // after decoding succeeds, and it lets a lump that decodes to nothing count as done.
    if (!is_decoded_[i]) {
        decoded_[i] = decode_lzma(raw, lump_name(index));
        is_decoded_[i] = true;
    }
    return {decoded_[i].data(), decoded_[i].size()};
}

bytes map_file::records(int index, uint64_t size, uint64_t* count) {
    const bytes b = lump(index);
    // The size must not be 0. With 56-byte records, 112 bytes give a count of 2 and 113 are
    // refused; an empty lump gives 0.
    if (b.size() % size != 0)
        refuse(lump_name(index) + " holds " + std::to_string(b.size()) + " bytes, not a whole number of " +
               std::to_string(size) + "-byte records");
    *count = b.size() / size;
    return b;
}

std::optional<map_file::game_lump> map_file::find_game_lump(uint32_t id) {
    const bytes dir = lump(f::kGameLump);
    if (dir.empty()) return std::nullopt;
    const auto count = read_at<int32_t>(dir, 0);
    // The directory needs 4 + 16 * count bytes; checking that here keeps every entry read in the
    // loop inside it.
    if (!count || *count < 0 || !fits(dir.size(), 4, *count, f::kGameLumpEntry))
        refuse(lump_name(f::kGameLump) + " lists more entries than it holds");
    for (int32_t k = 0; k < *count; ++k) {
        const int64_t at = 4 + static_cast<int64_t>(f::kGameLumpEntry) * k;
        // The first entry with the id is used, and any later duplicate is ignored.
        if (u32(dir, at) != id) continue;
        game_lump g;
        g.id = id;
        g.flags = read_at<uint16_t>(dir, at + 4).value_or(0);
        g.version = read_at<uint16_t>(dir, at + 6).value_or(0);
        const int64_t offset = read_at<int32_t>(dir, at + 8).value_or(0);
        const int64_t length = read_at<int32_t>(dir, at + 12).value_or(0);
        char tag[5] = {};
        std::memcpy(tag, &id, 4);
        // On a little-endian machine the id 0x73707270 lies in memory as "prps"; reversed, it
        // reads "sprp" in messages. The fifth byte stays zero and ends the text.
        std::reverse(tag, tag + 4);
        const std::string what = "game lump '" + std::string(tag) + "'";
        // Offsets count from the start of the file. A compressed entry's length is that of its data
        // once decoded in some writers, so the block's own header bounds what is read.
        const bytes rest = offset >= 0 && static_cast<uint64_t>(offset) <= data_.size()
                               ? data_.subspan(static_cast<size_t>(offset))
                               : bytes{};
        if (offset < 0 || static_cast<uint64_t>(offset) > data_.size())
            refuse(what + " lies outside the file (at " + std::to_string(offset) + ")");
        // The block's own first bytes decide, not the entry's flags.
        if (compressed(rest)) {
            // The result only points at the decoded bytes, so they are stored in the map object to
            // outlive this call.
            game_decoded_.push_back(decode_lzma(rest, what));
            g.data = {game_decoded_.back().data(), game_decoded_.back().size()};
        } else {
            // The length counts only for an uncompressed entry, and must be checked before the
            // view is cut to it.
            if (!fits(data_.size(), offset, length, 1))
                refuse(what + " lies outside the file (" + std::to_string(length) + " bytes at " +
                       std::to_string(offset) + ")");
            g.data = rest.first(static_cast<size_t>(length));
        }
        return g;
    }
    return std::nullopt;
}

} // namespace qvl::bsp
