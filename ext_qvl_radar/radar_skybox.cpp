// The 3D skybox: a sealed room elsewhere in the map, around the sky_camera entity, that the game
// shows scaled up behind the level. It is not part of the playable level, so the radar leaves it
// out of the fit and the pictures.
#include "radar.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace radar {

namespace {

// Boxes this close count as touching: brushes of one sealed room share faces.
constexpr float kTouch = 1.0f;

struct box {
    v3f lo{INFINITY, INFINITY, INFINITY};
    v3f hi{-INFINITY, -INFINITY, -INFINITY};

    bool empty() const { return !(lo.x <= hi.x); }
    void add(const box& b) {
        lo = {std::fmin(lo.x, b.lo.x), std::fmin(lo.y, b.lo.y), std::fmin(lo.z, b.lo.z)};
        hi = {std::fmax(hi.x, b.hi.x), std::fmax(hi.y, b.hi.y), std::fmax(hi.z, b.hi.z)};
    }
    bool touches(const box& b) const {
        return lo.x <= b.hi.x + kTouch && b.lo.x <= hi.x + kTouch && lo.y <= b.hi.y + kTouch &&
               b.lo.y <= hi.y + kTouch && lo.z <= b.hi.z + kTouch && b.lo.z <= hi.z + kTouch;
    }
    bool holds(v3f p) const {
        return p.x >= lo.x && p.x <= hi.x && p.y >= lo.y && p.y <= hi.y && p.z >= lo.z && p.z <= hi.z;
    }
    bool holds(const box& b) const { return holds(b.lo) && holds(b.hi); }
    double footprint() const {
        return (static_cast<double>(hi.x) - lo.x) * (static_cast<double>(hi.y) - lo.y);
    }
    double volume() const {
        return (static_cast<double>(hi.x) - lo.x) * (static_cast<double>(hi.y) - lo.y) *
               (static_cast<double>(hi.z) - lo.z);
    }
};

box solid_box(solidgen_ctx& ctx, const vdf_node* solid) {
    solidgen_ctx_reset(&ctx);
    solidgen_push(&ctx, solid);
    box b;
    if (qvl_sb_count(ctx.vertices) == 0) return b;
    float f[6];
    solidgen_bounds(&ctx, f);
    b.lo = {f[0], f[1], f[2]};
    b.hi = {f[3], f[4], f[5]};
    return b;
}

// A map object: a world solid, a brush entity (its solids together) or a point entity (its origin).
struct item {
    const vdf_node* node;
    box bounds;
    bool brush;
};

uint32_t find(std::vector<uint32_t>& parent, uint32_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

} // namespace

std::vector<const vdf_node*> skybox_nodes(vmf_map* map) {
    const vdf_node* root = map->root;
    const vdf_node* camera = nullptr;
    uint32_t it = 0;
    while (const vdf_node* e = vdf_next(root, "entity", &it)) {
        if (std::strcmp(kv_get(e, "classname", ""), "sky_camera") == 0) {
            camera = e;
            break;
        }
    }
    if (!camera) return {};
    float origin[3] = {0, 0, 0};
    kv_float_array(camera, "origin", 3, origin);
    const v3f eye = {origin[0], origin[1], origin[2]};

    // Skybox walls are sky and nodraw faces: every face counts for the boxes.
    qvl_tool_filter(0);
    solidgen_ctx ctx;
    solidgen_ctx_init(&ctx);
    std::vector<item> items;
    if (const vdf_node* world = vdf_next(root, "world", nullptr)) {
        uint32_t s = 0;
        while (const vdf_node* solid = vdf_next(world, "solid", &s)) {
            const box b = solid_box(ctx, solid);
            if (!b.empty()) items.push_back({solid, b, true});
        }
    }
    it = 0;
    while (const vdf_node* e = vdf_next(root, "entity", &it)) {
        box b;
        uint32_t s = 0;
        bool brush = false;
        while (const vdf_node* solid = vdf_next(e, "solid", &s)) {
            b.add(solid_box(ctx, solid));
            brush = true;
        }
        if (!brush) {
            float o[3] = {0, 0, 0};
            kv_float_array(e, "origin", 3, o);
            b.lo = b.hi = {o[0], o[1], o[2]};
        }
        if (!b.empty()) items.push_back({e, b, brush && !b.empty()});
    }
    solidgen_ctx_free(&ctx);

    // Groups of touching brushes, found by a sweep along x.
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < items.size(); ++i) {
        if (items[i].brush) order.push_back(i);
    }
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return items[a].bounds.lo.x < items[b].bounds.lo.x; });
    std::vector<uint32_t> parent(items.size());
    std::iota(parent.begin(), parent.end(), 0u);
    for (size_t a = 0; a < order.size(); ++a) {
        const box& ba = items[order[a]].bounds;
        for (size_t b = a + 1; b < order.size() && items[order[b]].bounds.lo.x <= ba.hi.x + kTouch; ++b) {
            if (ba.touches(items[order[b]].bounds)) {
                const uint32_t ra = find(parent, order[a]), rb = find(parent, order[b]);
                if (ra != rb) parent[ra] = rb;
            }
        }
    }
    std::vector<box> group_box(items.size());
    for (uint32_t i : order) {
        const uint32_t r = find(parent, i);
        group_box[r].add(items[i].bounds);
    }
    // The smallest group whose box holds the camera is its room.
    int64_t room = -1;
    for (uint32_t i : order) {
        if (find(parent, i) != i || !group_box[i].holds(eye)) continue;
        if (room < 0 || group_box[i].volume() < group_box[static_cast<size_t>(room)].volume()) room = i;
    }
    // The level is the group spreading widest over the ground. When that is the camera's room (a
    // skybox file opened on its own, or a camera inside the level) nothing is left out.
    if (room < 0) return {};
    bool wider_group = false;
    for (uint32_t i : order) {
        wider_group =
            wider_group || (find(parent, i) == i && i != static_cast<uint32_t>(room) &&
                            group_box[i].footprint() > group_box[static_cast<size_t>(room)].footprint());
    }
    if (!wider_group) return {};
    const box& room_box = group_box[static_cast<size_t>(room)];
    std::vector<const vdf_node*> nodes;
    for (uint32_t i = 0; i < items.size(); ++i) {
        const bool member = items[i].brush && find(parent, i) == static_cast<uint32_t>(room);
        if (member || room_box.holds(items[i].bounds)) nodes.push_back(items[i].node);
    }
    return nodes;
}

} // namespace radar
