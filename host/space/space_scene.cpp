// Space scene: the brushes, displacement surfaces and point entities of a map, placed through its
// instances, with what each brush means for sealing and for players.
#include "space/space_detail.hpp"

#include "brush/solidgen.h"
#include "core/qvl_core.h"
#include "core/qvl_placement.hpp"
#include "core/qvl_status.hpp"
#include "core/qvl_walk_budget.hpp"
#include "keyvalues/vdf.h"
#include "map/vmf_built.hpp"
#include "map/vmf_map.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace qvl::space {

uint32_t thread_count(int32_t requested) {
    const int32_t n = requested > 0 ? std::min(requested, qvl_thread_cap()) : qvl_core_count();
    return static_cast<uint32_t>(std::max(n, 1));
}

namespace {

// Depth of nested instances: the map itself is depth 0, and visit() returns at once beyond 32.
constexpr int kMaxDepth = 32;
// Bounds the corner search in read_brush(), which tests each triple of planes against all the
// planes of the brush.
constexpr uint32_t kMaxSides = 512;

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower() is undefined for negative values other than EOF, and char may be signed, hence the
    // cast first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A string shorter than the prefix yields a shorter substr and compares unequal, so no length
// check is needed.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// For a brush, solid can seal and collide, clip can only collide, and none does neither.
enum class contents { solid, clip, none };

// What a side's material makes of its brush. The tools players pass through neither seal nor
// collide; the clips stop players but leave the level open, as the compiler has them.
contents material_contents(const char* material) {
    const std::string m = lower(material ? material : "");
    if (!starts_with(m, "tools/")) return contents::solid;
    static constexpr std::string_view kNone[] = {"tools/toolstrigger",      "tools/toolshint",
                                                 "tools/toolsskip",         "tools/toolsareaportal",
                                                 "tools/toolsfog",          "tools/toolsorigin",
                                                 "tools/toolsoccluder",     "tools/toolsblocklight",
                                                 "tools/toolsblock_los",    "tools/toolsnpcclip",
                                                 "tools/toolsblockbullets", "tools/toolsgrenadeclip",
                                                 "tools/toolsdotted",       "tools/toolsinvisibleladder",
                                                 "tools/toolsskyfog",       "tools/toolslight"};
    static constexpr std::string_view kClip[] = {"tools/toolsclip", "tools/toolsplayerclip",
                                                 "tools/toolsinvisible", "tools/toolsstairs"};
    // This list has to be tried before kClip: "tools/toolsinvisibleladder" also starts with
    // "tools/toolsinvisible" and would otherwise come out as a clip.
    for (std::string_view t : kNone)
        if (starts_with(m, t)) return contents::none;
    for (std::string_view t : kClip)
        if (starts_with(m, t)) return contents::clip;
    // Tool materials in neither list, such as nodraw and skybox, seal like ordinary ones.
    return contents::solid;
}

// Brush entities whose brushes players pass through.
bool passable_class(const char* classname) {
    const std::string c = lower(classname ? classname : "");
    if (starts_with(c, "trigger_") || starts_with(c, "func_nav_") || starts_with(c, "env_")) return true;
    static constexpr std::string_view kPassable[] = {
        "func_buyzone", "func_bomb_target", "func_hostage_rescue", "func_illusionary", "func_areaportal",
        "func_areaportalwindow", "func_occluder", "func_precipitation", "func_dustcloud", "func_dustmotes",
        "func_smokevolume", "func_ladder", "func_viscluster", "func_water_analog", "func_fish_pool",
        "func_no_defuse", "func_clip_vphysics", "func_vehicleclip", "func_detail_blocker",
        "func_ladderendpoint", "func_instance_io_proxy", "func_proprrespawnzone", "func_nobuild",
        "func_respawnroom", "func_regenerate", "func_capturezone", "func_upgradestation", "func_tfbot_hint",
        // Doors open for players, so the walk goes through them.
        "func_door", "func_door_rotating"};
    // Whole names are compared here, unlike the prefixes above, so a class that merely begins like
    // a listed one still collides.
    for (std::string_view p : kPassable)
        if (c == p) return true;
    return false;
}

// Three points "(x y z) (x y z) (x y z)" without the brackets' help: nine numbers in order.
bool read_points(const char* text, double v[9]) {
    if (!text) return false;
    const char* s = text;
    // Anything that cannot start a number is skipped, brackets included. Text that runs out before
    // the ninth number, or a sign with no digits after it, fails the whole side.
    for (int k = 0; k < 9; ++k) {
        while (*s && !(std::isdigit(static_cast<unsigned char>(*s)) || *s == '-' || *s == '+' || *s == '.'))
            ++s;
        if (!*s) return false;
        char* end = nullptr;
        v[k] = std::strtod(s, &end);
        if (end == s) return false;
        s = end;
    }
    // strtod() accepts numbers too large for a double and returns infinity, which would spoil
    // every plane computation after it.
    for (int k = 0; k < 9; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

struct dv {
    double x, y, z;
};

// m[0..2], m[3..5] and m[6..8] are where the x, y and z axes go, and m[9..11] is the translation.
// The sums are done in double, as the planes are stored in double.
dv placed(const m4x3f& m, double x, double y, double z) {
    return {m.m[0] * x + m.m[3] * y + m.m[6] * z + m.m[9], m.m[1] * x + m.m[4] * y + m.m[7] * z + m.m[10],
            m.m[2] * x + m.m[5] * y + m.m[8] * z + m.m[11]};
}

// A brush's planes (placed) and its corner box; false when it has no volume.
bool read_brush(const vdf_node* solid, const m4x3f& m, scene& out, brush& b, bool& has_disp,
                contents& worst) {
    // Both results are set before any way out, because solid() still looks at has_disp when this
    // returns false.
    has_disp = false;
    worst = contents::solid;
    // The planes go straight onto the end of the shared array. On success they stay there, and a
    // caller that does not keep the brush must cut the array back to b.first before anything else
    // is appended.
    b.first = static_cast<uint32_t>(out.planes.size());
    // A mirroring placement turns the points' winding, and with it the normals, inside out.
    const double det = m.m[0] * (m.m[4] * m.m[8] - m.m[5] * m.m[7]) -
                       m.m[3] * (m.m[1] * m.m[8] - m.m[2] * m.m[7]) +
                       m.m[6] * (m.m[1] * m.m[5] - m.m[2] * m.m[4]);
    const bool mirrored = det < 0;
    uint32_t sides = 0;
    uint32_t it = 0;
    while (const vdf_node* side = vdf_next(solid, "side", &it)) {
        if (++sides > kMaxSides) break;
        if (vdf_next(side, "dispinfo", nullptr)) has_disp = true;
        const contents c = material_contents(kv_get(side, "material", ""));
        // The weakest contents of any side decides for the brush, whatever the order of sides:
        // none beats clip, and clip beats solid. One trigger face among five solid ones makes the
        // whole brush none.
        if (c == contents::none || (c == contents::clip && worst == contents::solid)) worst = c;
        double v[9];
        // A side without a readable plane adds no plane, but its material has already counted.
        if (!read_points(kv_get(side, "plane", nullptr), v)) continue;
        const dv p1 = placed(m, v[0], v[1], v[2]);
        const dv p2 = placed(m, v[3], v[4], v[5]);
        const dv p3 = placed(m, v[6], v[7], v[8]);
        // The cross product (p2 - p3) x (p1 - p3) points out of the brush. For a top face (0 64
        // 64) (64 64 64) (64 0 64) the edges are (0 64 0) and (-64 64 0), giving (0 0 4096), so n
        // is +z and d is 64: inside is z <= 64.
        const dv a{p2.x - p3.x, p2.y - p3.y, p2.z - p3.z};
        const dv c2{p1.x - p3.x, p1.y - p3.y, p1.z - p3.z};
        dv n{a.y * c2.z - a.z * c2.y, a.z * c2.x - a.x * c2.z, a.x * c2.y - a.y * c2.x};
        const double len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        // Three points on one line give length 0 and no plane. The negated test catches NaN as
        // well.
        if (!(len > 0) || !std::isfinite(len)) continue;
        n = {n.x / len, n.y / len, n.z / len};
        // The flip comes before d is computed, so d belongs to the final normal and the plane
        // still passes through p3.
        if (mirrored) n = {-n.x, -n.y, -n.z};
        out.planes.push_back({{n.x, n.y, n.z}, n.x * p3.x + n.y * p3.y + n.z * p3.z});
    }
    b.count = static_cast<uint32_t>(out.planes.size()) - b.first;
    // Corners from plane triples give the box.
    const plane* pl = out.planes.data() + b.first;
    const uint32_t n = b.count;
    bool any = false;
    // The box starts inside out, so the first corner found sets both ends.
    for (int k = 0; k < 3; ++k) b.lo[k] = INFINITY, b.hi[k] = -INFINITY;
    // Every corner of a convex brush lies on at least three of its planes, so each triple is
    // intersected once and kept if no other plane cuts the point off. A cube has 20 triples: 12
    // hold a parallel pair and drop out, and the other 8 are its corners.
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = i + 1; j < n; ++j) {
            const double* a = pl[i].n;
            const double* c = pl[j].n;
            const dv ij{a[1] * c[2] - a[2] * c[1], a[2] * c[0] - a[0] * c[2], a[0] * c[1] - a[1] * c[0]};
            for (uint32_t k = j + 1; k < n; ++k) {
                const double* e = pl[k].n;
                const double det = e[0] * ij.x + e[1] * ij.y + e[2] * ij.z;
                // The determinant of three unit normals is near zero when the planes do not meet
                // in a single point.
                if (std::fabs(det) < 1e-9) continue;
                const dv jk{c[1] * e[2] - c[2] * e[1], c[2] * e[0] - c[0] * e[2], c[0] * e[1] - c[1] * e[0]};
                const dv ki{e[1] * a[2] - e[2] * a[1], e[2] * a[0] - e[0] * a[2], e[0] * a[1] - e[1] * a[0]};
                const double di = pl[i].d, dj = pl[j].d, dk = pl[k].d;
                // Cramer's rule in vector form. The planes x = 64, y = 64 and z = 128 have
                // determinant 1 and meet at (64 64 128).
                const double x[3] = {(di * jk.x + dj * ki.x + dk * ij.x) / det,
                                     (di * jk.y + dj * ki.y + dk * ij.y) / det,
                                     (di * jk.z + dj * ki.z + dk * ij.z) / det};
                bool inside = std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]);
                for (uint32_t q = 0; q < n && inside; ++q)
                    inside = pl[q].n[0] * x[0] + pl[q].n[1] * x[1] + pl[q].n[2] * x[2] - pl[q].d <= 1e-3;
                if (!inside) continue;
                any = true;
                for (int w = 0; w < 3; ++w) {
                    b.lo[w] = std::min(b.lo[w], x[w]);
                    b.hi[w] = std::max(b.hi[w], x[w]);
                }
            }
        }
    }
    // Each axis has two bits, the lower for the negative direction: a normal of +z sets bit 5, -z
    // sets bit 4. Six planes reach 63 only when every direction occurs once. The comparison with
    // 1.0 is exact, so a slightly tilted brush keeps the test against its planes in the grid.
    if (n == 6) {
        int axes = 0;
        for (uint32_t i = 0; i < n; ++i)
            for (int a = 0; a < 3; ++a)
                if (std::fabs(pl[i].n[a]) == 1.0) axes |= 1 << (2 * a + (pl[i].n[a] > 0));
        b.box = axes == 63;
    }
    bool volume = any;
    // Drops brushes that are flat or absurdly large, and open ones whose corners span no height: a
    // cube missing its top plane has only the four bottom corners, so its z extent is 0.
    for (int w = 0; w < 3 && volume; ++w) volume = b.hi[w] - b.lo[w] > 1e-3 && b.hi[w] - b.lo[w] < 1e7;
    if (!volume) out.planes.resize(b.first);
    return volume;
}

