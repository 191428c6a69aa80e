// Scene renderer: walks a map tree (world, brush entities, props, nested instances) and either
// widens a target's bounds to cover what a layer selects, rasterises it, or appends its placed
// triangles to a display list for banded drawing.
#include "raster/qvl_raster.h"
#include "raster/qvl_raster_detail.hpp"

#include "brush/solidgen.h"
#include "core/qvl_core.h"
#include "core/qvl_placement.hpp"
#include "core/qvl_sb.hpp"
#include "core/qvl_status.hpp"
#include "core/qvl_text.hpp"
#include "keyvalues/vdf.h"
#include "map/vmf_built.hpp"
#include "map/vmf_map.h"
#include "raster/qvl_scene_budget.hpp"

#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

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

// Nodes the caller asked to leave out of every walk (qvl_scene_hide). Set between walks, only read
// during one.
std::unordered_set<const vdf_node*> g_hidden;

bool hidden(const vdf_node* node) {
    return !g_hidden.empty() && g_hidden.count(node) != 0;
}

// Instance cycles already reported. Instance files may place each other; the map loader reads each
// file once, so a cycle exists only in the references, and following it would never end. Each
// cycle is reported once per run.
std::set<std::pair<const vdf_node*, std::string>> g_reported_cycles;

void report_cycle(const vmf_instance& instance) {
    const char* path = instance.path ? instance.path : "";
    if (g_reported_cycles.emplace(instance.root, path).second) {
        log_warn("Instance cycle: '%s' places itself; skipping the repeated placement\n",
                 qvl::printable(path, qvl::kShownPath).c_str());
    }
}

bool same_origin(const v3f& a, const v3f& b) {
    return std::memcmp(&a, &b, sizeof(v3f)) == 0;
}

// Draws a prop's mesh under its placement. Every triangle of a prop has the origin (0, 0, 0), so
// one batch gives the same fragments as one call per triangle.
// Where the walk's triangle batches go: drawn into a target at once, or appended in the same order
// to a display list.
struct draw_sink {
    qvl_target* target;
    qvl_display_list* list;
};

void emit(const draw_sink& sink, const std::vector<solidgen_vert>& tris, const m4x3f& placement) {
    const auto count = static_cast<uint32_t>(tris.size() / 3);
    if (sink.list) {
        qvl_dl_draw(sink.list, tris.data(), count, &placement);
    } else {
        qvl_draw(sink.target, tris.data(), count, &placement);
    }
}

void draw_prop(const draw_sink& sink, const mdl_mesh& mesh, const m4x3f& placement,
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
    if (!tris.empty()) emit(sink, tris, placement);
}

