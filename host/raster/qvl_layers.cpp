// The layer rules every drawing extension shares: which filter a layer entry draws with, which
// tool materials it hides, and the fit of the square over what the run's layers show.
#include "raster/qvl_raster.h"

#include "brush/solidgen.h"

#include <array>
#include <cctype>
#include <string_view>

namespace {

// Materials the game never draws. A sealed level sits inside sky brushes whose top faces would
// otherwise cover the whole image, and clip or trigger faces would hide the floors below them.
constexpr std::array<std::string_view, 19> kToolMaterials = {
    "tools/toolsskybox",       "tools/toolsskybox2d",        "tools/toolsnodraw",
    "tools/toolsclip",         "tools/toolsplayerclip",      "tools/toolsnpcclip",
    "tools/toolsgrenadeclip",  "tools/toolstrigger",         "tools/toolshint",
    "tools/toolsskip",         "tools/toolsareaportal",      "tools/toolsoccluder",
    "tools/toolsinvisible",    "tools/toolsinvisibleladder", "tools/toolsblocklight",
    "tools/toolsblockbullets", "tools/toolsblock_los",       "tools/toolsfog",
    "tools/toolsorigin",
};

// The ignore list compares names exactly, and maps spell tool materials in either case.
void ignore_tool_materials() {
    for (std::string_view name : kToolMaterials) {
        std::array<char, 64> lower{};
        std::array<char, 64> upper{};
        for (size_t i = 0; i < name.size() && i + 1 < lower.size(); ++i) {
            const auto c = static_cast<unsigned char>(name[i]);
            lower[i] = static_cast<char>(std::tolower(c));
            upper[i] = static_cast<char>(std::toupper(c));
        }
        vmf_ignore_mat(lower.data());
        vmf_ignore_mat(upper.data());
    }
}

} // namespace

extern "C" {

void qvl_tool_filter(int32_t hide_tools) {
    vmf_clearignore();
    if (hide_tools) ignore_tool_materials();
}

// Whole-map and visgroup layers hide tool faces; class layers draw them, so that trigger-like
// classes (buy zones, bomb targets) show their brushes.
void qvl_layer_prepare(qvl_filter* filter, const qvl_layer* layer) {
    if (!filter || !layer) return;
    if (layer->type == QVL_LAYER_MAP) {
        filter->visgroup = nullptr;
        filter->classname = nullptr;
    } else {
        qvl_filter_update_from_strings(filter, layer);
    }
    qvl_tool_filter(layer->type != QVL_LAYER_CLASSNAME);
}

void qvl_layers_fit(qvl_target* target, vmf_map* map, const qvl_layer* layers, int32_t count, float padding) {
    if (!target || !map || !layers || count < 1) return;
    qvl_filter filter{nullptr, nullptr, 1};
    // The map entry alone stands for the whole map; named layers are what the run shows.
    for (int32_t i = count == 1 ? 0 : 1; i < count; ++i) {
        qvl_layer_prepare(&filter, &layers[i]);
        filter.compute_bounds = 1;
        qvl_vmf_render(target, map, map->root, &filter, nullptr, nullptr);
    }
    qvl_auto_fit(target, padding);
}

} // extern "C"
