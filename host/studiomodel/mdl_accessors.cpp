// Exported record accessors over the studio model files. They only compute addresses: the caller
// vouches for the buffer, and the loader itself walks the files through bounds-checked readers.
#include "studiomodel/studiomodel.h"

#include "studiomodel/mdl_format.hpp"

#include <cstring>

namespace {

using namespace qvl::mdl_format;

int32_t field(const uint8_t* record, int64_t at) {
    int32_t v;
    std::memcpy(&v, record + at, sizeof v);
    return v;
}

const uint8_t* child(const uint8_t* record, int64_t offset_at, uint64_t size, int32_t i) {
    const int64_t delta =
        static_cast<int64_t>(field(record, offset_at)) + static_cast<int64_t>(i) * static_cast<int64_t>(size);
    return record + delta;
}

const uint8_t* child(const uint8_t* record, const child_records& kind, int32_t i) {
    return child(record, kind.offset_at, kind.size, i);
}

// The accessors give the records of the common layout; files with the wider strip records are
// read by the loader, which tells the two apart.
constexpr strip_layout kDefaultStrips = kStripLayouts[0];

} // namespace

extern "C" {

const uint8_t* studiohdr_pBodypart(const uint8_t* header, int32_t i) {
    return child(header, kMdlBodyParts, i);
}

const uint8_t* mstudiobodyparts_pModel(const uint8_t* bodypart, int32_t i) {
    return child(bodypart, kMdlModels, i);
}

const uint8_t* studiomodel_pMesh(const uint8_t* model, int32_t i) {
    return child(model, kMdlMeshes, i);
}

const uint8_t* pBodyPartVTX(const uint8_t* header, int32_t i) {
    return child(header, kVtxBodyParts, i);
}

const uint8_t* pModelVTX(const uint8_t* bodypart, int32_t i) {
    return child(bodypart, kVtxModels, i);
}

const uint8_t* pLODVTX(const uint8_t* model, int32_t i) {
    return child(model, kVtxLods, i);
}

const uint8_t* pMeshVTX(const uint8_t* lod, int32_t i) {
    return child(lod, kVtxMeshes, i);
}

const uint8_t* pStripGroupVTX(const uint8_t* mesh, int32_t i) {
    return child(mesh, kMeshGroupOffset, kDefaultStrips.group_size, i);
}

const uint8_t* pStripVTX(const uint8_t* stripgroup, int32_t i) {
    return child(stripgroup, kGroupStripOffset, kDefaultStrips.strip_size, i);
}

const uint8_t* pVertexVTX(const uint8_t* stripgroup, int32_t i) {
    return child(stripgroup, kGroupVertexOffset, kVtxVertexSize, i);
}

const uint8_t* pIndexVTX(const uint8_t* stripgroup, int32_t i) {
    return child(stripgroup, kGroupIndexOffset, kVtxIndexSize, i);
}

const uint8_t* GetVertexData(const uint8_t* vvd) {
    return vvd + field(vvd, kVvdVertexData);
}

} // extern "C"
