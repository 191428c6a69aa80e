// What players see: the level as the compiler leaves it (faces looking into the void dropped) and,
// from the spawns, the floors players reach, through the host's space subsystem. Also the optional
// geometry buffer of exactly what the pictures show.
#include "radar.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <string>
#include <vector>

namespace radar {

namespace {

// Triangles read from one display list are drawn into the next with this transform, which leaves
// their positions unchanged: three unit axes, then a zero offset.
constexpr m4x3f kIdentity = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};

// Collects triangles into batches of one origin (one solid's or prop's), as the scene walk drew
// them, and appends each batch to a list.
struct batcher {
    qvl_display_list* list;
    std::vector<solidgen_vert> tris;
    // The box starts inverted, so the first vertex sets both corners. If nothing is added, lo
    // stays above hi, which marks an empty box.
    v3f lo{INFINITY, INFINITY, INFINITY};
    v3f hi{-INFINITY, -INFINITY, -INFINITY};

    // Must be called once more after the last add, because nothing flushes on destruction and the
    // final batch would be lost. An empty batch draws nothing. The box is not reset, so it spans
    // every batch.
    void flush() {
        if (!tris.empty()) qvl_dl_draw(list, tris.data(), static_cast<uint32_t>(tris.size() / 3), &kIdentity);
        tris.clear();
    }
    void add(const solidgen_vert* t) {
        // Only neighbouring triangles are grouped: an origin that returns later starts a new
        // batch. The comparison is by bytes, so 0.0 and -0.0 count as different origins, which
        // merely splits a batch.
        if (!tris.empty() && std::memcmp(&tris.front().origin, &t[0].origin, sizeof(v3f)) != 0) flush();
        tris.insert(tris.end(), t, t + 3);
        for (int k = 0; k < 3; ++k) {
            const v3f p = t[k].position;
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
    }
};

// Every triangle of the list in drawing order, placed, three corners each.
std::vector<solidgen_vert> corners_of(const qvl_display_list* list) {
    std::vector<solidgen_vert> out;
    qvl_dl_each(
        list,
        [](void* user, const solidgen_vert* t) {
            auto* v = static_cast<std::vector<solidgen_vert>*>(user);
            v->insert(v->end(), t, t + 3);
        },
        &out);
    return out;
}

// A part of the work on a list: a triangle whole (rows 0), or the rows first .. first + rows - 1 of
// its clip.
struct cut_item {
    uint32_t triangle, first, rows;
};

// Hands every item to cut(item, emit, user) on the drawing threads, in parts of consecutive items
// of about the same work, and appends what they emit to `out`'s list in the items' order (widening
// its box), so that the list draws as one pass in order would make it. cut must be safe to call from several
// threads.
template <class Cut>
void cut_each(const std::vector<cut_item>& items, Cut&& cut, batcher& out) {
    const auto threads = static_cast<uint32_t>(std::max(1, qvl_thread_count()));
    // Several parts per thread, so that a part of heavy items does not hold the others up.
    uint64_t work = 0;
    for (const cut_item& it : items) work += std::max<uint32_t>(1, it.rows);
    const auto parts =
        static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(work / 64, uint64_t{threads} * 4)));
    std::vector<size_t> first(parts + 1, items.size());
    first[0] = 0;
    uint64_t done = 0;
    for (size_t k = 0, part = 1; k < items.size() && part < parts; ++k) {
        done += std::max<uint32_t>(1, items[k].rows);
        while (part < parts && done >= work * part / parts) first[part++] = k + 1;
    }
    // Each part batched into a list of its own on its thread, the lists then joined in order: a
    // batch that runs on from one part into the next becomes two batches of the same origin, which
    // draw as one.
    std::vector<scene::list_ptr> lists(parts);
    std::vector<batcher> batched(parts, batcher{nullptr, {}});
    const auto one = [&](uint32_t p) {
        lists[p].reset(qvl_dl_create());
        if (!lists[p]) throw std::bad_alloc();
        batched[p].list = lists[p].get();
        const auto emit = [](void* user, const solidgen_vert* t) { static_cast<batcher*>(user)->add(t); };
        for (size_t k = first[p]; k < first[p + 1]; ++k) cut(items[k], emit, &batched[p]);
        batched[p].flush();
        batched[p].tris = {};
    };
    if (threads == 1 || parts == 1) {
        for (uint32_t p = 0; p < parts; ++p) one(p);
    } else {
        run_parts(threads, parts, [&one](uint32_t p) { one(p); });
    }
    out.flush();
    std::vector<qvl_display_list*> joined(parts);
    for (uint32_t p = 0; p < parts; ++p) joined[p] = lists[p].get();
    qvl_dl_append(out.list, joined.data(), parts);
    lists.clear();
    for (uint32_t p = 0; p < parts; ++p) {
        const batcher& b = batched[p];
        out.lo = {std::min(out.lo.x, b.lo.x), std::min(out.lo.y, b.lo.y), std::min(out.lo.z, b.lo.z)};
        out.hi = {std::max(out.hi.x, b.hi.x), std::max(out.hi.y, b.hi.y), std::max(out.hi.z, b.hi.z)};
    }
}

