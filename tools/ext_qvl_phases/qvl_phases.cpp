// A measuring extension: runs the default extension's whole-target steps one by one through its
// exported functions and logs how long each phase takes, next to the floor of the same work
// (reading the map file, clearing the target once per layer and writing the files) and the floor
// of the banded run (reading the map file and writing the files, no target). The images it writes
// are those of the default extension, drawn into one whole target.
//
//   Quorvel map.vmf [layers] --extension=qvl_phases
#include "app/qvl_api.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

struct substance {
    void* library = nullptr;
    qvl_shader* shader = nullptr;
    float* min_height = nullptr;
    float* remapping_range = nullptr;
    int32_t (*draw_buffers)(qvl_api*, int32_t) = nullptr;
    int32_t (*save_layers)(qvl_api*, const char*) = nullptr;
    void (*ext_exit)(qvl_api*) = nullptr;

    bool open() {
        library = qvl_libopen("qvl_substance");
        if (!library) return false;
        shader = static_cast<qvl_shader*>(qvl_get_proc(library, "shader_gbuffer"));
        min_height = static_cast<float*>(qvl_get_proc(library, "min_height"));
        remapping_range = static_cast<float*>(qvl_get_proc(library, "remapping_range"));
        draw_buffers =
            reinterpret_cast<int32_t (*)(qvl_api*, int32_t)>(qvl_get_proc(library, "draw_buffers"));
        save_layers =
            reinterpret_cast<int32_t (*)(qvl_api*, const char*)>(qvl_get_proc(library, "save_layers"));
        ext_exit = reinterpret_cast<void (*)(qvl_api*)>(qvl_get_proc(library, "qvl_ext_exit"));
        return shader && min_height && remapping_range && draw_buffers && save_layers && ext_exit;
    }
};

substance g_substance;

void report(const char* phase, double ms) {
    log_info("phase %-12s %10.2f ms\n", phase, ms);
}

// Writes the layer files under a scratch name, so the real images stay as drawn.
double time_save(qvl_api* api, const char* name) {
    char kept[sizeof api->output_path];
    std::memcpy(kept, api->output_path, sizeof kept);
    constexpr char suffix[] = ".phases-scratch";
    const size_t n = std::strlen(kept);
    if (n + sizeof suffix > sizeof api->output_path) return 0; // no room for the scratch name
    std::memcpy(api->output_path + n, suffix, sizeof suffix);
    const auto start = clock_type::now();
    g_substance.save_layers(api, name);
    const double ms = ms_since(start);
    char path[600];
    for (const char* ext : {".pfm", ".tga"}) {
        std::snprintf(path, sizeof path, "%s_%s%s", api->output_path, name, ext);
        std::remove(path);
    }
    std::memcpy(api->output_path, kept, sizeof kept);
    return ms;
}

struct floor_files {
    qvl_image_file* pfm;
    qvl_image_file* tga;
};

int32_t save_floor_band(void* user, const qvl_band* band) {
    auto* files = static_cast<floor_files*>(user);
    const int32_t pfm = qvl_band_save(files->pfm, band);
    const int32_t tga = qvl_band_save(files->tga, band);
    return pfm != 0 && tga != 0 ? 0 : 1;
}

// The banded run's floor: reading the map file and writing every layer's files, with no target:
// each band is cleared and resolved into the files on the drawing threads, nothing drawn in it.
double banded_floor(qvl_api* api, int32_t layers) {
    const auto start = clock_type::now();
    int64_t map_size = 0;
    std::free(qvl_textasset_read_s(api->layers[0].name, &map_size));
    qvl_target geometry = api->target;
    geometry.fragments = nullptr;
    geometry.depth = nullptr;
    geometry.shader = g_substance.shader;
    qvl_display_list* empty = qvl_dl_create();
    char pfm[600], tga[600];
    std::snprintf(pfm, sizeof pfm, "%s.phases-scratch_floor.pfm", api->output_path);
    std::snprintf(tga, sizeof tga, "%s.phases-scratch_floor.tga", api->output_path);
    for (int32_t i = 0; i < layers; ++i) {
        floor_files files = {qvl_pfm_open(&geometry, pfm, 0), qvl_tga_open(&geometry, tga, 12, 4)};
        const int32_t drawn =
            files.pfm && files.tga && qvl_render_bands(&geometry, empty, save_floor_band, &files) == 0;
        qvl_image_close(files.pfm, drawn);
        qvl_image_close(files.tga, drawn);
        std::remove(pfm);
        std::remove(tga);
    }
    qvl_dl_free(empty);
    return ms_since(start);
}

} // namespace

