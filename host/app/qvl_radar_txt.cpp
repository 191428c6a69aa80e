// The radar text: the overview description the game reads beside the layer images.
#include "app/qvl_api.h"
#include "core/qvl_out_file.hpp"
#include "core/qvl_outputs.hpp"

#include <cstdio>

extern "C" int32_t qvl_write_txt_with(const char* path, const char* name, const qvl_target* target,
                                      const char* extra) {
    if (target->width == 0) {
        // The extension never created its target (it refused the record, or drew nothing), so
        // there is no fitted square to describe.
        log_warn("No render target was created; the radar text '%s' is not written\n", path);
        return 0;
    }
    qvl::out_file out(path);
    FILE* file = out.text_stream(); // the game's own files end their lines as the platform does
    if (!file) {
        qvl::report_unwritten(path, out.error());
        return 0;
    }
    // The game places the image by its top-left corner (min x, max y) and scales by the world
    // size of one pixel.
    const double pos_x = target->bounds[0].x;
    const double pos_y = target->bounds[1].y;
    const double scale = 2.0 * static_cast<double>(target->scale) / static_cast<double>(target->width);
    std::fprintf(file, "\"%s\"\n{\n", name);
    std::fprintf(file, "\t\"material\" \"overviews/%s\"\n", name);
    std::fprintf(file, "\t\"pos_x\" \"%.8f\"\n", pos_x);
    std::fprintf(file, "\t\"pos_y\" \"%.8f\"\n", pos_y);
    std::fprintf(file, "\t\"scale\" \"%.8f\"\n", scale);
    if (extra) std::fputs(extra, file);
    std::fprintf(file, "}\n");
    if (!out.commit()) {
        qvl::report_unwritten(path, out.error());
        return 0;
    }
    qvl::note_output(path, false);
    return 1;
}

extern "C" int32_t qvl_write_txt(const char* path, const char* name, const qvl_target* target) {
    return qvl_write_txt_with(path, name, target, nullptr);
}