// Displacement surfaces through the brush builder, placed.
void read_displacement(const vdf_node* solid, const m4x3f& m, scene& out) {
    solidgen_ctx ctx;
    solidgen_ctx_init(&ctx);
    solidgen_push(&ctx, solid);
    const uint32_t ni = qvl_sb_count(ctx.indices);
    const uint32_t nv = qvl_sb_count(ctx.vertices);
    // A trailing group of fewer than three indices is ignored.
    for (uint32_t t = 0; t + 2 < ni; t += 3) {
        triangle tri{};
        bool ok = true;
        for (int k = 0; k < 3; ++k) {
            const uint32_t v = ctx.indices[t + k];
            // One bad index drops the whole triangle, and ok is checked before the vertex is read
            // so that nothing past the array is touched.
            if (v >= nv) ok = false;
            if (ok) tri.p[k] = qvl::place_point(m, ctx.vertices[v].position);
        }
        if (ok) out.displacements.push_back(tri);
    }
    solidgen_ctx_free(&ctx);
}

// Displacement surfaces that come built with the map (faces of a compiled one), placed.
void read_built_displacements(const vmf_map* map, const vdf_node* node, const m4x3f& m, scene& out) {
    const qvl::map::built_faces faces = qvl::map::faces_of(map, node);
    for (const vmf_built::face* f = faces.first; f != faces.last; ++f) {
        if (!f->displacement) continue;
        const vmf_built& b = *map->built;
        for (uint32_t t = 0; t + 2 < f->index_count; t += 3) {
            triangle tri{};
            bool ok = static_cast<uint64_t>(f->first_index) + t + 3 <= b.indices.size();
            for (int k = 0; k < 3 && ok; ++k) {
                const uint32_t v = b.indices[f->first_index + t + k];
                ok = v < b.vertices.size();
                if (ok) tri.p[k] = qvl::place_point(m, b.vertices[v].position);
            }
            if (ok) out.displacements.push_back(tri);
        }
    }
}

