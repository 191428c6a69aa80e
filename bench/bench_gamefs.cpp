// A game folder with many packages: reading gameinfo.txt with 1 or 10 packages of 20 000 entries
// each (every package read and indexed), and lookups along the search paths: a hit in the last
// package, the package probes of a lookup that misses all ten, and a whole lookup that misses
// every package and finds a loose file. Then a wildcard over 1, 100 or 10 000 folders each holding
// a package of one file: a whole lookup that nothing holds.
#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"
#include "fixtures/hostile_maps.h"
#include "fixtures/vpk_writer.h"
#include "gamefs/valve_fs.h"
#include "gamefs/vpk_tree.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int k_entries = 20000;

// exedir/mod/gameinfo.txt naming `packages` packages exedir/pN/pN.vpk, then the mod folder with
// one loose model. Package N holds models/pN/item_I.mdl.
struct game_tree {
    fs::path root;
    std::string gameinfo;
};

const game_tree& tree(int packages) {
    static std::vector<std::pair<int, game_tree>> made;
    for (const auto& [n, t] : made)
        if (n == packages) return t;
    game_tree t;
    t.root = fs::temp_directory_path() /
             ("qvl_bench_gamefs_" + std::to_string(getpid()) + "_" + std::to_string(packages));
    fs::remove_all(t.root);
    fs::create_directories(t.root / "mod" / "models");
    std::string lines;
    for (int p = 0; p < packages; ++p) {
        const std::string name = "p" + std::to_string(p);
        qvl_fixture::vpk_package pkg;
        for (int i = 0; i < k_entries; ++i)
            qvl_fixture::vpk_add(pkg, "models/" + name + "/item_" + std::to_string(i) + ".mdl", "data",
                                 qvl_fixture::vpk_embedded);
        fs::create_directories(t.root / name);
        qvl_fixture::vpk_write(t.root / name / (name + "_dir.vpk"), pkg);
        lines += "\t\t\tgame |all_source_engine_paths|" + name + "/" + name + ".vpk\n";
    }
    lines += "\t\t\tgame+mod |gameinfo_path|.\n";
    std::ofstream(t.root / "mod" / "models" / "loose.mdl") << "loose";
    t.gameinfo = (t.root / "mod" / "gameinfo.txt").string();
    std::ofstream(t.gameinfo) << "GameInfo\n{\n\tFileSystem\n\t{\n\t\tSearchPaths\n\t\t{\n"
                              << lines << "\t\t}\n\t}\n}\n";
    made.emplace_back(packages, t);
    return made.back().second;
}

// The summary lines go to the console; a benchmark's own output stays readable without them.
void set_gameinfo_quietly(const std::string& path) {
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    fs_set_gameinfo(path.c_str());
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
}

void BM_gamefs_load(benchmark::State& state) {
    const game_tree& t = tree(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        set_gameinfo_quietly(t.gameinfo);
        benchmark::DoNotOptimize(valve_fs_get("models/none/none.mdl"));
    }
    if (qvl_sb_count(fs_global.packs) != static_cast<uint32_t>(state.range(0)))
        state.SkipWithError("not loaded");
    state.counters["entries"] = static_cast<double>(state.range(0) * k_entries);
    fs_exit();
}
BENCHMARK(BM_gamefs_load)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

std::vector<std::string> wanted(int package) {
    std::vector<std::string> paths;
    for (int i = 0; i < 4096; ++i)
        paths.push_back("models/p" + std::to_string(package) + "/item_" +
                        std::to_string((i * 7919) % k_entries) + ".mdl");
    return paths;
}

// A whole fetch of a file held by the last package: every earlier package is probed first.
void BM_gamefs_get_in_last_package(benchmark::State& state) {
    const int packages = static_cast<int>(state.range(0));
    set_gameinfo_quietly(tree(packages).gameinfo);
    const std::vector<std::string> paths = wanted(packages - 1);
    size_t i = 0;
    for (auto _ : state) {
        int64_t size = 0;
        uint8_t* data = valve_fs_get_s(paths[i].c_str(), &size);
        if (!data) state.SkipWithError("not found");
        std::free(data);
        if (++i == paths.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    fs_exit();
}
BENCHMARK(BM_gamefs_get_in_last_package)->Arg(1)->Arg(10);

// The package part of a lookup that misses them all, as the fetch does it: one hash, the table of
// first holders, then the indexes of the packages that may hold it.
void BM_gamefs_probe_missing_everywhere(benchmark::State& state) {
    const int packages = static_cast<int>(state.range(0));
    set_gameinfo_quietly(tree(packages).gameinfo);
    const std::vector<std::string> paths = wanted(packages); // no package holds these
    size_t i = 0;
    for (auto _ : state) {
        const auto w = qvl::vpk::split_path(paths[i].c_str());
        const uint64_t hash = qvl::vpk::hash_of(*w);
        const int32_t first = qvl::vpk::first_pack_for(hash);
        const vpk_entry* found = nullptr;
        for (const valve_fs_source& s : qvl::sb_span(fs_global.sources)) {
            if (s.pack < 0 || first == qvl::vpk::k_no_pack || s.pack < first) continue;
            const auto* d = qvl::vpk::pack_directory(s.pack);
            if (d && (found = d->lookup.find(d->data, *w, hash))) break;
        }
        if (found) state.SkipWithError("found");
        benchmark::DoNotOptimize(found);
        if (++i == paths.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    fs_exit();
}
BENCHMARK(BM_gamefs_probe_missing_everywhere)->Arg(1)->Arg(10);

// A whole fetch that misses every package and finds the mod folder's loose file.
void BM_gamefs_get_loose_after_every_package(benchmark::State& state) {
    const int packages = static_cast<int>(state.range(0));
    set_gameinfo_quietly(tree(packages).gameinfo);
    for (auto _ : state) {
        int64_t size = 0;
        uint8_t* data = valve_fs_get_s("models/loose.mdl", &size);
        if (!data) state.SkipWithError("not found");
        std::free(data);
    }
    state.SetItemsProcessed(state.iterations());
    fs_exit();
}
BENCHMARK(BM_gamefs_get_loose_after_every_package)->Arg(1)->Arg(10);

fs::path package_folders_root() {
    return fs::temp_directory_path() / ("qvl_bench_gamefs_folders_" + std::to_string(getpid()));
}

// A whole fetch of a model no search path holds, under "custom/*" over that many package folders.
void BM_gamefs_get_missing_among_package_folders(benchmark::State& state) {
    const int folders = static_cast<int>(state.range(0));
    const fs::path root = package_folders_root() / std::to_string(folders);
    if (!fs::exists(root / "game/mod/gameinfo.txt")) qvl_fixture::hostile_package_folders(root, folders, 0);
    set_gameinfo_quietly((root / "game/mod/gameinfo.txt").string());
    if (qvl_sb_count(fs_global.packs) != static_cast<uint32_t>(folders)) state.SkipWithError("not loaded");
    size_t i = 0;
    for (auto _ : state) {
        const std::string path = "models/missing/m" + std::to_string(i++ % 4096) + ".mdl";
        uint8_t* data = valve_fs_get(path.c_str());
        if (data) state.SkipWithError("found");
        std::free(data);
    }
    state.SetItemsProcessed(state.iterations());
    fs_exit();
}
BENCHMARK(BM_gamefs_get_missing_among_package_folders)->Arg(1)->Arg(100)->Arg(10000);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int n : {1, 10})
        fs::remove_all(fs::temp_directory_path() /
                       ("qvl_bench_gamefs_" + std::to_string(getpid()) + "_" + std::to_string(n)));
    fs::remove_all(package_folders_root());
    return 0;
}
