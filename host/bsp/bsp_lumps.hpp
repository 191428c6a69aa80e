// The compiled map's header and lump directory, and the lumps' bytes (decoded when compressed),
// read through the bounds-checked reader. Everything the map reader takes from the file goes
// through here.
#pragma once

#include "bsp/bsp_format.hpp"
#include "core/qvl_reader.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvl::bsp {

// What is wrong with a file, for the message that refuses it. Thrown inside the reader only and
// caught where the map is opened.
struct damaged : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string& what);

struct lump_entry {
    int64_t offset = 0;
    int64_t length = 0;
    int32_t version = 0;
    uint32_t fourcc = 0;
};

// Largest decoded size a compressed lump may claim: 1 GiB, and at most 1024 times its coded size
// (far above what the coder reaches on map data), so a few bytes cannot ask for gigabytes.
inline constexpr uint64_t kMaxDecoded = uint64_t{1} << 30;
inline constexpr uint64_t kMaxRatio = 1024;

// Decodes one compressed block (the 17-byte header, then the stream) of at most `available`
// bytes; refuses (naming `what`) a block that does not decode to the size its header gives.
std::vector<uint8_t> decode_lzma(bytes block, const std::string& what);

// Decodes a raw LZMA1 stream of `actual` bytes with its five property bytes (the form zip entries
// hold them in too); refuses, naming `what`, a stream that does not give exactly that many.
std::vector<uint8_t> decode_lzma_stream(bytes coded, const uint8_t properties[5], uint64_t actual,
                                        const std::string& what);

// True when the bytes start with the compressed block's identifier.
bool compressed(bytes block);

class map_file {
public:
    // Reads the header and the directory of `data` (kept by the caller while this lives).
    explicit map_file(bytes data);

    int32_t version() const { return version_; }
    int32_t revision() const { return revision_; }
    // True when the directory has its fields in the order version, offset, length, identifier.
    bool version_first() const { return version_first_; }
    const lump_entry& entry(int index) const { return lumps_[static_cast<size_t>(index)]; }
    bytes data() const { return data_; }

    // The lump's bytes, decoded once when it is compressed (the game lump's entries are decoded
    // one by one instead, see game_lump); empty when the lump is.
    bytes lump(int index);
    // The lump as `count` records of `size` bytes; refuses a length that is not a multiple.
    bytes records(int index, uint64_t size, uint64_t* count);

    struct game_lump {
        uint32_t id = 0;
        uint16_t flags = 0;
        uint16_t version = 0;
        bytes data;
    };
    // The entry of the game lump directory with that id, its bytes decoded; nothing when absent.
    std::optional<game_lump> find_game_lump(uint32_t id);

private:
    bytes data_;
    int32_t version_ = 0;
    int32_t revision_ = 0;
    bool version_first_ = false;
    std::array<lump_entry, bsp_format::kLumpCount> lumps_{};
    std::array<std::vector<uint8_t>, bsp_format::kLumpCount> decoded_{};
    std::array<bool, bsp_format::kLumpCount> is_decoded_{};
    std::vector<std::vector<uint8_t>> game_decoded_;
};

// "lump 7 (faces)" and the like, for messages.
std::string lump_name(int index);

} // namespace qvl::bsp
