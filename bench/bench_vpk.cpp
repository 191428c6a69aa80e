// Package lookups on a directory of 100 000 entries: the index behind vpk_find against the linear
// walk it replaces, the index build, and a whole fetch of embedded data.
#include "core/qvl_core.h"
#include "fixtures/vpk_writer.h"
#include "gamefs/valve_fs.h"
#include "gamefs/vpk_tree.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Each turn of the build loop adds five paths, one per extension, so 20 000 turns reach this
// count.
constexpr int k_entries = 100000;

// Model files in many prop folders (four files per model, as games ship them), plus materials.
struct big_package {
    std::vector<uint8_t> directory;
    std::vector<std::string> paths; // shuffled
};

// The static is built on the first call and shared by all the benchmarks. Call this before the
// timed loop, or the whole package build is counted in the result.
const big_package& package() {
    static const big_package p = [] {
        qvl_fixture::vpk_package pkg;
        pkg.version = 2;
        big_package out;
        const char* exts[] = {"mdl", "vvd", "dx90.vtx", "phy", "vmt"};
        for (int i = 0; out.paths.size() < k_entries; ++i) {
            // Item 1001 lands in models/props_4 (1001 % 997 = 4, 1001 % 5 = 1) and item 4 in
            // materials/models/props_4. Folders thus hold many items, and one folder number turns
            // up under both prefixes.
            const int folder = i % 997;
            const std::string base = (i % 5 == 4 ? "materials/models/props_" : "models/props_") +
                                     std::to_string(folder) + "/item_" + std::to_string(i);
            for (const char* ext : exts) {
                if (out.paths.size() >= k_entries) break;
                const std::string path = base + "." + ext;
                qvl_fixture::vpk_add(pkg, path, "data of " + path, qvl_fixture::vpk_embedded, 4);
                out.paths.push_back(path);
            }
        }
        out.directory = qvl_fixture::vpk_build(pkg).directory;
        // The fixed seed repeats the same lookup order on each run, while the shuffle keeps
        // lookups from following the order in which the entries were added.
        std::mt19937 rng(42);
        std::shuffle(out.paths.begin(), out.paths.end(), rng);
        return out;
    }();
    return p;
}

// Gives fs_global a heap copy of its own, so the vpk_free here never touches the vector that
// package() keeps.
void install() {
    const big_package& p = package();
    // The library may call a benchmark several times while it settles the iteration count. A
    // directory of the same size is taken as already installed, so those calls and later
    // benchmarks reuse the buffer.
    if (fs_global.vpk_dir && fs_global.vpk_dir_size == static_cast<int64_t>(p.directory.size())) return;
    vpk_free(fs_global.vpk_dir);
    fs_global.vpk_dir = static_cast<uint8_t*>(std::malloc(p.directory.size()));
    std::memcpy(fs_global.vpk_dir, p.directory.data(), p.directory.size());
    fs_global.vpk_dir_size = static_cast<int64_t>(p.directory.size());
    std::snprintf(fs_global.vpk_dir_path, sizeof fs_global.vpk_dir_path, "%s", "/nonexistent/pak01_dir.vpk");
}

void BM_vpk_find_index(benchmark::State& state) {
    install();
    const auto& paths = package().paths;
    size_t i = 0, found = 0;
    for (auto _ : state) {
        const vpk_entry* e = vpk_find(fs_global.vpk_dir, paths[i].c_str());
        found += e != nullptr;
        benchmark::DoNotOptimize(e);
        // Wraps by comparison, which keeps a division out of the timed loop.
        if (++i == paths.size()) i = 0;
    }
    // Misses are only counted inside the loop and judged here, so the check costs the timed part
    // one addition.
    if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("an entry was not found");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_vpk_find_index);

void BM_vpk_find_linear_walk(benchmark::State& state) {
    install();
    // Fetched after install and before the loop, so getting the directory is not timed.
    const auto* d = qvl::vpk::fs_directory();
    const auto& paths = package().paths;
    size_t i = 0, found = 0;
    for (auto _ : state) {
        // vpk_find is handed the whole path too, so splitting it belongs in this measurement.
        const auto w = qvl::vpk::split_path(paths[i].c_str());
        const vpk_entry* e = qvl::vpk::find_linear(d->data, d->at, *w);
        found += e != nullptr;
        benchmark::DoNotOptimize(e);
        if (++i == paths.size()) i = 0;
    }
    if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("an entry was not found");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_vpk_find_linear_walk);

// A path in the wrong letter case misses, then is found in lowercase, as map model names often are.
void BM_valve_fs_get_case_fallback(benchmark::State& state) {
    install();
    const auto& paths = package().paths;
    std::vector<std::string> upper;
    // The paths are already shuffled, so the first 4096 are a random sample.
    for (size_t k = 0; k < 4096; ++k) {
        std::string s = paths[k];
        std::transform(s.begin(), s.end(), s.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
        upper.push_back(s);
    }
    size_t i = 0;
    for (auto _ : state) {
        uint8_t* data = valve_fs_get(upper[i].c_str());
        if (!data) state.SkipWithError("not fetched");
        vpk_free(data);
        if (++i == upper.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_valve_fs_get_case_fallback);

void BM_vpk_open_directory(benchmark::State& state) {
    const auto& dir = package().directory;
    for (auto _ : state) {
        std::string why;
        // The result is destroyed at the end of each turn, so the time covers teardown as well as
        // opening.
        auto d = qvl::vpk::open_directory(dir, &why);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(dir.size()));
}
BENCHMARK(BM_vpk_open_directory)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
