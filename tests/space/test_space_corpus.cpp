// On every corpus map: the fill and the walk run, and at every spawn the highest floor reached is
// a little below the spawn's origin (the place a player stands when the round starts).
#include "common/corpus.hpp"
#include "common/capture.hpp"
#include "core/qvl_core.h"
#include "core/qvl_placement.hpp"
#include "keyvalues/vdf.h"
#include "map/vmf_map.h"
#include "space/qvl_space.h"
#include "space/column_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Spawn origins of the top map and its instances, placed.
void spawns(const vmf_map* map, const vdf_node* root, const m4x3f& m, int depth, std::vector<v3f>& out) {
    if (!root || depth > 16) return;
    uint32_t it = 0;
    while (const vdf_node* e = vdf_next(root, "entity", &it)) {
        const std::string classname = kv_get(e, "classname", "");
        if (e->xref_flags & VMF_XREF_INSTANCE) {
            if (e->xref_index < 0 || static_cast<uint32_t>(e->xref_index) >= qvl_sb_count(map->instances))
                continue;
            m4x3f local = m;
            vmf_entity_transform(e, &local);
            spawns(map, map->instances[e->xref_index].root, local, depth + 1, out);
        } else if (classname.starts_with("info_player_") && classname != "info_player_logo") {
            m4x3f local = m;
            vmf_entity_transform(e, &local);
            out.push_back({local.m[9], local.m[10], local.m[11]});
        }
    }
}

// A corpus map loaded, its space built on every core, filled from the entities and walked on
// `threads` (the run's console lines kept out of the test's); map or space null when that failed.
void walked(const std::string& name, int32_t threads, vmf_map*& map, qvl_space*& s) {
    const std::string path = (fs::path(QVL_CORPUS_DIR) / "maps" / name).string();
    qvl_test::capture([&] {
        map = vmf_init(path.c_str());
        if (!map) return;
        s = qvl_space_build(map, 16, 0);
        qvl_space_fill_entities(s, map);
        qvl_space_walk(s, map, threads);
    });
}

TEST(SpaceCorpus, EverySpawnStandsOnTheFloorTheWalkReaches) {
    const auto maps = qvl_test::corpus_maps();
    if (maps.empty()) GTEST_SKIP() << "the shared corpus is not present at " << QVL_CORPUS_DIR;
    std::printf("%-46s %6s %6s %8s %6s\n", "map", "spawns", "on floor", "in air", "leaked");
    for (const std::string& name : maps) {
        SCOPED_TRACE(name);
        vmf_map* map = nullptr;
        qvl_space* s = nullptr;
        walked(name, 0, map, s);
        ASSERT_TRUE(map);
        ASSERT_TRUE(s);
        std::vector<v3f> at;
        spawns(map, map->root, qvl::kIdentityPlacement, 0, at);
        int shown = 0, floating = 0;
        float worst = 0;
        for (const v3f& p : at) {
            SCOPED_TRACE(testing::Message() << "spawn at " << p.x << " " << p.y << " " << p.z);
            // A floor the walk reached within 32 units below, at the spawn's column or one next to it.
            if (qvl_space_floor_reached(s, {p.x, p.y, p.z - 16}, 16.0f)) {
                ++shown;
            } else {
                // Some levels place a spawn in the air (the game drops the player); the walk then
                // starts from the floor under it, and the spawn is counted apart.
                float z = NAN;
                EXPECT_TRUE(qvl_space_reach_floor(s, p.x, p.y, p.z + 16, &z))
                    << "nothing reached under the spawn";
                ++floating;
            }
            // Nothing reached over the spawn's head at its column.
            float z = NAN;
            if (qvl_space_reach_floor(s, p.x, p.y, INFINITY, &z) && z > p.z + 0.5f) {
                ADD_FAILURE() << "a reached floor at " << z << " over the spawn";
                worst = std::max(worst, z - p.z);
            }
        }
        qvl_space_info info;
        qvl_space_get_info(s, &info);
        std::printf("%-46s %6zu %8d %6d %6s\n", name.c_str(), at.size(), shown, floating,
                    info.leaked ? "yes" : "no");
        qvl_space_free(s);
        vmf_free(map);
    }
}

// On every corpus map, a spread of the walk's columns as the walk builds them against each tested
// alone, the band's cuts and the floor lookups against the plain ways.
TEST(SpaceCorpus, BlocksOfColumnsBandCutsAndFloorLookupsAreWhatThePlainWaysGive) {
    const auto maps = qvl_test::corpus_maps();
    if (maps.empty()) GTEST_SKIP() << "the shared corpus is not present at " << QVL_CORPUS_DIR;
    size_t with_places = 0;
    for (const std::string& name : maps) {
        SCOPED_TRACE(name);
        vmf_map* map = nullptr;
        qvl_space* s = nullptr;
        walked(name, 1, map, s);
        ASSERT_TRUE(map && s);
        const uint64_t columns = uint64_t{s->columns_x} * s->columns_y;
        std::vector<uint64_t> some;
        // About 1500 columns, in runs of 40 along x so that the runs kept from column to column show.
        for (uint64_t c = 0; c < columns; c += std::max<uint64_t>(1, columns / 40))
            for (uint64_t k = c; k < std::min(columns, c + 40); ++k) some.push_back(k);
        with_places += qvl_test::compare_columns_with_plain(*s, some);
        if (s->reached_count > 0) qvl_test::compare_band_cuts(*s), qvl_test::compare_floor_lookups(*s);
        qvl_space_free(s);
        vmf_free(map);
    }
    EXPECT_GT(with_places, 1000u);
}

} // namespace
