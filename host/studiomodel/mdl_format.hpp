// Field offsets and record sizes of the studio model files (MDL, VVD, VTX) as this loader reads
// them. The exported record accessors and the bounds-checked loader share these numbers.
#pragma once

#include <cstdint>

namespace qvl::mdl_format {

// A kind of sub-record: where its parent keeps the count and the offset, and how far apart
// consecutive records lie.
struct child_records {
    int64_t count_at;
    int64_t offset_at;
    uint64_t size;
};

// MDL
inline constexpr int64_t kMdlBoundsMin = 104;
inline constexpr int64_t kMdlBoundsMax = 116;
inline constexpr child_records kMdlBodyParts{232, 236, 16};
inline constexpr child_records kMdlModels{4, 12, 148};
inline constexpr child_records kMdlMeshes{72, 76, 116};
// Byte offset of a sub-model's first vertex in the vertex file's level-0 list; the mesh offsets
// count from it, so a file with several sub-models needs it to reach their vertices.
inline constexpr int64_t kMdlModelVertexIndex = 84;
inline constexpr int64_t kMdlMeshVertexOffset = 12;

// VVD
inline constexpr int64_t kVvdLod0Vertices = 16;
inline constexpr int64_t kVvdFixupCount = 48;
inline constexpr int64_t kVvdFixupTable = 52;
inline constexpr int64_t kVvdVertexData = 56;
inline constexpr uint64_t kVvdFixupSize = 12; // lod, first source vertex, vertex count
inline constexpr uint64_t kVvdVertexSize = 48;
inline constexpr int64_t kVvdVertexPayload = 16; // position, normal, texture coordinate: 32 bytes

// VTX
inline constexpr child_records kVtxBodyParts{28, 32, 8};
inline constexpr child_records kVtxModels{0, 4, 8};
inline constexpr child_records kVtxLods{0, 4, 12};
inline constexpr child_records kVtxMeshes{0, 4, 9};
inline constexpr int64_t kMeshGroupCount = 0;
inline constexpr int64_t kMeshGroupOffset = 4;
inline constexpr uint64_t kVtxVertexSize = 9;
inline constexpr int64_t kVtxVertexMeshId = 4;
inline constexpr uint64_t kVtxIndexSize = 2;

// Strip groups and strips come in two sizes: compilers of the later engine branches append two
// 32-bit fields (topology count and offset) to both. The fields read here keep their offsets.
struct strip_layout {
    uint64_t group_size;
    uint64_t strip_size;
};
inline constexpr strip_layout kStripLayouts[] = {{25, 27}, {33, 35}};

inline constexpr int64_t kGroupVertexCount = 0;
inline constexpr int64_t kGroupVertexOffset = 4;
inline constexpr int64_t kGroupIndexCount = 8;
inline constexpr int64_t kGroupIndexOffset = 12;
inline constexpr int64_t kGroupStripCount = 16;
inline constexpr int64_t kGroupStripOffset = 20;
inline constexpr int64_t kStripIndexCount = 0;
inline constexpr int64_t kStripFirstIndex = 4;
inline constexpr int64_t kStripFlags = 18;
inline constexpr uint8_t kStripIsTriList = 0x01;

} // namespace qvl::mdl_format
