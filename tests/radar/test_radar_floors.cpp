// Whether the samples a section draws are floors players reach: a pixel's floor looked up once for
// its samples of one height, against every sample looked up, on a small generated level drawn and
// cut as a run draws it.
#include "common/capture.hpp"
#include "fixtures/vmf_writer.h"
#include "map/vmf_map.h"
#include "radar.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

using namespace qvl_fixture;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWall = "BRICK/BRICKWALL001";

struct map_deleter {
    void operator()(vmf_map* m) const { vmf_free(m); }
};

// A room with a stair up to a floor over part of it, ledges too high to step onto, ramps of several
// slopes (a pixel's samples at several heights) and a step, so that pixels hold floors reached and
// not, and samples of one pixel on surfaces of two heights.
vmf_document level() {
    vmf_document doc;
    vmf_add_room(doc, {-512, -256, 0}, {512, 256, 512}, kWall, kWall, 16);
    doc.world_solids.push_back(vmf_box({-512, -256, 192}, {0, 256, 208})); // upper floor
    for (int k = 1; k <= 13; ++k)
        doc.world_solids.push_back(vmf_box({32.0 * (13 - k), -256, 0}, {32.0 * (14 - k), -160, 16.0 * k}));
    doc.world_solids.push_back(vmf_box({448, 160, 0}, {512, 256, 64}));
    doc.world_solids.push_back(vmf_box({448, -100, 0}, {512, 0, 80}));
    doc.world_solids.push_back(vmf_box({300, 60, 0}, {340, 100, 12})); // a step
    for (int k = 0; k < 3; ++k) {
        // The top rises eastwards, more steeply each time.
        vmf_solid ramp = vmf_box({100.0 + 100 * k, 120, 0}, {180.0 + 100 * k, 200, 8});
        vmf_box_side(ramp, vmf_box_face::top).plane[2].z += 20.0 + 30 * k;
        doc.world_solids.push_back(ramp);
    }
    doc.entities.push_back(vmf_entity_of("info_player_start").origin({256, 0, 1}));
    return doc;
}

TEST(RadarFloors, APixelsFloorLookedUpOnceIsWhatEverySampleLookedUpGives) {
    const fs::path dir = fs::temp_directory_path() / ("qvl_radar_floors_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "level.vmf";
    ASSERT_TRUE(level().write(path));
    std::unique_ptr<vmf_map, map_deleter> map;
    qvl_test::capture([&] { map.reset(vmf_init(path.string().c_str())); });
    ASSERT_TRUE(map);

    radar::space_view view;
    view.outside = true;
    view.reach = true;
    qvl_test::capture([&] {
        view.space = qvl_space_build(map.get(), 16, 1);
        ASSERT_TRUE(view.space);
        ASSERT_EQ(qvl_space_fill_entities(view.space, map.get()), 1);
        view.spawns = qvl_space_walk(view.space, map.get(), 1);
    });
    ASSERT_EQ(view.spawns, 1);
    const radar::scene::list_ptr all(qvl_dl_create());
    qvl_filter filter{nullptr, nullptr, 0};
    qvl_dl_vmf(all.get(), map.get(), map->root, &filter, nullptr, nullptr);
    v3f box[2];
    const radar::scene::list_ptr kept = radar::keep_inside(view, all.get(), box);
    ASSERT_TRUE(radar::reach_fit(view, kept.get(), box));
    const radar::section band{"default", -INFINITY, INFINITY, -16384, 16384};
    const radar::scene::list_ptr cut = radar::cut_for_band(view, kept.get(), band.lo, band.hi);
    const radar::scene shown; // no tints

    // Every sampling (one sample to eight a pixel), at sizes where a pixel spans several units and
    // where it spans under one.
    for (int32_t mode = 0; mode < QVL_SAMPLING_COUNT; ++mode) {
        for (const uint32_t side : {128u, 1024u}) {
            SCOPED_TRACE(std::string(qvl_samplings[mode].name) + " at " + std::to_string(side));
            qvl_target fit{};
            radar::fit_geometry(fit, side, mode);
            fit.bounds[0] = box[0];
            fit.bounds[1] = box[1];
            qvl_auto_fit(&fit, 0);
            radar::section_cells plain, once;
            radar::set_pixel_floor_reuse(false);
            ASSERT_TRUE(radar::draw_section(shown, cut.get(), view, fit, band, plain));
            radar::set_pixel_floor_reuse(true);
            ASSERT_TRUE(radar::draw_section(shown, cut.get(), view, fit, band, once));
            const size_t cells = size_t{side} * side;
            EXPECT_EQ(std::memcmp(plain.cells.get(), once.cells.get(), cells * sizeof(radar::cell)), 0);
            // The level shows floors reached and walls and ledges in the way, and pixels holding both.
            size_t floors = 0, obstacles = 0, mixed = 0;
            for (size_t i = 0; i < cells; ++i) {
                const radar::cell& c = plain.cells[i];
                const uint32_t covered = c.drawn & 15u, in_the_way = c.drawn >> 4;
                floors += covered > 0 && in_the_way == 0;
                obstacles += covered > 0 && in_the_way == covered;
                mixed += in_the_way > 0 && in_the_way < covered;
            }
            EXPECT_GT(floors, cells / 10);
            EXPECT_GT(obstacles, 0u);
            if (qvl_samplings[mode].samples > 1) {
                EXPECT_GT(mixed, 0u);
            }
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
