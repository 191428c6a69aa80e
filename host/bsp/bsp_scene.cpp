// Compiled geometry: the models' brushes as solids of the tree, and their faces (flat faces as fans
// of their edge loops, displaced faces as grids) as built faces grouped by the brush they came from.
#include "bsp/bsp_detail.hpp"

#include "brush/solidgen.h"
#include "brush/solidgen_detail.hpp"
#include "core/qvl_core.h"
#include "core/qvl_placement.hpp"
#include "core/qvl_sb.hpp"
#include "core/qvl_thread_scratch.hpp"
#include "keyvalues/vdf.h"
#include "map/vmf_map.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvl::bsp {

namespace f = bsp_format;

namespace {

// A face's centre lies on the brush it was built from within this distance of every side.
constexpr double kOnBrush = 0.05;
// Tolerances of the corner search, those of the brush builder.
constexpr double kParallel = static_cast<double>(1e-8f);
constexpr double kOutside = static_cast<double>(1e-6f);
// Brushes of at most this many sides are searched for corners (the brush builder's limit).
constexpr uint32_t kMaxSides = 512;
// Sides of one brush, bevels left out: the compiler writes no more.
constexpr uint32_t kMaxBrushSides = 128;
// Box tests the face-to-brush search may make over the whole file, so that a file with thousands
// of brushes on one plane cannot make it quadratic; past it faces take their own centre.
constexpr uint64_t kSearchBudget = 20'000'000;
// Reach of the tangent points written for a side's plane.
constexpr double kTangent = 256.0;

struct dvec {
    double x, y, z;
};

dvec operator+(dvec a, dvec b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
dvec operator*(dvec a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}
double dot(dvec a, dvec b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
dvec cross(dvec a, dvec b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
dvec unit(dvec a) {
    const double l = std::sqrt(dot(a, a));
    return l > 0 ? a * (1.0 / l) : a;
}

struct plane_rec {
    dvec n;
    double d;
};

struct side_rec {
    uint32_t plane;
    int32_t texinfo;
};

struct brush_rec {
    uint32_t first_side; // into the usable sides
    uint32_t side_count;
    uint32_t contents;
};

// The lumps every step reads, checked once.
struct tables {
    std::vector<plane_rec> planes;
    std::vector<v3f> vertices;
    bytes edges;
    bytes surfedges;
    uint64_t edge_count = 0, surfedge_count = 0;
    std::vector<std::string> texinfo_material; // by texture info
    std::vector<uint32_t> texinfo_flags;
    std::vector<uint32_t> material_of_texinfo; // into the built materials
    bytes faces;
    uint64_t face_count = 0;
    bytes dispinfo, dispverts;
    uint64_t dispinfo_count = 0, dispvert_count = 0;
    std::vector<side_rec> sides; // non-bevel sides of every brush
    std::vector<brush_rec> brushes;
};

template <typename T>
T at(bytes data, uint64_t offset) {
    return *read_at<T>(data, static_cast<int64_t>(offset));
}

std::string material_name(const tables& t, int32_t texinfo) {
    if (texinfo < 0 || static_cast<size_t>(texinfo) >= t.texinfo_material.size()) return {};
    return t.texinfo_material[static_cast<size_t>(texinfo)];
}

void read_tables(map_file& file, tables& t, vmf_built& built) {
    uint64_t n = 0;
    const bytes planes = file.records(f::kPlanes, f::kPlaneSize, &n);
    t.planes.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t o = i * f::kPlaneSize;
        t.planes[i] = {{at<float>(planes, o), at<float>(planes, o + 4), at<float>(planes, o + 8)},
                       at<float>(planes, o + f::kPlaneDist)};
    }
    const bytes vertices = file.records(f::kVertices, f::kVertexSize, &n);
    t.vertices.resize(n);
    for (uint64_t i = 0; i < n; ++i)
        t.vertices[i] = {at<float>(vertices, 12 * i), at<float>(vertices, 12 * i + 4),
                         at<float>(vertices, 12 * i + 8)};
    t.edges = file.records(f::kEdges, f::kEdgeSize, &t.edge_count);
    t.surfedges = file.records(f::kSurfEdges, f::kSurfEdgeSize, &t.surfedge_count);

    // Material names: texture info -> texture data -> name table -> the names' text.
    uint64_t texdata_count = 0, table_count = 0;
    const bytes texdata = file.records(f::kTexData, f::kTexDataSize, &texdata_count);
    const bytes table = file.records(f::kTexDataStringTable, f::kStringTableEntry, &table_count);
    const bytes names = file.lump(f::kTexDataStringData);
    const bytes texinfo = file.records(f::kTexInfo, f::kTexInfoSize, &n);
    t.texinfo_material.resize(n);
    t.texinfo_flags.resize(n);
    t.material_of_texinfo.resize(n);
    std::unordered_map<std::string, uint32_t> material_index;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t o = i * f::kTexInfoSize;
        t.texinfo_flags[i] = at<uint32_t>(texinfo, o + f::kTexInfoFlags);
        const int32_t data = at<int32_t>(texinfo, o + f::kTexInfoTexData);
        std::string name;
        if (data >= 0 && static_cast<uint64_t>(data) < texdata_count) {
            const int32_t entry =
                at<int32_t>(texdata, static_cast<uint64_t>(data) * f::kTexDataSize + f::kTexDataName);
            if (entry >= 0 && static_cast<uint64_t>(entry) < table_count) {
                const int32_t offset =
                    at<int32_t>(table, static_cast<uint64_t>(entry) * f::kStringTableEntry);
                if (offset >= 0 && static_cast<uint64_t>(offset) < names.size()) {
                    const auto* s = reinterpret_cast<const char*>(names.data() + offset);
                    const size_t room = names.size() - static_cast<size_t>(offset);
                    name.assign(s, strnlen(s, room));
                }
            }
        }
        t.texinfo_material[i] = name;
        const auto [it, added] = material_index.emplace(name, static_cast<uint32_t>(built.materials.size()));
        if (added) built.materials.push_back(name);
        t.material_of_texinfo[i] = it->second;
    }

    // Faces: the low dynamic range set, or the high one when a map holds only that.
    t.faces = file.records(f::kFaces, f::kFaceSize, &t.face_count);
    if (t.face_count == 0) t.faces = file.records(f::kFacesHdr, f::kFaceSize, &t.face_count);
    t.dispinfo = file.records(f::kDispInfo, f::kDispInfoSize, &t.dispinfo_count);
    t.dispverts = file.records(f::kDispVerts, f::kDispVertSize, &t.dispvert_count);

    uint64_t brush_count = 0, side_count = 0;
    const bytes brushes = file.records(f::kBrushes, f::kBrushSize, &brush_count);
    const bytes sides = file.records(f::kBrushSides, f::kBrushSideSize, &side_count);
    t.brushes.resize(brush_count);
    for (uint64_t b = 0; b < brush_count; ++b) {
        const uint64_t o = b * f::kBrushSize;
        const int32_t first = at<int32_t>(brushes, o);
        const int32_t count = at<int32_t>(brushes, o + 4);
        if (first < 0 || count < 0 ||
            static_cast<uint64_t>(first) + static_cast<uint64_t>(count) > side_count)
            refuse("brush " + std::to_string(b) + " names sides " + std::to_string(first) + " to " +
                   std::to_string(static_cast<int64_t>(first) + count) + " of " + std::to_string(side_count));
        brush_rec& rec = t.brushes[b];
        rec.first_side = static_cast<uint32_t>(t.sides.size());
        rec.contents = at<uint32_t>(brushes, o + f::kBrushContents);
        for (int32_t k = 0; k < count; ++k) {
            const uint64_t so = (static_cast<uint64_t>(first) + static_cast<uint64_t>(k)) * f::kBrushSideSize;
            const uint16_t plane = at<uint16_t>(sides, so);
            // Bevels are planes the compiler adds for collision; the brush as drawn has none.
            if (at<uint8_t>(sides, so + f::kSideBevel) != 0) continue;
            if (plane >= t.planes.size())
                refuse("a side of brush " + std::to_string(b) + " names plane " + std::to_string(plane) +
                       " of " + std::to_string(t.planes.size()));
            t.sides.push_back({plane, at<int16_t>(sides, so + f::kSideTexInfo)});
        }
        rec.side_count = static_cast<uint32_t>(t.sides.size()) - rec.first_side;
        // The compiler's own limit; the corner search of a brush grows with the fourth power of
        // its sides, so a file cannot ask for more.
        if (rec.side_count > kMaxBrushSides)
            refuse("brush " + std::to_string(b) + " has " + std::to_string(rec.side_count) +
                   " sides; at most " + std::to_string(kMaxBrushSides) + " are read");
        // Each brush has sides of its own: brushes naming the same ones would multiply them.
        if (t.sides.size() > side_count)
            refuse("the brushes name more sides than the file's " + std::to_string(side_count));
    }
}

// The brushes of each model, found through its node tree: the leaves it reaches list them.
std::vector<std::vector<uint32_t>> brushes_by_model(map_file& file, const tables& t, bytes models,
                                                    uint64_t model_count) {
    uint64_t node_count = 0, leaf_count = 0, leafbrush_count = 0;
    const bytes nodes = file.records(f::kNodes, f::kNodeSize, &node_count);
    const uint64_t leaf_size = file.entry(f::kLeaves).version == 0 ? f::kLeafSizeV0 : f::kLeafSizeV1;
    const bytes leaves = file.records(f::kLeaves, leaf_size, &leaf_count);
    const bytes leafbrushes = file.records(f::kLeafBrushes, f::kLeafBrushSize, &leafbrush_count);

    std::vector<std::vector<uint32_t>> out(model_count);
    std::vector<uint32_t> node_seen(node_count, UINT32_MAX), leaf_seen(leaf_count, UINT32_MAX);
    std::vector<uint32_t> brush_seen(t.brushes.size(), UINT32_MAX);
    std::vector<int32_t> stack;
    for (uint64_t m = 0; m < model_count; ++m) {
        const auto mark = static_cast<uint32_t>(m);
        stack.assign(1, at<int32_t>(models, m * f::kModelSize + f::kModelHeadNode));
        while (!stack.empty()) {
            const int32_t child = stack.back();
            stack.pop_back();
            if (child >= 0) {
                // Each node once per model, so a tree that loops back ends.
                if (static_cast<uint64_t>(child) >= node_count ||
                    node_seen[static_cast<size_t>(child)] == mark)
                    continue;
                node_seen[static_cast<size_t>(child)] = mark;
                const uint64_t o = static_cast<uint64_t>(child) * f::kNodeSize + f::kNodeChildren;
                stack.push_back(at<int32_t>(nodes, o));
                stack.push_back(at<int32_t>(nodes, o + 4));
                continue;
            }
            const int64_t leaf = -1 - static_cast<int64_t>(child);
            if (static_cast<uint64_t>(leaf) >= leaf_count || leaf_seen[static_cast<size_t>(leaf)] == mark)
                continue;
            leaf_seen[static_cast<size_t>(leaf)] = mark;
            const uint64_t o = static_cast<uint64_t>(leaf) * leaf_size;
            const uint32_t first = at<uint16_t>(leaves, o + f::kLeafFirstBrush);
            const uint32_t count = at<uint16_t>(leaves, o + f::kLeafBrushCount);
            for (uint32_t k = 0; k < count && first + k < leafbrush_count; ++k) {
                const uint16_t b = at<uint16_t>(leafbrushes, (first + k) * f::kLeafBrushSize);
                if (b >= t.brushes.size() || brush_seen[b] != UINT32_MAX) continue;
                brush_seen[b] = mark; // a brush belongs to the first model that reaches it
                out[m].push_back(b);
            }
        }
        std::sort(out[m].begin(), out[m].end());
    }
    return out;
}

dvec placed_point(const m4x3f& m, dvec p) {
    return {m.m[0] * p.x + m.m[3] * p.y + m.m[6] * p.z + m.m[9],
            m.m[1] * p.x + m.m[4] * p.y + m.m[7] * p.z + m.m[10],
            m.m[2] * p.x + m.m[5] * p.y + m.m[8] * p.z + m.m[11]};
}

v3f turned(const m4x3f& m, v3f n) {
    return {m.m[0] * n.x + m.m[3] * n.y + m.m[6] * n.z, m.m[1] * n.x + m.m[4] * n.y + m.m[7] * n.z,
            m.m[2] * n.x + m.m[5] * n.y + m.m[8] * n.z};
}

// A brush placed: its planes, corner box and centre (the mean of its corners, as the brush builder
// takes a solid's centre).
struct placed_brush {
    std::vector<plane_rec> planes;
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    v3f centre{0, 0, 0};
    bool has_centre = false;
};

void find_corners(placed_brush& b) {
    const size_t n = std::min<size_t>(b.planes.size(), kMaxSides);
    float sum[3] = {0, 0, 0};
    uint32_t accepted = 0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            const dvec nij = cross(b.planes[i].n, b.planes[j].n);
            for (size_t k = j + 1; k < n; ++k) {
                const dvec nk = b.planes[k].n;
                const double det = dot(nk, nij);
                if (det > -kParallel && det < kParallel) continue;
                const dvec njk = cross(b.planes[j].n, nk), nki = cross(nk, b.planes[i].n);
                const double di = b.planes[i].d, dj = b.planes[j].d, dk = b.planes[k].d;
                const dvec x = (njk * di + nki * dj + nij * dk) * (1.0 / det);
                bool inside = std::isfinite(x.x) && std::isfinite(x.y) && std::isfinite(x.z);
                for (size_t q = 0; q < n && inside; ++q)
                    inside = !(dot(b.planes[q].n, x) - b.planes[q].d > kOutside);
                if (!inside || std::fabs(x.x) > FLT_MAX || std::fabs(x.y) > FLT_MAX ||
                    std::fabs(x.z) > FLT_MAX)
                    continue;
                const double c[3] = {x.x, x.y, x.z};
                for (int a = 0; a < 3; ++a) {
                    b.lo[a] = std::min(b.lo[a], c[a]);
                    b.hi[a] = std::max(b.hi[a], c[a]);
                    sum[a] += static_cast<float>(c[a]);
                }
                ++accepted;
            }
        }
    }
    if (accepted == 0) return;
    const float count = static_cast<float>(accepted);
    b.centre = {sum[0] / count, sum[1] / count, sum[2] / count};
    b.has_centre = true;
}

