// Rasterizer and image writer throughput with the geometry buffer's fragment function: 28 bytes
// from vertex 0's origin and the interpolated heights and normals.
#include "core/qvl_placement.hpp"
#include "raster/qvl_raster.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const m4x3f identity = qvl::kIdentityPlacement;

// A cleared 1024 x 1024 target with four rotated-grid samples over x, y 0..1024, drawn with the
// geometry buffer's shader (positions fitted to x, y -2048..2048, the background at -1000).
struct bench_target {
    qvl_target t{};
    explicit bench_target(uint32_t side = 1024, int32_t mode = 2) {
        const float fit[4] = {-2048.0f, -2048.0f, 4096.0f, 4096.0f};
        qvl_gbuffer_use(fit, -1000.0f);
        qvl_create_target(&t, side, side, mode, &qvl_gbuffer_shader);
        qvl_rt_clear(&t);
        t.bounds[0] = {0, 0, 0};
        t.bounds[1] = {static_cast<float>(side), static_cast<float>(side), 0};
        qvl_auto_fit(&t, 0.0f);
        t.bounds[0].z = -16000.0f;
        t.bounds[1].z = 1e7f;
    }
    ~bench_target() { qvl_rt_free(&t); }
};

solidgen_vert vert(float x, float y, float z) {
    return {{x, y, z}, {0.0f, 0.6f, 0.8f}, {100.0f, 200.0f, 0.0f}};
}

// Each pass is higher than the last so every covered sample is won and the fragment written.
void BM_LargeQuad(benchmark::State& state, uint32_t side) {
    bench_target target(side);
    const float lo = 0.25f * static_cast<float>(side), hi = 0.75f * static_cast<float>(side);
    float z = 0.0f;
    for (auto _ : state) {
        z += 1.0f;
        const solidgen_vert quad[6] = {vert(lo, lo, z), vert(lo, hi, z), vert(hi, lo, z),
                                       vert(lo, hi, z), vert(hi, hi, z), vert(hi, lo, z)};
        qvl_draw(&target.t, quad, 2, &identity);
        benchmark::ClobberMemory();
    }
    const double covered = 0.25 * side * side * 4;
    state.counters["samples"] = benchmark::Counter(covered, benchmark::Counter::kIsIterationInvariantRate);
}
// 256 keeps the buffers in cache (the rasterizer's own speed); 1024 is the usual image size.
BENCHMARK_CAPTURE(BM_LargeQuad, side_256, 256u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeQuad, side_1024, 1024u)->Unit(benchmark::kMillisecond);

// One triangle over half of the target: the box is twice the covered area.
void BM_LargeTriangle(benchmark::State& state) {
    bench_target target;
    float z = 0.0f;
    for (auto _ : state) {
        z += 1.0f;
        const solidgen_vert tri[3] = {vert(0, 0, z), vert(0, 1024, z), vert(1024, 0, z)};
        qvl_draw(&target.t, tri, 1, &identity);
        benchmark::ClobberMemory();
    }
    state.counters["samples"] =
        benchmark::Counter(1024.0 * 1024 * 4 / 2, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LargeTriangle)->Unit(benchmark::kMillisecond);

// Triangles of 1 to 4 pixels scattered over the target, one draw call each as the scene renderer does.
void BM_SmallTriangles(benchmark::State& state) {
    bench_target target;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> where(0.0f, 1020.0f), size(1.0f, 2.8f), height(0.0f, 1000.0f);
    std::vector<solidgen_vert> tris;
    constexpr int count = 1 << 16;
    for (int i = 0; i < count; ++i) {
        const float x = where(rng), y = where(rng), s = size(rng), z = height(rng);
        // Right triangles of side s: s * s / 2 pixels, 0.5 to 4.
        tris.push_back(vert(x, y, z));
        tris.push_back(vert(x, y + s, z));
        tris.push_back(vert(x + s, y, z));
    }
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) qvl_draw(&target.t, tris.data() + 3 * i, 1, &identity);
        benchmark::ClobberMemory();
    }
    state.counters["triangles"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SmallTriangles)->Unit(benchmark::kMillisecond);

// The same count of triangles in mesh order: a grid of 2-pixel cells, two triangles of 2 pixels
// each, drawn row by row as a tessellated surface would be.
void BM_SmallTrianglesMesh(benchmark::State& state) {
    bench_target target;
    std::vector<solidgen_vert> tris;
    constexpr int across = 256, down = 128, count = across * down * 2;
    for (int y = 0; y < down; ++y) {
        for (int x = 0; x < across; ++x) {
            const float x0 = 100.0f + 2.0f * x, y0 = 100.0f + 2.0f * y, z = 0.01f * (x + y);
            for (const solidgen_vert& v :
                 {vert(x0, y0, z), vert(x0, y0 + 2, z), vert(x0 + 2, y0, z), vert(x0, y0 + 2, z),
                  vert(x0 + 2, y0 + 2, z), vert(x0 + 2, y0, z)}) {
                tris.push_back(v);
            }
        }
    }
    float lift = 0.0f;
    for (auto _ : state) {
        m4x3f raised = qvl::kIdentityPlacement;
        raised.m[11] = lift += 10.0f; // every pass wins its samples again
        for (int i = 0; i < count; ++i) qvl_draw(&target.t, tris.data() + 3 * i, 1, &raised);
        benchmark::ClobberMemory();
    }
    state.counters["triangles"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SmallTrianglesMesh)->Unit(benchmark::kMillisecond);

std::string bench_path(const char* name) {
    return (std::filesystem::temp_directory_path() / ("qvl_bench_" + std::to_string(getpid()) + name))
        .string();
}

// A drawn target so the writers average real values.
struct drawn_target : bench_target {
    drawn_target() {
        const solidgen_vert tri[3] = {vert(0, 0, 5), vert(0, 1024, 5), vert(1024, 0, 5)};
        qvl_draw(&t, tri, 1, &identity);
    }
};

void BM_SavePfm(benchmark::State& state) {
    drawn_target target;
    const std::string path = bench_path(".pfm");
    for (auto _ : state) qvl_rt_save_c32f(&target.t, path.c_str(), QVL_GBUFFER_PFM_OFFSET);
    std::remove(path.c_str());
}
BENCHMARK(BM_SavePfm)->Unit(benchmark::kMillisecond);

void BM_SaveTga(benchmark::State& state) {
    drawn_target target;
    const std::string path = bench_path(".tga");
    for (auto _ : state)
        qvl_rt_save_tga(&target.t, path.c_str(), QVL_GBUFFER_TGA_OFFSET, QVL_GBUFFER_TGA_CHANNELS);
    std::remove(path.c_str());
}
BENCHMARK(BM_SaveTga)->Unit(benchmark::kMillisecond);

// The least a layer costs: clear the target and write both files.
void BM_ClearAndSaveBoth(benchmark::State& state) {
    drawn_target target;
    const std::string pfm = bench_path(".pfm"), tga = bench_path(".tga");
    for (auto _ : state) {
        qvl_rt_clear(&target.t);
        qvl_rt_save_c32f(&target.t, pfm.c_str(), QVL_GBUFFER_PFM_OFFSET);
        qvl_rt_save_tga(&target.t, tga.c_str(), QVL_GBUFFER_TGA_OFFSET, QVL_GBUFFER_TGA_CHANNELS);
    }
    std::remove(pfm.c_str());
    std::remove(tga.c_str());
}
BENCHMARK(BM_ClearAndSaveBoth)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
