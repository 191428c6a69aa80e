// The radar picture: what the layers show drawn top-down on the fitted square, resolved per pixel
// into height, light and coverage, then coloured along a height ramp, shaded, outlined where a
// player cannot walk on, and tinted where buy zones and bomb targets lie.
#include "radar.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace radar {

namespace {

// A step at least this high (world units) cannot be walked up, so it reads as a wall.
constexpr float kStepHeight = 24.0f;
// Surfaces steeper than the steepest walkable slope (normal z below this) are walls.
constexpr float kWalkableNormalZ = 0.7f;
// Buy zones and bomb targets are volumes whose drawn face is their top; it may stand this far
// above the highest floor of the section it belongs to.
constexpr float kVolumeReach = 256.0f;
// The rasterizer stores height + this offset; a cleared sample holds 0.
constexpr float kDepthOffset = 16385.0f;
// Props go into the surfaces list as batches whose origin has this height: no shader of the radar
// reads an origin's height otherwise, so a fragment tells a prop from a brush by it.
constexpr float kPropMark = -1.0e30f;
// A prop whose origin and upward faces all hang a player's height above the reached floor under it
// (a lamp, a sign on a wall) stands in nobody's way.
constexpr float kOverhead = 72.0f;
// The walk steps up this high; a prop's top at most this far over the reached floor under it is a
// floor players get onto, as a brush of its shape would be.
constexpr float kStepUp = 64.0f;
constexpr m4x3f kIdentity = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};

struct rgb {
    float r, g, b;
};