// A side's plane as the three points a map file gives it, wound so that they give its outward
// normal back, placed.
std::string plane_text(const plane_rec& p, const m4x3f& m) {
    const dvec n = p.n;
    const double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
    const dvec axis = ax <= ay && ax <= az ? dvec{1, 0, 0} : ay <= az ? dvec{0, 1, 0} : dvec{0, 0, 1};
    const dvec u = unit(cross(axis, n));
    const dvec v = cross(unit(n), u);
    const dvec p3 = unit(n) * (p.d / std::sqrt(dot(n, n)));
    const dvec pts[3] = {placed_point(m, p3 + v * kTangent), placed_point(m, p3 + u * kTangent),
                         placed_point(m, p3)};
    std::string text;
    for (int k = 0; k < 3; ++k) {
        text += k ? " (" : "(";
        append_number(text, pts[k].x);
        text += ' ';
        append_number(text, pts[k].y);
        text += ' ';
        append_number(text, pts[k].z);
        text += ')';
    }
    return text;
}

plane_rec placed_plane(const plane_rec& p, const m4x3f& m) {
    const double len = std::sqrt(dot(p.n, p.n));
    const dvec n = len > 0 ? p.n * (1.0 / len) : p.n;
    const dvec origin = placed_point(m, n * (p.d / (len > 0 ? len : 1)));
    const dvec o0 = placed_point(m, {0, 0, 0});
    const dvec tip = placed_point(m, n);
    const dvec pn = unit(dvec{tip.x - o0.x, tip.y - o0.y, tip.z - o0.z});
    return {pn, dot(pn, origin)};
}

