// The space computations on the largest corpus map (when present) and the synthetic benchmark map:
// the solid grid and its fill from the entities, and the walk over the standing places, on one
// thread and on every core. Counters: grid cells, standing places, memory held.
#include "quiet_console.hpp"
#include "core/qvl_core.h"
#include "map/vmf_map.h"
#include "space/qvl_space.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

// Maps stay loaded across the benchmarks that use them.
vmf_map* loaded(const std::string& path) {
    // Keyed by the exact path and kept until the process ends, so callers share the pointer and
    // must not free it. A failed load is stored as null too, so later benchmarks on that path skip
    // at once instead of trying again.
    static std::map<std::string, vmf_map*> maps;
    auto it = maps.find(path);
    if (it != maps.end()) return it->second;
    const quiet_console quiet;
    vmf_map* map = vmf_init(path.c_str());
    if (map) vmf_load_models(map);
    maps[path] = map;
    return map;
}

std::string synthetic_map() {
    // Set only on success: a failed generator run leaves it empty, and the next call tries again.
    // A path from the environment is taken as it is, without checking that the file exists, and no
    // map is generated.
    static std::string path;
    if (!path.empty()) return path;
    if (const char* env = std::getenv("QVL_BENCH_MAP")) return path = env;
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const fs::path out = fs::temp_directory_path() / ("qvl_bench_space_" + std::to_string(getpid()) + ".vmf");
    const std::string cmd =
        (exe.parent_path() / "make_bench_map").string() + " " + out.string() + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return path = out.string();
}

// An empty string stands for a missing map; fill and walk turn it into a skipped benchmark.
std::string corpus_map() {
    const fs::path p = fs::path(QVL_CORPUS_DIR) / "maps/alienswarm/ASI-Jac2-Deima.vmf";
    return fs::exists(p) ? p.string() : std::string{};
}

void fill(benchmark::State& state, const std::string& path) {
    if (path.empty()) {
        state.SkipWithError("map not present");
        return;
    }
    vmf_map* map = loaded(path);
    if (!map) {
        state.SkipWithError("map did not load");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    // Outlives the loop because each pass frees its space; the counters below report the last
    // pass.
    qvl_space_info info{};
    for (auto _ : state) {
        const quiet_console quiet;
        // Build, entity fill, query and free are all timed, and every pass starts from a new grid.
        // Loading the map happened before the loop and is not.
        qvl_space* s = qvl_space_build(map, 16, threads);
        qvl_space_fill_entities(s, map);
        qvl_space_get_info(s, &info);
        qvl_space_free(s);
    }
    state.counters["cells"] = static_cast<double>(info.cells);
    state.counters["cell"] = info.cell;
    state.counters["inside"] = static_cast<double>(info.inside_cells);
    state.counters["leaked"] = info.leaked;
    state.counters["MB"] = static_cast<double>(info.bytes) / (1 << 20);
}

void walk(benchmark::State& state, const std::string& path) {
    if (path.empty()) {
        state.SkipWithError("map not present");
        return;
    }
    vmf_map* map = loaded(path);
    if (!map) {
        state.SkipWithError("map did not load");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    const quiet_console quiet;
    // Built and filled once, outside the timing, so the loop measures repeated walks over one
    // unchanged setup.
    qvl_space* s = qvl_space_build(map, 16, threads);
    qvl_space_fill_entities(s, map);
    for (auto _ : state) {
        qvl_space_walk(s, map, threads);
        // Infinite limits leave the band open at both ends; this call is timed together with the
        // walk.
        qvl_space_set_band(s, -INFINITY, INFINITY);
    }
    qvl_space_info info{};
    qvl_space_get_info(s, &info);
    qvl_space_free(s);
    // The cast comes first, so the product is formed in double: 70000 by 70000 gives 4.9e9, which
    // 32 bits could not hold.
    state.counters["columns"] = static_cast<double>(info.walk_dims[0]) * info.walk_dims[1];
    state.counters["places"] = static_cast<double>(info.places);
    state.counters["reached"] = static_cast<double>(info.reached);
    state.counters["spawns"] = info.spawns;
    state.counters["MB"] = static_cast<double>(info.bytes) / (1 << 20);
}

void BM_FillCorpus(benchmark::State& state) {
    fill(state, corpus_map());
}
void BM_WalkCorpus(benchmark::State& state) {
    walk(state, corpus_map());
}
void BM_FillSynthetic(benchmark::State& state) {
    fill(state, synthetic_map());
}
void BM_WalkSynthetic(benchmark::State& state) {
    walk(state, synthetic_map());
}

// 1 thread and every core (0).
BENCHMARK(BM_FillCorpus)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is what shows the gain from more threads, since the default CPU time covers the main
// thread alone and would miss work done on others.
BENCHMARK(BM_WalkCorpus)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FillSynthetic)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkSynthetic)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