// Expects a lowered class name, as visit() passes it; so does seeds_fill().
bool is_spawn(const std::string& classname) {
    return starts_with(classname, "info_player_") && classname != "info_player_logo";
}

// Point entities the compiler removes before it fills (static and detail props, overlays, the
// instance entities) do not start the fill.
bool seeds_fill(const std::string& classname) {
    return !(classname == "prop_static" || classname == "prop_detail" || classname == "info_overlay" ||
             classname == "func_instance" || classname == "func_instance_parms" || classname.empty());
}

// Names (lowered) that an output of any entity, in the map or an instance file, parents to
// something with the SetParent input: such entities move with their parent once the level runs.
std::unordered_set<std::string> parented_names(vmf_map* map) {
    std::unordered_set<std::string> out;
    std::vector<const vdf_node*> roots{map->root};
    for (uint32_t i = 0; i < qvl_sb_count(map->instances); ++i) roots.push_back(map->instances[i].root);
    for (const vdf_node* root : roots) {
        uint32_t it = 0;
        while (const vdf_node* e = root ? vdf_next(root, "entity", &it) : nullptr) {
            uint32_t cit = 0;
            while (const vdf_node* c = vdf_next(e, "connections", &cit)) {
                for (uint32_t k = 0; k < qvl_sb_count(c->pairs); ++k) {
                    // target, input, parameter, delay, times: separated by escape bytes or commas.
                    const std::string_view v = c->pairs[k].value ? c->pairs[k].value : "";
                    const size_t a = v.find_first_of("\x1b,");
                    if (a == std::string_view::npos) continue;
                    const size_t b = v.find_first_of("\x1b,", a + 1);
                    if (lower(v.substr(a + 1, b == std::string_view::npos ? b : b - a - 1)) == "setparent")
                        out.insert(lower(v.substr(0, a)));
                }
            }
        }
    }
    return out;
}