struct face_builder {
    const tables& t;
    vmf_built& built;
    uint64_t budget = kSearchBudget;
    // Displacements already built: each belongs to one face, so the grids together never hold
    // more points than the file's displacement vertices (a file naming one from many faces would
    // otherwise multiply a grid of 66 049 points by its face count).
    std::vector<bool> displacement_used = std::vector<bool>(t.dispinfo_count, false);
    bool shared_reported = false;
    // Corners left to build: each face has edge loops of its own, so the faces together have no
    // more corners than the file has surface edges (faces naming the same loops would multiply it).
    uint64_t corners_left = t.surfedge_count;
    bool corners_reported = false;
};

// Cells of the face-to-brush search: brushes with a side on a plane, by the 128-unit squares (in x
// and y) their boxes cover, so that a floor plane shared by thousands of brushes is searched near
// the face only. A brush covering more squares than kWideCells is kept in one list of its plane.
constexpr double kCell = 128.0;
constexpr int64_t kWideCells = 64;

uint64_t cell_key(uint32_t plane, int64_t cx, int64_t cy) {
    return (static_cast<uint64_t>(plane) << 40) ^ (static_cast<uint64_t>(cx & 0xfffff) << 20) ^
           static_cast<uint64_t>(cy & 0xfffff);
}

