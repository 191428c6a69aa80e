// Loading a map scene: the instance resolution and the prop model index on a synthetic map with
// many distinct models and nested instances, on the shared corpus's instance-heavy maps when
// present, and the placement of one entity.
#include "quiet_console.hpp"
#include "core/qvl_core.h"
#include "fixtures/vmf_writer.h"
#include "keyvalues/vdf.h"
#include "map/vmf_map.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace qvl_fixture;

// `props` prop entities over `models` distinct names, and `instances` entities that place files
// which name their neighbours from the top map's folder, in other letter case, as real ones do.
fs::path synthetic_scene(int props, int models, int instances) {
    // The process id keeps the folders of benchmarks running at once apart, and the prop and
    // instance counts separate the scenes of one run.
    const fs::path dir =
        fs::temp_directory_path() / ("qvl_bench_scene_" + std::to_string(getpid()) + "_" +
                                     std::to_string(props) + "_" + std::to_string(instances));
    vmf_document map;
    // The names repeat every `models` props, so `models` must not be zero: 2000 props over 20
    // models use each name 100 times, while 20000 over 20000 never repeat one.
    for (int i = 0; i < props; ++i)
        map.entities.push_back(vmf_prop("prop_static",
                                        "models/props/set" + std::to_string(i % models) + ".mdl",
                                        {i * 8.0, 0, 0}, {0, double(i % 360), 0}));
    const int files = 16;
    // Placements share the 16 files: 64 instances place each file 4 times, 512 place it 32 times.
    for (int i = 0; i < instances; ++i)
        map.entities.push_back(vmf_func_instance("instances/part" + std::to_string(i % files) + ".vmf"));
    for (int f = 0; f < files; ++f) {
        vmf_document part;
        // The reference says Leaf while the file is written below as leaf, so on a case-sensitive
        // file system an exact lookup misses it. Four parts share each leaf: parts 1, 5, 9 and 13
        // all name Leaf1.
        part.entities.push_back(vmf_func_instance("instances/Leaf" + std::to_string(f % 4) + ".vmf"));
        part.entities.push_back(vmf_prop("prop_dynamic", "models/part" + std::to_string(f) + ".mdl"));
        part.write(dir / ("instances/part" + std::to_string(f) + ".vmf"));
    }
    // Leaves are empty maps, which ends the nesting at level, part, leaf.
    for (int f = 0; f < 4; ++f) vmf_document{}.write(dir / ("instances/leaf" + std::to_string(f) + ".vmf"));
    map.write(dir / "level.vmf");
    return dir;
}

// Times loading and freeing together, since both calls stand inside the loop with no pause. The
// counters keep the values of the last iteration.
void load_scene(benchmark::State& state, const std::string& path) {
    const quiet_console quiet;
    uint32_t models = 0, instances = 0;
    for (auto _ : state) {
        vmf_map* map = vmf_init(path.c_str());
        if (!map) {
            state.SkipWithError("map did not load");
            return;
        }
        models = qvl_sb_count(map->models) - 1;
        instances = qvl_sb_count(map->instances);
        vmf_free(map);
    }
    state.counters["models"] = models;
    state.counters["instance_files"] = instances;
    // Throughput counts the top map's file alone; the bytes of the instance files it places are
    // not in it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(fs::file_size(path)));
}

void BM_SyntheticScene(benchmark::State& state) {
    const fs::path dir = synthetic_scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                         static_cast<int>(state.range(2)));
    // load_scene returns normally even when the map fails to load, so the folder is still removed;
    // it must stay until then because every iteration reads the files again.
    load_scene(state, (dir / "level.vmf").string());
    fs::remove_all(dir);
}
// Arguments are props, models, instances.
BENCHMARK(BM_SyntheticScene)->Args({2000, 20, 64})->Args({20000, 20000, 512})->Unit(benchmark::kMillisecond);

void BM_CorpusScene(benchmark::State& state, const char* relative) {
    const fs::path path = fs::path(QVL_CORPUS_DIR) / "maps" / relative;
    if (!fs::exists(path)) {
        state.SkipWithError("corpus map not present");
        return;
    }
    load_scene(state, path.string());
}
BENCHMARK_CAPTURE(BM_CorpusScene, deima, "alienswarm/ASI-Jac2-Deima.vmf")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CorpusScene, cube_insanity, "p2_puzzlemaker/cube_insanity.vmf")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CorpusScene, prop_library, "alienswarm/XFunc-CaRteRs_Swarm-Prop-Library.vmf")
    ->Unit(benchmark::kMillisecond);

void BM_EntityTransform(benchmark::State& state) {
    vdf_node* e = vdf_create_node(nullptr, "entity");
    vdf_kv_append(e, "origin", "-1234.5 678.25 96");
    vdf_kv_append(e, "angles", "20 30 10");
    vdf_kv_append(e, "uniformscale", "1.5");
    for (auto _ : state) {
        // Rebuilt for each iteration because the call takes it by non-const pointer: every
        // placement then starts from the same quarter turn about z and offset (100, 200, 300), not
        // from an earlier result.
        m4x3f m = {{0, 1, 0, -1, 0, 0, 0, 0, 1, 100, 200, 300}};
        vmf_entity_transform(e, &m);
        benchmark::DoNotOptimize(m);
    }
    vdf_free_r(e);
}
BENCHMARK(BM_EntityTransform);

} // namespace

BENCHMARK_MAIN();
