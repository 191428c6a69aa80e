// Writes a large synthetic map for the end-to-end benchmark: a city of box solids at varied
// heights, displaced tiles among them and props on top.
//
//   make_bench_map <file.vmf> [solids=50000] [displacements=500] [props=5000]
#include "fixtures/vmf_writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

using namespace qvl_fixture;

int main(int argc, char** argv) {
    if (argc < 2 || argc > 5) {
        std::fprintf(stderr, "usage: make_bench_map <file.vmf> [solids] [displacements] [props]\n");
        return 2;
    }
    const long solids = argc > 2 ? std::atol(argv[2]) : 50000;
    const long displacements = argc > 3 ? std::atol(argv[3]) : 500;
    const long props = argc > 4 ? std::atol(argv[4]) : 5000;
    // Rounded up so that the square grid holds every solid: 50000 gives 224 columns, with the last
    // row only partly filled.
    const long side = static_cast<long>(std::ceil(std::sqrt(static_cast<double>(solids))));
    constexpr double cell = 64;
    const double half = side * cell / 2;

    // The fixed seed makes runs with the same arguments repeatable, so timings compare like with
    // like.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> height(1, 24);
    vmf_document doc;
    doc.world_solids.reserve(static_cast<size_t>(solids));
    // Spacing between displaced solids: 50000 / 500 puts one on each 100th. Zero turns them off,
    // and the minimum of 1 covers more displacements than solids.
    const long every = displacements > 0 ? std::max(1L, solids / displacements) : 0;
    long placed_disp = 0;
    for (long n = 0; n < solids; ++n) {
        const double x = -half + static_cast<double>(n % side) * cell;
        const double y = -half + static_cast<double>(n / side) * cell;
        // Tops range from 16 to 384, which keeps the props, placed at 400, above every box.
        const double top = 16.0 * height(rng);
        vmf_solid box = vmf_box({x, y, 0}, {x + cell, y + cell, top}, "concrete/concretefloor001a");
        // The division above rounds down, so the cap is needed: 10 solids and 4 displacements give
        // a spacing of 2, which would otherwise place 5.
        if (every && n % every == 0 && placed_disp < displacements) {
            vmf_displacement d;
            d.power = 3;
            d.start_position = {x, y, top};
            // A displacement of power 3 has 9 by 9 vertices, hence 81 normals and distances.
            for (int i = 0; i < 81; ++i) {
                d.normals.push_back({0, 0, 1});
                d.distances.push_back(8.0 * std::sin(i * 0.7));
            }
            vmf_box_side(box, vmf_box_face::top).displacement = std::move(d);
            ++placed_disp;
        }
        doc.world_solids.push_back(std::move(box));
    }
    std::uniform_real_distribution<double> pos(-half, half);
    std::uniform_real_distribution<double> yaw(0, 360);
    for (long n = 0; n < props; ++n) {
        const char* model = n % 2 ? "models/quorvel/crate.mdl" : "models/quorvel/barrel.mdl";
        doc.entities.push_back(vmf_prop("prop_static", model,
                                        {std::round(pos(rng)), std::round(pos(rng)), 400},
                                        {0, std::round(yaw(rng)), 0}));
    }
    if (!doc.write(argv[1])) {
        std::fprintf(stderr, "make_bench_map: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