// Coordinates outside +-1e9 (and ones that are not numbers, from a damaged file) share the end cells.
int64_t cell_of(double v) {
    if (!(v >= -1e9)) v = -1e9;
    if (!(v <= 1e9)) v = 1e9;
    return static_cast<int64_t>(std::floor(v / kCell));
}

// Where a model's brushes are and which lie on each plane, for the face-to-brush search.
struct model_brushes {
    std::vector<uint32_t> ids;
    std::vector<placed_brush> placed;
    std::unordered_map<uint64_t, std::vector<uint32_t>> cells; // plane and square -> indices into ids
    std::unordered_map<uint32_t, std::vector<uint32_t>> wide;  // plane -> indices into ids

    void add(uint32_t plane, uint32_t k) {
        const placed_brush& b = placed[k];
        if (!b.has_centre) return; // no corner: nothing lies on it
        const int64_t x0 = cell_of(b.lo[0] - kOnBrush), x1 = cell_of(b.hi[0] + kOnBrush);
        const int64_t y0 = cell_of(b.lo[1] - kOnBrush), y1 = cell_of(b.hi[1] + kOnBrush);
        if ((x1 - x0 + 1) * (y1 - y0 + 1) > kWideCells) {
            wide[plane].push_back(k);
            return;
        }
        for (int64_t x = x0; x <= x1; ++x)
            for (int64_t y = y0; y <= y1; ++y) cells[cell_key(plane, x, y)].push_back(k);
    }
};

