// Scene renderer: walks a map tree (world, brush entities, props, nested instances) and either
// widens a target's bounds to cover what a layer selects or rasterises it.
#include "raster/qvl_raster.h"

#include "brush/solidgen.h"
#include "core/qvl_core.h"
#include "core/qvl_sb.hpp"
#include "keyvalues/vdf.h"
#include "map/vmf_map.h"

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr m4x3f kIdentity = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};

// a composed with b: b is applied first.
m4x3f compose(const m4x3f& a, const m4x3f& b) {
    m4x3f r{};
    for (int col = 0; col < 4; ++col) {
        const float* v = &b.m[col * 3];
        for (int row = 0; row < 3; ++row) {
            r.m[col * 3 + row] = a.m[row] * v[0] + a.m[3 + row] * v[1] + a.m[6 + row] * v[2];
        }
    }
    for (int row = 0; row < 3; ++row) r.m[9 + row] += a.m[9 + row];
    return r;
}

v3f place(const m4x3f& m, v3f p) {
    return {m.m[0] * p.x + m.m[3] * p.y + m.m[6] * p.z + m.m[9],
            m.m[1] * p.x + m.m[4] * p.y + m.m[7] * p.z + m.m[10],
            m.m[2] * p.x + m.m[5] * p.y + m.m[8] * p.z + m.m[11]};
}

void widen(qvl_target* target, v3f p) {
    v3f& lo = target->bounds[0];
    v3f& hi = target->bounds[1];
    if (!(p.x > lo.x)) lo.x = p.x;
    if (!(p.y > lo.y)) lo.y = p.y;
    if (!(p.z > lo.z)) lo.z = p.z;
    if (!(p.x < hi.x)) hi.x = p.x;
    if (!(p.y < hi.y)) hi.y = p.y;
    if (!(p.z < hi.z)) hi.z = p.z;
}

// Instances being rendered further up the current walk. Instance files may place each other; the
// map loader reads each file once, so a cycle exists only in the references, and following it
// would never end. Each cycle is reported once per run.
std::vector<const vdf_node*> g_active_instances;
std::set<std::pair<const vdf_node*, std::string>> g_reported_cycles;

bool enter_instance(const vmf_instance& instance) {
    for (const vdf_node* active : g_active_instances) {
        if (active != instance.root) continue;
        const char* path = instance.path ? instance.path : "";
        if (g_reported_cycles.emplace(instance.root, path).second) {
            log_warn("Instance cycle: '%s' places itself; skipping the repeated placement\n", path);
        }
        return false;
    }
    g_active_instances.push_back(instance.root);
    return true;
}

bool same_origin(const v3f& a, const v3f& b) {
    return std::memcmp(&a, &b, sizeof(v3f)) == 0;
}

// Draws a prop's mesh under its placement. Every triangle of a prop has the origin (0, 0, 0), so
// one batch gives the same fragments as one call per triangle.
void draw_prop(qvl_target* target, const mdl_mesh& mesh, const m4x3f& placement,
               std::vector<solidgen_vert>& tris) {
    if (mesh.num_indices < 3 || !mesh.indices || !mesh.vertices) return;
    const uint32_t count = mesh.num_indices / 3;
    tris.clear();
    tris.reserve(static_cast<size_t>(count) * 3);
    for (uint32_t t = 0; t < count; ++t) {
        const uint16_t* idx = &mesh.indices[3 * static_cast<size_t>(t)];
        // The loader checks every index against the vertex count; a mesh assembled by an
        // extension is not trusted to have done the same.
        if (idx[0] >= mesh.num_vertices || idx[1] >= mesh.num_vertices || idx[2] >= mesh.num_vertices)
            continue;
        for (int k = 0; k < 3; ++k) {
            const mdl_vert& v = mesh.vertices[idx[k]];
            tris.push_back({v.position, v.normal, {0, 0, 0}});
        }
    }
    if (!tris.empty()) qvl_draw(target, tris.data(), static_cast<uint32_t>(tris.size() / 3), &placement);
}

// Draws the collected brush triangles. Consecutive triangles of one solid share their origin (the
// solid's centre), so they go in one batch, which gives the same fragments as one call each.
void draw_brushes(qvl_target* target, const solidgen_ctx& ctx, const m4x3f& placement,
                  std::vector<solidgen_vert>& tris) {
    const uint32_t num_indices = qvl_sb_count(ctx.indices);
    const uint32_t num_vertices = qvl_sb_count(ctx.vertices);
    tris.clear();
    auto flush = [&] {
        if (!tris.empty()) qvl_draw(target, tris.data(), static_cast<uint32_t>(tris.size() / 3), &placement);
        tris.clear();
    };
    for (uint32_t t = 0; t + 2 < num_indices; t += 3) {
        const uint32_t a = ctx.indices[t], b = ctx.indices[t + 1], c = ctx.indices[t + 2];
        if (a >= num_vertices || b >= num_vertices || c >= num_vertices) continue;
        if (!tris.empty() && !same_origin(tris.front().origin, ctx.vertices[a].origin)) flush();
        tris.push_back(ctx.vertices[a]);
        tris.push_back(ctx.vertices[b]);
        tris.push_back(ctx.vertices[c]);
    }
    flush();
}

