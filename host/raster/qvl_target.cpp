// Render targets: the sampling pattern tables, allocation, clearing and fitting to the map's bounds.
#include "raster/qvl_raster.h"

#include "core/qvl_core.h"
#include "core/qvl_platform.hpp"
#include "core/qvl_status.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

extern "C" {

const v2f qvl_msaa_1[1] = {{0.0f, 0.0f}};
const v2f qvl_msaa_2x2[4] = {{0.25f, 0.25f}, {0.25f, -0.25f}, {-0.25f, -0.25f}, {-0.25f, 0.25f}};
// Rotated grid: odd multiples of 1/8, no two samples share a row or a column.
const v2f qvl_msaa_2x2rgss[4] = {{0.125f, 0.375f}, {-0.375f, 0.125f}, {-0.125f, -0.375f}, {0.375f, -0.125f}};
// Rook pattern: odd multiples of 1/16, no two samples share a row or a column.
const v2f qvl_msaa_8rook[8] = {{0.0625f, 0.4375f},  {0.3125f, 0.0625f},   {0.4375f, -0.1875f},
                               {0.1875f, -0.3125f}, {-0.0625f, -0.4375f}, {-0.3125f, -0.0625f},
                               {-0.4375f, 0.1875f}, {-0.1875f, 0.3125f}};

const qvl_sampling qvl_samplings[QVL_SAMPLING_COUNT] = {
    {"none", "one sample", 1, qvl_msaa_1},
    {"2x", "grid", 4, qvl_msaa_2x2},
    {"rgss", "rotated grid", 4, qvl_msaa_2x2rgss},
    {"8r", "rook", 8, qvl_msaa_8rook},
};

const qvl_sampling* qvl_sampling_of(int32_t mode) {
    return &qvl_samplings[mode >= 0 && mode < QVL_SAMPLING_COUNT ? mode : 0];
}

int32_t qvl_sampling_named(const char* name) {
    for (int32_t mode = 0; name && mode < QVL_SAMPLING_COUNT; ++mode) {
        if (std::strcmp(qvl_samplings[mode].name, name) == 0) return mode;
    }
    return -1;
}

} // extern "C"

