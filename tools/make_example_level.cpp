// Writes the example level's map and instance files (examples/maps): a courtyard with floors at
// several heights, a displaced hill, steps, a brush-entity pillar and trigger, two houses placed
// from one instance file that itself places a crate stack, props, two visgroups and a sky shell.
//
//   make_example_level <folder>
#include "fixtures/vmf_writer.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

using namespace qvl_fixture;

namespace {

constexpr int kBuildings = 1;
constexpr int kGround = 2;
constexpr const char* kCrate = "models/quorvel/crate.mdl";
constexpr const char* kBarrel = "models/quorvel/barrel.mdl";

vmf_solid in_group(vmf_solid solid, int group) {
    solid.visgroup_ids.push_back(group);
    return solid;
}

std::vector<vmf_visgroup> visgroups() {
    return {{"buildings", kBuildings, {}}, {"ground", kGround, {}}};
}

// A hill on a 1024-unit tile: power 3 gives a 9 x 9 grid.
vmf_displacement hill() {
    vmf_displacement d;
    d.power = 3;
    d.start_position = {0, 0, 0};
    const int size = 9;
    for (int i = 0; i < size; ++i) {
        for (int j = 0; j < size; ++j) {
            const double dx = (i - 5.0) / 4.0, dy = (j - 4.0) / 4.0;
            const double h = 160.0 * std::exp(-(dx * dx + dy * dy) * 1.5);
            d.normals.push_back({0, 0, 1});
            d.distances.push_back(std::round(h));
        }
    }
    return d;
}

vmf_document main_map() {
    vmf_document doc;
    doc.visgroups = visgroups();
    auto& w = doc.world_solids;
    // Ground: a flat floor to the west, a displaced hill to the north-east.
    w.push_back(in_group(vmf_box({-1024, -1024, -32}, {0, 1024, 0}, "concrete/concretefloor001a"), kGround));
    vmf_solid hill_tile = vmf_box({0, 0, -32}, {1024, 1024, 0}, "nature/blendgrassdirt01");
    vmf_box_side(hill_tile, vmf_box_face::top).displacement = hill();
    w.push_back(in_group(std::move(hill_tile), kGround));
    // Buildings: a raised platform to the south-east with steps up from the floor.
    w.push_back(in_group(vmf_box({0, -1024, -32}, {1024, 0, 96}, "concrete/concretefloor011a"), kBuildings));
    w.push_back(in_group(vmf_box({-128, -768, 0}, {0, -256, 32}, "concrete/concretefloor011a"), kBuildings));
    w.push_back(in_group(vmf_box({-64, -768, 32}, {0, -256, 64}, "concrete/concretefloor011a"), kBuildings));
    // The sky shell that seals the level: the game never draws these faces.
    const std::string sky = "TOOLS/TOOLSSKYBOX";
    w.push_back(vmf_box({-1088, -1088, 512}, {1088, 1088, 544}, sky));
    w.push_back(vmf_box({-1088, -1088, -64}, {-1024, 1088, 512}, sky));
    w.push_back(vmf_box({1024, -1088, -64}, {1088, 1088, 512}, sky));
    w.push_back(vmf_box({-1024, -1088, -64}, {1024, -1024, 512}, sky));
    w.push_back(vmf_box({-1024, 1024, -64}, {1024, 1088, 512}, sky));
    w.push_back(vmf_box({-1088, -1088, -96}, {1088, 1088, -64}, "TOOLS/TOOLSNODRAW"));

    // A brush entity: a pillar on the platform.
    vmf_entity pillar = vmf_entity_of("func_detail");
    pillar.solids.push_back(vmf_box({480, -544, 96}, {544, -480, 320}, "concrete/concretewall008a"));
    pillar.visgroup_ids.push_back(kBuildings);
    doc.entities.push_back(std::move(pillar));

    // A trigger volume drawn only in its class layer.
    vmf_entity zone = vmf_entity_of("func_buyzone");
    zone.set("TeamNum", "3");
    zone.solids.push_back(vmf_box({-1024, 512, 0}, {-768, 1024, 128}, "TOOLS/TOOLSTRIGGER"));
    doc.entities.push_back(std::move(zone));

    // Two houses from one instance file.
    vmf_entity house_a = vmf_func_instance("instances/qvl_example_house.vmf", {-512, 384, 0}, {0, 30, 0});
    house_a.visgroup_ids.push_back(kBuildings);
    doc.entities.push_back(std::move(house_a));
    vmf_entity house_b = vmf_func_instance("instances/qvl_example_house.vmf", {-512, -448, 0}, {0, -15, 0});
    house_b.visgroup_ids.push_back(kBuildings);
    doc.entities.push_back(std::move(house_b));

    // Props in the map itself: barrels on the platform and a crate on the hill.
    doc.entities.push_back(vmf_prop("prop_static", kBarrel, {768, -256, 96}));
    doc.entities.push_back(vmf_prop("prop_static", kBarrel, {816, -280, 96}));
    doc.entities.push_back(vmf_prop("prop_dynamic", kCrate, {640, 512, 96}, {0, 20, 0}));

    vmf_entity spawn = vmf_entity_of("info_player_counterterrorist");
    spawn.origin({-896, 768, 8});
    doc.entities.push_back(std::move(spawn));
    return doc;
}

vmf_document house() {
    vmf_document doc;
    doc.visgroups = visgroups();
    auto& w = doc.world_solids;
    const std::string wall = "brick/brickwall001a";
    w.push_back(in_group(vmf_box({-192, -128, 0}, {192, 128, 16}, "wood/woodfloor001a"), kBuildings));
    w.push_back(in_group(vmf_box({-192, -128, 16}, {192, -112, 160}, wall), kBuildings));
    w.push_back(in_group(vmf_box({-192, 112, 16}, {192, 128, 160}, wall), kBuildings));
    w.push_back(in_group(vmf_box({-192, -112, 16}, {-176, 112, 160}, wall), kBuildings));
    // The east wall has a door gap.
    w.push_back(in_group(vmf_box({176, -112, 16}, {192, -32, 160}, wall), kBuildings));
    w.push_back(in_group(vmf_box({176, 32, 16}, {192, 112, 160}, wall), kBuildings));
    w.push_back(in_group(vmf_box({176, -32, 112}, {192, 32, 160}, wall), kBuildings));
    vmf_entity crates = vmf_func_instance("qvl_example_crates.vmf", {-96, 0, 16}, {0, 10, 0});
    crates.visgroup_ids.push_back(kBuildings);
    doc.entities.push_back(std::move(crates));
    return doc;
}

vmf_document crates() {
    vmf_document doc;
    doc.visgroups = visgroups();
    const vmf_point spots[] = {{-24, -24, 0}, {24, -24, 0}, {0, 24, 0}, {-24, -24, 48}};
    double yaw = 0;
    for (const vmf_point& p : spots) {
        vmf_entity crate = vmf_prop("prop_static", kCrate, p, {0, yaw, 0});
        crate.visgroup_ids.push_back(kBuildings);
        doc.entities.push_back(std::move(crate));
        yaw += 25;
    }
    return doc;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_example_level <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const bool ok = main_map().write(folder / "qvl_example.vmf") &&
                    house().write(folder / "instances" / "qvl_example_house.vmf") &&
                    crates().write(folder / "instances" / "qvl_example_crates.vmf");
    if (!ok) {
        std::fprintf(stderr, "make_example_level: could not write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
