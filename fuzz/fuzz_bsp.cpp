// Compiled map fuzzer: the input is a whole compiled map file. Checks that the header, directory,
// compressed lumps, geometry, static props and embedded archive are read inside the bytes, that a
// map that reads only holds faces naming vertices it has, and that its packed models load cleanly.
#include "bsp/bsp_read.hpp"
#include "core/qvl_core.h"
#include "fuzz_util.hpp"
#include "map/vmf_built.hpp"
#include "map/vmf_map.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Models loaded per input, so that an archive of many models keeps the fuzzer at its pace.
constexpr uint32_t kMaxModels = 8;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = qvl_fuzz::silence_console();
    (void)quiet;
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    bytes.shrink_to_fit();
    std::string error;
    vmf_map* map = qvl::bsp::read_compiled_map({bytes.data(), bytes.size()}, "fuzz.bsp", &error);
    if (!map) {
        if (error.empty()) std::abort(); // a refusal always says why
        return 0;
    }
    const vmf_built& b = *map->built;
    for (const vmf_built::face& f : b.faces) {
        if (static_cast<uint64_t>(f.first_index) + f.index_count > b.indices.size()) std::abort();
        if (f.index_count % 3 != 0 || f.material >= b.materials.size()) std::abort();
        for (uint32_t k = 0; k < f.index_count; ++k)
            if (b.indices[f.first_index + k] >= b.vertices.size()) std::abort();
    }
    if (b.group_first.empty() || b.group_first.back() != b.faces.size()) std::abort();
    // Only the map's own files: no game folder is set, so nothing else is looked for.
    const uint32_t models = qvl_sb_count(map->models);
    for (uint32_t i = 1; i < models && i <= kMaxModels; ++i) map->models[i].used = 1;
    if (b.files.get) vmf_load_models(map);
    vmf_free(map);
    return 0;
}
