// The geometry buffer's fragment and shader, shared by the default extension, the radar's geometry
// buffer and the benchmarks, so that every geometry buffer holds the same bytes for the same scene.
#include "raster/qvl_raster.h"

namespace {

// Set by qvl_gbuffer_use before a target is drawn; read on every drawing thread.
float g_fit[4] = {0.0f, 0.0f, 0.0f, 0.0f};
float g_background = 0.0f;

void frag_in_use(void* fragment, const solidgen_vert* triangle, float b0, float b1, float b2) {
    qvl_gbuffer_draw(fragment, triangle, b0, b1, b2, g_fit);
}

void clear_in_use(void* fragment) {
    qvl_gbuffer_blank(fragment, g_background);
}

} // namespace

extern "C" {

const qvl_shader qvl_gbuffer_shader = {static_cast<int32_t>(sizeof(qvl_gbuffer_fragment)), frag_in_use,
                                       clear_in_use};

// Called once for every sample a triangle wins: straight-line arithmetic only.
void qvl_gbuffer_draw(void* fragment, const solidgen_vert* triangle, float b0, float b1, float b2,
                      const float fit[4]) {
    auto* f = static_cast<qvl_gbuffer_fragment*>(fragment);
    const solidgen_vert& v0 = triangle[0];
    const solidgen_vert& v1 = triangle[1];
    const solidgen_vert& v2 = triangle[2];
    const double w0 = b0;
    const double w1 = b1;
    const double w2 = b2;
    f->position.x = static_cast<float>((static_cast<double>(v0.origin.x) - fit[0]) / fit[2]);
    f->position.y = static_cast<float>((static_cast<double>(v0.origin.y) - fit[1]) / fit[3]);
    f->height = static_cast<float>(w0 * v0.position.z + w1 * v1.position.z + w2 * v2.position.z);
    f->normal.x = static_cast<float>(0.5 * (w0 * v0.normal.x + w1 * v1.normal.x + w2 * v2.normal.x) + 0.5);
    f->normal.y = static_cast<float>(0.5 * (w0 * v0.normal.y + w1 * v1.normal.y + w2 * v2.normal.y) + 0.5);
    f->normal.z = static_cast<float>(0.5 * (w0 * v0.normal.z + w1 * v1.normal.z + w2 * v2.normal.z) + 0.5);
    f->coverage = 1.0f;
}

void qvl_gbuffer_blank(void* fragment, float height) {
    auto* f = static_cast<qvl_gbuffer_fragment*>(fragment);
    f->position = {0.0f, 0.0f};
    f->height = height;
    f->normal = {0.5f, 0.5f, 1.0f}; // the upward normal, mapped like drawn normals
    f->coverage = 0.0f;
}

void qvl_gbuffer_use(const float fit[4], float background_height) {
    for (int i = 0; i < 4; ++i) g_fit[i] = fit[i];
    g_background = background_height;
}

} // extern "C"
