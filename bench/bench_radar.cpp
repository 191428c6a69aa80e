// The radar extension beside the default extension, each the whole program on the same map at the
// same size and sampling (rgss), in one run: the largest corpus map (when present) and the synthetic
// benchmark map, at 1024 and 4096, on one thread and on every core. The benchmark's time is the
// radar's; counters give both runs' wall seconds and peak memory, their ratio, the size of the
// radar's files, and how far its peak lies above them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path kBuild = fs::read_symlink("/proc/self/exe").parent_path();
const fs::path kWork = fs::temp_directory_path() / ("qvl_bench_radar_" + std::to_string(getpid()));

struct run_figures {
    bool ok = false;
    double seconds = 0;
    double peak_mb = 0;
};

// Runs the program with its output to /dev/null; the child's own peak resident memory from wait4.
run_figures run(const std::vector<std::string>& args) {
    std::vector<std::string> all{(kBuild / "Quorvel").string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    run_figures out;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid) {
            out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            out.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024; // kilobytes on Linux
            out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return out;
}

std::string synthetic_map() {
    static std::string path;
    if (!path.empty()) return path;
    fs::create_directories(kWork);
    const fs::path out = kWork / "city.vmf";
    const std::string cmd = (kBuild / "make_bench_map").string() + " " + out.string() + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return path = out.string();
}

std::string corpus_map() {
    const fs::path p = fs::path(QVL_CORPUS_DIR) / "maps/alienswarm/ASI-Jac2-Deima.vmf";
    return fs::exists(p) ? p.string() : std::string{};
}

double files_mb(const fs::path& prefix) {
    double bytes = 0;
    for (const char* ending : {"_radar.png", "_radar.dds", ".txt"}) {
        std::error_code ec;
        const auto size = fs::file_size(prefix.string() + ending, ec);
        if (!ec) bytes += static_cast<double>(size);
    }
    return bytes / (1 << 20);
}

// Arguments: picture side, threads (0: every core).
void radar_beside_default(benchmark::State& state, const std::string& map) {
    if (map.empty()) {
        state.SkipWithError("map not present");
        return;
    }
    fs::create_directories(kWork);
    const std::string side = std::to_string(state.range(0));
    std::vector<std::string> common{map, "-r", side, "--multi-sample=rgss"};
    if (state.range(1) > 0) common.insert(common.end(), {"-j", std::to_string(state.range(1))});
    const fs::path d = kWork / "default", r = kWork / "radar";
    run_figures sum_d, sum_r;
    double outputs = 0;
    int runs = 0;
    for (auto _ : state) {
        std::vector<std::string> a = common, b = common;
        a.insert(a.end(), {"-o", d.string()});
        b.insert(b.end(), {"--extension=qvl_radar", "-o", r.string()});
        const run_figures fd = run(a), fr = run(b);
        if (!fd.ok || !fr.ok) {
            state.SkipWithError("a run failed");
            return;
        }
        state.SetIterationTime(fr.seconds);
        sum_d.seconds += fd.seconds, sum_r.seconds += fr.seconds;
        sum_d.peak_mb = std::max(sum_d.peak_mb, fd.peak_mb),
        sum_r.peak_mb = std::max(sum_r.peak_mb, fr.peak_mb);
        outputs = files_mb(r);
        ++runs;
    }
    if (runs == 0) return;
    state.counters["default_s"] = sum_d.seconds / runs;
    state.counters["radar_s"] = sum_r.seconds / runs;
    state.counters["ratio"] = sum_r.seconds / sum_d.seconds;
    state.counters["default_MB"] = sum_d.peak_mb;
    state.counters["radar_MB"] = sum_r.peak_mb;
    state.counters["files_MB"] = outputs;
    state.counters["over_files_MB"] = sum_r.peak_mb - outputs;
}

void BM_RadarCorpus(benchmark::State& state) {
    radar_beside_default(state, corpus_map());
}
void BM_RadarSynthetic(benchmark::State& state) {
    radar_beside_default(state, synthetic_map());
}

BENCHMARK(BM_RadarCorpus)
    ->ArgsProduct({{1024, 4096}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_RadarSynthetic)
    ->ArgsProduct({{1024, 4096}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(kWork, ec);
    return 0;
}
