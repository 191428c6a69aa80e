// The default extension: renders every requested layer into a geometry buffer (origin position,
// height, normal, coverage) and writes each layer as a PFM and a TGA image. It binds to the host's
// exported functions by name when the host loads it, and owns nothing but the shader (over the
// host's geometry buffer fragment), the two fit values and the control flow.
#include "app/qvl_api.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <mutex>

namespace {

constexpr uint32_t plugin_api_version = 1;
constexpr int32_t pfm_offset = QVL_GBUFFER_PFM_OFFSET;
constexpr int32_t tga_offset = QVL_GBUFFER_TGA_OFFSET;
constexpr uint32_t tga_channels = QVL_GBUFFER_TGA_CHANNELS;

int32_t layer_limit(const qvl_api* api) {
    return api->layer_count > QVL_MAX_LAYERS ? QVL_MAX_LAYERS : api->layer_count;
}

// The host's layer rule: the filter and the tool materials hidden for the entry.
void prepare_layer(qvl_filter* filter, const qvl_layer* layer) {
    const int32_t compute_bounds = filter->compute_bounds;
    qvl_layer_prepare(filter, layer);
    filter->compute_bounds = compute_bounds;
}

void render_layer(qvl_api* api, qvl_filter* filter, const qvl_layer* layer) {
    prepare_layer(filter, layer);
    qvl_vmf_render(&api->target, api->map, api->map->root, filter, nullptr, nullptr);
}

// The host's progress bar over the layers' rows as their bands are drawn and written, on a terminal
// only: a log kept in a file or read through a pipe gets none of it.
struct draw_progress {
    bool shown = false;
    float layers = 1.0f;
    float layer = 0.0f; // layers already done
    float height = 1.0f;
    std::atomic<uint32_t> rows{0};
    std::mutex drawing; // one thread draws the bar at a time; the others skip their update
    int percent = -1;   // last drawn, under the lock: the bar is redrawn only when it changes

