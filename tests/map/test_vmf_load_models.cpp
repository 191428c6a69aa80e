// Loading the used prop models of a map: which entries are loaded, the warning for each model
// that fails, and the closing count.
#include "common/loose_game.hpp"
#include "common/process.hpp"
#include "core/qvl_sb.hpp"
#include "fixtures/mdl_writer.h"
#include "gamefs/valve_fs.h"
#include "map_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvl_test::info_line;
using qvl_test::warn_line;

using qvl_test::loose_game;

// The hint at the end of the summary when a game was given and not one model loaded from it.
const std::string kNoneLoaded = "; is -g the gameinfo.txt of the game the map was made for?";

// Sets the log's verbosity for one scope.
struct verbosity_guard {
    // Read by the member initializer, which runs before the constructor body, so it holds the
    // level from before the change.
    int32_t saved = qvl_verbosity();
    explicit verbosity_guard(int32_t level) { qvl_set_verbosity(level); }
    // Runs on every way out of the scope, including the early return of a failed ASSERT, so a
    // raised level does not reach later tests.
    ~verbosity_guard() { qvl_set_verbosity(saved); }
};

// A map holding only a prop model table with these names and used flags (entry 0 included).
map_test::map_ptr map_with_models(const std::vector<std::pair<std::string, int>>& entries) {
    // The map's release frees the names from entry 1 on; entry 0's lives here.
    static std::vector<std::unique_ptr<std::string>> placeholder_names;
    // The zeroed block leaves `models` null, and the loop below relies on that to recognise entry
    // 0.
    auto* map = static_cast<vmf_map*>(qvl_calloc(sizeof(vmf_map)));
    for (const auto& [name, used] : entries) {
        vmf_model m{};
        // Null only on the first pass: the push at the end of that pass creates the table, so
        // every later name is a strdup copy that the map's release can free.
        if (map->models) {
            m.name = strdup(name.c_str());
        } else {
            // Each string has its own heap allocation because a short string keeps its characters
            // inside the object. Held directly in the vector, it would move when the vector grows,
            // and the `name` pointers of earlier maps would dangle.
            placeholder_names.push_back(std::make_unique<std::string>(name));
            m.name = placeholder_names.back()->data();
        }
        m.hash = djb2(m.name);
        m.used = used;
        qvl::sb_push(map->models, m);
    }
    return map_test::map_ptr(map);
}

// Every triangle gets three vertices of its own, so n triangles give 3n vertices and 3n indices,
// the numbers the tests compare with. `stem` is the path without an extension. The 16-bit indices
// hold up to 21845 triangles.
void save_triangle_model(const std::filesystem::path& stem, int triangles) {
    std::vector<qvl_fixture::mdl_vertex> verts;
    std::vector<uint16_t> indices;
    for (int t = 0; t < triangles; ++t) {
        for (int k = 0; k < 3; ++k) {
            qvl_fixture::mdl_vertex v;
            // The three corners lie on one line, as (1,0,0), (1,1,0), (1,2,0) for t = 1. The
            // triangles have no area, which is enough where only counts are checked.
            v.position = {static_cast<float>(t), static_cast<float>(k), 0};
            verts.push_back(v);
            indices.push_back(static_cast<uint16_t>(3 * t + k));
        }
    }
    qvl_fixture::save_model(stem,
                            qvl_fixture::write_model(qvl_fixture::model_from_triangles(verts, indices)));
}

// The model exists on disk, so its empty mesh comes from the used flag being 0 and not from a
// failed lookup.
TEST(VmfLoadModels, NothingUsedLoadsNothing) {
    qvl_test::temp_dir game("loadmodels_none");
    save_triangle_model(game.path / "models/a", 1);
    loose_game fs({game.path.string()});
    auto map = map_with_models({{"", 0}, {"models/a.mdl", 0}});
    const auto log = map_test::capture([&] { vmf_load_models(map.get()); });
    EXPECT_EQ(log.out, info_line("Done (0 of 0 loaded)\n"));
    EXPECT_EQ(map->models[1].mesh.vertices, nullptr);
}

// Of five entries, the placeholder and the unused one are left out of the total although their
// files exist. That leaves three, of which crate and barrel load.
TEST(VmfLoadModels, UsedModelsLoadAndAMissingOneIsWarnedAbout) {
    qvl_test::temp_dir game("loadmodels_three");
    save_triangle_model(game.path / "models/props/crate", 2);
    save_triangle_model(game.path / "models/props/barrel", 3);
    save_triangle_model(game.path / "models/props/unused", 1);
    save_triangle_model(game.path / "models/props/placeholder", 1);
    loose_game fs({game.path.string()});
    // Entry 0 is the placeholder and is never loaded, whatever it holds.
    auto map = map_with_models({{"models/props/placeholder.mdl", 1},
                                {"models/props/crate.mdl", 1},
                                {"models/props/unused.mdl", 0},
                                {"models/props/gone.mdl", 1},
                                {"models/props/barrel.mdl", 1}});
    const auto log = map_test::capture([&] { vmf_load_models(map.get()); });
    // A single failure is named directly, without the "first:" wording, and the hint about -g is
    // absent because other models did load.
    EXPECT_EQ(log.out, info_line("Done (2 of 3 loaded)\n") +
                           warn_line("1 of 3 prop models not loaded from the game's search paths: "
                                     "models/props/gone.mdl\n"));
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(map->models[0].mesh.vertices, nullptr);
    // Two triangles of three indices each; barrel's three give 9 below.
    EXPECT_EQ(map->models[1].mesh.num_indices, 6u);
    EXPECT_EQ(map->models[2].mesh.vertices, nullptr);
    EXPECT_EQ(map->models[3].mesh.num_indices, 0u);
    EXPECT_EQ(map->models[3].mesh.vertices, nullptr);
    EXPECT_EQ(map->models[4].mesh.num_indices, 9u);
    EXPECT_EQ(map->models[4].mesh.num_vertices, 9u);
}

