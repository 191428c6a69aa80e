// The radar extension: turns the map into the pictures and the overview text the game shows
// (`O_radar.dds`, `O_radar.png`, `O.txt`, and one picture pair per lower section).
//
//   Quorvel map.vmf [layers] --extension=qvl_radar [-x sections=Z1,Z2] [-x skybox=keep]
#include "radar.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace radar {

namespace {

constexpr uint32_t kPluginApiVersion = 1;
// The game reads radar pictures whose sides are powers of two in this range.
constexpr int32_t kMinSide = 64;
constexpr int32_t kMaxSide = 4096;

bool power_of_two_side(int32_t side) {
    return side >= kMinSide && side <= kMaxSide && (side & (side - 1)) == 0;
}

// Joins a band's height range with the run's --min/--max.
section clipped(std::string name, float lo, float hi, float min_z, float max_z) {
    // Altitudes the game compares the player's height with; the open ends stand for the whole
    // world's height.
    constexpr float kWorldHalf = 16384.0f;
    section s{std::move(name), std::fmax(lo, min_z), std::fmin(hi, max_z),
              std::isfinite(lo) ? lo : -kWorldHalf, std::isfinite(hi) ? hi : kWorldHalf};
    return s;
}

std::string section_name(size_t index) {
    if (index == 0) return "default";
    if (index == 1) return "lower";
    return "lower" + std::to_string(index);
}

// O_radar.dds for the default section, O_<name>_radar.dds for the others.
bool picture_path(const qvl_api& api, const section& band, const char* extension, char (&path)[600]) {
    const bool top = band.name == "default";
    const int n = top ? std::snprintf(path, sizeof path, "%s_radar.%s", api.output_path, extension)
                      : std::snprintf(path, sizeof path, "%s_%s_radar.%s", api.output_path, band.name.c_str(),
                                      extension);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        log_error("Output path for the %s section does not fit in %zu bytes: its pictures are not written\n",
                  band.name.c_str(), sizeof path - 1);
        return false;
    }
    return true;
}

bool write_overview(const qvl_api& api, const qvl_target& fit, const std::vector<section>& bands,
                    const std::vector<const vdf_node*>& hidden) {
    char path[600];
    const int n = std::snprintf(path, sizeof path, "%s.txt", api.output_path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        log_error("The overview text path '%s.txt' does not fit in %zu bytes; it is not written\n",
                  api.output_path, sizeof path - 1);
        return false;
    }
    const std::string extra = overview_extra(api.map, fit, bands, hidden);
    return qvl_write_txt_with(path, api.map_name, &fit, extra.c_str()) != 0;
}

// Memory the threads freed (the walk's parts of the level, the bands' buffers) stays with the C
// library's heap of each thread; handed back to the system before the picture's cells are allocated
// and before its files are composed, it does not add to the run's peak.
void hand_back_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace

std::vector<section> make_sections(const options& opts, float min_z, float max_z) {
    std::vector<section> bands;
    const std::vector<float>& z = opts.sections;
    float hi = INFINITY;
    for (size_t k = z.size(); k-- > 0;) {
        bands.push_back(clipped(section_name(bands.size()), z[k], hi, min_z, max_z));
        // A surface exactly at a split height belongs to the band above it.
        hi = std::nextafter(z[k], -INFINITY);
    }
    bands.push_back(clipped(section_name(bands.size()), -INFINITY, hi, min_z, max_z));
    if (!z.empty()) bands.back().altitude_max = z.front();
    return bands;
}

} // namespace radar

