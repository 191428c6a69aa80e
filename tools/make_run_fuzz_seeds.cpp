// Writes the seed inputs of the whole-run fuzzer from the map fixture writer:
// make_run_fuzz_seeds <folder>. Each seed is an optional "R" (the radar extension), an optional
// "@<sampling> <layer or key=value>..." line, then the map and its instance files
// (instances/a.vmf, instances/B.vmf, instances/c/c.vmf) joined by "\n--\n".
#include "fixtures/vmf_writer.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace qvl_fixture;

// An empty header adds no line at all, so the text then starts with the map itself. The separator
// goes in only before the second and later documents: two files give "map\n--\ninstance", with
// none at the end. The order of files matters, as a document is tied to its instance path by
// position alone.
std::string joined(const std::string& header, const std::vector<vmf_document>& files) {
    std::string out = header.empty() ? "" : header + "\n";
    for (size_t i = 0; i < files.size(); ++i) {
        if (i) out += "\n--\n";
        out += files[i].text();
    }
    return out;
}

// The detail entity carries only the id of the nested group, so it belongs to "cover" through the
// parent and not by an id of its own, while the crate names "cover" directly.
vmf_document layered() {
    vmf_document doc;
    doc.visgroups = {{"layout", 1, {}}, {"cover", 2, {{"inner", 3, {}}}}};
    vmf_solid floor = vmf_box({-512, -512, -32}, {512, 512, 0});
    floor.visgroup_ids = {1};
    vmf_solid crate = vmf_box({0, 0, 0}, {64, 64, 64}, "TOOLS/TOOLSNODRAW");
    crate.visgroup_ids = {2};
    doc.world_solids = {floor, crate};
    vmf_entity detail = vmf_entity_of("func_detail");
    detail.solids.push_back(vmf_box({-256, -256, 0}, {-128, -128, 128}));
    detail.visgroup_ids = {3};
    doc.entities.push_back(detail);
    doc.entities.push_back(vmf_prop("prop_static", "models/box.mdl", {100, 100, 0}, {0, 45, 0}));
    return doc;
}

vmf_document displaced() {
    vmf_document doc;
    vmf_solid box = vmf_box({-256, -256, -16}, {256, 256, 0});
    vmf_displacement d;
    d.power = 2;
    d.start_position = {-256, -256, 0};
    // Power 2 means 2^2 + 1 = 5 points a side, so both arrays need 25 entries; a change of power
    // has to change this count and the row length below.
    for (int i = 0; i < 25; ++i) {
        d.normals.push_back({0, 0, 1});
        // Each row of five climbs 0, 8, 16, 24, 32 and the next row starts again at 0: i = 7 gives
        // 2 * 8 = 16. The result is a plain ramp.
        d.distances.push_back(i % 5 * 8.0);
    }
    vmf_box_side(box, vmf_box_face::top).displacement = d;
    doc.world_solids.push_back(box);
    return doc;
}

// Gives a document one 32-unit cube and a quarter-turned placement for each listed file. An empty
// list would leave just the cube.
vmf_document placing(std::vector<std::pair<std::string, vmf_point>> files, vmf_point box_at) {
    vmf_document doc;
    doc.world_solids.push_back(vmf_box(box_at, {box_at.x + 32, box_at.y + 32, box_at.z + 32}));
    for (const auto& [file, origin] : files)
        doc.entities.push_back(vmf_func_instance(file, origin, {0, 90, 0}));
    return doc;
}

