// Builds a model's level-0 triangle mesh from its MDL, VVD and VTX files held in memory. Every
// count and offset is checked against its file, every index against the vertices it may name,
// and a model whose files do not fit together fails as a whole.
#include "studiomodel/studiomodel.h"

#include "core/qvl_core.h"
#include "studiomodel/mdl_loader.hpp"
#include "studiomodel/mdl_records.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

using namespace qvl::mdl_records;
using qvl::bytes;

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using owned = std::unique_ptr<T[], free_deleter>;

// Indices are 16-bit: a vertex past this cannot be drawn, so such a model fails to load.
constexpr uint32_t kMaxVertexIndex = std::numeric_limits<uint16_t>::max();

struct vertex_range {
    int64_t first;
    int64_t count;
};

// Level-0 vertices in the order the other two files number them: with a fix-up table, the
// ranges of every entry whose level is 0 or more, in table order; without one, the file order.
bool read_vertices(bytes vvd, owned<mdl_vert>& vertices, uint32_t& num_vertices) {
    const auto count = i32(vvd, kVvdLod0Vertices);
    const auto data = i32(vvd, kVvdVertexData);
    const auto num_fixups = i32(vvd, kVvdFixupCount);
    const auto fixups = i32(vvd, kVvdFixupTable);
    if (!count || *count < 0 || !data || !num_fixups || !fixups) return false;
    // The vertex block holds the whole level-0 list whether or not a fix-up table reorders it, so
    // the count is checked against the file before anything is allocated for it.
    if (!qvl::fits(vvd.size(), *data, *count, kVvdVertexSize)) return false;
    // The allocator takes a 32-bit size.
    if (static_cast<uint64_t>(*count) * sizeof(mdl_vert) > std::numeric_limits<uint32_t>::max()) return false;

    auto copy_range = [&](mdl_vert* out, vertex_range r) {
        const int64_t at = *data + r.first * static_cast<int64_t>(kVvdVertexSize);
        if (!qvl::fits(vvd.size(), at, r.count, kVvdVertexSize)) return false;
        for (int64_t i = 0; i < r.count; ++i) {
            std::memcpy(&out[i],
                        vvd.data() + at + i * static_cast<int64_t>(kVvdVertexSize) + kVvdVertexPayload,
                        sizeof(mdl_vert));
        }
        return true;
    };

    vertices.reset(*count
                       ? static_cast<mdl_vert*>(qvl_malloc(static_cast<uint32_t>(*count) * sizeof(mdl_vert)))
                       : nullptr);
    if (*num_fixups == 0) {
        if (!copy_range(vertices.get(), {0, *count})) return false;
    } else {
        if (*num_fixups < 0 || !qvl::fits(vvd.size(), *fixups, *num_fixups, kVvdFixupSize)) return false;
        int64_t filled = 0;
        for (int32_t f = 0; f < *num_fixups; ++f) {
            const int64_t rec = *fixups + f * static_cast<int64_t>(kVvdFixupSize);
            const int32_t lod = *i32(vvd, rec);
            const vertex_range r{*i32(vvd, rec + 4), *i32(vvd, rec + 8)};
            if (lod < 0) continue;
            // Ranges stay inside the vertex block, not merely inside the file.
            if (r.first < 0 || r.count < 0 || r.count > *count - filled || r.first > *count - r.count)
                return false;
            if (!copy_range(vertices.get() + filled, r)) return false;
            filled += r.count;
        }
        // The ranges must make up exactly the level-0 list the header announces.
        if (filled != *count) return false;
    }
    num_vertices = static_cast<uint32_t>(*count);
    return true;
}

struct index_sink {
    uint16_t* out;
    uint64_t capacity;
    uint64_t written = 0;
};

// Appends the indices of one MDL mesh and its VTX mesh. `base` is the mesh's first vertex in the
// level-0 list.
bool build_mesh(bytes vtx, int64_t vtx_mesh, strip_layout layout, int64_t base, uint32_t num_vertices,
                index_sink& sink) {
    return for_each_tri_strip(vtx, vtx_mesh, layout, [&](const tri_strip& strip) {
        if (static_cast<uint64_t>(strip.index_count) > sink.capacity - sink.written) return false;
        for (int32_t t = 0; t < strip.index_count; ++t) {
            const auto entry = qvl::read_at<uint16_t>(vtx, strip.first_index + 2 * static_cast<int64_t>(t));
            if (!entry || *entry >= strip.vertex_count) return false;
            const auto id = qvl::read_at<uint16_t>(
                vtx, strip.vertex_records + *entry * static_cast<int64_t>(kVtxVertexSize) + kVtxVertexMeshId);
            if (!id) return false;
            const int64_t v = base + *id;
            if (v < 0 || v >= num_vertices || v > kMaxVertexIndex) return false;
            sink.out[sink.written++] = static_cast<uint16_t>(v);
        }
        return true;
    });
}

