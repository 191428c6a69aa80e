// Studio model fuzzer: one input holds the three files of a model, as
// [MDL size: u32][VVD size: u32][MDL][VVD][VTX], sizes clamped to what is left. Each file gets a
// heap block of its exact size so that a read past any of them is caught. A model that loads
// must only name vertices it holds.
#include "studiomodel/mdl_loader.hpp"
#include "studiomodel/studiomodel.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint32_t take_u32(const uint8_t*& data, size_t& size) {
    uint32_t v = 0;
    const size_t n = size < 4 ? size : 4;
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
}

std::vector<uint8_t> take(const uint8_t*& data, size_t& size, uint64_t want) {
    const size_t n = want < size ? static_cast<size_t>(want) : size;
    std::vector<uint8_t> out(data, data + n);
    out.shrink_to_fit();
    data += n;
    size -= n;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t mdl_size = take_u32(data, size);
    const uint32_t vvd_size = take_u32(data, size);
    const std::vector<uint8_t> mdl = take(data, size, mdl_size);
    const std::vector<uint8_t> vvd = take(data, size, vvd_size);
    const std::vector<uint8_t> vtx = take(data, size, size);

    mdl_mesh mesh{};
    const int32_t ok =
        qvl::mdl_build({mdl.data(), mdl.size()}, {vvd.data(), vvd.size()}, {vtx.data(), vtx.size()}, &mesh);
    if (ok) {
        for (uint32_t i = 0; i < mesh.num_indices; ++i)
            if (mesh.indices[i] >= mesh.num_vertices) std::abort();
        if ((mesh.num_indices == 0) != (mesh.indices == nullptr)) std::abort();
        if ((mesh.num_vertices == 0) != (mesh.vertices == nullptr)) std::abort();
        mdl_free(&mesh);
    } else if (mesh.indices || mesh.vertices || mesh.num_indices || mesh.num_vertices) {
        std::abort();
    }
    return 0;
}