struct walker {
    vmf_map* map;
    scene* out; // null when only points are collected
    std::vector<point_entity>* points;
    std::vector<point_entity>* spawns;
    std::vector<const vdf_node*> active;
    std::unordered_set<std::string> parented;
    // The scene walk's budget counts this walk too: instance placements, and placed planes and
    // displacement triangles against its triangles.
    uint64_t placements = 0;
    bool stopped = false;

    bool over_budget() {
        if (stopped) return true;
        const qvl::walk_budget& budget = qvl::current_walk_budget();
        const char* what = nullptr;
        uint64_t limit = 0;
        if (placements > budget.placements) {
            what = "instances", limit = budget.placements;
        } else if (out && out->planes.size() + out->displacements.size() > budget.triangles) {
            what = "planes and triangles", limit = budget.triangles;
        }
        if (!what) return false;
        log_error(
            "The level places more than %llu %s (the budget of one layer); its space stops here and the "
            "run fails\n",
            static_cast<unsigned long long>(limit), what);
        qvl::fail_run();
        stopped = true;
        return true;
    }

    void solid(const vdf_node* node, const m4x3f& m, bool world, bool passable, bool moves = false) {
        if (!out) return;
        brush b;
        bool disp = false;
        contents c = contents::solid;
        if (!read_brush(node, m, *out, b, disp, c)) {
            if (disp) read_displacement(node, m, *out);
            return;
        }
        if (disp) {
            // Displacements are surfaces: neither sealing nor solid to walk through.
            out->planes.resize(b.first);
            read_displacement(node, m, *out);
            return;
        }
        b.seals = world && c == contents::solid;
        b.collides = !passable && c != contents::none;
        b.moves = moves && b.collides;
        if (!b.seals && !b.collides) {
            out->planes.resize(b.first);
            return;
        }
        out->brushes.push_back(b);
    }