extern "C" {
int32_t qvl_ext_main(qvl_api* api);
void qvl_ext_exit(qvl_api* api);

int32_t qvl_ext_main(qvl_api* api) {
    if (!g_substance.open()) {
        log_error("qvl_phases needs ext/qvl_substance.so with its exports\n");
        return 1;
    }
    auto start = clock_type::now();
    vmf_map* again = vmf_init(api->layers[0].name);
    report("map load", ms_since(start));
    vmf_free(again);

    const auto size = static_cast<uint32_t>(api->resolution);
    const int32_t layer_files = api->layer_count == 1 ? 1 : api->layer_count - 1;
    // QVL_PHASES_FLOOR_ONLY=1: only the banded floor, for images whose whole target would not fit
    // in memory.
    if (const char* only = std::getenv("QVL_PHASES_FLOOR_ONLY"); only && std::strcmp(only, "1") == 0) {
        qvl_target_geometry(&api->target, size, size, api->sampling_mode, g_substance.shader);
        g_substance.draw_buffers(api, 1);
        qvl_auto_fit(&api->target, api->padding);
        report("new floor", banded_floor(api, layer_files));
        return 0;
    }

    start = clock_type::now();
    qvl_create_target(&api->target, size, size, api->sampling_mode, g_substance.shader);
    if (!api->target.fragments) return 1;
    qvl_rt_clear(&api->target);
    report("target", ms_since(start));

    start = clock_type::now();
    g_substance.draw_buffers(api, 1);
    qvl_auto_fit(&api->target, api->padding);
    report("bounds pass", ms_since(start));

    start = clock_type::now();
    vmf_load_models(api->map);
    report("model load", ms_since(start));

    qvl_target& t = api->target;
    *g_substance.min_height = std::isfinite(t.bounds[0].z) ? t.bounds[0].z : 0.0f;
    g_substance.remapping_range[0] = t.bounds[0].x;
    g_substance.remapping_range[1] = t.bounds[0].y;
    g_substance.remapping_range[2] = static_cast<float>(static_cast<double>(t.bounds[1].x) - t.bounds[0].x);
    g_substance.remapping_range[3] = static_cast<float>(static_cast<double>(t.bounds[1].y) - t.bounds[0].y);
    t.bounds[0].z = api->min_z;
    t.bounds[1].z = api->max_z;
    qvl_rt_clear(&api->target);

    // One layer at a time through the default extension's own draw loop: a record holding only the
    // map entry draws "all", one with the map and layer i draws layer i.
    int32_t failed = 0;
    double total_draw = 0, total_write = 0;
    const int32_t count = api->layer_count;
    qvl_layer layers[QVL_MAX_LAYERS];
    std::memcpy(layers, api->layers, sizeof layers);
    for (int32_t i = count == 1 ? 0 : 1; i < count; ++i) {
        const char* name = count == 1 ? "all" : layers[i].name;
        if (count > 1) api->layers[1] = layers[i];
        api->layer_count = count == 1 ? 1 : 2;
        start = clock_type::now();
        failed |= g_substance.draw_buffers(api, 0);
        const double draw_and_write = ms_since(start);
        const double write = time_save(api, name);
        char label[64];
        std::snprintf(label, sizeof label, "draw %.40s", name);
        report(label, draw_and_write - write);
        total_draw += draw_and_write - write;
        total_write += write;
    }
    std::memcpy(api->layers, layers, sizeof layers);
    api->layer_count = count;
    report("draw (all)", total_draw);
    report("writing", total_write);

    // The floor: the same run without any geometry work, on a target of its own so that its first
    // touch of the memory is counted too.
    start = clock_type::now();
    int64_t map_size = 0;
    char* text = qvl_textasset_read_s(api->layers[0].name, &map_size);
    std::free(text);
    // The drawn target goes first, so that the floor's own does not double the peak memory.
    qvl_target drawn = api->target;
    qvl_rt_free(&drawn);
    api->target = qvl_target{};
    qvl_create_target(&api->target, size, size, api->sampling_mode, g_substance.shader);
    api->target.bounds[0] = drawn.bounds[0];
    api->target.bounds[1] = drawn.bounds[1];
    qvl_auto_fit(&api->target, 0);
    for (int32_t i = count == 1 ? 0 : 1; i < count; ++i) {
        qvl_rt_clear(&api->target);
        time_save(api, "floor");
    }
    qvl_rt_free(&api->target);
    api->target = drawn;
    report("floor", ms_since(start));

    report("new floor", banded_floor(api, layer_files));
    return failed;
}

void qvl_ext_exit(qvl_api* api) {
    if (g_substance.ext_exit) g_substance.ext_exit(api);
    if (g_substance.library) qvl_libclose(g_substance.library);
}
}
