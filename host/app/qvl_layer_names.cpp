// The names a map offers as layers (see qvl_layer_names.hpp).
#include "app/qvl_layer_names.hpp"

#include "core/qvl_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

namespace qvl {

namespace {

// One file's own counts and the instance files it places, each with its number of placements.
struct file_counts {
    // Keyed by the exact classname text, case kept. An entity without a classname is counted under
    // the empty name.
    std::map<std::string, layer_counts> classes;
    uint64_t world_solids = 0;
    std::map<int32_t, uint64_t> placed; // instance index -> placements
};

// Counts only the solid blocks directly under the node; solids in blocks nested deeper are not
// reached. The cursor starts at 0 and vdf_next moves it on until it finds no further match.
uint64_t solids_of(const vdf_node* node) {
    uint64_t n = 0;
    uint32_t next = 0;
    while (vdf_next(node, "solid", &next)) ++n;
    return n;
}

// Calls f for every entity block at the top of the file, hidden ones left out as the drawing does.
template <typename F>
void each_entity(const vdf_node* root, F&& f) {
    uint32_t next = 0;
    while (const vdf_node* entity = vdf_next(root, "entity", &next)) f(entity);
}

// Counts one file alone: what its instances contain is not followed here, only how often each
// instance index is placed. class_totals multiplies those placements out later. The entity that
// places an instance still counts as an entity of its own class.
file_counts count_file(const vdf_node* root) {
    file_counts c;
    c.world_solids = solids_of(vdf_next(root, "world", nullptr));
    each_entity(root, [&](const vdf_node* entity) {
        layer_counts& k = c.classes[kv_get(entity, "classname", "")];
        ++k.entities;
        k.solids += solids_of(entity);
        if (vmf_class_is_prop(entity)) ++k.props;
        // The index is stored unchecked; class_totals filters out the ones it cannot use before
        // any table is indexed with them.
        if (entity->xref_flags == VMF_XREF_INSTANCE) ++c.placed[entity->xref_index];
    });
    return c;
}

// Adds one set of counts as if it occurred that many times: 5 solids plus 3 solids placed 4 times
// gives 17. The arithmetic is unsigned 64-bit, so an extreme product wraps round instead of being
// undefined.
void add(layer_counts& to, const layer_counts& from, uint64_t times) {
    to.solids += from.solids * times;
    to.entities += from.entities * times;
    to.props += from.props * times;
}

// Class counts of the map with everything it places: each instance file is counted once, its
// totals multiplied by its placements. Iterative, since instance files may nest 100 000 deep; a
// file that places itself (reported by the loader) adds nothing the second time.
std::map<std::string, layer_counts> class_totals(const vmf_map* map) {
    const uint32_t n = qvl_sb_count(map->instances);
    // These four tables share the instance index as their subscript and are sized once, so
    // references into them stay good while the stack grows.
    std::vector<file_counts> own(n);
    std::vector<std::vector<std::pair<int32_t, uint64_t>>> placed(n);
    std::vector<std::map<std::string, layer_counts>> totals(n);
    std::vector<uint8_t> state(n, 0); // 0 not reached, 1 open, 2 done
    // Guards every subscript into the tables: a negative index, one past the instance table, or an
    // instance that has no parsed root is skipped and contributes nothing.
    const auto valid = [&](int32_t i) {
        return i >= 0 && static_cast<uint32_t>(i) < n && map->instances[i].root;
    };
    // Adds the finished totals of each child, times its placements. A child in state 1 is still on
    // the stack, so it is the file itself or one of its ancestors; skipping it is what breaks a
    // cycle. Example: a file with 2 solids of a class that places another file with 5 of them 3
    // times totals 17, and a map placing it twice gets 34.
    const auto sum_into = [&](std::map<std::string, layer_counts>& sum,
                              const std::vector<std::pair<int32_t, uint64_t>>& children) {
        for (const auto& [child, times] : children) {
            if (!valid(child) || state[static_cast<size_t>(child)] != 2) continue;
            for (const auto& [name, k] : totals[static_cast<size_t>(child)]) add(sum[name], k, times);
        }
    };
    // Marks the file before its children are looked at, so that a path leading back to it does not
    // push it again. The placements are copied from the map to a vector because the stack
    // remembers its place among them as a position.
    const auto open = [&](int32_t i) {
        state[static_cast<size_t>(i)] = 1;
        own[static_cast<size_t>(i)] = count_file(map->instances[i].root);
        placed[static_cast<size_t>(i)].assign(own[static_cast<size_t>(i)].placed.begin(),
                                              own[static_cast<size_t>(i)].placed.end());
    };
    const file_counts top = count_file(map->root);
    const std::vector<std::pair<int32_t, uint64_t>> top_placed(top.placed.begin(), top.placed.end());
    std::vector<std::pair<int32_t, size_t>> stack; // file, next child to look at
    for (const auto& [start, times] : top_placed) {
        // A file already totalled through an earlier start is not walked again; its stored totals
        // are reused when the top level is summed.
        if (!valid(start) || state[static_cast<size_t>(start)] != 0) continue;
        open(start);
        stack.emplace_back(start, 0);
        while (!stack.empty()) {
            // Both names refer into the stack's last element, and pushing a child may move the
            // stack's storage. The position is therefore advanced before the push, and neither
            // name is used between the push and the next turn of the loop.
            auto& [file, next] = stack.back();
            const auto& children = placed[static_cast<size_t>(file)];
            if (next < children.size()) {
                const int32_t child = children[next++].first;
                if (valid(child) && state[static_cast<size_t>(child)] == 0) {
                    open(child);
                    stack.emplace_back(child, 0);
                }
                continue;
            }
            const size_t f = static_cast<size_t>(file);
            // Reached once all children have been looked at, so each usable one is either done or
            // an open ancestor. The state becomes 2 only after the sum, which keeps a file that
            // places itself from adding its own half-built totals.
            totals[f] = own[f].classes;
            sum_into(totals[f], children);
            // Frees the class table of the finished file, which has been copied to its totals.
            // World solids of instance files are dropped here: they belong to no entity class.
            own[f] = {};
            state[f] = 2;
            stack.pop_back();
        }
    }
    std::map<std::string, layer_counts> sum = top.classes;
    sum_into(sum, top_placed);
    return sum;
}

// Visgroups in file order, each parent before its children (iterative: a hostile file may nest
// them deeply).
void collect_visgroups(const vdf_node* groups, std::vector<visgroup_entry>& out) {
    // Each element is a block and the cursor for its next visgroup, standing in for the call
    // frames of a recursion.
    std::vector<std::pair<const vdf_node*, uint32_t>> stack;
    if (groups) stack.emplace_back(groups, 0);
    while (!stack.empty()) {
        auto& [parent, next] = stack.back();
        const vdf_node* group = vdf_next(parent, "visgroup", &next);
        if (!group) {
            stack.pop_back();
            continue;
        }
        // The container block alone on the stack means depth 0, and each enclosing visgroup adds
        // one. A group without an id is given 0.
        out.push_back({kv_get(group, "name", ""),
                       kv_get_int(group, "visgroupid", 0),
                       static_cast<int>(stack.size()) - 1,
                       {}});
        // Pushing the group at once lists its whole subtree before its next sibling. The push may
        // invalidate the references taken above, so it has to stay the last step of the loop.
        stack.emplace_back(group, 0);
    }
}

// Counts the single-character insertions, deletions and substitutions between two texts, keeping
// one row of the usual table. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, so the
// distance is 1.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old value is saved before it is overwritten, since it is the diagonal neighbour
            // of the next column.
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string lower(std::string text) {
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string counted(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string counts_text(const layer_counts& k) {
    return counted(k.solids, "solid", "solids") + ", " + counted(k.entities, "entity", "entities") + ", " +
           counted(k.props, "prop", "props");
}

} // namespace

// A null map or one without a root gives an empty result. Visgroup counts cover the map file's own
// objects only, whereas class counts include placed instances.
map_layer_names collect_layer_names(const vmf_map* map) {
    map_layer_names names;
    if (!map || !map->root) return names;
    collect_visgroups(vdf_next(map->root, "visgroups", nullptr), names.visgroups);
    // One pass over the objects, each adding to the groups its editor block lists.
    std::map<int32_t, std::vector<size_t>> by_id;
    // An id may belong to several groups, so each id keeps a list of positions, and an object
    // listing it counts in all of them. Positions stay valid because the list of groups no longer
    // grows.
    for (size_t i = 0; i < names.visgroups.size(); ++i) by_id[names.visgroups[i].id].push_back(i);
    const auto each_group_of = [&](const vdf_node* node, auto&& f) {
        const vdf_node* editor = vdf_next(node, "editor", nullptr);
        std::set<int32_t> ids;
        uint32_t next = 0;
        while (const char* value = editor ? kv_iter(editor, "visgroupid", &next) : nullptr) {
            int32_t id = 0;
            vdf_str_to_int(value, &id);
            // An object that repeats an id in its editor block is counted once for it.
            if (!ids.insert(id).second) continue;
            const auto found = by_id.find(id);
            if (found == by_id.end()) continue;
            for (const size_t g : found->second) f(names.visgroups[g].counts);
        }
    };
    if (const vdf_node* world = vdf_next(map->root, "world", nullptr)) {
        uint32_t next = 0;
        while (const vdf_node* solid = vdf_next(world, "solid", &next))
            each_group_of(solid, [](layer_counts& k) { ++k.solids; });
    }
    each_entity(map->root, [&](const vdf_node* entity) {
        // Solids of an entity go to the groups of the entity's editor block; editor blocks of the
        // solids themselves are not consulted here.
        const uint64_t solids = solids_of(entity);
        const bool prop = vmf_class_is_prop(entity) != 0;
        each_group_of(entity, [&](layer_counts& k) {
            ++k.entities;
            k.solids += solids;
            k.props += prop ? 1 : 0;
        });
    });
    names.classes = class_totals(map);
    names.world_solids = count_file(map->root).world_solids;
    return names;
}

void print_layer_names(const map_layer_names& names, const char* map_path) {
    const std::string map = printable(map_path ? map_path : "", kShownPath);
    if (names.visgroups.empty()) {
        std::printf("Visgroups of %s: none\n", map.c_str());
    } else {
        std::printf("Visgroups of %s (a layer name draws that visgroup):\n", map.c_str());
        bool nested = false;
        for (const visgroup_entry& group : names.visgroups) {
            // Indents two spaces per level after the first two, stopping at depth 8: depth 0 gets
            // 2, depth 2 gets 6, and anything from 8 down gets 18.
            const std::string label =
                std::string(2 + 2 * static_cast<size_t>(std::min(group.depth, 8)), ' ') +
                printable(group.name, kShownPath);
            std::printf("%-32s %s\n", label.c_str(), counts_text(group.counts).c_str());
            nested = nested || group.depth > 0;
        }
        if (nested)
            std::printf(
                "  (nested visgroups are shown under their parent; only top-level ones are layers)\n");
    }
    std::printf("Entity classes, instances included (a layer name, or -e <class>, draws that class):\n");
    for (const auto& [name, k] : names.classes) {
        const std::string label = "  " + printable(name, kShownPath);
        std::printf("%-32s %s\n", label.c_str(), counts_text(k).c_str());
    }
    std::printf("World brushes of the map: %s\n", counted(names.world_solids, "solid", "solids").c_str());
}

std::vector<std::string> closest_names(const std::string& name, const std::vector<std::string>& candidates,
                                       size_t limit) {
    const std::string folded = lower(name);
    // A 5-letter name allows 2 edits and a 12-letter one allows 4.
    const size_t reach = std::max<size_t>(2, name.size() / 3);
    std::vector<std::pair<size_t, std::string>> near;
    for (const std::string& candidate : candidates) {
        if (candidate == name) continue;
        // Another case of the same letters comes before any edit.
        const size_t d = lower(candidate) == folded ? 0 : edit_distance(folded, lower(candidate));
        if (d <= reach) near.emplace_back(d, candidate);
    }
    // The sort must be stable so that names at equal distance keep the order of the candidates.
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [d, candidate] : near) {
        if (out.size() == limit) break;
        // The same text can be both a visgroup and a class, so repeats are dropped here and do not
        // use up the limit.
        if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
    }
    return out;
}

// Needs api.map to be set and the flag array to hold an entry for each layer examined, as both use
// the layer's index.
void warn_unmatched_layers(const qvl_api& api, const map_layer_names& names, const bool* from_class_option) {
    std::vector<std::string> all;
    for (const visgroup_entry& group : names.visgroups) {
        if (group.depth == 0) all.push_back(group.name);
    }
    for (const auto& [name, k] : names.classes) all.push_back(name);
    std::vector<std::string> warned;
    // A compiled map keeps no visgroups, so a visgroup name of its source matches nothing there;
    // the run says so once, naming every such layer.
    const bool compiled = vmf_map_compiled(api.map) == 1;
    std::string unmatched;
    // Entry 0 is the map itself, so the check starts at 1.
    for (int32_t i = 1; i < api.layer_count && i < QVL_MAX_LAYERS; ++i) {
        const char* layer = api.layers[i].name;
        if (!layer) continue;
        const std::string name = layer;
        // A name given as a class is not excused by a visgroup of the same name, and a nested
        // visgroup does not count as a match.
        const bool visgroup =
            !from_class_option[i] &&
            std::any_of(names.visgroups.begin(), names.visgroups.end(),
                        [&](const visgroup_entry& g) { return g.depth == 0 && g.name == name; });
        if (visgroup || names.classes.count(name) != 0) continue;
        if (std::find(warned.begin(), warned.end(), name) != warned.end()) continue;
        warned.push_back(name);
        if (compiled) {
            unmatched += (unmatched.empty() ? "'" : ", '") + name + "'";
            continue;
        }
        std::string closest;
        for (const std::string& c : closest_names(name, all))
            closest += (closest.empty() ? "" : ", ") + ("'" + c + "'");
        log_warn(
            "Layer '%s' matches no visgroup and no entity class of the map%s%s; --list-layers lists them\n",
            name.c_str(), closest.empty() ? "" : "; closest: ", closest.c_str());
    }
    // On a compiled map each warned name was also appended to this text, so the size of the warned
    // list decides between "Layer 'a' matches" and "Layers 'a', 'b' match".
    if (!unmatched.empty())
        log_warn("Layer%s %s match%s nothing: a compiled map keeps no visgroups, and no entity of it has "
                 "that class; --list-layers lists its classes\n",
                 warned.size() > 1 ? "s" : "", unmatched.c_str(), warned.size() > 1 ? "" : "es");
}

} // namespace qvl