rgb mix(rgb a, rgb b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Low floors dark, high floors light, with a cool-to-warm turn so neighbouring levels stay apart.
// The lowest stop, in the darkest light a floor gets (kFloorLight), stays 21.8 apart (CIE76, in
// Lab) from the obstacle tone and 30 from the outline, so no floor reads as a wall.
struct ramp_stop {
    float at;
    rgb colour;
};
constexpr ramp_stop kRamp[] = {
    {0.00f, {70, 92, 118}}, {0.35f, {98, 126, 142}}, {0.70f, {160, 176, 162}}, {1.00f, {238, 232, 208}}};

constexpr rgb kOutline = {14, 16, 20};
// What stands in the way: walls, slopes too steep to walk, roofs and crates nobody gets onto.
constexpr rgb kObstacle = {30, 33, 40};
// How far the light from the north-west darkens or brightens a floor: a shade of s (1 flat, from
// 0.2 facing away to 1.4 facing the light) multiplies its colour by 1 + kFloorLight * (s - 1).
constexpr float kFloorLight = 0.2f;
constexpr rgb kBuyZone = {70, 210, 96};
constexpr rgb kBombTarget = {236, 72, 52};

rgb ramp(float t) {
    for (size_t i = 1; i < std::size(kRamp); ++i) {
        if (t <= kRamp[i].at) {
            const float span = kRamp[i].at - kRamp[i - 1].at;
            return mix(kRamp[i - 1].colour, kRamp[i].colour, (t - kRamp[i - 1].at) / span);
        }
    }
    return kRamp[std::size(kRamp) - 1].colour;
}

// Light from the north-west (-x, +y) and above; a flat floor gets a shade of exactly 1.
const v3f kLight = [] {
    const float x = -1.0f, y = 1.0f, z = 1.5f;
    const float len = std::sqrt(x * x + y * y + z * z);
    return v3f{x / len, y / len, z / len};
}();

// Main pass fragment: the interpolated normal at 16 bits a component, and whether a prop drew it.
// The height is the depth buffer's, so the fragment stays small at large sizes.
struct surface_fragment {
    int16_t n[3];
    int16_t prop;
};
static_assert(sizeof(surface_fragment) == 8, "surface fragment stride");

int16_t quantise(float v) {
    if (!(v == v)) return 0; // NaN
    v = std::clamp(v, -1.0f, 1.0f);
    return static_cast<int16_t>(round_away(v * 32767.0f));
}

void frag_surface(void* fragment, const solidgen_vert* t, float b0, float b1, float b2) {
    auto* f = static_cast<surface_fragment*>(fragment);
    f->n[0] = quantise(b0 * t[0].normal.x + b1 * t[1].normal.x + b2 * t[2].normal.x);
    f->n[1] = quantise(b0 * t[0].normal.y + b1 * t[1].normal.y + b2 * t[2].normal.y);
    f->n[2] = quantise(b0 * t[0].normal.z + b1 * t[1].normal.z + b2 * t[2].normal.z);
    f->prop = t[0].origin.z == kPropMark ? 1 : 0;
}

void clear_surface(void* fragment) {
    std::memset(fragment, 0, sizeof(surface_fragment));
}

// Coverage passes need only the depth buffer.
void frag_none(void*, const solidgen_vert*, float, float, float) {}
void clear_none(void*) {}

const qvl_shader kSurfaceShader = {static_cast<int32_t>(sizeof(surface_fragment)), frag_surface,
                                   clear_surface};
const qvl_shader kCoverageShader = {1, frag_none, clear_none};

// Runs f(first, last) over [0, count) split in contiguous parts, one per thread.
template <class F>
void parallel_rows(uint32_t count, uint32_t threads, F&& f) {
    threads = std::max<uint32_t>(1, std::min(threads, count));
    if (threads == 1) {
        f(0u, count);
        return;
    }
    run_parts(threads, threads, [&f, count, threads](uint32_t k) {
        f(static_cast<uint32_t>(uint64_t{count} * k / threads),
          static_cast<uint32_t>(uint64_t{count} * (k + 1) / threads));
    });
}

// Every drawing of the picture goes through here: a list drawn between heights lo and hi on the
// fitted square with the shader, in bands of the image on the host's drawing threads, each band
// handed to take(band) on the thread that drew it. Bands cover disjoint rows, so take may write its
// rows of a shared buffer without locks.
template <class Take>
bool draw_list(const qvl_target& fit, const qvl_display_list* list, const qvl_shader* shader, float lo,
               float hi, Take&& take) {
    if (!list) return false;
    const qvl_target t = drawing_target(fit, shader, lo, hi);
    const auto resolve = [](void* user, const qvl_band* band) -> int32_t {
        (*static_cast<Take*>(user))(*band);
        return 0;
    };
    return qvl_render_bands(&t, list, resolve, &take) == 0;
}

// A prop's upward face is a floor where it stands no higher than a step over the reached floor under
// it (a crate's top); the walk itself never stands on props.
bool prop_floor(const space_view& view, v3f p, float normal_z) {
    float floor = 0;
    return normal_z >= kWalkableNormalZ &&
           qvl_space_reach_floor(view.space, p.x, p.y, p.z + 1.0f, &floor) == 1 && p.z - floor <= kStepUp;
}

bool g_pixel_floors = true;

uint8_t share(uint32_t part, uint32_t whole) {
    return static_cast<uint8_t>((part * 255u + whole / 2) / whole);
}

void resolve_surface(const qvl_band& band, cell* cells, const space_view& view) {
    const qvl_target& t = *band.target;
    const bool reach = view.reach && view.space && view.spawns > 0;
    const float px = (t.bounds[1].x - t.bounds[0].x) / static_cast<float>(t.width);
    const float py = (t.bounds[1].y - t.bounds[0].y) / static_cast<float>(t.height);
    const auto samples = static_cast<uint32_t>(t.num_samples);
    const float up_light = kLight.z;
    for (uint32_t r = 0; r < band.rows; ++r) {
        for (uint32_t x = 0; x < t.width; ++x) {
            const size_t pixel = static_cast<size_t>(band.first_row + r) * t.width + x;
            const size_t base = (static_cast<size_t>(r) * t.width + x) * samples;
            uint32_t covered = 0, obstacle = 0;
            double height = 0;
            const float wx = t.bounds[0].x + (static_cast<float>(x) + 0.5f) * px;
            const float wy = t.bounds[1].y - (static_cast<float>(band.first_row + r) + 0.5f) * py;
            float nx = 0, ny = 0, nz = 0;
            // The samples of a pixel share its column, so whether a floor is reached depends on
            // the sample's height and whether a prop drew it: one looked up is kept for the
            // pixel's next samples of the same height (most pixels lie on one flat floor).
            bool known = false, known_prop = false, known_floor = false;
            float known_height = 0;
            for (uint32_t k = 0; k < samples; ++k) {
                const float d = band.depth[base + k];
                if (!(d > 0.0f)) continue;
                const auto* f = reinterpret_cast<const surface_fragment*>(band.fragments) + base + k;
                ++covered;
                height += static_cast<double>(d) - kDepthOffset;
                const float z = f->n[2] / 32767.0f;
                nx += f->n[0] / 32767.0f;
                ny += f->n[1] / 32767.0f;
                nz += z;
                // A floor is walkable and, with the walk, one players reach (or a prop's top a
                // step over such a floor); all else stands in the way.
                bool floor = z >= kWalkableNormalZ;
                if (floor && reach) {
                    const v3f at = {wx, wy, d - kDepthOffset};
                    const bool prop = f->prop != 0;
                    if (g_pixel_floors && known && at.z == known_height && prop == known_prop) {
                        floor = known_floor;
                    } else {
                        floor = prop ? prop_floor(view, at, z) : reached_floor(view, at, z);
                        known = true, known_prop = prop, known_floor = floor, known_height = at.z;
                    }
                }
                obstacle += floor ? 0 : 1;
            }
            cell& c = cells[pixel];
            c.drawn = static_cast<uint8_t>(covered | obstacle << 4);
            c.tints = 0;
            if (covered == 0) {
                c.height = std::numeric_limits<float>::quiet_NaN();
                c.shade = 128;
                c.slope = 0;
                continue;
            }
            c.height = static_cast<float>(height / covered);
            const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
            const float light =
                len > 0 ? (nx * kLight.x + ny * kLight.y + nz * kLight.z) / (len * up_light) : 1.0f;
            c.shade = static_cast<uint8_t>(round_away(128.0f * std::clamp(light, 0.2f, 1.4f)));
            const float run = std::sqrt(nx * nx + ny * ny);
            const float rise = nz > 0 ? run / nz : 4.0f;
            c.slope = static_cast<uint8_t>(round_away(64.0f * std::min(rise, 255.0f / 64.0f)));
        }
    }
}

// Samples of the band's pixels a coverage pass drew, into the low (shift 0) or high (4) half of the
// cells' tints.
void resolve_coverage(const qvl_band& band, cell* cells, int shift) {
    const qvl_target& t = *band.target;
    const auto samples = static_cast<uint32_t>(t.num_samples);
    for (uint32_t r = 0; r < band.rows; ++r) {
        for (uint32_t x = 0; x < t.width; ++x) {
            const size_t pixel = static_cast<size_t>(band.first_row + r) * t.width + x;
            const size_t base = (static_cast<size_t>(r) * t.width + x) * samples;
            uint32_t covered = 0;
            for (uint32_t k = 0; k < samples; ++k) covered += band.depth[base + k] > 0.0f;
            uint8_t& tints = cells[pixel].tints;
            tints = static_cast<uint8_t>((tints & (0xf0 >> shift)) | covered << shift);
        }
    }
}

} // namespace