// Walks the MDL's body parts, sub-models and meshes beside the VTX's; the VTX must hold at least
// as many of each as the MDL, so that the walk stays within what the index count covered.
bool build_indices(bytes mdl, bytes vtx, strip_layout layout, uint32_t num_vertices, index_sink& sink) {
    const auto parts = count(mdl, 0, kMdlBodyParts);
    const auto vtx_parts = count(vtx, 0, kVtxBodyParts);
    if (!parts || !vtx_parts || *parts > *vtx_parts) return false;
    for (int32_t b = 0; b < *parts; ++b) {
        const auto part = child(mdl, 0, kMdlBodyParts, b);
        const auto vtx_part = child(vtx, 0, kVtxBodyParts, b);
        if (!part || !vtx_part) return false;
        const auto models = count(mdl, *part, kMdlModels);
        const auto vtx_models = count(vtx, *vtx_part, kVtxModels);
        if (!models || !vtx_models || *models > *vtx_models) return false;
        for (int32_t m = 0; m < *models; ++m) {
            const auto model = child(mdl, *part, kMdlModels, m);
            const auto vtx_model = child(vtx, *vtx_part, kVtxModels, m);
            if (!model || !vtx_model) return false;
            const auto lod = child(vtx, *vtx_model, kVtxLods, 0);
            const auto meshes = count(mdl, *model, kMdlMeshes);
            const auto model_vertex_bytes = i32(mdl, *model + kMdlModelVertexIndex);
            if (!lod || !meshes || !model_vertex_bytes) return false;
            if (*model_vertex_bytes < 0 || *model_vertex_bytes % kVvdVertexSize != 0) return false;
            const int64_t model_base = *model_vertex_bytes / static_cast<int64_t>(kVvdVertexSize);
            const auto vtx_meshes = count(vtx, *lod, kVtxMeshes);
            if (!vtx_meshes || *meshes > *vtx_meshes) return false;
            for (int32_t k = 0; k < *meshes; ++k) {
                const auto mesh = child(mdl, *model, kMdlMeshes, k);
                const auto vtx_mesh = child(vtx, *lod, kVtxMeshes, k);
                if (!mesh || !vtx_mesh) return false;
                const auto offset = i32(mdl, *mesh + kMdlMeshVertexOffset);
                if (!offset) return false;
                if (!build_mesh(vtx, *vtx_mesh, layout, model_base + *offset, num_vertices, sink))
                    return false;
            }
        }
    }
    return true;
}

} // namespace

namespace qvl {

int32_t mdl_build(bytes mdl, bytes vvd, bytes vtx, mdl_mesh* mesh) {
    auto fail = [mesh] {
        mdl_error(mesh);
        return 0;
    };
    v3f bounds[2];
    if (!fits(mdl.size(), kMdlBoundsMin, 1, sizeof bounds)) return fail();
    std::memcpy(bounds, mdl.data() + kMdlBoundsMin, sizeof bounds);

    const auto counted = vtx_count_indices_checked(vtx);
    if (!counted || counted->count * sizeof(uint16_t) > std::numeric_limits<uint32_t>::max()) return fail();

    owned<mdl_vert> vertices;
    uint32_t num_vertices = 0;
    if (!read_vertices(vvd, vertices, num_vertices)) return fail();

    owned<uint16_t> indices(counted->count ? static_cast<uint16_t*>(qvl_malloc(
                                                 static_cast<uint32_t>(counted->count * sizeof(uint16_t))))
                                           : nullptr);
    index_sink sink{indices.get(), counted->count};
    if (!build_indices(mdl, vtx, kStripLayouts[counted->layout], num_vertices, sink)) return fail();

    mesh->bounds[0] = bounds[0];
    mesh->bounds[1] = bounds[1];
    mesh->num_indices = static_cast<uint32_t>(sink.written);
    mesh->indices = sink.written ? indices.release() : nullptr;
    mesh->num_vertices = num_vertices;
    mesh->vertices = num_vertices ? vertices.release() : nullptr;
    return 1;
}

} // namespace qvl
