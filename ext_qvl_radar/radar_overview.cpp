// The overview text's additions: where the loading screen puts its icons (spawns, bomb sites,
// hostages, each 0 to 1 across the picture from its top-left corner) and the vertical sections.
#include "radar.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace radar {

namespace {

// Instance files nest a few levels in practice; the walk stops far beyond that.
constexpr size_t kMaxDepth = 64;

// Three unit axes followed by a zero offset: the placement of the map's own entities.
constexpr m4x3f kIdentity = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};

v3f place(const m4x3f& m, v3f p) {
    return qvl_place_point(&m, p);
}

// The walk passes the placement of the enclosing tree first and the instance's own second.
m4x3f compose(const m4x3f& a, const m4x3f& b) {
    return qvl_place_compose(&a, &b);
}

struct site {
    v3f centre;
    char letter; // 'a', 'b' or 0 when its name does not say
};

// Filled by walk in map order, an order that later numbers the hostages and hands out the free
// bomb site letters.
struct found {
    std::vector<v3f> ct, t, hostages;
    std::vector<site> bomb_sites;
};

// Only the last character counts, in either case: "bombsite_A" gives 'a', "site_1" gives 0. The
// cast to unsigned char is needed because tolower is undefined for negative values other than EOF.
char site_letter(const char* name) {
    const size_t n = name ? std::strlen(name) : 0;
    if (n == 0) return 0;
    const int c = std::tolower(static_cast<unsigned char>(name[n - 1]));
    return c == 'a' || c == 'b' ? static_cast<char>(c) : 0;
}

// The box centre of a brush entity's solids, placed.
bool brush_centre(const vdf_node* entity, const m4x3f& placement, v3f& out) {
    solidgen_ctx ctx;
    solidgen_ctx_init(&ctx);
    uint32_t it = 0;
    while (const vdf_node* solid = vdf_next(entity, "solid", &it)) solidgen_push(&ctx, solid);
    // An entity whose solids give no vertices has no box: out stays untouched and the result is
    // false, yet the context is still freed below.
    const bool any = qvl_sb_count(ctx.vertices) != 0;
    if (any) {
        float box[6];
        solidgen_bounds(&ctx, box);
        v3f lo = {INFINITY, INFINITY, INFINITY}, hi = {-INFINITY, -INFINITY, -INFINITY};
        // All eight corners are placed, because after a rotation the two extreme corners no longer
        // bound the box. Each bit of the number picks the high side of one axis: corner 5 (binary
        // 101) takes high x, low y and high z.
        for (int corner = 0; corner < 8; ++corner) {
            const v3f p = place(
                placement, {box[(corner & 1) ? 3 : 0], box[(corner & 2) ? 4 : 1], box[(corner & 4) ? 5 : 2]});
            lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
            hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
        }
        out = {0.5f * (lo.x + hi.x), 0.5f * (lo.y + hi.y), 0.5f * (lo.z + hi.z)};
    }
    solidgen_ctx_free(&ctx);
    return any;
}

// Every entity of the map and its instances, in map order, each under its placement.
void walk(vmf_map* map, const vdf_node* tree, const m4x3f& placement,
          const std::unordered_set<const vdf_node*>& hidden, std::vector<const vdf_node*>& active,
          found& out) {
    if (!tree || active.size() >= kMaxDepth) return;
    // The active list is the chain of trees from the root down to this one, not everything
    // visited. An instance file placed twice side by side is therefore walked twice, and only one
    // that contains itself is cut off.
    for (const vdf_node* a : active) {
        if (a == tree) return; // an instance that places itself
    }
    active.push_back(tree);
    uint32_t it = 0;
    const uint32_t num_instances = qvl_sb_count(map->instances);
    while (const vdf_node* entity = vdf_next(tree, "entity", &it)) {
        // This test comes before the instance branch, so hiding an instance entity hides
        // everything inside it.
        if (hidden.count(entity)) continue;
        const char* cls = kv_get(entity, "classname", "");
        m4x3f local = kIdentity;
        if ((entity->xref_flags & VMF_XREF_INSTANCE) && entity->xref_index >= 0 &&
            static_cast<uint32_t>(entity->xref_index) < num_instances) {
            vmf_entity_transform(entity, &local);
            // The instance's contents are placed by its own transform inside the current
            // placement, so nested instances add up level by level. The instance entity itself
            // yields no icon.
            walk(map, map->instances[entity->xref_index].root, compose(placement, local), hidden, active,
                 out);
            continue;
        }
        const bool ct = std::strcmp(cls, "info_player_counterterrorist") == 0;
        const bool t = std::strcmp(cls, "info_player_terrorist") == 0;
        const bool hostage =
            std::strcmp(cls, "hostage_entity") == 0 || std::strcmp(cls, "info_hostage_spawn") == 0;
        if (ct || t || hostage) {
            float origin[3] = {0, 0, 0};
            kv_float_array(entity, "origin", 3, origin);
            const v3f p = place(placement, {origin[0], origin[1], origin[2]});
            (ct ? out.ct : t ? out.t : out.hostages).push_back(p);
        } else if (std::strcmp(cls, "func_bomb_target") == 0) {
            site s{{0, 0, 0}, site_letter(kv_get(entity, "targetname", ""))};
            // A bomb target without a usable box is dropped and takes no letter.
            if (brush_centre(entity, placement, s.centre)) out.bomb_sites.push_back(s);
        }
    }
    // Leaving the tree takes it off the chain, so that a later sibling may place the same file.
    active.pop_back();
}

