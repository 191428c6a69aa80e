// Writes the seed inputs of the compiled map fuzzer from the compiled map fixture writer:
// make_bsp_fuzz_seeds <folder>. Seeds cover every version and directory order, compressed lumps
// and props, displacements, brush entities, static props and an embedded archive with a model.
#include "fixtures/bsp_writer.h"
#include "fixtures/mdl_writer.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace qvl_fixture;

// One floor brush and a spawn: small seeds keep the fuzzer's inputs (and its kept corpus) small.
bsp_map tiny(int version) {
    bsp_map m;
    m.version = version;
    m.entities.push_back({{"classname", "worldspawn"}});
    m.entities.push_back({{"classname", "info_player_start"}, {"origin", "32 32 17"}});
    bsp_model world;
    bsp_add_box(world, {0, 0, 0}, {64, 64, 16});
    m.models.push_back(world);
    return m;
}

bsp_map with_extras(int version) {
    bsp_map m = tiny(version);
    bsp_model door;
    bsp_add_box(door, {-16, -16, 0}, {16, 16, 64}, "METAL/DOOR");
    m.models.push_back(door);
    m.entities.push_back(
        {{"classname", "func_brush"}, {"model", "*1"}, {"origin", "64 64 16"}, {"angles", "0 30 0"}});
    m.displacements.push_back({2, {0, 0, 16}, {}, std::vector<float>(25, 4.0f)});
    m.models[0].faces.push_back(
        {{{0, 0, 16}, {0, 64, 16}, {64, 64, 16}, {64, 0, 16}}, {{0, 0, 1}, 16}, "NATURE/DIRT", 0, 0});
    return m;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_bsp_fuzz_seeds <folder>\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    bsp_write(dir / "tiny19.bsp", tiny(19));
    bsp_write(dir / "room20.bsp", with_extras(20));
    bsp_map v21 = with_extras(21);
    v21.version_first = true;
    v21.prop_version = 11;
    v21.props.push_back({"models/a.mdl", {10, 10, 16}, {0, 90, 0}, 1.5f});
    bsp_write(dir / "room21_version_first_props.bsp", v21);
    bsp_map packed = tiny(21);
    packed.compressed_lumps = {0, 1, 3, 7, 12, 13, 18, 19};
    packed.prop_version = 5;
    packed.compress_props = true;
    packed.props.push_back({"models/p/tri.mdl", {100, 100, 16}, {0, 0, 0}, 1});
    const model_files model =
        write_model(model_from_triangles({{{0, 0, 0}}, {{0, 8, 0}}, {{8, 0, 0}}}, {0, 1, 2}));
    packed.packed.push_back(
        {"models/p/tri.mdl", std::string(model.mdl.begin(), model.mdl.end()), bsp_zip_method::stored});
    packed.packed.push_back(
        {"models/p/tri.vvd", std::string(model.vvd.begin(), model.vvd.end()), bsp_zip_method::deflated});
    packed.packed.push_back(
        {"models/p/tri.dx90.vtx", std::string(model.vtx.begin(), model.vtx.end()), bsp_zip_method::lzma});
    bsp_write(dir / "packed_compressed.bsp", packed);
    return 0;
}