// True when the point lies on the brush (inside every side, within kOnBrush), counting the test
// against the file's search budget.
bool brush_holds(face_builder& fb, const placed_brush& b, dvec centre) {
    if (fb.budget == 0) return false;
    --fb.budget;
    const double c[3] = {centre.x, centre.y, centre.z};
    for (int a = 0; a < 3; ++a)
        if (c[a] < b.lo[a] - kOnBrush || c[a] > b.hi[a] + kOnBrush) return false;
    for (const plane_rec& p : b.planes)
        if (dot(p.n, centre) - p.d > kOnBrush) return false;
    return true;
}

// The brush (index into the model's list) a face's placed centre lies on, of those with a side on
// the face's plane, the lowest index when several do; -1 when none is found.
int64_t brush_of_face(face_builder& fb, const model_brushes& mb, uint32_t plane, dvec centre) {
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(centre.z)) return -1;
    const std::vector<uint32_t>* lists[2] = {nullptr, nullptr};
    if (const auto it = mb.cells.find(cell_key(plane, cell_of(centre.x), cell_of(centre.y)));
        it != mb.cells.end())
        lists[0] = &it->second;
    if (const auto it = mb.wide.find(plane); it != mb.wide.end()) lists[1] = &it->second;
    int64_t found = -1;
    for (const std::vector<uint32_t>* list : lists) {
        if (!list) continue;
        for (const uint32_t k : *list) {
            if (found >= 0 && static_cast<int64_t>(k) >= found) break; // lists are in brush order
            if (brush_holds(fb, mb.placed[k], centre)) {
                found = k;
                break;
            }
        }
    }
    return found;
}

