// The radar extension's parts: options, the shown set and the fit, the picture, the image files
// and the overview text. Everything here uses only what the host exports.
#pragma once

#include "app/qvl_api.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace radar {

// Sections a radar may have: the game shows a handful of pictures, one per height band.
constexpr size_t kMaxSections = 8;

// f(k) for every k in [0, parts), each once, on up to `threads` of the host's threads
// (qvl_parallel_for: a thread that cannot be started leaves its share to the others). What f
// throws (std::bad_alloc) stops the parts not yet begun and is thrown again here.
template <class F>
void run_parts(uint32_t threads, uint32_t parts, F&& f) {
    struct call {
        F* f;
        std::mutex lock;
        std::exception_ptr error;
    } c{&f, {}, {}};
    qvl_parallel_for(
        threads, parts,
        [](void* user, uint32_t k) -> int32_t {
            auto* c = static_cast<call*>(user);
            try {
                (*c->f)(k);
                return 0;
            } catch (...) {
                const std::lock_guard<std::mutex> hold(c->lock);
                if (!c->error) c->error = std::current_exception();
                return 1;
            }
        },
        &c);
    if (c.error) std::rethrow_exception(c.error);
}

struct options {
    std::vector<float> sections; // split heights, ascending
    bool auto_sections = false;  // sections=auto: the heights are found from the reached floors
    bool keep_skybox = false;
    bool remove_outside = true; // faces looking into the void left out (outside=keep keeps them)
    bool reach = true;          // only what players reach from the spawns (reach=off: all kept)
    bool strict_reach = false;  // reach=strict: the walk's picture even when it reaches little
    bool gbuffer = false;       // also O_radar_all.pfm and .tga of what the pictures show
};

// Reads the -x texts; false (reported, naming the text) when one is unknown or unusable.
bool parse_options(const qvl_api& api, options& out);

// One height band of the level, drawn into a picture of its own.
struct section {
    std::string name; // "default", "lower", "lower2", ...
    float lo;         // lowest height drawn
    float hi;         // highest height drawn
    float altitude_min;
    float altitude_max;
};

// The bands the splits make, top first; every band is clipped to the run's --min/--max.
std::vector<section> make_sections(const options& opts, float min_z, float max_z);

// The nodes of the 3D skybox (the sealed room around sky_camera and what it holds); empty when
// the map has none or the room cannot be told from the level.
std::vector<const vdf_node*> skybox_nodes(vmf_map* map);

// An RGBA picture, 8 bits a channel, top row first (the largest world y).
struct picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
    bool opaque() const;
};

// std::lround of a value under 2^23 in size, rounding halves away from zero, without the library's
// call (one for each of a fragment's values): the value less its whole part is exact there.
inline int32_t round_away(float t) {
    const auto whole = static_cast<int32_t>(t); // towards zero
    const float rest = t - static_cast<float>(whole);
    return whole + (rest >= 0.5f ? 1 : 0) - (rest <= -0.5f ? 1 : 0);
}

// One pixel resolved from its samples (a pixel has at most 8): what its colour is made of.
struct cell {
    float height;  // mean height of the covered samples; NaN where nothing was drawn
    uint8_t shade; // light on the mean normal in 1/128ths, 128 for a flat floor
    uint8_t slope; // rise over run of the mean normal, in 1/64ths (255: 4 or steeper)
    uint8_t drawn; // samples covered, | those of them that are no floor players reach (or walk on) << 4
    uint8_t tints; // samples in a buy zone, | in a bomb target << 4
};
static_assert(sizeof(cell) == 8, "a cell per pixel");

// A pixel's shares of its samples, 0 to 255: covered; of the covered, no floor players reach; in a
// buy zone; in a bomb target.
uint8_t cell_cover(const cell& c, uint32_t samples);
uint8_t cell_obstacle(const cell& c);
uint8_t cell_buy(const cell& c, uint32_t samples);
uint8_t cell_bomb(const cell& c, uint32_t samples);

// A section drawn: a cell per pixel, top row first, what its pictures are composed of.
struct section_cells {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t samples = 1;
    float pixel = 0; // world units a pixel
    std::unique_ptr<cell[]> cells;
    // Room for width x height cells, left unset.
    void allocate(uint32_t w, uint32_t h) {
        width = w, height = h;
        cells.reset(new cell[static_cast<size_t>(w) * h]);
    }
};

// The colours of a section's cells: the height ramp and whether every pixel is covered, found once
// over the whole section (on `threads`); rows() then composes any rows, from several threads at
// once, each with scratch of its own. The cells must outlive it.
class ramp_position;
class section_colours {
public:
    section_colours(const section_cells& cells, uint32_t threads);
    ~section_colours();
    section_colours(const section_colours&) = delete;
    section_colours& operator=(const section_colours&) = delete;
    bool opaque() const;
    // Rows first .. last - 1 as RGBA, 4 bytes a pixel, into out; the outlines look `radius()` rows
    // either side.
    void rows(uint32_t first, uint32_t last, uint8_t* out, std::vector<float>& scratch) const;

private:
    const section_cells& cells_;
    std::unique_ptr<ramp_position> position_;
    uint32_t radius_;
    float reach_;
};

