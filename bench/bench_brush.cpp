// Building brush solids into triangle meshes: six-sided boxes, power-4 displacement tiles, and
// every solid of the largest corpus map when present. Trees are parsed before timing.
#include "brush/solidgen.h"
#include "core/qvl_core.h"
#include "fixtures/kv_tree.h"
#include "fixtures/vmf_writer.h"
#include "keyvalues/vdf.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qvl_fixture;

// The pointers in solids lead into the tree that root owns, so the two travel together and the
// list is good only while root lives. An empty solids list is how load_map reports that it found
// nothing to build.
struct solid_set {
    tree_ptr root;
    std::vector<const vdf_node*> solids;
    uint64_t grid_vertices = 0; // per pass, of the displaced faces
};

// Walks the tree depth first and appends solids in document order, whatever block they sit in. A
// solid itself is not descended into; only its sides are looked at, to count the vertices of
// displaced faces. Nodes without a name are passed over together with their children.
void collect(const vdf_node* node, solid_set& set) {
    for (uint32_t i = 0; i < qvl_sb_count(node->children); ++i) {
        const vdf_node* child = node->children[i];
        if (!child->name) continue;
        if (std::strcmp(child->name, "solid") != 0) {
            collect(child, set);
            continue;
        }
        set.solids.push_back(child);
        // The cursor has to start at zero for each solid, since vdf_next carries its place among
        // the sides in it. The dispinfo lookup needs only the first match and so passes no cursor.
        uint32_t it = 0;
        while (const vdf_node* side = vdf_next(child, "side", &it))
            if (const vdf_node* info = vdf_next(side, "dispinfo", nullptr)) {
                // A displaced face of power p is a square grid with 2^p + 1 vertices a side: power
                // 4 gives 17 and adds 289. A dispinfo without a power counts as power 2, which is
                // 5 a side and adds 25.
                const uint64_t size = (1u << kv_get_int(info, "power", 2)) + 1;
                set.grid_vertices += size * size;
            }
    }
}

solid_set parse(std::string text) {
    solid_set set;
    set.root = parse_kv(text);
    collect(set.root.get(), set);
    return set;
}

// Numbers as the editor writes them: six or seven significant digits.
double editor_number(double v) {
    // Rounds to five decimals whatever the magnitude, so 0.2873479 becomes 0.28735.
    return std::round(v * 1e5) / 1e5;
}

// Boxes with fractional corners at varied heights, spread over a grid.
solid_set boxes(int count) {
    vmf_document doc;
    for (int k = 0; k < count; ++k) {
        // Rows hold 200 boxes, and k / 200 is meant as integer division. Box 401 lands in column
        // 1, row 2: x = 256 + 0.5 * 2 = 257 and y = 512 - 0.25 * 1 = 511.75, with its top at 64 +
        // 13 = 77. The shifts stay within one unit, so boxes 192.125 by 160 on a pitch of 256
        // never touch.
        const double x = (k % 200) * 256.0 + 0.5 * (k % 3), y = (k / 200) * 256.0 - 0.25 * (k % 5);
        doc.world_solids.push_back(vmf_box({x, y, -32}, {x + 192.125, y + 160, 64.0 + k % 97}));
    }
    return parse(doc.text());
}

// Terrain tiles of power 4 with unit normals and distances of editor precision.
solid_set terrain(int count) {
    vmf_document doc;
    // The fixed seed makes runs of one build work on the same terrain, so their times can be
    // compared.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> tilt(-0.3, 0.3), height(-40, 120);
    for (int k = 0; k < count; ++k) {
        // The pitch equals the tile width, so neighbouring tiles meet edge to edge.
        const double x = (k % 32) * 512.0, y = (k / 32) * 512.0;
        vmf_solid box = vmf_box({x, y, -16}, {x + 512, y + 512, 0});
        vmf_displacement disp;
        disp.power = 4;
        disp.start_position = {x, y, 0};
        // 17 is 2^4 + 1, the vertices along a side at power 4; this count has to change along with
        // disp.power.
        for (int v = 0; v < 17 * 17; ++v) {
            // Scales (nx, ny, 1) to unit length. With tilts of at most 0.3 the z part stays above
            // 0.92, so each normal points mostly upwards.
            const double nx = tilt(rng), ny = tilt(rng), len = std::sqrt(nx * nx + ny * ny + 1);
            disp.normals.push_back(
                {editor_number(nx / len), editor_number(ny / len), editor_number(1 / len)});
            disp.distances.push_back(editor_number(height(rng)));
        }
        vmf_box_side(box, vmf_box_face::top).displacement = disp;
        doc.world_solids.push_back(std::move(box));
    }
    return parse(doc.text());
}

