// Compiled maps: reading one (the corpus's compiled maps and a synthetic one of many brushes), and
// the whole program on a compiled map against its VMF source at 1024 rgss, with the peak memory of
// the compiled map's run beside its budget (twice the file plus the run's output files).
#include "quiet_console.hpp"
#include "bsp/bsp_read.hpp"
#include "core/qvl_core.h"
#include "fixtures/bsp_writer.h"
#include "map/vmf_map.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qvl_fixture;

const fs::path kCorpus = fs::path(QVL_CORPUS_DIR) / "bsp";

std::vector<uint8_t> slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    return {text.begin(), text.end()};
}

void read_bytes(benchmark::State& state, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) {
        state.SkipWithError("no such map");
        return;
    }
    quiet_console quiet;
    for (auto _ : state) {
        std::string error;
        vmf_map* map = qvl::bsp::read_compiled_map({bytes.data(), bytes.size()}, "bench.bsp", &error);
        if (!map) {
            state.SkipWithError(error.c_str());
            return;
        }
        vmf_free(map);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// A grid of n x n crates on a floor, each a box brush with its six faces (at most 90 a side: the
// edges name corners in 16 bits).
std::vector<uint8_t> synthetic(int n) {
    bsp_map m = bsp_box_room(21);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const float x = 16.0f * static_cast<float>(i), y = 16.0f * static_cast<float>(j);
            bsp_add_box(m.models[0], {x, y, 16}, {x + 12, y + 12, 28 + static_cast<float>((i * j) % 40)});
        }
    return bsp_build(m);
}

void BM_ReadSynthetic(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = synthetic(static_cast<int>(state.range(0)));
    read_bytes(state, bytes);
}
BENCHMARK(BM_ReadSynthetic)->Arg(80)->Unit(benchmark::kMillisecond);

void BM_ReadCorpus(benchmark::State& state, const std::string& path) {
    read_bytes(state, slurp(kCorpus / path));
}

struct run_figures {
    double seconds = 0;
    double peak_mb = 0;
    bool ok = false;
};

// Runs the program; wall time and its peak resident memory. The peak is taken by /usr/bin/time
// (a small process that starts the program): a child of this process would count this process's
// own memory as its own, since Linux keeps the peak of the memory a process had before exec.
run_figures run(const std::vector<std::string>& args) {
    const fs::path peak_file = fs::temp_directory_path() / ("qvl_bench_peak_" + std::to_string(getpid()));
    const bool timed = fs::exists("/usr/bin/time");
    std::vector<std::string> storage;
    if (timed) storage = {"/usr/bin/time", "-f", "%M", "-o", peak_file.string()};
    storage.push_back(QVL_BIN);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    run_figures f;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, storage[0].c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        f.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (timed) {
        std::ifstream in(peak_file);
        double kb = 0;
        if (in >> kb) f.peak_mb = kb / 1024.0;
        fs::remove(peak_file);
    }
    return f;
}

uint64_t outputs_of(const fs::path& stem) {
    uint64_t bytes = 0;
    for (const char* ext : {"_all.pfm", "_all.tga", ".txt"}) {
        std::error_code ec;
        const uint64_t n = fs::file_size(stem.string() + ext, ec);
        if (!ec) bytes += n;
    }
    return bytes;
}

// The compiled map's run and its source's, alternately, at 1024 rgss; counters: each run's wall
// time, their ratio, the compiled map's peak memory (on every core, and on one thread: the drawing's
// bands take a few MB per thread whatever the map) and its budget.
void BM_RunAgainstSource(benchmark::State& state, const std::string& bsp, const std::string& vmf) {
    const fs::path dir = fs::temp_directory_path() / ("qvl_bench_bsp_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path bsp_stem = dir / "bsp", vmf_stem = dir / "vmf";
    double bsp_s = 0, vmf_s = 0, peak = 0;
    for (auto _ : state) {
        const run_figures b = run({(kCorpus / bsp).string(), "-o", bsp_stem.string(), "-r", "1024"});
        const run_figures v = run({(kCorpus / vmf).string(), "-o", vmf_stem.string(), "-r", "1024"});
        if (!b.ok || !v.ok) {
            state.SkipWithError("a run failed");
            break;
        }
        bsp_s += b.seconds;
        vmf_s += v.seconds;
        peak = std::max(peak, b.peak_mb);
    }
    const double n = static_cast<double>(state.iterations());
    const double budget = (2.0 * static_cast<double>(fs::file_size(kCorpus / bsp)) +
                           static_cast<double>(outputs_of(bsp_stem))) /
                          (1024.0 * 1024.0);
    state.counters["bsp_s"] = bsp_s / n;
    state.counters["vmf_s"] = vmf_s / n;
    state.counters["bsp_over_vmf"] = vmf_s > 0 ? bsp_s / vmf_s : 0;
    const run_figures one = run({(kCorpus / bsp).string(), "-o", bsp_stem.string(), "-r", "1024", "-j", "1"});
    state.counters["bsp_peak_MB"] = peak;
    state.counters["bsp_peak_j1_MB"] = one.peak_mb;
    state.counters["budget_MB"] = budget;
    fs::remove_all(dir);
}

const bool registered = [] {
    if (!fs::is_directory(kCorpus)) return false;
    std::ifstream index(kCorpus / "INDEX.tsv");
    std::string line;
    std::getline(index, line);
    while (std::getline(index, line)) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string cell; std::getline(s, cell, '\t');) cells.push_back(cell);
        if (cells.size() < 13) continue;
        const std::string name = fs::path(cells[0]).stem().string();
        benchmark::RegisterBenchmark(("BM_ReadCorpus/" + name).c_str(), BM_ReadCorpus, cells[0])
            ->Unit(benchmark::kMillisecond);
        if (cells[12] != "-")
            benchmark::RegisterBenchmark(("BM_RunAgainstSource/" + name).c_str(), BM_RunAgainstSource,
                                         cells[0], cells[12])
                ->Unit(benchmark::kMillisecond)
                ->Iterations(5);
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