// Draws the collected brush triangles. Consecutive triangles of one solid share their origin (the
// solid's centre), so they go in one batch, which gives the same fragments as one call each.
void draw_brushes(const draw_sink& sink, const solidgen_ctx& ctx, const m4x3f& placement,
                  std::vector<solidgen_vert>& tris) {
    const uint32_t num_indices = qvl_sb_count(ctx.indices);
    const uint32_t num_vertices = qvl_sb_count(ctx.vertices);
    tris.clear();
    auto flush = [&] {
        if (!tris.empty()) emit(sink, tris, placement);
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

// Appends the built faces of a node to the tree's context, as solidgen_push appends a solid's: the
// material rule of the builder applies to each face.
void push_built(solidgen_ctx& ctx, const vmf_map* map, const vdf_node* node) {
    const qvl::map::built_faces faces = qvl::map::faces_of(map, node);
    if (faces.first == faces.last) return;
    const vmf_built& b = *map->built;
    for (const vmf_built::face* f = faces.first; f != faces.last; ++f) {
        if (f->material < b.materials.size() && mat_blacklisted(b.materials[f->material].c_str())) continue;
        if (static_cast<uint64_t>(f->first_index) + f->index_count > b.indices.size()) continue;
        const uint32_t base = qvl_sb_count(ctx.vertices);
        qvl::sb_room(ctx.vertices, f->index_count);
        qvl::sb_room(ctx.indices, f->index_count);
        // Each face's vertices are its own, so they are copied in index order.
        for (uint32_t k = 0; k < f->index_count; ++k) {
            const uint32_t v = b.indices[f->first_index + k];
            if (v >= b.vertices.size()) break;
            const vmf_built::vertex& src = b.vertices[v];
            *qvl::sb_next(ctx.vertices) = solidgen_vert{src.position, src.normal, src.origin};
            *qvl::sb_next(ctx.indices) = base + k;
        }
    }
}

// A solid (or a world or entity node) with built faces gives those; others are built from sides.
void push_solid(solidgen_ctx& ctx, const vmf_map* map, const vdf_node* solid) {
    if (solid->xref_flags & VMF_XREF_BUILT) {
        push_built(ctx, map, solid);
    } else {
        solidgen_push(&ctx, solid);
    }
}

void widen_by_brushes(qvl_target* target, const solidgen_ctx& ctx, const m4x3f& placement) {
    if (qvl_sb_count(ctx.vertices) == 0) return;
    float box[6];
    solidgen_bounds(&ctx, box);
    for (int corner = 0; corner < 8; ++corner) {
        const v3f p = {box[(corner & 1) ? 3 : 0], box[(corner & 2) ? 4 : 1], box[(corner & 4) ? 5 : 2]};
        widen(target, qvl::place_point(placement, p));
    }
}

// Work one walk may do (core/qvl_walk_budget.hpp): past either budget the walk stops and the run
// fails, so nothing is left out silently.
const qvl::walk_budget& g_budget = qvl::current_walk_budget();

// Whether a walk builds an instance file's brushes once for all its placements (the default) or
// again for each, the plain form the tests compare it with.
bool g_reuse_built = true;

// One tree being walked: the map's own, or an instance's under its placement. Its brushes are
// collected while its entities are walked and drawn when the last entity is done, so a nested
// instance's contents come before the brushes of the tree that places it.
struct walk_frame {
    const vdf_node* tree;
    const vdf_node* instance_root; // null for the tree the walk started from
    m4x3f placement;
    int32_t visgroup;
    uint32_t next_entity;
    bool class_filtered; // a class layer's test applies here (not inside an instance it names)
    solidgen_ctx ctx;
    const solidgen_ctx* built; // the tree's brushes built at an earlier placement, else null
};

// An instance tree's brushes depend on the tree and on whether a class layer's test applies in it
// (the walk's filter and hidden nodes stay the same through one walk), never on the placement.
struct built_key {
    const vdf_node* tree;
    bool class_filtered;
    bool operator==(const built_key&) const = default;
};
struct built_key_hash {
    size_t operator()(const built_key& k) const {
        return std::hash<const void*>()(k.tree) ^ static_cast<size_t>(k.class_filtered);
    }
};

// What one walk does with the geometry it meets.
enum class walk_mode {
    draw,              // into the sink's target or list
    bounds,            // widen the target's bounds, mark props' models used
    bounds_and_record, // both of these, into the target and the list; props wait for their models
};

class scene_walk {
public:
    scene_walk(const draw_sink& sink, walk_mode mode, vmf_map* map, const qvl_filter* filter)
        : sink_(sink), target_(sink.target), mode_(mode), map_(map), filter_(filter) {}
    ~scene_walk() {
        for (walk_frame& f : stack_) solidgen_ctx_free(&f.ctx);
        for (solidgen_ctx& ctx : spare_) solidgen_ctx_free(&ctx);
        for (auto& [key, ctx] : built_) solidgen_ctx_free(&ctx);
    }
    scene_walk(const scene_walk&) = delete;
    scene_walk& operator=(const scene_walk&) = delete;

    void run(const vdf_node* root, const m4x3f& placement);
    uint64_t triangles() const { return triangles_; }

private:
    bool visgroup_test() const { return filter_ && filter_->visgroup; }
    bool class_test() const { return filter_ && filter_->classname; }
    bool bounds_pass() const { return mode_ != walk_mode::draw; }
    bool recording() const { return mode_ == walk_mode::bounds_and_record; }

    void enter(const vdf_node* tree, const vdf_node* instance_root, const m4x3f& placement,
               bool class_filtered);
    void leave();
    void visit(walk_frame& frame, vdf_node* entity);
    bool within_budget(uint64_t triangles);

    draw_sink sink_;
    qvl_target* target_; // widened by the bounds pass
    walk_mode mode_;
    vmf_map* map_;
    const qvl_filter* filter_;
    std::vector<walk_frame> stack_;
    std::vector<solidgen_ctx> spare_;            // emptied contexts of finished trees, used again
    std::unordered_set<const vdf_node*> active_; // instance trees on the stack
    // Each instance tree's brushes as built at its first placement (in the tree's own frame), drawn
    // under every later placement: real maps place one prefab hundreds of times.
    std::unordered_map<built_key, solidgen_ctx, built_key_hash> built_;
    std::vector<solidgen_vert> tris_;
    uint64_t placements_ = 0;
    uint64_t triangles_ = 0;
    bool stopped_ = false;
};

// Depth first, in entity order, with an explicit stack so that a long chain of nested instance
// files costs heap rather than call stack.
void scene_walk::run(const vdf_node* root, const m4x3f& placement) {
    enter(root, nullptr, placement, class_test());
    while (!stack_.empty() && !stopped_) {
        walk_frame& top = stack_.back();
        vdf_node* entity = top.tree ? vdf_next(top.tree, "entity", &top.next_entity) : nullptr;
        if (entity) {
            visit(top, entity);
        } else {
            leave();
        }
    }
}

// Starts a tree: its filter state, its context and its world brushes. A class layer holds no world
// brushes, at any depth.
void scene_walk::enter(const vdf_node* tree, const vdf_node* instance_root, const m4x3f& placement,
                       bool class_filtered) {
    walk_frame frame{tree, instance_root, placement, -1, 0, class_filtered, {}, nullptr};
    if (visgroup_test()) frame.visgroup = vmf_visgroup_id(tree, filter_->visgroup);
    if (spare_.empty()) {
        solidgen_ctx_init(&frame.ctx);
    } else {
        frame.ctx = spare_.back();
        spare_.pop_back();
    }
    stack_.push_back(frame);
    if (instance_root) active_.insert(instance_root);

    walk_frame& f = stack_.back();
    if (instance_root && g_reuse_built) {
        const auto it = built_.find({instance_root, class_filtered});
        if (it != built_.end()) f.built = &it->second;
    }
    if (f.built || class_filtered || !tree) return;
    if (vdf_node* world = vdf_next(tree, "world", nullptr)) {
        uint32_t it = 0;
        while (vdf_node* solid = vdf_next(world, "solid", &it)) {
            if (visgroup_test() && !vmf_visgroup_match(solid, f.visgroup)) continue;
            if (hidden(solid)) continue;
            push_solid(f.ctx, map_, solid);
        }
        // Built faces that belong to no solid of the world (displacements among them).
        if (!visgroup_test() && !hidden(world)) push_built(f.ctx, map_, world);
    }
}

// Ends the top tree: its brushes widen the bounds or are drawn, then its context is kept for the
// next tree (many small placed files would otherwise cost two allocations each).
void scene_walk::leave() {
    walk_frame& f = stack_.back();
    const solidgen_ctx& brushes = f.built ? *f.built : f.ctx;
    if (bounds_pass()) widen_by_brushes(target_, brushes, f.placement);
    if ((!bounds_pass() || recording()) && within_budget(qvl_sb_count(brushes.indices) / 3)) {
        draw_brushes(sink_, brushes, f.placement, tris_);
    }
    if (f.instance_root) active_.erase(f.instance_root);
    if (f.instance_root && !f.built && g_reuse_built) {
        built_.emplace(built_key{f.instance_root, f.class_filtered}, f.ctx);
    } else {
        solidgen_ctx_reset(&f.ctx);
        spare_.push_back(f.ctx);
    }
    stack_.pop_back();
}

// Under a class filter every instance is entered, since the entities it places may be of the
// class; an instance whose own class the filter names is drawn whole, its contents unfiltered.
void scene_walk::visit(walk_frame& frame, vdf_node* entity) {
    if (hidden(entity)) return;
    if (visgroup_test() && vmf_visgroup_match(entity, frame.visgroup) != 1) return;
    bool named = true;
    if (frame.class_filtered) {
        named = std::strcmp(kv_get(entity, "classname", ""), filter_->classname) == 0;
        if (!named && !(entity->xref_flags & VMF_XREF_INSTANCE)) return;
    }

    const uint32_t num_models = map_ ? qvl_sb_count(map_->models) : 0;
    const uint32_t num_instances = map_ ? qvl_sb_count(map_->instances) : 0;
    if (entity->xref_flags & VMF_XREF_PROP) {
        if (entity->xref_index < 0 || static_cast<uint32_t>(entity->xref_index) >= num_models) return;
        m4x3f local_placement = qvl::kIdentityPlacement;
        vmf_entity_transform(entity, &local_placement);
        const m4x3f prop_placement = qvl::compose(frame.placement, local_placement);
        vmf_model& model = map_->models[entity->xref_index];
        if (bounds_pass()) {
            model.used = 1;
            widen(target_, qvl::place_point(prop_placement, {0, 0, 0}));
            // Its triangles are counted against the budget when they are placed.
            if (recording()) qvl::dl_defer_prop(sink_.list, entity->xref_index, prop_placement);
        } else if (within_budget(model.mesh.num_indices / 3)) {
            draw_prop(sink_, model.mesh, prop_placement, tris_);
        }
    } else if (entity->xref_flags & VMF_XREF_INSTANCE) {
        if (entity->xref_index < 0 || static_cast<uint32_t>(entity->xref_index) >= num_instances) return;
        const vmf_instance& instance = map_->instances[entity->xref_index];
        if (!instance.root) return;
        if (active_.count(instance.root)) {
            report_cycle(instance);
            return;
        }
        if (++placements_ > g_budget.placements) {
            log_error("The layer places more than %llu instances (the budget of one layer); "
                      "the walk stops here and the run fails\n",
                      static_cast<unsigned long long>(g_budget.placements));
            stopped_ = true;
            qvl::fail_run();
            return;
        }
        m4x3f instance_placement = qvl::kIdentityPlacement;
        vmf_entity_transform(entity, &instance_placement);
        enter(instance.root, instance.root, qvl::compose(frame.placement, instance_placement),
              frame.class_filtered && !named); // `frame` is stale after this
    } else {
        uint32_t sit = 0;
        if (frame.built) return; // its brushes are built already
        while (vdf_node* solid = vdf_next(entity, "solid", &sit)) push_solid(frame.ctx, map_, solid);
        push_built(frame.ctx, map_, entity);
    }
}

// Counts triangles about to be placed; false (once reported) when they go past the budget.
bool scene_walk::within_budget(uint64_t triangles) {
    triangles_ += triangles;
    if (triangles_ <= g_budget.triangles) return true;
    if (!stopped_) {
        log_error("The layer places more than %llu triangles (the budget of one layer); "
                  "the walk stops here and the run fails\n",
                  static_cast<unsigned long long>(g_budget.triangles));
        qvl::fail_run();
    }
    stopped_ = true;
    return false;
}

} // namespace

extern "C" void qvl_scene_hide(const vdf_node* const* nodes, uint32_t count) {
    g_hidden.clear();
    if (nodes) g_hidden.insert(nodes, nodes + count);
}

namespace qvl::raster {

walk_budget scene_walk_budget() {
    return g_budget;
}

void set_scene_walk_budget(const walk_budget& budget) {
    qvl::set_walk_budget(budget);
}

void set_instance_reuse(bool reuse) {
    g_reuse_built = reuse;
}

} // namespace qvl::raster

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
    const m4x3f placement =
        parent ? qvl::compose(*parent, local ? *local : qvl::kIdentityPlacement) : qvl::kIdentityPlacement;
    scene_walk walk({target, nullptr}, filter && filter->compute_bounds ? walk_mode::bounds : walk_mode::draw,
                    map, filter);
    walk.run(root, placement);
}

