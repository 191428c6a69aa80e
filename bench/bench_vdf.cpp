// Parsing a large map into a KeyValues tree: throughput and the tree's memory against the file
// size, on a synthetic map made here and on the largest map of the shared corpus when present.
#include "core/qvl_core.h"
#include "fixtures/kv_tree.h"
#include "fixtures/vmf_writer.h"
#include "keyvalues/vdf.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qvl_fixture;

// A map laid out like an edited level: a grid of boxes with fractional corners, every tenth
// with a displacement of power 3 on its top face, and a prop entity per box.
std::string synthetic_map(int side) {
    vmf_document doc;
    doc.visgroups.push_back({"props", 1, {{"crates", 2, {}}}});
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            const double x = i * 256.0 + 0.5 * (j % 3);
            const double y = j * 256.0 - 0.25 * (i % 5);
            vmf_solid box = vmf_box({x, y, 0}, {x + 192.125, y + 160, 64.0 + (i * j) % 97});
            if ((i * side + j) % 10 == 0) {
                vmf_displacement disp;
                disp.power = 3;
                disp.start_position = {x, y, 64};
                const int n = (1 << disp.power) + 1;
                for (int k = 0; k < n * n; ++k) {
                    disp.normals.push_back({0.01 * (k % 7), -0.02 * (k % 5), 0.999});
                    disp.distances.push_back(0.375 * (k % 11));
                }
                vmf_box_side(box, vmf_box_face::top).displacement = disp;
            }
            if ((i + j) % 4 == 0) box.visgroup_ids = {1};
            doc.world_solids.push_back(std::move(box));
            doc.entities.push_back(vmf_prop("prop_static", "models/props/crates/wood_crate01.mdl",
                                            {x + 96, y + 80, 64}, {0, double((i * 37 + j) % 360), 0}));
        }
    }
    return doc.text();
}

const std::string& synthetic_text() {
    static const std::string text = [] {
        // Grow the grid until the text is in the tens of megabytes.
        int side = 64;
        std::string t = synthetic_map(side);
        while (t.size() < 40u * 1024 * 1024) {
            side += 16;
            t = synthetic_map(side);
        }
        return t;
    }();
    return text;
}

std::string largest_corpus_map(fs::path* found) {
    const fs::path maps = fs::path(QVL_CORPUS_DIR) / "maps";
    std::error_code ec;
    if (!fs::is_directory(maps, ec)) return {};
    fs::path best;
    uintmax_t best_size = 0;
    for (const auto& entry : fs::recursive_directory_iterator(maps, ec)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".vmf") continue;
        if (entry.file_size() > best_size) {
            best_size = entry.file_size();
            best = entry.path();
        }
    }
    if (best.empty()) return {};
    std::ifstream in(best, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    *found = best;
    return s.str();
}

// Bytes held by live allocations, including the large ones the allocator maps on their own.
size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Freeing a tree leaves its small blocks for the allocator to merge at its next large request;
// make that request here, so that the next timed parse does not pay for the last release.
void settle_heap() {
    void* large = std::malloc(64 * 1024);
    benchmark::DoNotOptimize(large);
    std::free(large);
}

// The text is parsed in place, so every iteration works on a fresh copy made outside the
// timed part; releasing the tree is not timed either.
void parse_into_tree(benchmark::State& state, const std::string& text) {
    std::vector<char> buffer(text.size() + 1);
    double tree_bytes = 0;
    uint32_t errors = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(text.begin(), text.end(), buffer.begin());
        buffer.back() = '\0';
        const size_t before = heap_in_use();
        state.ResumeTiming();

        qvl_fixture::kv_parse parse;
        parse.feed(buffer.data());
        benchmark::DoNotOptimize(parse.root.get());

        state.PauseTiming();
        // Nodes and pairs are only ever added, so the heap the tree holds at the end is its peak
        // (give or take the one buffer being moved by its last growth).
        tree_bytes = static_cast<double>(heap_in_use() - before);
        errors = parse.ctx.errors;
        parse.root.reset();
        settle_heap();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["tree_x_file"] = tree_bytes / static_cast<double>(text.size());
    state.counters["errors"] = errors;
}

void BM_parse_synthetic(benchmark::State& state) {
    parse_into_tree(state, synthetic_text());
}
BENCHMARK(BM_parse_synthetic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_parse_largest_corpus_map(benchmark::State& state) {
    static fs::path path;
    static const std::string text = largest_corpus_map(&path);
    if (text.empty()) {
        state.SkipWithError("no map corpus present");
        return;
    }
    state.SetLabel(path.filename().string());
    parse_into_tree(state, text);
}
BENCHMARK(BM_parse_largest_corpus_map)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