// Appends one face (a fan, or the grid of its displacement) to `out`; false when it is not drawn.
// `brush` is set to the face's brush (an index into the model's list), or -1.
bool build_face(face_builder& fb, const model_brushes& mb, uint64_t index, const m4x3f& m,
                vmf_built::face& out, int64_t& brush) {
    const tables& t = fb.t;
    const uint64_t o = index * f::kFaceSize;
    const uint16_t plane = at<uint16_t>(t.faces, o + f::kFacePlane);
    const int32_t first = at<int32_t>(t.faces, o + f::kFaceFirstEdge);
    const int16_t count = at<int16_t>(t.faces, o + f::kFaceEdgeCount);
    const int16_t texinfo = at<int16_t>(t.faces, o + f::kFaceTexInfo);
    const int16_t disp = at<int16_t>(t.faces, o + f::kFaceDispInfo);
    brush = -1;
    if (texinfo < 0 || static_cast<size_t>(texinfo) >= t.texinfo_flags.size()) return false;
    if (t.texinfo_flags[static_cast<size_t>(texinfo)] & f::kSurfHidden) return false;
    if (count < 3) return false;
    if (plane >= t.planes.size())
        refuse("face " + std::to_string(index) + " names plane " + std::to_string(plane) + " of " +
               std::to_string(t.planes.size()));
    if (first < 0 || static_cast<uint64_t>(first) + static_cast<uint64_t>(count) > t.surfedge_count)
        refuse("face " + std::to_string(index) + " names surface edges " + std::to_string(first) + " to " +
               std::to_string(static_cast<int64_t>(first) + count) + " of " +
               std::to_string(t.surfedge_count));

    if (static_cast<uint64_t>(count) > fb.corners_left) {
        if (!fb.corners_reported)
            log_warn("Faces name more edge loop corners than the file holds (they share loops); face %llu "
                     "and those after it that do not fit are not drawn\n",
                     static_cast<unsigned long long>(index));
        fb.corners_reported = true;
        return false;
    }
    fb.corners_left -= static_cast<uint64_t>(count);

    // The edge loop's corners, placed.
    std::vector<v3f> corners(static_cast<size_t>(count));
    dvec sum{0, 0, 0};
    for (int16_t k = 0; k < count; ++k) {
        const int32_t e =
            at<int32_t>(t.surfedges, (static_cast<uint64_t>(first) + static_cast<uint64_t>(k)) * 4);
        const uint64_t edge =
            e < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(e)) : static_cast<uint64_t>(e);
        if (edge >= t.edge_count)
            refuse("face " + std::to_string(index) + " names edge " + std::to_string(edge) + " of " +
                   std::to_string(t.edge_count));
        const uint16_t v = at<uint16_t>(t.edges, edge * f::kEdgeSize + (e < 0 ? 2 : 0));
        if (v >= t.vertices.size())
            refuse("edge " + std::to_string(edge) + " names vertex " + std::to_string(v) + " of " +
                   std::to_string(t.vertices.size()));
        corners[static_cast<size_t>(k)] = place_point(m, t.vertices[v]);
        sum = sum + dvec{corners[static_cast<size_t>(k)].x, corners[static_cast<size_t>(k)].y,
                         corners[static_cast<size_t>(k)].z};
    }
    const dvec centre = sum * (1.0 / count);

    const plane_rec& pl = t.planes[plane];
    const v3f normal =
        turned(m, v3f{static_cast<float>(pl.n.x), static_cast<float>(pl.n.y), static_cast<float>(pl.n.z)});
    const int64_t owner = brush_of_face(fb, mb, plane, centre);
    // The centre of the brush the face was built from, else the face's own.
    v3f origin{static_cast<float>(centre.x), static_cast<float>(centre.y), static_cast<float>(centre.z)};
    if (owner >= 0 && mb.placed[static_cast<size_t>(owner)].has_centre)
        origin = mb.placed[static_cast<size_t>(owner)].centre;

    vmf_built& built = fb.built;
    vmf_built::face face{static_cast<uint32_t>(built.indices.size()), 0,
                         t.material_of_texinfo[static_cast<size_t>(texinfo)], false};
    if (disp >= 0) {
        if (static_cast<uint64_t>(disp) >= t.dispinfo_count)
            refuse("face " + std::to_string(index) + " names displacement " + std::to_string(disp) + " of " +
                   std::to_string(t.dispinfo_count));
        if (fb.displacement_used[static_cast<size_t>(disp)]) {
            if (!fb.shared_reported)
                log_warn("Displacement %d is named by more than one face; only the first is drawn\n",
                         static_cast<int>(disp));
            fb.shared_reported = true;
            return false;
        }
        fb.displacement_used[static_cast<size_t>(disp)] = true;
        const uint64_t d = static_cast<uint64_t>(disp) * f::kDispInfoSize;
        const int32_t power = at<int32_t>(t.dispinfo, d + f::kDispPower);
        const int32_t firstv = at<int32_t>(t.dispinfo, d + f::kDispFirstVertex);
        if (count != 4 || power < 1 || power > 8) {
            log_error("Skipping degenerate displacement\n");
            return false;
        }
        const uint64_t size = (uint64_t{1} << power) + 1;
        if (firstv < 0 || static_cast<uint64_t>(firstv) + size * size > t.dispvert_count)
            refuse("displacement " + std::to_string(disp) + " names vertices " + std::to_string(firstv) +
                   " to " + std::to_string(static_cast<uint64_t>(firstv) + size * size) + " of " +
                   std::to_string(t.dispvert_count));
        struct scratch {
            std::vector<float> normals, distances;
        };
        scratch& z = qvl::thread_scratch<scratch>();
        std::vector<float>& normals = z.normals;
        std::vector<float>& distances = z.distances;
        normals.resize(3 * size * size);
        distances.resize(size * size);
        for (uint64_t p = 0; p < size * size; ++p) {
            const uint64_t vo = (static_cast<uint64_t>(firstv) + p) * f::kDispVertSize;
            const v3f dir = turned(m, {at<float>(t.dispverts, vo), at<float>(t.dispverts, vo + 4),
                                       at<float>(t.dispverts, vo + 8)});
            normals[3 * p] = dir.x, normals[3 * p + 1] = dir.y, normals[3 * p + 2] = dir.z;
            distances[p] = at<float>(t.dispverts, vo + 12);
        }
        const v3f start = place_point(m, {at<float>(t.dispinfo, d + f::kDispStart),
                                          at<float>(t.dispinfo, d + f::kDispStart + 4),
                                          at<float>(t.dispinfo, d + f::kDispStart + 8)});
        const float start_xyz[3] = {start.x, start.y, start.z};
        solidgen_ctx ctx;
        solidgen_ctx_init(&ctx);
        for (const v3f& c : corners) qvl::sb_push(ctx.vertices, solidgen_vert{c, normal, origin});
        const uint32_t quad[4] = {0, 1, 2, 3};
        const bool ok = qvl::brush::build_displacement_grid(
            &ctx, {power, start_xyz, normals.data(), distances.data()}, quad, origin, normal);
        if (ok) {
            const uint32_t base = static_cast<uint32_t>(built.vertices.size());
            const uint32_t nv = qvl_sb_count(ctx.vertices);
            for (uint32_t v = 4; v < nv; ++v)
                built.vertices.push_back(
                    {ctx.vertices[v].position, ctx.vertices[v].normal, ctx.vertices[v].origin});
            for (uint32_t k = 0; k < qvl_sb_count(ctx.indices); ++k)
                built.indices.push_back(base + ctx.indices[k] - 4);
        } else {
            log_error("Skipping degenerate displacement\n");
        }
        solidgen_ctx_free(&ctx);
        if (!ok) return false;
        face.displacement = true;
    } else {
        const uint32_t base = static_cast<uint32_t>(built.vertices.size());
        for (const v3f& c : corners) built.vertices.push_back({c, normal, origin});
        for (int16_t k = 1; k + 1 < count; ++k) {
            built.indices.push_back(base);
            built.indices.push_back(base + static_cast<uint32_t>(k));
            built.indices.push_back(base + static_cast<uint32_t>(k) + 1);
        }
    }
    face.index_count = static_cast<uint32_t>(built.indices.size()) - face.first_index;
    out = face;
    brush = owner;
    return true;
}