extern "C" void qvl_dl_vmf(qvl_display_list* list, vmf_map* map, vdf_node* root, const qvl_filter* filter,
                           const m4x3f* parent, const m4x3f* local) {
    if (!list) return;
    const m4x3f placement =
        parent ? qvl::compose(*parent, local ? *local : qvl::kIdentityPlacement) : qvl::kIdentityPlacement;
    scene_walk walk({nullptr, list}, walk_mode::draw, map, filter);
    walk.run(root, placement);
}

extern "C" void qvl_dl_vmf_bounds(qvl_display_list* list, qvl_target* target, vmf_map* map, vdf_node* root,
                                  const qvl_filter* filter, const m4x3f* parent, const m4x3f* local) {
    if (!list || !target) return;
    const m4x3f placement =
        parent ? qvl::compose(*parent, local ? *local : qvl::kIdentityPlacement) : qvl::kIdentityPlacement;
    scene_walk walk({target, list}, walk_mode::bounds_and_record, map, filter);
    walk.run(root, placement);
    qvl::dl_set_counted(list, walk.triangles());
}

namespace {

// Draws one deferred prop's model into `into` under its placement, its triangles counted against the
// layer's budget after those the recording walk counted; false (reported) past the budget.
bool place_prop(const vmf_map* map, qvl_display_list& into, int32_t model, const m4x3f& placement,
                uint64_t& counted, std::vector<solidgen_vert>& tris) {
    const uint32_t num_models = map ? qvl_sb_count(map->models) : 0;
    if (model < 0 || static_cast<uint32_t>(model) >= num_models) return true;
    const mdl_mesh& mesh = map->models[model].mesh;
    counted += mesh.num_indices / 3;
    if (counted > g_budget.triangles) {
        log_error("The layer places more than %llu triangles (the budget of one layer); "
                  "the walk stops here and the run fails\n",
                  static_cast<unsigned long long>(g_budget.triangles));
        qvl::fail_run();
        return false;
    }
    draw_prop({nullptr, &into}, mesh, placement, tris);
    return true;
}

} // namespace

extern "C" void qvl_dl_place_props(qvl_display_list* list, const vmf_map* map) {
    if (!list) return;
    std::vector<solidgen_vert> tris;
    uint64_t counted = qvl::dl_counted(list);
    qvl::dl_place_deferred(list, [&](qvl_display_list& into, int32_t model, const m4x3f& placement) {
        return place_prop(map, into, model, placement, counted, tris);
    });
}

extern "C" void qvl_dl_take_props(qvl_display_list* list, const vmf_map* map, qvl_display_list* props) {
    if (!list || !props) return;
    std::vector<solidgen_vert> tris;
    uint64_t counted = qvl::dl_counted(list);
    qvl::dl_take_deferred(list, [&](int32_t model, const m4x3f& placement) {
        return place_prop(map, *props, model, placement, counted, tris);
    });
}