// The whole picture composed at once (the outlines over the whole picture first): the plain form
// of section_colours, for the tests.
picture compose_whole(const section_cells& cells);

// Sets the target's size and sampling pattern as qvl_create_target does, with empty bounds and no
// buffers: the square the pictures share, fitted before anything is drawn.
void fit_geometry(qvl_target& target, uint32_t side, int32_t sampling_mode);
// The fitted square drawn with a shader between heights lo and hi: every drawing of the run has the
// fit's size, samples and sub-sample offsets.
qvl_target drawing_target(const qvl_target& fit, const qvl_shader* shader, float lo, float hi);

// What the pictures show, placed once for every section: the run's layers, and the buy zones and
// bomb targets tinted over them. The lists are drawn per section, each with its height range.
struct scene {
    struct list_free {
        void operator()(qvl_display_list* list) const { qvl_dl_free(list); }
    };
    using list_ptr = std::unique_ptr<qvl_display_list, list_free>;
    list_ptr surfaces;
    list_ptr buy_zones;
    list_ptr bomb_targets;
};

// The brush entities of trigger classes (instances' included): the game never draws them,
// whatever their materials.
std::vector<const vdf_node*> trigger_nodes(vmf_map* map);

// The space of the level (host/space): what the compiler keeps and what players reach.
struct space_view {
    qvl_space* space = nullptr;
    bool outside = false; // faces looking into the void are left out
    bool reach = false;   // the walk from the spawns decides what shows
    int32_t spawns = 0;   // spawns the walk started from
    space_view() = default;
    space_view(const space_view&) = delete;
    space_view& operator=(const space_view&) = delete;
    ~space_view();
};

// Places what the layers show (the host's layer rules, every tools/ material left out of the map and
// visgroup layers), their props with their models loaded (those hanging over the reached floor left
// out), and the tinted classes; lists are null when no memory was left (reported).
scene build_scene(const qvl_api& api, const space_view& view);

// Builds the solid grid, fills it from the entities and walks from the spawns, as the options ask.
bool prepare_space(const qvl_api& api, const options& opts, space_view& out);

// The list's triangles the compiler keeps; box gets their bounds (inverted when none is kept).
scene::list_ptr keep_inside(const space_view& view, const qvl_display_list* list, v3f box[2]);
// When the walk reaches under a tenth of the kept floors' area (and the walk is not strict), warns
// once, naming the spawns and the share, and turns the walk off: the kept floors are then drawn
// and fitted as without it.
void settle_reach(space_view& view, const qvl_display_list* kept, bool strict);
// The box of the reached floors the kept list draws, when the walk reached any.
bool reach_fit(const space_view& view, const qvl_display_list* kept, v3f box[2]);
// The split heights between the storeys of the level, from the floors the walk reached within the
// run's height range that the kept list draws (at most most - 1 of them, ascending); the heights
// chosen, or why there are none, are printed.
std::vector<float> auto_sections(const space_view& view, const qvl_display_list* kept, float min_z,
                                 float max_z, size_t most);
// The kept triangles cut under their columns' cuts for the band (all of them without reachability).
scene::list_ptr cut_for_band(const space_view& view, const qvl_display_list* kept, float lo, float hi);
// A drawn surface at p with that normal height is a floor players reach.
bool reached_floor(const space_view& view, v3f p, float normal_z);
// O_radar_all.pfm and O_radar_all.tga of the list, in the default extension's layout, on the fit.
bool write_gbuffer(const qvl_api& api, const qvl_target& fit, const qvl_display_list* list, float lo,
                   float hi, float lowest);

// Draws one band of the level on the fitted square and composes its picture: the surfaces list
// given (what the band shows), the tints of the scene; with reachability, surfaces that are not
// reached floors in the dark obstacle tone.
bool draw_section(const scene& shown, const qvl_display_list* surfaces, const space_view& view,
                  const qvl_target& fit, const section& band, section_cells& out);

// Whether draw_section keeps a pixel's looked-up floor for its next samples of the same height
// (true, the default) or looks every sample up (the plain form, for the tests).
void set_pixel_floor_reuse(bool reuse);

// The threads' time a section's files took.
struct write_times {
    double png_ms = 0; // filtering and compressing the PNG's rows
    double dds_ms = 0; // compressing the DDS blocks
};

// The section's PNG and DDS, composed and compressed in slabs of rows on `threads` threads (the
// same bytes for any count), each file through the host's output writer (qvl_out_open): put in
// place when complete. False when one is not written (reported with the reason).
bool write_pictures(const char* png_path, const char* dds_path, const section_cells& cells, uint32_t threads,
                    write_times* times);

// The plain forms, for the tests: a whole picture written by libpng alone, and its DDS blocks
// compressed one by one.
bool write_png(const char* path, const picture& pic);
bool write_dds(const char* path, const picture& pic);

// DXT1 (8 bytes a block) or DXT5 (16) blocks of the picture, rows of blocks top first, one by one.
std::vector<uint8_t> dds_blocks(const picture& pic, bool dxt5);

// The overview text's lines after pos_x, pos_y and scale: icon positions and the sections.
std::string overview_extra(vmf_map* map, const qvl_target& fit, const std::vector<section>& bands,
                           const std::vector<const vdf_node*>& hidden);

} // namespace radar