// Every triangle of the list as an item of its own.
std::vector<cut_item> whole_items(size_t triangles) {
    std::vector<cut_item> items(triangles);
    for (size_t k = 0; k < triangles; ++k) items[k] = {static_cast<uint32_t>(k), 0, 0};
    return items;
}

} // namespace

std::vector<const vdf_node*> trigger_nodes(vmf_map* map) {
    std::vector<const vdf_node*> out;
    if (!map) return out;
    std::vector<const vdf_node*> roots{map->root};
    for (uint32_t i = 0; i < qvl_sb_count(map->instances); ++i) roots.push_back(map->instances[i].root);
    for (const vdf_node* root : roots) {
        uint32_t it = 0;
        while (const vdf_node* e = root ? vdf_next(root, "entity", &it) : nullptr) {
            const char* classname = kv_get(e, "classname", "");
            if (strncasecmp(classname, "trigger_", 8) == 0 && vdf_next(e, "solid", nullptr)) out.push_back(e);
        }
    }
    return out;
}

space_view::~space_view() {
    qvl_space_free(space);
}

bool prepare_space(const qvl_api& api, const options& opts, space_view& out) {
    // A compiled map's faces are the compiler's: those looking into the void are gone already.
    out.outside = opts.remove_outside && vmf_map_compiled(api.map) != 1;
    out.reach = opts.reach;
    if (!out.outside && !out.reach) return true;
    const int32_t threads = std::max(1, qvl_thread_count());
    out.space = qvl_space_build(api.map, 16, threads);
    if (!out.space) return false;
    const int32_t sealed = qvl_space_fill_entities(out.space, api.map);
    if (out.outside && sealed == 1) log_verbose("qvl_radar: faces looking into the void are left out\n");
    if (out.reach) {
        out.spawns = qvl_space_walk(out.space, api.map, threads);
        qvl_space_info info;
        qvl_space_get_info(out.space, &info);
        if (out.spawns > 0) {
            log_verbose("qvl_radar: %llu standing places reached from %d spawns\n",
                        static_cast<unsigned long long>(info.reached), out.spawns);
        } else {
            log_verbose("qvl_radar: no player spawns: every kept surface is shown\n");
        }
    }
    return true;
}

scene::list_ptr keep_inside(const space_view& view, const qvl_display_list* list, v3f box[2]) {
    scene::list_ptr kept(qvl_dl_create());
    if (!kept || !list) return kept;
    batcher out{kept.get(), {}};
    const qvl_space* space = view.outside ? view.space : nullptr;
    // The parts of faces the compiler keeps, cut where sealing brushes touch them.
    const std::vector<solidgen_vert> corners = corners_of(list);
    cut_each(
        whole_items(corners.size() / 3),
        [space, &corners](const cut_item& it, qvl_space_emit_fn emit, void* user) {
            const solidgen_vert* t = &corners[3 * size_t{it.triangle}];
            if (space)
                qvl_space_keep(space, t, emit, user);
            else
                emit(user, t);
        },
        out);
    out.flush();
    box[0] = out.lo;
    box[1] = out.hi;
    return kept;
}