// A pixel's shares of its samples, 0 to 255: covered; of the covered, no floor players reach; in a
// buy zone; in a bomb target.
uint8_t cell_cover(const cell& c, uint32_t samples) {
    return share(c.drawn & 15u, samples);
}
uint8_t cell_obstacle(const cell& c) {
    const uint32_t covered = c.drawn & 15u;
    return covered ? share(c.drawn >> 4, covered) : 0;
}
uint8_t cell_buy(const cell& c, uint32_t samples) {
    return share(c.tints & 15u, samples);
}
uint8_t cell_bomb(const cell& c, uint32_t samples) {
    return share(c.tints >> 4, samples);
}

namespace {

bool floor_pixel(const cell& c) {
    return (c.drawn & 15u) != 0 && cell_obstacle(c) < 128;
}

// Runs f(first, last) over [0, count) split in `parts` contiguous parts, on up to `threads`.
template <class F>
void parallel_parts(uint32_t count, uint32_t parts, uint32_t threads, F&& f) {
    parts = std::max<uint32_t>(1, std::min(parts, count));
    if (threads <= 1 || parts == 1) {
        for (uint32_t k = 0; k < parts; ++k)
            f(static_cast<uint32_t>(uint64_t{count} * k / parts),
              static_cast<uint32_t>(uint64_t{count} * (k + 1) / parts));
        return;
    }
    run_parts(std::min(threads, parts), parts, [&f, count, parts](uint32_t k) {
        f(static_cast<uint32_t>(uint64_t{count} * k / parts),
          static_cast<uint32_t>(uint64_t{count} * (k + 1) / parts));
    });
}

} // namespace