extern "C" {

int32_t qvl_ext_main(qvl_api* api);
void qvl_ext_exit(qvl_api* api);

int32_t qvl_ext_main(qvl_api* api) {
    using namespace radar;
    if (api->api_version > kPluginApiVersion) {
        log_warn("API Version out of date. Host: %u, Plugin: %u\n", api->api_version, kPluginApiVersion);
        return 1;
    }
    options opts;
    if (!parse_options(*api, opts)) return QVL_EXT_BAD_OPTION;
    if (!power_of_two_side(api->resolution)) {
        log_error("qvl_radar: resolution %d is not usable; radar pictures are a power of two from %d to %d "
                  "pixels\n",
                  api->resolution, kMinSide, kMaxSide);
        return QVL_EXT_BAD_OPTION;
    }
    if (api->map == nullptr || api->map->root == nullptr) {
        log_warn("No map in the run record: nothing drawn\n");
        return 1;
    }

    // What the pictures show and the square they share are decided here, once for every section.
    const std::vector<const vdf_node*> hidden =
        opts.keep_skybox ? std::vector<const vdf_node*>{} : skybox_nodes(api->map);
    if (!hidden.empty()) log_verbose("qvl_radar: the 3D skybox (%zu objects) is left out\n", hidden.size());
    // Triggers are not drawn either, unless a class layer asks for a class by name.
    std::vector<const vdf_node*> unseen = hidden;
    bool class_layer = false;
    for (int32_t i = 1; i < std::min(api->layer_count, int32_t{QVL_MAX_LAYERS}); ++i)
        class_layer = class_layer || api->layers[i].type == QVL_LAYER_CLASSNAME;
    if (!class_layer) {
        const std::vector<const vdf_node*> triggers = trigger_nodes(api->map);
        unseen.insert(unseen.end(), triggers.begin(), triggers.end());
    }
    qvl_scene_hide(unseen.data(), static_cast<uint32_t>(unseen.size()));

    auto clock = std::chrono::steady_clock::now();
    const auto lap = [&clock] {
        const auto now = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - clock).count();
        clock = now;
        return ms;
    };
    space_view view;
    if (!prepare_space(*api, opts, view)) return 1;
    log_verbose("qvl_radar: the level's space filled and walked in %.1f ms\n", lap());

    // What the pictures show is placed once; the fit is the box of the reached floors when players
    // reach any, else of what the outside step kept (tools/ materials are in neither).
    scene shown = build_scene(*api, view);
    v3f kept_box[2];
    shown.surfaces = keep_inside(view, shown.surfaces.get(), kept_box);
    settle_reach(view, shown.surfaces.get(), opts.strict_reach);
    // What the compiler keeps is decided: the solid grid and its fill are no longer needed.
    qvl_space_drop_grid(view.space);
    log_verbose("qvl_radar: scene placed in %.1f ms\n", lap());
    qvl_target fit{};
    const auto side = static_cast<uint32_t>(api->resolution);
    fit_geometry(fit, side, api->sampling_mode);
    v3f box[2];
    if (!reach_fit(view, shown.surfaces.get(), box)) std::memcpy(box, kept_box, sizeof box);
    if (!(box[0].x <= box[1].x)) {
        log_warn("The requested layers hold no geometry: the pictures stay empty\n");
        box[0] = {0, 0, 0};
        box[1] = {0, 0, 0};
    }
    fit.bounds[0] = box[0];
    fit.bounds[1] = box[1];
    qvl_auto_fit(&fit, api->padding);
    if (!(fit.scale > 0.0f) && api->padding < 0.0f)
        return QVL_EXT_BAD_OPTION; // a padding leaving no area, reported

    if (opts.auto_sections)
        opts.sections = auto_sections(view, shown.surfaces.get(), api->min_z, api->max_z, kMaxSections);
    const std::vector<section> bands = make_sections(opts, api->min_z, api->max_z);
    // The host's drawing threads (-j) compress the pictures too.
    const auto threads = static_cast<uint32_t>(std::max(1, qvl_thread_count()));
    int32_t failed = 0;
    for (const section& band : bands) {
        const scene::list_ptr cut = cut_for_band(view, shown.surfaces.get(), band.lo, band.hi);
        hand_back_memory();
        section_cells drawn;
        if (!draw_section(shown, cut.get(), view, fit, band, drawn)) {
            failed = 1;
            continue;
        }
        hand_back_memory();
        const double drawn_ms = lap();
        char png[600], dds[600];
        write_times times;
        if (!picture_path(*api, band, "png", png) || !picture_path(*api, band, "dds", dds) ||
            !write_pictures(png, dds, drawn, threads, &times))
            failed = 1;
        log_verbose(
            "qvl_radar: %s section drawn in %.1f ms, composed and written in %.1f ms (of the threads' "
            "time, PNG rows compressed in %.1f ms, DDS blocks in %.1f ms) on %u threads\n",
            band.name.c_str(), drawn_ms, lap(), times.png_ms, times.dds_ms, threads);
    }
    if (opts.gbuffer) {
        // The whole height range the run draws, as the pictures show it together.
        const float lo = api->min_z, hi = api->max_z;
        const scene::list_ptr cut = cut_for_band(view, shown.surfaces.get(), lo, hi);
        if (!write_gbuffer(*api, fit, cut.get(), lo, hi, kept_box[0].z)) failed = 1;
    }

    // The host's plain text would replace the full one; this extension writes it whole.
    if (api->write_txt) {
        if (!write_overview(*api, fit, bands, hidden)) failed = 1;
        api->write_txt = 0;
    }
    qvl_scene_hide(nullptr, 0);
    return failed;
}

void qvl_ext_exit(qvl_api* api) {
    (void)api;
    qvl_scene_hide(nullptr, 0);
    qvl_tool_filter(0);
}

} // extern "C"