namespace {

// A kept floor triangle on which a reached place lies: its centre or a corner drawn a little
// towards it (a floor of a tools/ material is reached but never drawn).
bool on_reached_floor(const space_view& view, const solidgen_vert* t) {
    const v3f a = t[0].position, b = t[1].position, c = t[2].position;
    const v3f centre = {(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3};
    const float nz = (t[0].normal.z + t[1].normal.z + t[2].normal.z) / 3;
    for (int k = 0; k < 4; ++k) {
        const v3f s = k == 0 ? centre
                             : v3f{t[k - 1].position.x + 0.1f * (centre.x - t[k - 1].position.x),
                                   t[k - 1].position.y + 0.1f * (centre.y - t[k - 1].position.y),
                                   t[k - 1].position.z + 0.1f * (centre.z - t[k - 1].position.z)};
        if (reached_floor(view, s, nz)) return true;
    }
    return false;
}

} // namespace

void settle_reach(space_view& view, const qvl_display_list* kept, bool strict) {
    if (strict || !view.reach || !view.space || view.spawns <= 0 || !kept) return;
    // Floor area seen from above: the kept triangles facing up as the walk's floors do.
    struct pass {
        const space_view* view;
        double floors = 0, reached = 0;
    } p{&view};
    qvl_dl_each(
        kept,
        [](void* user, const solidgen_vert* t) {
            auto* q = static_cast<pass*>(user);
            if ((t[0].normal.z + t[1].normal.z + t[2].normal.z) / 3 < 0.7f) return;
            const v3f a = t[0].position, b = t[1].position, c = t[2].position;
            const double area =
                std::fabs((static_cast<double>(b.x) - a.x) * (static_cast<double>(c.y) - a.y) -
                          (static_cast<double>(b.y) - a.y) * (static_cast<double>(c.x) - a.x)) /
                2;
            q->floors += area;
            if (on_reached_floor(*q->view, t)) q->reached += area;
        },
        &p);
    if (!(p.floors > 0) || p.reached >= 0.1 * p.floors) return;
    std::string from;
    constexpr int32_t kNamed = 3;
    qvl_space_entity e;
    for (int32_t i = 0; i < std::min(view.spawns, kNamed) && qvl_space_walk_spawn(view.space, i, &e); ++i) {
        char one[200];
        std::snprintf(one, sizeof one, "%s%s%s%s at (%.0f %.0f %.0f)", e.classname,
                      e.targetname[0] ? " '" : "", e.targetname, e.targetname[0] ? "'" : "",
                      static_cast<double>(e.origin.x), static_cast<double>(e.origin.y),
                      static_cast<double>(e.origin.z));
        from += (i ? ", " : "") + std::string(one);
    }
    if (view.spawns > kNamed) from += " and " + std::to_string(view.spawns - kNamed) + " more";
    log_warn(
        "qvl_radar: the walk from %s reached %.1f%% of the level's floor area; every kept floor is drawn "
        "and fitted as with -x reach=off (-x reach=strict keeps the walk's picture)\n",
        from.c_str(), 100.0 * p.reached / p.floors);
    view.reach = false;
}

bool reach_fit(const space_view& view, const qvl_display_list* kept, v3f box[2]) {
    if (!view.reach || !view.space || view.spawns <= 0 || qvl_space_reach_bounds(view.space, box) != 1)
        return false;
    // The reached floors as the picture draws them, each kept floor triangle within the box of the
    // reached places.
    struct pass {
        const space_view* view;
        v3f limit[2];
        v3f lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    } p{&view, {box[0], box[1]}};
    qvl_dl_each(
        kept,
        [](void* user, const solidgen_vert* t) {
            auto* q = static_cast<pass*>(user);
            if (!on_reached_floor(*q->view, t)) return;
            for (int k = 0; k < 3; ++k) {
                const v3f v = t[k].position;
                const float x = std::clamp(v.x, q->limit[0].x, q->limit[1].x);
                const float y = std::clamp(v.y, q->limit[0].y, q->limit[1].y);
                q->lo = {std::min(q->lo.x, x), std::min(q->lo.y, y), std::min(q->lo.z, v.z)};
                q->hi = {std::max(q->hi.x, x), std::max(q->hi.y, y), std::max(q->hi.z, v.z)};
            }
        },
        &p);
    if (!(p.lo.x <= p.hi.x)) return false;
    box[0] = p.lo;
    box[1] = p.hi;
    return true;
}

scene::list_ptr cut_for_band(const space_view& view, const qvl_display_list* kept, float lo, float hi) {
    scene::list_ptr out(qvl_dl_create());
    if (!out || !kept) return out;
    // Without the walk (reach=off, or a walk that reached too little) nothing is cut.
    const qvl_space* space = view.reach ? view.space : nullptr;
    if (space) qvl_space_set_band(view.space, lo, hi);
    batcher cut{out.get(), {}};
    // A large triangle (a floor under much of the level) is cut in parts of a few rows of columns.
    constexpr uint32_t kRows = 4;
    const std::vector<solidgen_vert> corners = corners_of(kept);
    // The rows of each triangle's clip, found in parts on the threads.
    const auto count = static_cast<uint32_t>(corners.size() / 3);
    std::vector<uint32_t> rows_of(count);
    const auto threads = static_cast<uint32_t>(std::max(1, qvl_thread_count()));
    const uint32_t parts = std::max<uint32_t>(1, std::min(threads * 4, count / 256));
    const auto find_rows = [&](uint32_t p) {
        for (uint32_t t = uint64_t{count} * p / parts; t < uint64_t{count} * (p + 1) / parts; ++t)
            rows_of[t] = qvl_space_clip_rows_of(space, &corners[3 * size_t{t}]);
    };
    if (threads == 1 || parts == 1) {
        for (uint32_t p = 0; p < parts; ++p) find_rows(p);
    } else {
        run_parts(threads, parts, [&find_rows](uint32_t p) { find_rows(p); });
    }
    std::vector<cut_item> items;
    items.reserve(count);
    for (uint32_t t = 0; t < count; ++t) {
        const uint32_t rows = rows_of[t];
        if (rows == 0) items.push_back({t, 0, 0});
        for (uint32_t first = 0; first < rows; first += kRows)
            items.push_back({t, first, std::min(kRows, rows - first)});
    }
    cut_each(
        items,
        [space, &corners](const cut_item& it, qvl_space_emit_fn emit, void* user) {
            const solidgen_vert* t = &corners[3 * size_t{it.triangle}];
            if (it.rows == 0)
                qvl_space_clip(space, t, 1, nullptr, emit, user);
            else
                qvl_space_clip_rows(space, t, it.first, it.rows, emit, user);
        },
        cut);
    cut.flush();
    return out;
}

bool reached_floor(const space_view& view, v3f p, float normal_z) {
    // Floors as the walk has them (up by 45 degrees or more); a column's floor is taken at its
    // centre, so a slope or a step next to it may lie a little off.
    constexpr float kTolerance = 24.0f;
    // 0.7 is just under the cosine of 45 degrees (about 0.7071), so a slope of exactly 45 degrees
    // passes. Steeper faces are refused without a query to the space.
    return normal_z >= 0.7f && qvl_space_floor_reached(view.space, p, kTolerance) == 1;
}

bool write_gbuffer(const qvl_api& api, const qvl_target& fit, const qvl_display_list* list, float lo,
                   float hi, float lowest) {
    const qvl_target t = drawing_target(fit, &qvl_gbuffer_shader, lo, hi);
    const float remap[4] = {fit.bounds[0].x, fit.bounds[0].y,
                            static_cast<float>(static_cast<double>(fit.bounds[1].x) - fit.bounds[0].x),
                            static_cast<float>(static_cast<double>(fit.bounds[1].y) - fit.bounds[0].y)};
    qvl_gbuffer_use(remap, std::isfinite(lowest) ? lowest : 0.0f);

    char pfm_path[600], tga_path[600];
    const int a = std::snprintf(pfm_path, sizeof pfm_path, "%s_radar_all.pfm", api.output_path);
    const int b = std::snprintf(tga_path, sizeof tga_path, "%s_radar_all.tga", api.output_path);
    if (a < 0 || b < 0 || static_cast<size_t>(a) >= sizeof pfm_path ||
        static_cast<size_t>(b) >= sizeof tga_path) {
        log_error("Output path for the geometry buffer does not fit in %zu bytes: it is not written\n",
                  sizeof pfm_path - 1);
        return false;
    }
    qvl_image_file* pfm = qvl_pfm_open(&t, pfm_path, QVL_GBUFFER_PFM_OFFSET);
    qvl_image_file* tga =
        pfm ? qvl_tga_open(&t, tga_path, QVL_GBUFFER_TGA_OFFSET, QVL_GBUFFER_TGA_CHANNELS) : nullptr;
    if (!pfm || !tga) {
        if (pfm) qvl_image_close(pfm, 0);
        return false;
    }
    struct files {
        qvl_image_file* pfm;
        qvl_image_file* tga;
    } f{pfm, tga};
    const int32_t failed = qvl_render_bands(
        &t, list,
        [](void* user, const qvl_band* band) -> int32_t {
            auto* out = static_cast<files*>(user);
            return qvl_band_save(out->pfm, band) && qvl_band_save(out->tga, band) ? 0 : 1;
        },
        &f);
    const bool pfm_ok = qvl_image_close(pfm, failed == 0) == 1;
    const bool tga_ok = qvl_image_close(tga, failed == 0) == 1;
    return failed == 0 && pfm_ok && tga_ok;
}

} // namespace radar