// Where a height sits on the ramp: half by height, half by the share of the picture lying lower, so
// that the floors of a level spread over the ramp even when one tower or pit spans most of the
// range. Both halves rise with height, so higher floors always get lighter colours. Found over the
// rows in parts on the threads: the least and greatest height and the counts per bin add up to what
// one pass over the whole finds.
class ramp_position {
public:
    ramp_position(const section_cells& s, uint32_t threads) {
        const uint32_t parts = std::min<uint32_t>(std::max<uint32_t>(1, threads) * 2, s.height);
        struct part {
            float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
            bool full = true;
            std::array<uint64_t, kBins> count{};
        };
        std::vector<part> found(std::max<uint32_t>(1, parts));
        const auto rows_of = [&](uint32_t k) {
            return std::pair<size_t, size_t>{uint64_t{s.height} * k / found.size() * s.width,
                                             uint64_t{s.height} * (k + 1) / found.size() * s.width};
        };
        parallel_parts(static_cast<uint32_t>(found.size()), static_cast<uint32_t>(found.size()), threads,
                       [&](uint32_t first, uint32_t last) {
                           for (uint32_t k = first; k < last; ++k) {
                               const auto [a, b] = rows_of(k);
                               part& p = found[k];
                               for (size_t i = a; i < b; ++i) {
                                   const cell& c = s.cells[i];
                                   p.full = p.full && (c.drawn & 15u) == s.samples;
                                   if (!floor_pixel(c)) continue;
                                   p.lo = std::min(p.lo, c.height);
                                   p.hi = std::max(p.hi, c.height);
                               }
                           }
                       });
        lo_ = std::numeric_limits<float>::infinity();
        hi_ = -lo_;
        opaque_ = true;
        for (const part& p : found) {
            lo_ = std::min(lo_, p.lo);
            hi_ = std::max(hi_, p.hi);
            opaque_ = opaque_ && p.full;
        }
        if (!(hi_ - lo_ >= 1.0f)) {
            if (!std::isfinite(lo_)) lo_ = 0;
            hi_ = lo_ + 1.0f;
        }
        bins_ = static_cast<size_t>(std::clamp((hi_ - lo_) / kBinUnits, 1.0f, static_cast<float>(kBins)));
        parallel_parts(static_cast<uint32_t>(found.size()), static_cast<uint32_t>(found.size()), threads,
                       [&](uint32_t first, uint32_t last) {
                           for (uint32_t k = first; k < last; ++k) {
                               const auto [a, b] = rows_of(k);
                               for (size_t i = a; i < b; ++i)
                                   if (floor_pixel(s.cells[i])) ++found[k].count[bin(s.cells[i].height)];
                           }
                       });
        uint64_t total = 0;
        for (const part& p : found)
            for (size_t i = 0; i < bins_; ++i) {
                cdf_[i] += static_cast<double>(p.count[i]);
                total += p.count[i];
            }
        uint64_t below = 0;
        for (size_t i = 0; i < bins_; ++i) {
            const double here = cdf_[i];
            cdf_[i] = total ? static_cast<double>(below) / static_cast<double>(total) : 0.0;
            below += static_cast<uint64_t>(here);
        }
        cdf_[bins_] = 1.0;
        for (size_t i = 0; i < kColours; ++i) {
            const float h = lo_ + (hi_ - lo_) * (static_cast<float>(i) + 0.5f) / kColours;
            colours_[i] = ramp((*this)(h));
        }
    }

    // Every pixel covered by all its samples.
    bool opaque() const { return opaque_; }

    // The ramp's colour for a height, from a table fine enough that neighbouring entries differ by
    // less than one step of an 8-bit channel.
    rgb colour(float h) const {
        const float at = (h - lo_) / (hi_ - lo_) * kColours;
        const auto i = static_cast<size_t>(std::clamp(at, 0.0f, static_cast<float>(kColours - 1)));
        return colours_[i];
    }

    float operator()(float h) const {
        const float lin = std::clamp((h - lo_) / (hi_ - lo_), 0.0f, 1.0f);
        const float pos = lin * static_cast<float>(bins_);
        const auto i = std::min<size_t>(bins_ - 1, static_cast<size_t>(pos));
        const double frac = pos - static_cast<float>(i);
        const double share = cdf_[i] + (cdf_[i + 1] - cdf_[i]) * frac;
        return 0.5f * lin + 0.5f * static_cast<float>(share);
    }

private:
    static constexpr size_t kBins = 256;
    // The share of the level lying lower is counted over bins at least this tall, so that the bumps
    // of one floor (terrain, a few units) keep one tone; storeys and steps are further apart.
    static constexpr float kBinUnits = 48.0f;
    static constexpr size_t kColours = 4096;
    size_t bin(float h) const {
        const float lin = std::clamp((h - lo_) / (hi_ - lo_), 0.0f, 1.0f);
        return std::min<size_t>(bins_ - 1, static_cast<size_t>(lin * static_cast<float>(bins_)));
    }
    float lo_, hi_;
    bool opaque_ = true;
    size_t bins_ = kBins;
    std::array<double, kBins + 1> cdf_{};
    std::array<rgb, kColours> colours_{};
};

