/* Studio models: level-of-detail-0 triangles from MDL, VVD and VTX files. */
#ifndef QVL_STUDIOMODEL_H
#define QVL_STUDIOMODEL_H

#include "core/qvl_types.h"

QVL_EXTERN_C_BEGIN

typedef struct mdl_vert {
    v3f position;
    v3f normal;
    v2f uv;
} mdl_vert;

/* A loaded prop model: level-of-detail-0 triangles. An empty mesh has null arrays and zero counts. */
typedef struct mdl_mesh {
    uint16_t* indices;
    uint32_t num_indices;
    mdl_vert* vertices;
    uint32_t num_vertices;
    v3f bounds[2]; /* min, max */
} mdl_mesh;

#if UINTPTR_MAX == 0xffffffffffffffffu
QVL_STATIC_ASSERT(sizeof(mdl_vert) == 32, "mdl_vert layout");
QVL_STATIC_ASSERT(sizeof(mdl_mesh) == 56, "mdl_mesh layout");
#endif

int32_t mdl_from_find_files(const char* path, mdl_mesh* mesh);
void mdl_free(mdl_mesh* mesh);
void mdl_error(mdl_mesh* mesh);
uint32_t vtx_count_indices(const uint8_t* vtx);

/* Record accessors: the address of the i-th sub-record, by the record's offset field. */
const uint8_t* studiohdr_pBodypart(const uint8_t* header, int32_t i);
const uint8_t* mstudiobodyparts_pModel(const uint8_t* bodypart, int32_t i);
const uint8_t* studiomodel_pMesh(const uint8_t* model, int32_t i);
const uint8_t* pBodyPartVTX(const uint8_t* header, int32_t i);
const uint8_t* pModelVTX(const uint8_t* bodypart, int32_t i);
const uint8_t* pLODVTX(const uint8_t* model, int32_t i);
const uint8_t* pMeshVTX(const uint8_t* lod, int32_t i);
const uint8_t* pStripGroupVTX(const uint8_t* mesh, int32_t i);
const uint8_t* pStripVTX(const uint8_t* stripgroup, int32_t i);
const uint8_t* pVertexVTX(const uint8_t* stripgroup, int32_t i);
const uint8_t* pIndexVTX(const uint8_t* stripgroup, int32_t i);
const uint8_t* GetVertexData(const uint8_t* vvd);

QVL_EXTERN_C_END

#endif