    void begin(int32_t count, uint32_t image_height) {
        shown = qvl_prog_wanted() != 0;
        layers = static_cast<float>(count);
        height = static_cast<float>(image_height == 0 ? 1 : image_height);
        if (shown) qvl_prog_begin("Drawing");
        // No bar yet: the drawing's first line comes before its first band.
        rows.store(0);
    }
    void next_layer(int32_t done) {
        layer = static_cast<float>(done);
        rows.store(0);
        if (shown) qvl_prog_update(layer / layers);
    }
    void band_written(uint32_t band_rows) {
        rows.fetch_add(band_rows);
        if (!shown || !drawing.try_lock()) return;
        // Read under the lock, so the bar never moves back.
        const float progress = (layer + static_cast<float>(rows.load()) / height) / layers;
        const int now = static_cast<int>(static_cast<double>(progress) * 100.0);
        if (now != percent) qvl_prog_update(progress);
        percent = now;
        drawing.unlock();
    }
    void end() {
        if (shown) qvl_prog_end();
    }
};

// The layer's two files, open while its bands are drawn.
struct layer_files {
    qvl_image_file* pfm = nullptr;
    qvl_image_file* tga = nullptr;
    draw_progress* progress = nullptr;
};

// Called on the drawing threads, one band at a time each: the band's rows go straight to both files.
int32_t save_band(void* user, const qvl_band* band) {
    auto* files = static_cast<layer_files*>(user);
    // Both files take the band even when one of them failed, as the whole-target writers each
    // write what they can.
    const int32_t pfm = files->pfm ? qvl_band_save(files->pfm, band) : 0;
    const int32_t tga = files->tga ? qvl_band_save(files->tga, band) : 0;
    files->progress->band_written(band->rows);
    return pfm == 0 && tga == 0 ? 1 : 0;
}

// The layer's PFM path, O_<name>.pfm, in path: its length, or 0 when the layer has no name or the
// path does not fit (both reported). The TGA path has ".tga" over the last four bytes, so it fits too.
int layer_pfm_path(const qvl_api* api, const char* name, char (&path)[512]) {
    if (name == nullptr) {
        log_error("Layer without a name: its files are not written\n");
        return 0;
    }
    const int n = std::snprintf(path, sizeof path, "%s_%s.pfm", api->output_path, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        log_error("Output path for layer '%s' does not fit in %zu bytes: its files are not written\n", name,
                  sizeof path - 1);
        return 0;
    }
    return n;
}

// Draws one layer's display list in bands, writing the files as the bands complete; 1 when both
// files were written.
int32_t draw_layer_bands(qvl_api* api, const qvl_display_list* list, const char* name,
                         draw_progress& progress) {
    char path[512];
    const int n = layer_pfm_path(api, name, path);
    if (n == 0) return 0;
    layer_files files;
    files.progress = &progress;
    files.pfm = qvl_pfm_open(&api->target, path, pfm_offset);
    std::snprintf(path + n - 4, 5, ".tga");
    files.tga = qvl_tga_open(&api->target, path, tga_offset, tga_channels);
    int32_t drawn = 0;
    if (files.pfm != nullptr || files.tga != nullptr)
        drawn = qvl_render_bands(&api->target, list, save_band, &files) == 0;
    const int32_t pfm_written = qvl_image_close(files.pfm, drawn);
    const int32_t tga_written = qvl_image_close(files.tga, drawn);
    return pfm_written != 0 && tga_written != 0 ? 1 : 0;
}

// Each layer's display list, recorded by the bounds pass: one walk per layer both fits the image
// and collects what it draws. Entry 0 is the whole map when the record names no layers.
struct layer_lists {
    qvl_display_list* lists[QVL_MAX_LAYERS] = {};
    layer_lists() = default;
    layer_lists(const layer_lists&) = delete;
    layer_lists& operator=(const layer_lists&) = delete;
    ~layer_lists() {
        for (qvl_display_list* list : lists) qvl_dl_free(list);
    }
};

// The bounds pass over the requested layers with the filters of draw_buffers, recording each
// layer's list; false when a list could not be made (reported).
bool record_layers(qvl_api* api, layer_lists& out) {
    qvl_filter filter{nullptr, nullptr, 1};
    const int32_t count = layer_limit(api);
    // The map entry alone stands for the whole map, as in qvl_layers_fit.
    for (int32_t i = count == 1 ? 0 : 1; i < count; ++i) {
        prepare_layer(&filter, &api->layers[i]);
        out.lists[i] = qvl_dl_create();
        if (out.lists[i] == nullptr) {
            log_error("No memory for a layer's display list\n");
            return false;
        }
        qvl_dl_vmf_bounds(out.lists[i], &api->target, api->map, api->map->root, &filter, nullptr, nullptr);
    }
    return true;
}

// Draws and writes every layer in bands; 0 when every layer file was written.
int32_t draw_bands(qvl_api* api, const layer_lists& recorded) {
    const int32_t count = layer_limit(api);
    draw_progress progress;
    progress.begin(count == 1 ? 1 : count - 1, api->target.height);
    if (count == 1) {
        const int32_t written = draw_layer_bands(api, recorded.lists[0], "all", progress);
        progress.end();
        return written == 0 ? 1 : 0;
    }
    int32_t failed = 0;
    for (int32_t i = 1; i < count; ++i) {
        if (draw_layer_bands(api, recorded.lists[i], api->layers[i].name, progress) == 0) failed = 1;
        progress.next_layer(i);
    }
    progress.end();
    return failed;
}

} // namespace

