// The DDS file's header as the game's texture loader reads it: a four-byte magic and a 124-byte
// header, little-endian, then the compressed blocks of the top mip level.
#pragma once

#include <cstdint>

namespace radar::dds {

constexpr uint32_t kMagic = 0x20534444; // "DDS "
constexpr uint32_t kHeaderSize = 124;
constexpr uint32_t kPixelFormatSize = 32;
constexpr uint32_t kFileHeaderBytes = 4 + kHeaderSize;

// Header flags: caps, height, width, pixel format, linear size (the blocks' byte count).
constexpr uint32_t kFlagCaps = 0x1;
constexpr uint32_t kFlagHeight = 0x2;
constexpr uint32_t kFlagWidth = 0x4;
constexpr uint32_t kFlagPixelFormat = 0x1000;
constexpr uint32_t kFlagLinearSize = 0x80000;
constexpr uint32_t kPixelFormatFourCC = 0x4;
constexpr uint32_t kCapsTexture = 0x1000;

constexpr uint32_t kFourCCDxt1 = 0x31545844; // "DXT1"
constexpr uint32_t kFourCCDxt5 = 0x35545844; // "DXT5"

// Byte offsets of the fields written, counted from the file's start (the magic included).
constexpr uint32_t kOffsetSize = 4;
constexpr uint32_t kOffsetFlags = 8;
constexpr uint32_t kOffsetHeight = 12;
constexpr uint32_t kOffsetWidth = 16;
constexpr uint32_t kOffsetLinearSize = 20;
constexpr uint32_t kOffsetMipCount = 28;
constexpr uint32_t kOffsetPixelFormat = 76;
constexpr uint32_t kOffsetPixelFormatFlags = 80;
constexpr uint32_t kOffsetFourCC = 84;
constexpr uint32_t kOffsetCaps = 108;

constexpr uint32_t kBlockBytesDxt1 = 8;
constexpr uint32_t kBlockBytesDxt5 = 16;

} // namespace radar::dds