namespace {

constexpr float kDrop = -std::numeric_limits<float>::infinity();

// The height a pixel has for the outlines: its own on a floor, a bottomless drop elsewhere.
float floor_height(const cell& c) {
    return floor_pixel(c) ? c.height : kDrop;
}

// The minimum of h over a window of `radius` pixels either side, for each x of a row; one offset at
// a time across the whole row, which the compiler turns into vector minimums.
void window_min(const float* h, uint32_t width, uint32_t radius, float* out) {
    std::copy_n(h, width, out);
    for (uint32_t d = 1; d <= radius && d < width; ++d) {
        for (uint32_t x = 0; x + d < width; ++x) out[x] = std::min(out[x], h[x + d]);
        for (uint32_t x = d; x < width; ++x) out[x] = std::min(out[x], h[x - d]);
    }
}

// A floor pixel standing a step or more above the lowest pixel m within `radius` (a square), every
// pixel that is no floor (nothing drawn, a wall, a roof) counting as a bottomless drop: the upper
// edge of every step the walk cannot climb, and the whole border of the playable area where a floor
// meets a wall or the void. A steep slope drops as far between two pixels as a step does; it is a
// wall, so only the edges of floors get the outline. A walkable slope falls too over the window;
// only a drop beyond what the pixel's own slope explains across the window's diagonal (`reach` a
// 1/64th of slope) is a step.
bool step_edge(const cell& c, float m, float reach) {
    return floor_pixel(c) && c.height - m >= kStepHeight + reach * c.slope;
}

// True where a pixel's share of a tint borders one without it (4-neighbours), so a tinted area gets
// a rim of its own colour.
template <class Share>
bool rim(const section_cells& s, uint32_t x, uint32_t y, Share&& share_of) {
    const auto at = [&](uint32_t i, uint32_t j) {
        return share_of(s.cells[static_cast<size_t>(j) * s.width + i]);
    };
    if (at(x, y) < 128) return false;
    return (x > 0 && at(x - 1, y) < 128) || (x + 1 < s.width && at(x + 1, y) < 128) ||
           (y > 0 && at(x, y - 1) < 128) || (y + 1 < s.height && at(x, y + 1) < 128);
}

uint8_t channel(float v) {
    return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

// Outlines keep about the same width on the ground whatever the picture's size: two pixels at
// 1024, so that they still show where the game draws the picture smaller.
uint32_t outline_radius(uint32_t width) {
    return std::max<uint32_t>(1, width / 512);
}

} // namespace

// One pixel's colour: the ramp by height, light, the obstacle tone, tints and their rims, the
// outline; transparent outside the level.
void pixel_colour(const section_cells& s, const ramp_position& position, uint32_t x, uint32_t y, bool edge,
                  uint8_t* px) {
    const cell& c = s.cells[static_cast<size_t>(y) * s.width + x];
    const uint8_t cover = cell_cover(c, s.samples);
    if (cover == 0) {
        std::memset(px, 0, 4);
        return;
    }
    rgb colour = position.colour(c.height);
    const float light = 1.0f + kFloorLight * (c.shade / 128.0f - 1.0f);
    colour = {colour.r * light, colour.g * light, colour.b * light};
    colour = mix(colour, kObstacle, cell_obstacle(c) / 255.0f);
    const uint32_t n = s.samples;
    if (const uint8_t buy = cell_buy(c, n)) {
        colour = mix(colour, kBuyZone, 0.42f * (buy / 255.0f));
        if (rim(s, x, y, [n](const cell& e) { return cell_buy(e, n); })) colour = mix(colour, kBuyZone, 0.8f);
    }
    if (const uint8_t bomb = cell_bomb(c, n)) {
        colour = mix(colour, kBombTarget, 0.48f * (bomb / 255.0f));
        if (rim(s, x, y, [n](const cell& e) { return cell_bomb(e, n); }))
            colour = mix(colour, kBombTarget, 0.8f);
    }
    if (edge) colour = mix(colour, kOutline, 0.9f);
    px[0] = channel(colour.r);
    px[1] = channel(colour.g);
    px[2] = channel(colour.b);
    px[3] = cover;
}

section_colours::section_colours(const section_cells& s, uint32_t threads)
    : cells_(s), position_(std::make_unique<ramp_position>(s, threads)), radius_(outline_radius(s.width)),
      // A walkable slope's fall across the window's diagonal, a 1/64th of slope.
      reach_(s.pixel * static_cast<float>(outline_radius(s.width)) * 1.4143f / 64.0f) {}

section_colours::~section_colours() = default;

bool section_colours::opaque() const {
    return position_->opaque();
}

void section_colours::rows(uint32_t first, uint32_t last, uint8_t* out, std::vector<float>& scratch) const {
    const section_cells& s = cells_;
    const uint32_t w = s.width, r = radius_;
    // The row windows' minimums of the rows the column windows of first .. last - 1 reach.
    const uint32_t a = first >= r ? first - r : 0, b = std::min(s.height, last + r);
    scratch.resize(static_cast<size_t>(b - a + 2) * w);
    float* across = scratch.data();
    float* h = across + static_cast<size_t>(b - a) * w;
    float* m = h + w;
    for (uint32_t y = a; y < b; ++y) {
        const cell* row = &s.cells[static_cast<size_t>(y) * w];
        for (uint32_t x = 0; x < w; ++x) h[x] = floor_height(row[x]);
        window_min(h, w, r, across + static_cast<size_t>(y - a) * w);
    }
    for (uint32_t y = first; y < last; ++y) {
        const uint32_t y0 = y >= r ? y - r : 0, y1 = std::min(s.height - 1, y + r);
        std::copy_n(across + static_cast<size_t>(y0 - a) * w, w, m);
        for (uint32_t j = y0 + 1; j <= y1; ++j) {
            const float* row = across + static_cast<size_t>(j - a) * w;
            for (uint32_t x = 0; x < w; ++x) m[x] = std::min(m[x], row[x]);
        }
        const cell* row = &s.cells[static_cast<size_t>(y) * w];
        uint8_t* px = out + static_cast<size_t>(y - first) * w * 4;
        for (uint32_t x = 0; x < w; ++x)
            pixel_colour(s, *position_, x, y, step_edge(row[x], m[x], reach_), px + 4 * x);
    }
}

picture compose_whole(const section_cells& s) {
    // The outlines over the whole picture first, then every pixel.
    const ramp_position position(s, 1);
    const uint32_t w = s.width, r = outline_radius(w);
    const float reach = s.pixel * static_cast<float>(r) * 1.4143f / 64.0f;
    std::vector<float> across(uint64_t{w} * s.height), h(w);
    for (uint32_t y = 0; y < s.height; ++y) {
        for (uint32_t x = 0; x < w; ++x) h[x] = floor_height(s.cells[static_cast<size_t>(y) * w + x]);
        window_min(h.data(), w, r, &across[static_cast<size_t>(y) * w]);
    }
    picture out;
    out.width = w;
    out.height = s.height;
    out.rgba.assign(uint64_t{w} * s.height * 4, 0);
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            float m = INFINITY;
            for (uint32_t j = y >= r ? y - r : 0; j <= std::min(s.height - 1, y + r); ++j)
                m = std::min(m, across[static_cast<size_t>(j) * w + x]);
            const bool edge = step_edge(s.cells[static_cast<size_t>(y) * w + x], m, reach);
            pixel_colour(s, position, x, y, edge, &out.rgba[(static_cast<size_t>(y) * w + x) * 4]);
        }
    return out;
}