extern "C" {

// Forward declarations so that every export has C linkage and a prototype.
int32_t qvl_ext_main(qvl_api* api);
void qvl_ext_exit(qvl_api* api);
int32_t draw_buffers(qvl_api* api, int32_t compute_bounds);
int32_t save_layers(qvl_api* api, const char* name);
void frag_gbuffer(void* fragment, const solidgen_vert* triangle, float b0, float b1, float b2);
void frag_gbuffer_clear(void* fragment);

float min_height = 0.0f;
float remapping_range[4] = {0.0f, 0.0f, 0.0f, 0.0f};
qvl_shader shader_gbuffer = {static_cast<int32_t>(sizeof(qvl_gbuffer_fragment)), frag_gbuffer,
                             frag_gbuffer_clear};

// The host's geometry buffer fragment, on this extension's fit and background height.
void frag_gbuffer(void* fragment, const solidgen_vert* triangle, float b0, float b1, float b2) {
    qvl_gbuffer_draw(fragment, triangle, b0, b1, b2, remapping_range);
}

void frag_gbuffer_clear(void* fragment) {
    qvl_gbuffer_blank(fragment, min_height);
}

// Returns 1 when both files of the layer were written; each failure has been reported.
int32_t save_layers(qvl_api* api, const char* name) {
    char path[512];
    const int n = layer_pfm_path(api, name, path);
    if (n == 0) return 0;
    const int32_t pfm_written = qvl_rt_save_c32f(&api->target, path, pfm_offset);
    std::snprintf(path + n - 4, 5, ".tga");
    const int32_t tga_written = qvl_rt_save_tga(&api->target, path, tga_offset, tga_channels);
    return pfm_written != 0 && tga_written != 0 ? 1 : 0;
}

// compute_bounds non-zero: one bounds pass over the requested layers. Zero: draw, save and clear
// every layer. Returns 0 when every layer file was written.
int32_t draw_buffers(qvl_api* api, int32_t compute_bounds) {
    qvl_filter filter{nullptr, nullptr, compute_bounds};
    const int32_t count = layer_limit(api);
    if (count == 1) {
        render_layer(api, &filter, &api->layers[0]);
        if (compute_bounds == 0 && save_layers(api, "all") == 0) return 1;
        return 0;
    }
    int32_t failed = 0;
    for (int32_t i = 1; i < count; ++i) {
        render_layer(api, &filter, &api->layers[i]);
        if (compute_bounds != 0) continue;
        if (save_layers(api, api->layers[i].name) == 0) failed = 1;
        qvl_rt_clear(&api->target);
    }
    return failed;
}

// Returns 0 when every layer file was written, non-zero when the record was refused or a file could
// not be written. The layers are drawn in bands: the record's target holds the image's geometry for
// the radar text, never a buffer of samples.
int32_t qvl_ext_main(qvl_api* api) {
    if (api->api_version > plugin_api_version) {
        log_warn("API Version out of date. Host: %u, Plugin: %u\n", api->api_version, plugin_api_version);
        return 1;
    }
    if (api->ext_option_count > 0) {
        log_error("qvl_substance takes no extension options: '%s'\n", api->ext_options[0]);
        return QVL_EXT_BAD_OPTION;
    }
    if (api->map == nullptr || api->map->root == nullptr) {
        log_warn("No map in the run record: nothing drawn\n");
        return 1;
    }
    if (api->resolution < 1) {
        // Leave the target as untouched as the host gave it, so that no radar text is written for a
        // square that was never fitted.
        log_error("Render target of %d x %d pixels refused: width and height must be at least 1\n",
                  api->resolution, api->resolution);
        return 1;
    }
    const auto size = static_cast<uint32_t>(api->resolution);
    qvl_target_geometry(&api->target, size, size, api->sampling_mode, &shader_gbuffer);

    // The bounds pass records what each layer draws; the props' triangles go in once their models
    // are loaded.
    layer_lists recorded;
    if (!record_layers(api, recorded)) return 1;
    qvl_auto_fit(&api->target, api->padding);
    // A padding that leaves the square no area has been reported by the fit.
    if (api->padding < 0.0f && std::isfinite(api->target.scale) && !(api->target.scale > 0.0f))
        return QVL_EXT_BAD_OPTION;
    vmf_load_models(api->map);
    for (qvl_display_list* list : recorded.lists) qvl_dl_place_props(list, api->map);

    qvl_target& t = api->target;
    const v3f lo = t.bounds[0];
    const v3f hi = t.bounds[1];
    if (std::isfinite(lo.z)) {
        min_height = lo.z;
    } else {
        // Nothing was found to draw; a background at infinite height would only poison the images.
        min_height = 0.0f;
        log_warn("The requested layers hold no geometry: the images stay empty\n");
    }
    remapping_range[0] = lo.x;
    remapping_range[1] = lo.y;
    remapping_range[2] = static_cast<float>(static_cast<double>(hi.x) - lo.x);
    remapping_range[3] = static_cast<float>(static_cast<double>(hi.y) - lo.y);

    // Only heights within the options' range are drawn.
    t.bounds[0].z = api->min_z;
    t.bounds[1].z = api->max_z;

    return draw_bands(api, recorded);
}

void qvl_ext_exit(qvl_api* api) {
    qvl_rt_free(&api->target);
    api->target.fragments = nullptr;
    api->target.depth = nullptr;
    qvl_tool_filter(0);
}

} // extern "C"