// The used entry with an empty name counts as a failure like any other, which makes the total 2.
TEST(VmfLoadModels, WithoutGameContentEveryUsedModelFailsInOneLineListedWhenVerbose) {
    loose_game fs({});
    auto map = map_with_models({{"", 0}, {"models/a.mdl", 1}, {"", 1}});
    const std::string summary =
        warn_line("2 of 2 prop models not loaded from the game's search paths (first: "
                  "models/a.mdl; --verbose lists them)" +
                  kNoneLoaded + "\n");
    auto log = map_test::capture([&] { vmf_load_models(map.get()); });
    EXPECT_EQ(log.out, info_line("Done (0 of 2 loaded)\n") + summary);
    // The second run uses the same map, so its meshes are put back to the empty state the first
    // run started from.
    for (auto& m : qvl::sb_span(map->models)) m.mesh = {};
    verbosity_guard verbose(1);
    log = map_test::capture([&] { vmf_load_models(map.get()); });
    // When verbose, the line for each model comes before the count, and the summary drops its
    // pointer to --verbose. The empty name leaves nothing after the colon.
    EXPECT_EQ(log.out, warn_line("Failed to load model: models/a.mdl\n") +
                           warn_line("Failed to load model: \n") + info_line("Done (0 of 2 loaded)\n") +
                           warn_line("2 of 2 prop models not loaded from the game's search paths (first: "
                                     "models/a.mdl)" +
                                     kNoneLoaded + "\n"));
}

TEST(VmfLoadModels, WithoutAGameOneLineSaysWhyInsteadOfAWarningPerModel) {
    // Both globals are saved here and put back by the last lines of the test. The checks in
    // between are EXPECT, which carries on after a failure; an ASSERT would return early and leave
    // later tests without a game.
    const valve_fs saved = fs_global;
    const bool given = qvl::gameinfo_given();
    fs_global = valve_fs{};
    qvl::set_gameinfo_given(false);
    auto map = map_with_models({{"", 0}, {"models/a.mdl", 1}, {"models/b.mdl", 0}, {"models/c.mdl", 1}});
    auto log = map_test::capture([&] { vmf_load_models(map.get()); });
    // models/b.mdl is unused and not counted, and this line replaces the "Done" line instead of
    // following it.
    EXPECT_EQ(log.out, warn_line("2 prop models not loaded: no gameinfo.txt given (-g)\n"));
    auto one = map_with_models({{"", 0}, {"models/a.mdl", 1}});
    log = map_test::capture([&] { vmf_load_models(one.get()); });
    EXPECT_EQ(log.out, warn_line("1 prop model not loaded: no gameinfo.txt given (-g)\n"));
    // With nothing to load there is nothing to warn about: the usual count line stays.
    auto none = map_with_models({{"", 0}, {"models/a.mdl", 0}});
    log = map_test::capture([&] { vmf_load_models(none.get()); });
    EXPECT_EQ(log.out, info_line("Done (0 of 0 loaded)\n"));
    fs_global = saved;
    qvl::set_gameinfo_given(given);
}

TEST(VmfLoadModels, ModelWhoseFilesDoNotFitTogetherIsWarnedAbout) {
    qvl_test::temp_dir game("loadmodels_bad");
    auto files = qvl_fixture::write_model(
        qvl_fixture::model_from_triangles({qvl_fixture::mdl_vertex{}, qvl_fixture::mdl_vertex{}}, {0, 1, 1}));
    // Patched after a valid model was built and before it is saved, so the files are all present
    // and only this value disagrees with their contents.
    qvl_fixture::put_i32(files.vvd, 16, 5000); // more vertices than the file holds
    qvl_fixture::save_model(game.path / "models/broken", files);
    loose_game fs({game.path.string()});
    auto map = map_with_models({{"", 0}, {"models/broken.mdl", 1}});
    const auto log = map_test::capture([&] { vmf_load_models(map.get()); });
    // "model" is singular because the total is 1; one failure out of three reads "1 of 3 prop
    // models". The hint appears since nothing loaded, even though the file was there.
    EXPECT_EQ(log.out,
              info_line("Done (0 of 1 loaded)\n") +
                  warn_line("1 of 1 prop model not loaded from the game's search paths: models/broken.mdl" +
                            kNoneLoaded + "\n"));
    EXPECT_EQ(map->models[1].mesh.vertices, nullptr);
}

} // namespace