namespace {

// Drawn groups (pixels joined through any of their eight neighbours) of fewer than `limit` pixels in
// which touches(x, y, cell) holds for no pixel are cleared: specks the level leaves in the void that
// nobody stands on. The groups are found over runs of drawn pixels along each row (found on the
// threads), joined to the runs they meet in the row above; only the pixels of small groups are
// looked at one by one. Returns the groups cleared.
template <class Touches>
uint32_t remove_islands(cell* cells, uint32_t width, uint32_t height, double limit, uint32_t threads,
                        Touches&& touches) {
    if (limit <= 1.0) return 0;
    struct run {
        uint32_t x0, x1; // drawn pixels x0 .. x1 - 1
    };
    std::vector<std::vector<run>> rows(height);
    parallel_rows(height, threads, [&](uint32_t first, uint32_t last) {
        for (uint32_t y = first; y < last; ++y) {
            const cell* row = &cells[static_cast<size_t>(y) * width];
            for (uint32_t x = 0; x < width;) {
                if ((row[x].drawn & 15u) == 0) {
                    ++x;
                    continue;
                }
                const uint32_t x0 = x;
                while (x < width && (row[x].drawn & 15u) != 0) ++x;
                rows[y].push_back({x0, x});
            }
        }
    });
    std::vector<uint32_t> first_run(static_cast<size_t>(height) + 1, 0);
    for (uint32_t y = 0; y < height; ++y)
        first_run[y + 1] = first_run[y] + static_cast<uint32_t>(rows[y].size());
    std::vector<uint32_t> parent(first_run[height]);
    for (uint32_t i = 0; i < parent.size(); ++i) parent[i] = i;
    const auto find = [&](uint32_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (uint32_t y = 1; y < height; ++y) {
        const std::vector<run>& above = rows[y - 1];
        size_t b = 0;
        for (size_t a = 0; a < rows[y].size(); ++a) {
            const run& r = rows[y][a];
            // Runs of the row above that reach from r.x0 - 1 to r.x1 (diagonals join too).
            while (b < above.size() && above[b].x1 < r.x0) ++b;
            for (size_t k = b; k < above.size() && above[k].x0 <= r.x1; ++k) {
                const uint32_t p = find(first_run[y] + static_cast<uint32_t>(a));
                const uint32_t q = find(first_run[y - 1] + static_cast<uint32_t>(k));
                if (p != q) parent[std::max(p, q)] = std::min(p, q);
            }
        }
    }
    std::vector<uint64_t> size(parent.size(), 0);
    for (uint32_t y = 0; y < height; ++y)
        for (size_t a = 0; a < rows[y].size(); ++a)
            size[find(first_run[y] + static_cast<uint32_t>(a))] += rows[y][a].x1 - rows[y][a].x0;
    // 0 not looked at, 1 kept, 2 cleared; decided once per small group, in row order.
    std::vector<uint8_t> verdict(parent.size(), 0);
    std::vector<uint32_t> small;
    for (uint32_t y = 0; y < height; ++y) {
        for (size_t a = 0; a < rows[y].size(); ++a) {
            const uint32_t g = find(first_run[y] + static_cast<uint32_t>(a));
            if (static_cast<double>(size[g]) >= limit) continue;
            if (verdict[g] == 0) {
                small.push_back(g);
                verdict[g] = 2;
            }
            for (uint32_t x = rows[y][a].x0; x < rows[y][a].x1 && verdict[g] == 2; ++x)
                if (touches(x, y, cells[static_cast<size_t>(y) * width + x])) verdict[g] = 1;
        }
    }
    uint32_t cleared = 0;
    for (const uint32_t g : small) cleared += verdict[g] == 2 ? 1 : 0;
    if (cleared == 0) return 0;
    for (uint32_t y = 0; y < height; ++y) {
        for (size_t a = 0; a < rows[y].size(); ++a) {
            if (verdict[find(first_run[y] + static_cast<uint32_t>(a))] != 2) continue;
            for (uint32_t x = rows[y][a].x0; x < rows[y][a].x1; ++x) {
                cell& c = cells[static_cast<size_t>(y) * width + x];
                c = cell{};
                c.height = std::numeric_limits<float>::quiet_NaN();
                c.shade = 128;
            }
        }
    }
    return cleared;
}

} // namespace

bool picture::opaque() const {
    for (size_t i = 3; i < rgba.size(); i += 4) {
        if (rgba[i] != 255) return false;
    }
    return true;
}

void fit_geometry(qvl_target& target, uint32_t side, int32_t sampling_mode) {
    qvl_target_geometry(&target, side, side, sampling_mode, nullptr);
}

qvl_target drawing_target(const qvl_target& fit, const qvl_shader* shader, float lo, float hi) {
    qvl_target t = fit;
    t.fragments = nullptr;
    t.depth = nullptr;
    t.shader = shader;
    t.bounds[0].z = lo;
    t.bounds[1].z = hi;
    return t;
}

namespace {

uint64_t triangles(const qvl_display_list* list) {
    uint64_t count = 0;
    qvl_dl_each(
        list, [](void* user, const solidgen_vert*) { ++*static_cast<uint64_t*>(user); }, &count);
    return count;
}

} // namespace

namespace {

// Appends the props, one batch each, to the surfaces list with the prop mark, leaving out those
// hanging over the reached floor.
void append_props(const space_view& view, const qvl_display_list* props, qvl_display_list* surfaces) {
    const bool walked = view.reach && view.space && view.spawns > 0;
    struct pass {
        qvl_display_list* out;
        const qvl_space* space;
        bool walked;
        std::vector<solidgen_vert> tris;
        v3f origin{};
        uint32_t left_out = 0;
        void flush() {
            if (tris.empty()) return;
            // The list holds only upward faces; a model stands on its origin or hangs from it.
            float lowest = origin.z;
            for (const solidgen_vert& v : tris) lowest = std::min(lowest, v.position.z);
            float floor = 0;
            if (walked && qvl_space_reach_floor(space, origin.x, origin.y, lowest, &floor) == 1 &&
                lowest - floor >= kOverhead) {
                ++left_out;
            } else {
                for (solidgen_vert& v : tris) v.origin = {origin.x, origin.y, kPropMark};
                qvl_dl_draw(out, tris.data(), static_cast<uint32_t>(tris.size() / 3), &kIdentity);
            }
            tris.clear();
        }
    } p{surfaces, view.space, walked, {}, {}, 0};
    qvl_dl_each(
        props,
        [](void* user, const solidgen_vert* t) {
            auto* q = static_cast<pass*>(user);
            if (!q->tris.empty() && std::memcmp(&q->origin, &t[0].origin, sizeof(v3f)) != 0) q->flush();
            q->origin = t[0].origin;
            q->tris.insert(q->tris.end(), t, t + 3);
        },
        &p);
    p.flush();
    if (p.left_out) log_verbose("qvl_radar: %u props hanging over the floor are left out\n", p.left_out);
}

} // namespace

scene build_scene(const qvl_api& api, const space_view& view) {
    scene shown;
    // The walk that records a layer also marks the models its props use, as the default extension's
    // bounds pass does; the props wait in the list until their models are loaded.
    qvl_target marks{};
    const auto place = [&](const qvl_layer* layers, int32_t count) {
        scene::list_ptr list(qvl_dl_create());
        if (!list) {
            log_error("No memory for a display list: the radar is not drawn\n");
            return list;
        }
        for (int32_t i = 0; i < count; ++i) {
            qvl_filter filter{nullptr, nullptr, 0};
            qvl_layer_prepare(&filter, &layers[i]);
            // The game draws no tools/ material at all; class layers keep theirs (buy zones).
            if (layers[i].type != QVL_LAYER_CLASSNAME) vmf_ignore_prefix("tools/");
            qvl_dl_vmf_bounds(list.get(), &marks, api.map, api.map->root, &filter, nullptr, nullptr);
        }
        return list;
    };
    // The map entry alone stands for the whole map; named layers are what the picture shows.
    const int32_t count = std::min(api.layer_count, int32_t{QVL_MAX_LAYERS});
    shown.surfaces = count > 1 ? place(&api.layers[1], count - 1) : place(&api.layers[0], 1);
    const qvl_layer buy = {"func_buyzone", QVL_LAYER_CLASSNAME};
    const qvl_layer bomb = {"func_bomb_target", QVL_LAYER_CLASSNAME};
    shown.buy_zones = place(&buy, 1);
    shown.bomb_targets = place(&bomb, 1);
    vmf_load_models(api.map);
    if (shown.surfaces) {
        const scene::list_ptr props(qvl_dl_create());
        qvl_dl_take_props(shown.surfaces.get(), api.map, props.get());
        append_props(view, props.get(), shown.surfaces.get());
    }
    // Most levels have neither class; an empty list is not drawn at all.
    for (scene::list_ptr* list : {&shown.buy_zones, &shown.bomb_targets}) {
        if (*list && triangles(list->get()) == 0) list->reset();
    }
    return shown;
}

void set_pixel_floor_reuse(bool reuse) {
    g_pixel_floors = reuse;
}

bool draw_section(const scene& shown, const qvl_display_list* surfaces, const space_view& view,
                  const qvl_target& fit, const section& band, section_cells& out) {
    const uint32_t width = fit.width, height = fit.height;
    // Every pixel is written by the surfaces' pass before anything reads it.
    out.allocate(width, height);
    out.samples = static_cast<uint32_t>(std::max(1, fit.num_samples));
    cell* cells = out.cells.get();
    const float reach = band.hi + kVolumeReach;
    if (!draw_list(fit, surfaces, &kSurfaceShader, band.lo, band.hi,
                   [&](const qvl_band& b) { resolve_surface(b, cells, view); }))
        return false;
    // Tinted classes the level lacks have no list and are not drawn.
    if (shown.buy_zones && !draw_list(fit, shown.buy_zones.get(), &kCoverageShader, band.lo, reach,
                                      [&](const qvl_band& b) { resolve_coverage(b, cells, 0); }))
        return false;
    if (shown.bomb_targets && !draw_list(fit, shown.bomb_targets.get(), &kCoverageShader, band.lo, reach,
                                         [&](const qvl_band& b) { resolve_coverage(b, cells, 4); }))
        return false;
    const float pixel = (fit.bounds[1].x - fit.bounds[0].x) / static_cast<float>(width);
    out.pixel = pixel;
    const auto threads = static_cast<uint32_t>(std::max(1, qvl_thread_count()));
    // Specks under 12 pixels at 1024 (the same ground area at any size) that hold no reached floor.
    const double limit = 12.0 * (width / 1024.0) * (height / 1024.0);
    const bool walked = view.reach && view.space && view.spawns > 0;
    const uint32_t specks =
        remove_islands(cells, width, height, limit, threads, [&](uint32_t x, uint32_t y, const cell& c) {
            if (!floor_pixel(c)) return false;
            if (!walked) return true;
            // The pixel's own column, not its neighbours': a speck beside a reached floor is no floor.
            const float wx = fit.bounds[0].x + (static_cast<float>(x) + 0.5f) * pixel;
            const float wy = fit.bounds[1].y - (static_cast<float>(y) + 0.5f) * pixel;
            float floor = 0;
            constexpr float kTolerance = 24.0f;
            return qvl_space_reach_floor(view.space, wx, wy, c.height + kTolerance, &floor) == 1 &&
                   c.height - floor <= kTolerance;
        });
    if (specks)
        log_verbose("qvl_radar: %s section: %u specks in the void left out\n", band.name.c_str(), specks);
    return true;
}

} // namespace radar