vdf_node* add_solid(vdf_node* owner, const tables& t, uint32_t brush, const m4x3f& m) {
    vdf_node* solid = vdf_create_node(owner, "solid");
    vdf_kv_append(solid, "id", std::to_string(brush).c_str());
    const brush_rec& b = t.brushes[brush];
    for (uint32_t k = 0; k < b.side_count; ++k) {
        const side_rec& s = t.sides[b.first_side + k];
        vdf_node* side = vdf_create_node(solid, "side");
        vdf_kv_append(side, "plane", plane_text(t.planes[s.plane], m).c_str());
        vdf_kv_append(side, "material", material_name(t, s.texinfo).c_str());
    }
    return solid;
}

} // namespace

geometry_counts read_geometry(map_file& file, vdf_node* root, vmf_built& built) {
    tables t;
    read_tables(file, t, built);
    uint64_t model_count = 0;
    const bytes models = file.records(f::kModels, f::kModelSize, &model_count);
    const std::vector<std::vector<uint32_t>> brushes = brushes_by_model(file, t, models, model_count);

    // The node each model belongs to, and where it is placed: the world, or the first entity that
    // names it as "*N", by its origin and angles.
    std::vector<vdf_node*> owner(model_count, nullptr);
    std::vector<m4x3f> placement(model_count, kIdentityPlacement);
    vdf_node* world = vdf_next(root, "world", nullptr);
    if (!world) {
        world = vdf_create_node(root, "world");
        vdf_kv_append(world, "classname", "worldspawn");
    }
    if (model_count > 0) owner[0] = world;
    uint32_t it = 0;
    while (vdf_node* e = vdf_next(root, "entity", &it)) {
        const char* model = kv_get(e, "model", "");
        if (model[0] != '*') continue;
        char* end = nullptr;
        const long n = std::strtol(model + 1, &end, 10);
        if (end == model + 1 || *end != '\0' || n <= 0 || static_cast<uint64_t>(n) >= model_count) continue;
        if (owner[static_cast<size_t>(n)]) continue;
        owner[static_cast<size_t>(n)] = e;
        vmf_entity_transform(e, &placement[static_cast<size_t>(n)]);
    }

    // Groups of built faces: one per node that carries some, in the order they are made.
    std::vector<std::vector<vmf_built::face>> groups;
    auto new_group = [&](vdf_node* node) {
        node->xref_flags |= VMF_XREF_BUILT;
        node->xref_index = static_cast<int32_t>(groups.size());
        groups.emplace_back();
        return groups.size() - 1;
    };
    vdf_node* detail = nullptr;
    face_builder fb{t, built};
    geometry_counts counts{t.face_count, 0, 0, t.brushes.size(), model_count};

    for (uint64_t m = 0; m < model_count; ++m) {
        vdf_node* node = owner[m];
        if (!node) continue;
        const m4x3f& pm = placement[m];
        model_brushes mb;
        mb.ids = brushes[m];
        mb.placed.resize(mb.ids.size());
        for (size_t k = 0; k < mb.ids.size(); ++k) {
            const brush_rec& b = t.brushes[mb.ids[k]];
            for (uint32_t s = 0; s < b.side_count; ++s) {
                const side_rec& side = t.sides[b.first_side + s];
                mb.placed[k].planes.push_back(placed_plane(t.planes[side.plane], pm));
            }
            find_corners(mb.placed[k]);
            for (uint32_t s = 0; s < b.side_count; ++s)
                mb.add(t.sides[b.first_side + s].plane, static_cast<uint32_t>(k));
        }

        // Faces, each into the group of its brush's solid (made below) or of the model's node.
        std::vector<std::vector<vmf_built::face>> by_brush(mb.ids.size());
        std::vector<vmf_built::face> loose;
        const int32_t first = at<int32_t>(models, m * f::kModelSize + f::kModelFirstFace);
        const int32_t count = at<int32_t>(models, m * f::kModelSize + f::kModelFaceCount);
        if (first < 0 || count < 0 ||
            static_cast<uint64_t>(first) + static_cast<uint64_t>(count) > t.face_count)
            refuse("model " + std::to_string(m) + " names faces " + std::to_string(first) + " to " +
                   std::to_string(static_cast<int64_t>(first) + count) + " of " +
                   std::to_string(t.face_count));
        uint64_t drawn = 0;
        for (int32_t k = 0; k < count; ++k) {
            vmf_built::face face{};
            int64_t brush = -1;
            if (!build_face(fb, mb, static_cast<uint64_t>(first) + static_cast<uint64_t>(k), pm, face, brush))
                continue;
            ++drawn;
            counts.displacements += face.displacement ? 1 : 0;
            // Displaced surfaces stay with the model's node, where the level's space looks for them.
            if (brush >= 0 && !face.displacement) {
                by_brush[static_cast<size_t>(brush)].push_back(face);
            } else {
                loose.push_back(face);
            }
        }

        // The solids. The world's detail brushes go to one func_detail entity, as the map file had
        // them. A brush entity the compiler kept no drawn face of (a trigger, a buy zone) keeps its
        // solids unbuilt, so they are drawn from their sides as a map file's are.
        const bool built_solids = m == 0 || drawn > 0;
        for (size_t k = 0; k < mb.ids.size(); ++k) {
            vdf_node* parent = node;
            if (m == 0 && (t.brushes[mb.ids[k]].contents & f::kContentsDetail)) {
                if (!detail) {
                    detail = vdf_create_node(root, "entity");
                    vdf_kv_append(detail, "classname", "func_detail");
                }
                parent = detail;
            }
            vdf_node* solid = add_solid(parent, t, mb.ids[k], pm);
            if (!built_solids) continue;
            groups[new_group(solid)] = std::move(by_brush[k]);
        }
        if (!loose.empty() || m == 0) groups[new_group(node)] = std::move(loose);
        counts.drawn += drawn;
    }

    built.group_first.assign(1, 0);
    for (std::vector<vmf_built::face>& g : groups) {
        built.faces.insert(built.faces.end(), g.begin(), g.end());
        built.group_first.push_back(static_cast<uint32_t>(built.faces.size()));
    }
    return counts;
}

} // namespace qvl::bsp