void widen_by_brushes(qvl_target* target, const solidgen_ctx& ctx, const m4x3f& placement) {
    if (qvl_sb_count(ctx.vertices) == 0) return;
    float box[6];
    solidgen_bounds(&ctx, box);
    for (int corner = 0; corner < 8; ++corner) {
        const v3f p = {box[(corner & 1) ? 3 : 0], box[(corner & 2) ? 4 : 1], box[(corner & 4) ? 5 : 2]};
        widen(target, place(placement, p));
    }
}

// Releases the mesh context on every way out of a call.
struct call_scope {
    solidgen_ctx ctx{};
    call_scope() { solidgen_ctx_init(&ctx); }
    ~call_scope() { solidgen_ctx_free(&ctx); }
    call_scope(const call_scope&) = delete;
    call_scope& operator=(const call_scope&) = delete;
};

} // namespace

extern "C" void qvl_filter_update_from_strings(qvl_filter* filter, const qvl_layer* layer) {
    if (!filter || !layer) return;
    if (layer->type == QVL_LAYER_VISGROUP) {
        filter->visgroup = layer->name;
        filter->classname = nullptr;
    } else {
        filter->visgroup = nullptr;
        filter->classname = layer->name;
    }
}

extern "C" void qvl_vmf_render(qvl_target* target, vmf_map* map, vdf_node* root, const qvl_filter* filter,
                               const m4x3f* parent, const m4x3f* local) {
    if (!target) return;
    const bool visgroup_test = filter && filter->visgroup;
    const bool class_test = filter && filter->classname;
    const bool bounds_pass = filter && filter->compute_bounds;
    const int32_t visgroup = visgroup_test ? vmf_visgroup_id(root, filter->visgroup) : -1;

    const m4x3f placement = parent ? compose(*parent, local ? *local : kIdentity) : kIdentity;

    call_scope scope;
    std::vector<solidgen_vert> tris;

    if (!class_test && root) {
        if (vdf_node* world = vdf_next(root, "world", nullptr)) {
            uint32_t it = 0;
            while (vdf_node* solid = vdf_next(world, "solid", &it)) {
                if (visgroup_test && !vmf_visgroup_match(solid, visgroup)) continue;
                solidgen_push(&scope.ctx, solid);
            }
        }
    }

    const uint32_t num_models = map ? qvl_sb_count(map->models) : 0;
    const uint32_t num_instances = map ? qvl_sb_count(map->instances) : 0;
    uint32_t it = 0;
    while (vdf_node* entity = root ? vdf_next(root, "entity", &it) : nullptr) {
        if (visgroup_test && vmf_visgroup_match(entity, visgroup) != 1) continue;
        if (class_test && std::strcmp(kv_get(entity, "classname", ""), filter->classname) != 0) continue;

        if (entity->xref_flags & VMF_XREF_PROP) {
            if (entity->xref_index < 0 || static_cast<uint32_t>(entity->xref_index) >= num_models) continue;
            m4x3f local_placement = kIdentity;
            vmf_entity_transform(entity, &local_placement);
            const m4x3f prop_placement = compose(placement, local_placement);
            vmf_model& model = map->models[entity->xref_index];
            if (bounds_pass) {
                model.used = 1;
                widen(target, place(prop_placement, {0, 0, 0}));
            } else {
                draw_prop(target, model.mesh, prop_placement, tris);
            }
        } else if (entity->xref_flags & VMF_XREF_INSTANCE) {
            if (entity->xref_index < 0 || static_cast<uint32_t>(entity->xref_index) >= num_instances)
                continue;
            const vmf_instance& instance = map->instances[entity->xref_index];
            if (!instance.root || !enter_instance(instance)) continue;
            m4x3f instance_placement = kIdentity;
            vmf_entity_transform(entity, &instance_placement);
            struct leave {
                ~leave() { g_active_instances.pop_back(); }
            } leave_instance;
            qvl_vmf_render(target, map, instance.root, filter, &placement, &instance_placement);
        } else {
            uint32_t sit = 0;
            while (vdf_node* solid = vdf_next(entity, "solid", &sit)) solidgen_push(&scope.ctx, solid);
        }
    }

    if (bounds_pass) {
        widen_by_brushes(target, scope.ctx, placement);
    } else {
        draw_brushes(target, scope.ctx, placement, tris);
    }
}