// Times whole passes over the set with one context, which is set up before the loop and freed
// after it so that neither is measured. The set is only read and can serve repeated calls.
void build_all(benchmark::State& state, const solid_set& set) {
    solidgen_ctx ctx;
    solidgen_ctx_init(&ctx);
    uint64_t triangles = 0;
    for (auto _ : state) {
        // Each pass starts from a reset context, so the index count read at its end covers that
        // pass alone.
        solidgen_ctx_reset(&ctx);
        for (const vdf_node* solid : set.solids) benchmark::DoNotOptimize(solidgen_push(&ctx, solid));
        // Three indices make a triangle: 36 indices add 12. The sum already runs over all passes,
        // which is why its rate below is not multiplied by them, unlike the solids and grid
        // vertices.
        triangles += qvl_sb_count(ctx.indices) / 3;
        benchmark::ClobberMemory();
    }
    solidgen_ctx_free(&ctx);
    const double passes = static_cast<double>(state.iterations());
    state.counters["solids/s"] =
        benchmark::Counter(passes * static_cast<double>(set.solids.size()), benchmark::Counter::kIsRate);
    state.counters["triangles/s"] =
        benchmark::Counter(static_cast<double>(triangles), benchmark::Counter::kIsRate);
    // Sets without displaced faces, such as the boxes, leave this column out instead of showing a
    // zero.
    if (set.grid_vertices)
        state.counters["grid_vertices/s"] =
            benchmark::Counter(passes * static_cast<double>(set.grid_vertices), benchmark::Counter::kIsRate);
}

void BM_SixSidedBoxes(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count;
    // static keeps the set from being built again. It also freezes the first count passed in, so a
    // second Arg would need its own set.
    static const solid_set set = boxes(static_cast<int>(state.range(0)));
    build_all(state, set);
}
BENCHMARK(BM_SixSidedBoxes)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_DisplacementTiles(benchmark::State& state) {
    // 1024 tiles fill 32 rows of 32 and hold 1024 * 289 = 295936 grid vertices per pass.
    static const solid_set set = terrain(1024);
    build_all(state, set);
}
BENCHMARK(BM_DisplacementTiles)->Unit(benchmark::kMillisecond);

// Compares file sizes in bytes; on a tie the file met first stays. The result is an empty path
// when the folder is missing or holds no .vmf file with content, and load_map turns that into an
// empty set.
fs::path largest_corpus_map() {
    const fs::path maps = fs::path(QVL_CORPUS_DIR) / "maps";
    fs::path best;
    uintmax_t best_size = 0;
    std::error_code ec;
    if (!fs::is_directory(maps, ec)) return best;
    for (const auto& entry : fs::recursive_directory_iterator(maps, ec)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".vmf") continue;
        if (entry.file_size() > best_size) best_size = entry.file_size(), best = entry.path();
    }
    return best;
}

solid_set load_map(const fs::path& path) {
    solid_set s;
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return s;
    s.root.reset(vdf_open_file(path.string().c_str()));
    if (s.root) collect(s.root.get(), s);
    return s;
}

// Leaves before the timed loop when there are no solids, which covers a missing file, a failed
// parse and a map without brushes alike.
void build_map(benchmark::State& state, const fs::path& path, const solid_set& set) {
    if (set.solids.empty()) {
        state.SkipWithError("map not in the corpus");
        return;
    }
    state.SetLabel(path.filename().string());
    build_all(state, set);
}

void BM_LargestCorpusMap(benchmark::State& state) {
    static const fs::path path = largest_corpus_map();
    // The initializer reads path, so path has to be declared first.
    static const solid_set set = load_map(path);
    build_map(state, path, set);
}
BENCHMARK(BM_LargestCorpusMap)->Unit(benchmark::kMillisecond);

// The corpus map with the most displaced faces for its size: 87 power-4 terrain tiles.
void BM_CorpusTerrainMap(benchmark::State& state) {
    static const fs::path path = fs::path(QVL_CORPUS_DIR) / "maps/hdtf/instances/a2c2p1_lasers_skybox.vmf";
    static const solid_set set = load_map(path);
    build_map(state, path, set);
}
BENCHMARK(BM_CorpusTerrainMap)->Unit(benchmark::kMillisecond);

// Sculpted terrain: 341 displaced faces whose normals carry six or seven significant digits.
void BM_CorpusSculptedMap(benchmark::State& state) {
    static const fs::path path = fs::path(QVL_CORPUS_DIR) / "maps/alienswarm/rd-res4mines.vmf";
    static const solid_set set = load_map(path);
    build_map(state, path, set);
}
BENCHMARK(BM_CorpusSculptedMap)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