namespace {

// Targets run to hundreds of megabytes, and every page is touched on the first clear; the
// platform's large-buffer allocation eases that where it can.
void* allocate_buffer(uint64_t bytes) {
    return qvl::os::allocate_large(bytes);
}

uint64_t physical_memory() {
    return qvl::os::physical_memory();
}

// a × b in 64 bits, or false when the product does not fit.
bool mul_size(uint64_t a, uint64_t b, uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

void compute_subsamples(qvl_target* target) {
    const int32_t n = target->num_samples < 0 ? 0 : (target->num_samples > 8 ? 8 : target->num_samples);
    for (auto& s : target->subsamples) s = {0.0f, 0.0f};
    // A zero-sized grid has no cells to scale the pattern by.
    if (target->width == 0 || target->height == 0 || !target->sample_pattern) return;
    const float cw = (target->bounds[1].x - target->bounds[0].x) / static_cast<float>(target->width);
    const float ch = (target->bounds[1].y - target->bounds[0].y) / static_cast<float>(target->height);
    for (int32_t k = 0; k < n; ++k) {
        target->subsamples[k].x = target->sample_pattern[k].x * cw;
        target->subsamples[k].y = target->sample_pattern[k].y * ch;
    }
}

} // namespace

extern "C" {

void qvl_target_geometry(qvl_target* target, uint32_t width, uint32_t height, int32_t mode,
                         const qvl_shader* shader) {
    if (!target) return;
    const qvl_sampling& s = *qvl_sampling_of(mode);
    target->fragments = nullptr;
    target->depth = nullptr;
    target->width = width;
    target->height = height;
    target->num_samples = s.samples;
    target->sample_pattern = s.offsets;
    target->shader = shader;
    constexpr float inf = std::numeric_limits<float>::infinity();
    target->bounds[0] = {inf, inf, inf};
    target->bounds[1] = {-inf, -inf, -inf};
    // Not meaningful before fitting, but never left as stale memory.
    target->scale = 0.0f;
    for (auto& o : target->subsamples) o = {0.0f, 0.0f};
}

void qvl_create_target(qvl_target* target, uint32_t width, uint32_t height, int32_t mode,
                       const qvl_shader* shader) {
    if (!target) return;
    const qvl_sampling& s = *qvl_sampling_of(mode);
    qvl_target_geometry(target, width, height, mode, shader);

    if (width == 0 || height == 0) {
        log_error("Render target of %" PRIu32 " x %" PRIu32
                  " pixels refused: width and height must be at least 1\n",
                  width, height);
        return;
    }
    if (!shader || shader->stride < 1) {
        log_error("Render target refused: the shader gives no fragment size\n");
        return;
    }
    uint64_t samples = 0;
    uint64_t depth_bytes = 0;
    uint64_t fragment_bytes = 0;
    if (!mul_size(width, height, samples) || !mul_size(samples, static_cast<uint64_t>(s.samples), samples) ||
        !mul_size(samples, sizeof(float), depth_bytes) ||
        !mul_size(samples, static_cast<uint64_t>(shader->stride), fragment_bytes) ||
        depth_bytes > SIZE_MAX - fragment_bytes) {
        log_error("Render target of %" PRIu32 " x %" PRIu32 " pixels with %" PRId32
                  " samples refused: its size does not fit in memory\n",
                  width, height, s.samples);
        return;
    }
    // The allocator may promise more than the machine has and let the first clear find out; a
    // target that cannot fit in physical memory is refused before it is touched.
    const uint64_t total = depth_bytes + fragment_bytes;
    if (const uint64_t memory = physical_memory(); memory != 0 && total > memory) {
        log_error("Render target of %" PRIu32 " x %" PRIu32 " pixels with %" PRId32
                  " samples refused: it needs %" PRIu64 " bytes, more than this machine's %" PRIu64
                  " bytes of memory; choose a lower resolution (-r) or sampling mode (--multi-sample)\n",
                  width, height, s.samples, total, memory);
        return;
    }
    auto* depth = static_cast<float*>(allocate_buffer(depth_bytes));
    auto* fragments = depth ? static_cast<uint8_t*>(allocate_buffer(fragment_bytes)) : nullptr;
    if (!depth || !fragments) {
        qvl::os::free_large(depth);
        log_error("Render target of %" PRIu32 " x %" PRIu32 " pixels with %" PRId32
                  " samples could not be allocated (%" PRIu64 " bytes)\n",
                  width, height, s.samples, depth_bytes + fragment_bytes);
        return;
    }
    target->depth = depth;
    target->fragments = fragments;
}

void qvl_rt_clear(qvl_target* target) {
    // A target that was refused has no buffers; its size fields alone must not lead to a write.
    if (!target || !target->fragments || !target->depth || !target->shader || target->shader->stride < 1)
        return;
    const size_t count = static_cast<size_t>(target->width) * target->height *
                         static_cast<size_t>(target->num_samples < 0 ? 0 : target->num_samples);
    const size_t stride = static_cast<size_t>(target->shader->stride);
    void (*clear)(void*) = target->shader->clear;
    uint8_t* fragment = target->fragments;
    float* depth = target->depth;
    std::memset(depth, 0, count * sizeof(float)); // 0.0f is all zero bits
    if (clear) {
        for (size_t i = 0; i < count; ++i, fragment += stride) clear(fragment);
    }
}

void qvl_rt_free(qvl_target* target) {
    if (!target) return;
    qvl::os::free_large(target->depth);
    qvl::os::free_large(target->fragments);
    // Nulled so that a second free or a late clear or save finds nothing to touch.
    target->depth = nullptr;
    target->fragments = nullptr;
}

void qvl_update_subsamples(qvl_target* target) {
    if (target) compute_subsamples(target);
}

void qvl_auto_fit(qvl_target* target, float padding) {
    if (!target) return;
    v3f& lo = target->bounds[0];
    v3f& hi = target->bounds[1];
    const float half = 0.5f * std::fmax(hi.x - lo.x, hi.y - lo.y);
    const float cx = 0.5f * (lo.x + hi.x);
    const float cy = 0.5f * (lo.y + hi.y);
    if (std::isfinite(half) && padding < 0.0f && !(half + padding > 0.0f)) {
        // A picture of no area (or turned inside out): the value is to blame, as a mistyped option.
        log_error(
            "Unusable --padding=%g: the fitted square has no area (what is drawn is %g units across, so "
            "the padding must be above %g)\n",
            static_cast<double>(padding), 2.0 * static_cast<double>(half), -static_cast<double>(half));
        qvl::fail_usage();
    }
    lo.x = cx - half - padding;
    hi.x = cx + half + padding;
    lo.y = cy - half - padding;
    hi.y = cy + half + padding;
    target->scale = half + padding;
    compute_subsamples(target);
}

} // extern "C"
