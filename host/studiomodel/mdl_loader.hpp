// The studio model loader's entry points below the exported one: building a mesh from three
// buffers already in memory, and loading through any source of files (the game's file system in
// the program, a recording source in tests).
#pragma once

#include "core/qvl_reader.hpp"
#include "studiomodel/studiomodel.h"

#include <functional>
#include <optional>

namespace qvl {

// Fills `mesh` from the three files of one model; on failure returns 0 and zeroes the mesh's
// arrays and counts, leaving its bounds alone.
int32_t mdl_build(bytes mdl, bytes vvd, bytes vtx, mdl_mesh* mesh);

// Number of level-0 indices of a VTX file with the strip layout that fits it; nothing when the
// file's records do not fit inside it under either layout.
struct vtx_index_count {
    uint64_t count;
    int layout; // index into mdl_format::kStripLayouts
};
std::optional<vtx_index_count> vtx_count_indices_checked(bytes vtx);

struct mdl_file_source {
    // Whole file by relative path, or null; the size is written through the pointer.
    std::function<uint8_t*(const char* path, int64_t* size)> get;
    std::function<void(uint8_t* buffer)> release;
};

int32_t mdl_load_from(const char* path, mdl_mesh* mesh, const mdl_file_source& source);

} // namespace qvl
