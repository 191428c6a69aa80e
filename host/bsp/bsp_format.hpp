// Record sizes, field offsets and flags of the compiled map file (VBSP versions 19 to 21) as this
// reader reads them. The reader, the tests' fixture writer and the fuzz target share these numbers.
#pragma once

#include <cstdint>

namespace qvl::bsp_format {

inline constexpr uint32_t kIdent = 0x50534256; // "VBSP", little-endian
inline constexpr int32_t kMinVersion = 19;
inline constexpr int32_t kMaxVersion = 21;
inline constexpr int kLumpCount = 64;
// ident, version, 64 directory entries of 16 bytes, map revision
inline constexpr uint64_t kDirectoryAt = 8;
inline constexpr uint64_t kDirectoryEntry = 16;
inline constexpr int64_t kRevisionAt = 8 + 64 * 16;
inline constexpr uint64_t kHeaderSize = kRevisionAt + 4;

// Lumps read.
enum lump : int {
    kEntities = 0,
    kPlanes = 1,
    kTexData = 2,
    kVertices = 3,
    kNodes = 5,
    kTexInfo = 6,
    kFaces = 7,
    kLeaves = 10,
    kEdges = 12,
    kSurfEdges = 13,
    kModels = 14,
    kLeafBrushes = 17,
    kBrushes = 18,
    kBrushSides = 19,
    kDispInfo = 26,
    kDispVerts = 33,
    kGameLump = 35,
    kPakFile = 40,
    kTexDataStringData = 43,
    kTexDataStringTable = 44,
    kFacesHdr = 58,
};

// A compressed lump: "LZMA", the decoded size, the coded size, five bytes of coder properties,
// then the raw LZMA1 stream.
inline constexpr uint32_t kLzmaIdent = 0x414d5a4c; // "LZMA"
inline constexpr uint64_t kLzmaHeader = 17;
inline constexpr int64_t kLzmaActualSize = 4;
inline constexpr int64_t kLzmaCodedSize = 8;
inline constexpr int64_t kLzmaProperties = 12;
inline constexpr uint64_t kLzmaPropertyBytes = 5;

// plane: normal (3 floats), distance, axis type
inline constexpr uint64_t kPlaneSize = 20;
inline constexpr int64_t kPlaneDist = 12;

inline constexpr uint64_t kVertexSize = 12;
inline constexpr uint64_t kEdgeSize = 4;     // two 16-bit vertex indices
inline constexpr uint64_t kSurfEdgeSize = 4; // signed edge index: negative runs the edge backwards

// texture info: texture and lightmap vectors (16 floats), flags, texture data index
inline constexpr uint64_t kTexInfoSize = 72;
inline constexpr int64_t kTexInfoFlags = 64;
inline constexpr int64_t kTexInfoTexData = 68;

// texture data: reflectivity (3 floats), name string table index, sizes
inline constexpr uint64_t kTexDataSize = 32;
inline constexpr int64_t kTexDataName = 12;
inline constexpr uint64_t kStringTableEntry = 4;

// face
inline constexpr uint64_t kFaceSize = 56;
inline constexpr int64_t kFacePlane = 0;     // uint16
inline constexpr int64_t kFaceFirstEdge = 4; // int32, into the surface edges
inline constexpr int64_t kFaceEdgeCount = 8; // int16
inline constexpr int64_t kFaceTexInfo = 10;  // int16
inline constexpr int64_t kFaceDispInfo = 12; // int16

// model: bounds (6 floats), origin (3 floats), head node, first face, face count
inline constexpr uint64_t kModelSize = 48;
inline constexpr int64_t kModelHeadNode = 36;
inline constexpr int64_t kModelFirstFace = 40;
inline constexpr int64_t kModelFaceCount = 44;

// node: plane, two children (negative: leaf -1 - child), bounds, faces, area
inline constexpr uint64_t kNodeSize = 32;
inline constexpr int64_t kNodeChildren = 4;

// leaf: version 0 of the lump keeps ambient lighting in each leaf
inline constexpr uint64_t kLeafSizeV0 = 56;
inline constexpr uint64_t kLeafSizeV1 = 32;
inline constexpr int64_t kLeafFirstBrush = 24; // uint16, into the leaf brush list
inline constexpr int64_t kLeafBrushCount = 26; // uint16
inline constexpr uint64_t kLeafBrushSize = 2;

// brush: first side, side count, contents
inline constexpr uint64_t kBrushSize = 12;
inline constexpr int64_t kBrushContents = 8;
// brush side: plane (uint16), texture info (int16), displacement (int16), bevel (low byte)
inline constexpr uint64_t kBrushSideSize = 8;
inline constexpr int64_t kSideTexInfo = 2;
inline constexpr int64_t kSideBevel = 6;

// displacement info; its vertices are a vector (3 floats), a distance and an alpha
inline constexpr uint64_t kDispInfoSize = 176;
inline constexpr int64_t kDispStart = 0; // start position, 3 floats
inline constexpr int64_t kDispFirstVertex = 12;
inline constexpr int64_t kDispPower = 20;
inline constexpr int64_t kDispMapFace = 36; // uint16
inline constexpr uint64_t kDispVertSize = 20;

// game lump directory: a count, then per lump its id, flags, version, file offset and length
inline constexpr uint64_t kGameLumpEntry = 16;
inline constexpr uint32_t kStaticPropsId = 0x73707270; // "sprp"
inline constexpr uint16_t kGameLumpCompressed = 0x0001;

// static props: a table of 128-byte model names, a table of 16-bit leaves, then the records
inline constexpr uint64_t kPropNameSize = 128;
inline constexpr uint64_t kPropLeafSize = 2;
inline constexpr int64_t kPropOrigin = 0;
inline constexpr int64_t kPropAngles = 12;
inline constexpr int64_t kPropType = 24; // uint16, into the name table
inline constexpr int64_t kPropSolid = 30;
inline constexpr int64_t kPropSkin = 32;
inline constexpr int64_t kPropScale = 76; // version 11
inline constexpr int32_t kPropMinVersion = 4;
inline constexpr int32_t kPropMaxVersion = 11;
// Record sizes by version. Version 10 comes in two sizes: 72 bytes in the branch that went from
// version 6 to 10, 76 where version 9 came before it; the lump's length tells them apart.
struct prop_sizes {
    uint32_t size;
    uint32_t other; // a second size of the same version, or 0
};
inline constexpr prop_sizes kPropSizes[] = {
    {56, 0}, {60, 0}, {64, 0}, {68, 0}, {68, 0}, {72, 0}, {76, 72}, {80, 0},
};

// Texture info flags of faces that are never drawn.
inline constexpr uint32_t kSurfSky2d = 0x0002;
inline constexpr uint32_t kSurfSky = 0x0004;
inline constexpr uint32_t kSurfTrigger = 0x0040;
inline constexpr uint32_t kSurfNodraw = 0x0080;
inline constexpr uint32_t kSurfHint = 0x0100;
inline constexpr uint32_t kSurfSkip = 0x0200;
inline constexpr uint32_t kSurfHidden =
    kSurfSky2d | kSurfSky | kSurfTrigger | kSurfNodraw | kSurfHint | kSurfSkip;

// Brush contents.
inline constexpr uint32_t kContentsDetail = 0x8000000;

} // namespace qvl::bsp_format
