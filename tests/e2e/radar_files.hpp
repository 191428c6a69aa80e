// A radar run's files read back for end-to-end checks: the overview text's numbers, the geometry
// buffer (-x gbuffer=1: heights and coverage of what the picture shows) and, when a picture is
// named and Pillow can read it, that PNG; world points placed by the text's corner and scale.
#pragma once

#include "app/qvl_api.h"
#include "e2e/image_read.hpp"
#include "e2e/radar_read.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qvl_test {

struct radar_files {
    std::map<std::string, double> txt;
    std::optional<pfm_image> pfm;
    std::optional<tga_image> tga;
    std::optional<rgba_image> png;

    // `picture`: the PNG's suffix after the prefix, or empty to leave the picture unread.
    explicit radar_files(const std::filesystem::path& prefix, const std::string& picture = "_radar.png") {
        if (vdf_node* root = vdf_open_file((prefix.string() + ".txt").c_str())) {
            if (vdf_node* block = vdf_next(root, nullptr, nullptr)) {
                for (uint32_t i = 0; i < qvl_sb_count(block->pairs); ++i) {
                    char* end = nullptr;
                    const double v = std::strtod(block->pairs[i].value, &end);
                    if (end && *end == '\0') txt[block->pairs[i].key] = v;
                }
            }
            vdf_free_r(root);
        }
        pfm = read_pfm(prefix.string() + "_radar_all.pfm");
        tga = read_tga(prefix.string() + "_radar_all.tga");
        if (pfm && !picture.empty() && have_pillow())
            png = decode_with_pillow(prefix.string() + picture, pfm->width, pfm->height);
    }
    bool ok() const { return pfm && tga && txt.count("scale"); }
    bool pixel(double x, double y, uint32_t& px, uint32_t& py) const {
        const double s = txt.at("scale");
        const double fx = (x - txt.at("pos_x")) / s, fy = (txt.at("pos_y") - y) / s;
        if (!(fx >= 0 && fy >= 0 && fx < pfm->width && fy < pfm->height)) return false;
        px = static_cast<uint32_t>(fx), py = static_cast<uint32_t>(fy);
        return true;
    }
    bool covered(double x, double y) const {
        uint32_t px, py;
        return pixel(x, y, px, py) && tga->at(px, py)[3] > 0;
    }
    // The height shown at a world point, NaN where nothing is.
    float height(double x, double y) const {
        uint32_t px, py;
        if (!pixel(x, y, px, py) || tga->at(px, py)[3] == 0) return NAN;
        return pfm->at(px, py)[2];
    }
    const uint8_t* colour(double x, double y) const {
        uint32_t px, py;
        return png && pixel(x, y, px, py) ? png->at(px, py) : nullptr;
    }
};

} // namespace qvl_test