    // Needs out to be set; visit() checks that. The result is one box around all the entity's
    // brushes, so brushes spanning x 0 to 64 and 128 to 192 give 0 to 192, gap included.
    void add_teleport(const vdf_node* e, const m4x3f& m) {
        const char* target = kv_get(e, "target", "");
        if (!*target) return;
        teleport t{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}, lower(target)};
        uint32_t it = 0;
        while (const vdf_node* solid = vdf_next(e, "solid", &it)) {
            brush b;
            bool disp = false;
            contents c = contents::solid;
            if (!read_brush(solid, m, *out, b, disp, c)) continue;
            // Only the box is wanted from the brush, so its planes are given back at once.
            out->planes.resize(b.first);
            for (int a = 0; a < 3; ++a)
                t.lo[a] = std::min(t.lo[a], b.lo[a]), t.hi[a] = std::max(t.hi[a], b.hi[a]);
        }
        // The box is still inside out when no brush had volume, and then there is no teleport to
        // record.
        if (t.lo[0] <= t.hi[0]) out->teleports.push_back(t);
    }

    // A trigger_hurt that does at least a player's health in damage (100) at a time kills: nobody
    // stands in it. One that starts disabled hurts nobody until the level turns it on, and one that
    // moves with a parent (a crusher, a monster) is not where the map places it.
    void add_kill(const vdf_node* e, const m4x3f& m) {
        if (kv_get_float(e, "damage", 0) < 100 || kv_get_int(e, "StartDisabled", 0) != 0) return;
        if (*kv_get(e, "parentname", "") ||
            (*kv_get(e, "targetname", "") && parented.count(lower(kv_get(e, "targetname", "")))))
            return;
        uint32_t it = 0;
        while (const vdf_node* solid = vdf_next(e, "solid", &it)) {
            brush b;
            bool disp = false;
            contents c = contents::solid;
            if (read_brush(solid, m, *out, b, disp, c)) out->kills.push_back(b);
        }
    }

    void visit(const vdf_node* root, const m4x3f& m, int depth) {
        if (!root || depth > kMaxDepth || over_budget()) return;
        if (const vdf_node* world = vdf_next(root, "world", nullptr)) {
            uint32_t it = 0;
            while (const vdf_node* s = vdf_next(world, "solid", &it)) {
                solid(s, m, true, false);
                if (over_budget()) return;
            }
            if (out) read_built_displacements(map, world, m, *out);
        }
        const uint32_t num_instances = map ? qvl_sb_count(map->instances) : 0;
        uint32_t it = 0;
        while (const vdf_node* e = vdf_next(root, "entity", &it)) {
            if (over_budget()) return;
            const std::string classname = lower(kv_get(e, "classname", ""));
            if (e->xref_flags & VMF_XREF_INSTANCE) {
                if (e->xref_index < 0 || static_cast<uint32_t>(e->xref_index) >= num_instances) continue;
                const vmf_instance& inst = map->instances[e->xref_index];
                if (!inst.root || std::find(active.begin(), active.end(), inst.root) != active.end())
                    continue;
                ++placements;
                m4x3f local = m;
                vmf_entity_transform(e, &local);
                active.push_back(inst.root);
                visit(inst.root, local, depth + 1);
                active.pop_back();
                continue;
            }
            if (vdf_next(e, "solid", nullptr)) {
                if (out && classname == "trigger_teleport") add_teleport(e, m);
                if (out && classname == "trigger_hurt") add_kill(e, m);
                // A func_brush that starts disabled (a blocker the level turns on later) or is never
                // solid is not there for the walk from the spawns.
                const bool off = classname == "func_brush" && (kv_get_int(e, "StartDisabled", 0) != 0 ||
                                                               kv_get_int(e, "Solidity", 0) == 1);
                const bool passable = off || passable_class(classname.c_str());
                // A func_brush named structure_seal is the hull level designers seal the map with
                // without making it world geometry; the compiler seals with it like the world.
                const bool seal =
                    classname == "func_brush" && lower(kv_get(e, "targetname", "")) == "structure_seal";
                // Lifts and trains, and what moves with a parent, carry players up and down their
                // columns (a level's way down a shaft, or up to a ledge).
                const bool moves = classname == "func_tracktrain" || classname == "func_train" ||
                                   classname == "func_movelinear" || classname == "func_plat" ||
                                   classname == "func_platrot" || classname == "momentary_door" ||
                                   *kv_get(e, "parentname", "");
                uint32_t sit = 0;
                while (const vdf_node* s = vdf_next(e, "solid", &sit)) solid(s, m, seal, passable, moves);
                continue;
            }
            const char* origin_text = kv_get(e, "origin", nullptr);
            if (!origin_text) continue;
            float o[3] = {NAN, NAN, NAN};
            kv_float_array(e, "origin", 3, o);
            if (!std::isfinite(o[0]) || !std::isfinite(o[1]) || !std::isfinite(o[2])) continue;
            const v3f p = qvl::place_point(m, {o[0], o[1], o[2]});
            if (spawns && is_spawn(classname)) spawns->push_back({classname, kv_get(e, "targetname", ""), p});
            // The compiler fills from no entity standing exactly at the world's origin (game rules
            // and other logic entities left there, often outside the level).
            const bool at_origin = p.x == 0 && p.y == 0 && p.z == 0;
            if (points && seeds_fill(classname) && !at_origin)
                points->push_back({classname, kv_get(e, "targetname", ""), p});
            if (out && *kv_get(e, "targetname", ""))
                out->named.push_back({lower(kv_get(e, "targetname", "")), p});
        }
    }
};

} // namespace

bool collect_scene(vmf_map* map, scene& out) {
    out = scene{};
    if (!map || !map->root) return true;
    walker w{map, &out, &out.points, &out.spawns, {}, parented_names(map)};
    w.active.push_back(map->root);
    w.visit(map->root, qvl::kIdentityPlacement, 0);
    return !w.stopped;
}

bool collect_points(vmf_map* map, std::vector<point_entity>& points, std::vector<point_entity>& spawns) {
    points.clear();
    spawns.clear();
    if (!map || !map->root) return true;
    walker w{map, nullptr, &points, &spawns, {}, {}};
    w.active.push_back(map->root);
    w.visit(map->root, qvl::kIdentityPlacement, 0);
    return !w.stopped;
}

} // namespace qvl::space