// The points must not be empty, since the sums are divided by their count; overview_extra checks
// this first. Sums are kept in double so that many large coordinates lose little precision.
v3f mean(const std::vector<v3f>& points) {
    double x = 0, y = 0, z = 0;
    for (const v3f& p : points) {
        x += p.x;
        y += p.y;
        z += p.z;
    }
    const auto n = static_cast<double>(points.size());
    return {static_cast<float>(x / n), static_cast<float>(y / n), static_cast<float>(z / n)};
}

// World y grows upwards but the picture's y grows downwards, so v is measured from the top bound.
// With bounds of -1024 to 1024 on both axes, the point (512, 512) gives u = 1536 / 2048 = 0.75 and
// v = 512 / 2048 = 0.25. A square without extent puts the icon in the middle.
void position(std::string& out, const char* key, const qvl_target& fit, v3f p) {
    const double w = static_cast<double>(fit.bounds[1].x) - fit.bounds[0].x;
    const double h = static_cast<double>(fit.bounds[1].y) - fit.bounds[0].y;
    const double u = w > 0 ? (p.x - static_cast<double>(fit.bounds[0].x)) / w : 0.5;
    const double v = h > 0 ? (static_cast<double>(fit.bounds[1].y) - p.y) / h : 0.5;
    char line[160];
    std::snprintf(line, sizeof line, "\t\"%s_x\" \"%.6f\"\n\t\"%s_y\" \"%.6f\"\n", key, u, key, v);
    out += line;
}

// Sites named for A or B take that letter; the others fill the free letters in map order.
void bomb_sites(std::string& out, const qvl_target& fit, const std::vector<site>& sites) {
    // Named sites are settled in a first pass so that an unnamed one earlier in the map cannot
    // take their letter. With letters none, 'a', 'a', the second site becomes A, the first becomes
    // B and the third is left out.
    const site* a = nullptr;
    const site* b = nullptr;
    for (const site& s : sites) {
        if (s.letter == 'a' && !a) a = &s;
        if (s.letter == 'b' && !b) b = &s;
    }
    for (const site& s : sites) {
        // Comparing addresses keeps a site that already has a letter from taking the other one
        // too: a lone site named for B writes only bombB.
        if (&s == a || &s == b) continue;
        if (!a) {
            a = &s;
        } else if (!b) {
            b = &s;
        }
    }
    if (a) position(out, "bombA", fit, a->centre);
    if (b) position(out, "bombB", fit, b->centre);
}

} // namespace

std::string overview_extra(vmf_map* map, const qvl_target& fit, const std::vector<section>& bands,
                           const std::vector<const vdf_node*>& hidden_list) {
    found f;
    const std::unordered_set<const vdf_node*> hidden(hidden_list.begin(), hidden_list.end());
    std::vector<const vdf_node*> active;
    // Bomb target brushes use trigger materials, which the box must include.
    qvl_tool_filter(0);
    // The tool filter must be set before this call, as brush_centre builds the bomb target solids
    // during the walk.
    walk(map, map->root, kIdentity, hidden, active, f);

    std::string out;
    // A team without spawns gets no entry. Otherwise its icon stands at the average of its spawn
    // points.
    if (!f.ct.empty()) position(out, "CTSpawn", fit, mean(f.ct));
    if (!f.t.empty()) position(out, "TSpawn", fit, mean(f.t));
    bomb_sites(out, fit, f.bomb_sites);
    for (size_t i = 0; i < f.hostages.size(); ++i) {
        // Keys count from 1, so the first hostage found is Hostage1.
        const std::string key = "Hostage" + std::to_string(i + 1);
        position(out, key.c_str(), fit, f.hostages[i]);
    }
    // A single band means the level is not split, so no sections block is written.
    if (bands.size() > 1) {
        out += "\t\"verticalsections\"\n\t{\n";
        for (const section& s : bands) {
            char block[256];
            std::snprintf(
                block, sizeof block,
                "\t\t\"%s\"\n\t\t{\n\t\t\t\"AltitudeMax\" \"%.2f\"\n\t\t\t\"AltitudeMin\" \"%.2f\"\n\t\t}\n",
                s.name.c_str(), static_cast<double>(s.altitude_max), static_cast<double>(s.altitude_min));
            out += block;
        }
        out += "\t}\n";
    }
    return out;
}

} // namespace radar
