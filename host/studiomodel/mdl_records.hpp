// Bounds-checked steps through the record trees of the model files: counts, the i-th child
// record, and the triangle-list strips of a VTX mesh. Positions are absolute byte offsets.
#pragma once

#include "core/qvl_reader.hpp"
#include "studiomodel/mdl_format.hpp"

#include <optional>

namespace qvl::mdl_records {

using namespace qvl::mdl_format;

inline std::optional<int32_t> i32(bytes file, int64_t at) {
    return read_at<int32_t>(file, at);
}

// The count a parent keeps for a kind of child; nothing when unreadable or negative.
inline std::optional<int32_t> count(bytes file, int64_t parent, const child_records& kind) {
    auto n = i32(file, parent + kind.count_at);
    if (!n || *n < 0) return std::nullopt;
    return n;
}

// Position of child i of a parent; nothing when the record does not lie inside the file.
inline std::optional<int64_t> child(bytes file, int64_t parent, const child_records& kind, int64_t i) {
    auto offset = i32(file, parent + kind.offset_at);
    if (!offset) return std::nullopt;
    const int64_t at = parent + *offset + i * static_cast<int64_t>(kind.size);
    if (!fits(file.size(), at, 1, kind.size)) return std::nullopt;
    return at;
}

// Checks that all `n` children starting at child 0 lie inside the file.
inline bool children_fit(bytes file, int64_t parent, const child_records& kind, int32_t n) {
    auto offset = i32(file, parent + kind.offset_at);
    return offset && fits(file.size(), parent + *offset, n, kind.size);
}

struct tri_strip {
    int64_t vertex_records; // the strip group's vertex records
    int32_t vertex_count;
    int64_t first_index; // the strip's first entry in the group's index list
    int32_t index_count;
};

// Calls fn(strip) for every strip of the mesh at `mesh` that is a triangle list with indices, and
// stops with false as soon as fn does or a record does not fit: the group's vertex records,
// index list and strips must lie inside the file, and each strip inside its group's index list.
template <typename Fn>
bool for_each_tri_strip(bytes vtx, int64_t mesh, strip_layout layout, Fn&& fn) {
    const child_records groups{kMeshGroupCount, kMeshGroupOffset, layout.group_size};
    const child_records strips{kGroupStripCount, kGroupStripOffset, layout.strip_size};
    auto num_groups = count(vtx, mesh, groups);
    if (!num_groups || !children_fit(vtx, mesh, groups, *num_groups)) return false;
    for (int32_t g = 0; g < *num_groups; ++g) {
        const int64_t group = *child(vtx, mesh, groups, g);
        const auto vertex_count = i32(vtx, group + kGroupVertexCount);
        const auto vertex_offset = i32(vtx, group + kGroupVertexOffset);
        const auto index_count = i32(vtx, group + kGroupIndexCount);
        const auto index_offset = i32(vtx, group + kGroupIndexOffset);
        const auto num_strips = count(vtx, group, strips);
        if (!vertex_count || !vertex_offset || !index_count || !index_offset || !num_strips) return false;
        if (!fits(vtx.size(), group + *vertex_offset, *vertex_count, kVtxVertexSize)) return false;
        if (!fits(vtx.size(), group + *index_offset, *index_count, kVtxIndexSize)) return false;
        if (!children_fit(vtx, group, strips, *num_strips)) return false;
        for (int32_t s = 0; s < *num_strips; ++s) {
            const int64_t strip = *child(vtx, group, strips, s);
            const int32_t n = i32(vtx, strip + kStripIndexCount).value_or(0);
            const int32_t first = i32(vtx, strip + kStripFirstIndex).value_or(0);
            const uint8_t flags = read_at<uint8_t>(vtx, strip + kStripFlags).value_or(0);
            if (!(flags & kStripIsTriList) || n <= 0) continue;
            if (first < 0 || static_cast<int64_t>(first) + n > *index_count) return false;
            const tri_strip ref{group + *vertex_offset, *vertex_count,
                                group + *index_offset + static_cast<int64_t>(first) * 2, n};
            if (!fn(ref)) return false;
        }
    }
    return true;
}

} // namespace qvl::mdl_records