// A sealed room on two floors with spawns on each, stairs between them, a buy zone, a bomb target,
// a sky camera in a small sealed box, and a placed instance holding a crate and a spawn.
vmf_document playable() {
    vmf_document doc;
    const auto wall = [&](vmf_point lo, vmf_point hi) { doc.world_solids.push_back(vmf_box(lo, hi)); };
    wall({-512, -512, -32}, {512, 512, 0});   // floor
    wall({-512, -512, 256}, {512, 512, 288}); // roof
    wall({-544, -512, -32}, {-512, 512, 288});
    wall({512, -512, -32}, {544, 512, 288});
    wall({-512, -544, -32}, {512, -512, 288});
    wall({-512, 512, -32}, {512, 544, 288});
    wall({0, -512, 0}, {512, 0, 128}); // the upper floor
    // Each step is 16 units deep and 16 higher than the last, standing on the floor. Step 0 spans
    // x -128 to -112 with its top at 16; step 7 spans -16 to 0 with its top at 128, flush with the
    // upper floor's edge.
    for (int k = 0; k < 8; ++k) wall({-128 + 16.0 * k, -256, 0}, {-112 + 16.0 * k, -128, 16.0 * (k + 1)});
    wall({-2048, -2048, 1024}, {-1792, -1792, 1056}); // the sky box
    vmf_entity buy = vmf_entity_of("func_buyzone");
    buy.solids.push_back(vmf_box({-448, 256, 0}, {-256, 448, 64}, "TOOLS/TOOLSTRIGGER"));
    doc.entities.push_back(buy);
    vmf_entity bomb = vmf_entity_of("func_bomb_target");
    bomb.set("targetname", "site_a");
    bomb.solids.push_back(vmf_box({256, -448, 128}, {448, -256, 192}, "TOOLS/TOOLSTRIGGER"));
    doc.entities.push_back(bomb);
    vmf_entity ct = vmf_entity_of("info_player_counterterrorist");
    ct.origin({-300, 300, 16});
    doc.entities.push_back(ct);
    vmf_entity t = vmf_entity_of("info_player_terrorist");
    // The upper floor's top is at 128, so this spawn stands 16 above it, as the other one does
    // above the ground floor.
    t.origin({300, -300, 144});
    doc.entities.push_back(t);
    vmf_entity sky = vmf_entity_of("sky_camera");
    sky.origin({-1920, -1920, 1040});
    doc.entities.push_back(sky);
    // Resolves to the second document of a seed. The "radar_open" seed joins the map alone, so
    // there the reference has no document behind it.
    doc.entities.push_back(vmf_func_instance("instances/a.vmf", {-300, -300, 0}, {0, 90, 0}));
    return doc;
}

vmf_document crate_and_hostage() {
    vmf_document doc;
    doc.world_solids.push_back(vmf_box({0, 0, 0}, {64, 64, 64}));
    vmf_entity hostage = vmf_entity_of("hostage_entity");
    hostage.origin({96, 0, 16});
    doc.entities.push_back(hostage);
    return doc;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_run_fuzz_seeds <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    // The first string becomes the file name. "R" is put straight before the header, giving "R@1"
    // on one line. In "nested" the documents after the map are a, B and c/c, and their references
    // close a loop: a places B, B places c/c, and c/c places a again.
    const std::pair<const char*, std::string> seeds[] = {
        {"layers", joined("@2 layout func_detail cover", {layered()})},
        {"displacement", joined("@3", {displaced()})},
        {"nested",
         joined("@1 func_instance",
                {placing({{"instances/a.vmf", {128, 0, 0}}, {"instances/B.vmf", {0, 128, 0}}}, {0, 0, 0}),
                 placing({{"B.vmf", {0, 0, 64}}}, {8, 8, 0}), placing({{"c/c.vmf", {16, 0, 0}}}, {-64, 0, 0}),
                 placing({{"../a.vmf", {0, 0, 0}}}, {0, -64, 0})})},
        {"radar", "R" + joined("@1", {playable(), crate_and_hostage()})},
        {"radar_sections", "R" + joined("@2 sections=64,200 gbuffer=1", {playable(), crate_and_hostage()})},
        {"radar_open", "R" + joined("@0 func_buyzone reach=off outside=keep skybox=keep", {playable()})},
        {"radar_displacement", "R" + joined("@3", {displaced()})},
    };
    for (const auto& [name, text] : seeds) {
        // Binary mode keeps "\n" as a single byte on Windows too, so the separators stay exactly
        // as joined.
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out << text;
        // A failed open also leaves the stream in a failed state, so this one test covers a
        // missing folder, which is not created here. Seeds written before the failure stay on
        // disk.
        if (!out) {
            std::fprintf(stderr, "make_run_fuzz_seeds: cannot write %s/%s\n", dir.c_str(), name);
            return 1;
        }
    }
    return 0;
}
