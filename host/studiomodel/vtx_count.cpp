// Level-0 index count of a VTX file, found before the index build so that the index array is
// allocated once at its final size. The walk also decides which strip record size the file uses.
#include "studiomodel/studiomodel.h"

#include "studiomodel/mdl_loader.hpp"
#include "studiomodel/mdl_records.hpp"

#include <cstdint>
#include <limits>

namespace {

using namespace qvl::mdl_records;

// Sums the triangle-list strips of level 0 of every model of every body part. Every index entry
// must name a vertex record of its group: with the wrong strip record size the walk meets records
// that break this, which is how the two layouts are told apart.
std::optional<uint64_t> count_with(qvl::bytes vtx, strip_layout layout) {
    uint64_t total = 0;
    // Strips of one group cover separate parts of its index list, so level 0 cannot hold more
    // indices than the file has room for; a larger sum means overlapping strips.
    const uint64_t limit = vtx.size() / kVtxIndexSize;
    auto strip_fn = [&](const tri_strip& strip) {
        total += static_cast<uint64_t>(strip.index_count);
        if (total > limit) return false;
        for (int32_t t = 0; t < strip.index_count; ++t) {
            const auto entry = qvl::read_at<uint16_t>(vtx, strip.first_index + 2 * static_cast<int64_t>(t));
            if (!entry || *entry >= strip.vertex_count) return false;
        }
        return true;
    };
    const auto num_parts = count(vtx, 0, kVtxBodyParts);
    if (!num_parts || !children_fit(vtx, 0, kVtxBodyParts, *num_parts)) return std::nullopt;
    for (int32_t b = 0; b < *num_parts; ++b) {
        const int64_t part = *child(vtx, 0, kVtxBodyParts, b);
        const auto num_models = count(vtx, part, kVtxModels);
        if (!num_models || !children_fit(vtx, part, kVtxModels, *num_models)) return std::nullopt;
        for (int32_t m = 0; m < *num_models; ++m) {
            const int64_t model = *child(vtx, part, kVtxModels, m);
            const auto lod = child(vtx, model, kVtxLods, 0);
            if (!lod) return std::nullopt;
            const auto num_meshes = count(vtx, *lod, kVtxMeshes);
            if (!num_meshes || !children_fit(vtx, *lod, kVtxMeshes, *num_meshes)) return std::nullopt;
            for (int32_t k = 0; k < *num_meshes; ++k) {
                if (!for_each_tri_strip(vtx, *child(vtx, *lod, kVtxMeshes, k), layout, strip_fn))
                    return std::nullopt;
            }
        }
    }
    return total;
}

} // namespace

namespace qvl {

std::optional<vtx_index_count> vtx_count_indices_checked(bytes vtx) {
    for (int layout = 0; layout < static_cast<int>(std::size(kStripLayouts)); ++layout) {
        if (auto n = count_with(vtx, kStripLayouts[layout])) return vtx_index_count{*n, layout};
    }
    return std::nullopt;
}

} // namespace qvl

extern "C" {

// Without a size the buffer is taken to be as long as its records say; 0 when they contradict
// themselves. The loader uses the size-checked walk.
uint32_t vtx_count_indices(const uint8_t* vtx) {
    if (!vtx) return 0;
    const qvl::bytes unbounded(vtx, static_cast<size_t>(std::numeric_limits<int64_t>::max()));
    const auto n = qvl::vtx_count_indices_checked(unbounded);
    if (!n) return 0;
    return n->count > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                           : static_cast<uint32_t>(n->count);
}

} // extern "C"
