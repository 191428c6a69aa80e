// Opening a compiled map, with the reason when it cannot be used as one.
#pragma once

#include "bsp/bsp_map.h"
#include "core/qvl_reader.hpp"

#include <string>

namespace qvl::bsp {

// What a compiled map held, for the run's report and for tests.
struct summary {
    int32_t version = 0;
    int32_t revision = 0;
    bool version_first = false; // the directory's fields in the order version, offset, length
    uint32_t compressed_lumps = 0;
    uint64_t faces = 0;       // in the faces lump
    uint64_t faces_drawn = 0; // built, displacements counted once each
    uint64_t displacements = 0;
    uint64_t brushes = 0;
    uint64_t models = 0;
    int32_t prop_version = 0;
    uint32_t static_props = 0;
    uint64_t embedded_files = 0;
    uint64_t embedded_models = 0;
};

// The map read from the file's bytes, or null with the message (naming `path`) that says why not.
vmf_map* read_compiled_map(bytes data, const char* path, std::string* error, summary* out = nullptr);

// bsp_init, also giving the message of a failed load.
vmf_map* open_compiled_map(const char* path, std::string* error, summary* out = nullptr);

// True when the path names a compiled map: it starts with "VBSP", or its name ends in ".bsp" (so
// that a damaged one is refused as a compiled map rather than read as text).
bool names_compiled_map(const char* path);

} // namespace qvl::bsp
