// A plain reader of compiled maps (VBSP versions 19 to 21) for tests, written apart from the host's
// own reader so that the two can be held against each other: the lumps the visible faces are made
// of, those faces as triangles, and a top-down drawing of them that tests sample at world points.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvl_test::bsp {

// Texinfo flags of faces the game does not draw as level surfaces.
enum surface_flag : uint32_t {
    sky2d = 0x2,
    sky = 0x4,
    trigger = 0x40,
    nodraw = 0x80,
    hint = 0x100,
    skip = 0x200,
};
inline constexpr uint32_t kHidden = sky2d | sky | trigger | nodraw | hint | skip;

struct vec3 {
    double x = 0, y = 0, z = 0;
};

struct plane {
    vec3 normal;
    double dist = 0;
};

struct face {
    uint32_t plane = 0;
    uint32_t side = 0; // the plane's parity in its pair; the face looks along its own plane's normal
    int64_t first_edge = 0;
    int32_t edges = 0;
    int32_t texinfo = -1;
    int32_t dispinfo = -1;
};

struct texinfo {
    uint32_t flags = 0;
    int32_t texdata = -1;
};

struct dispinfo {
    vec3 start;
    int64_t first_vert = 0;
    int32_t power = 0;
    uint32_t face = 0;
};

struct dispvert {
    vec3 offset; // unit direction
    double dist = 0;
};

struct model {
    vec3 mins, maxs, origin;
    int64_t first_face = 0;
    int64_t faces = 0;
};

struct level {
    int32_t version = 0;
    bool version_first_directory = false; // lump entries as version, offset, length, fourCC
    bool hdr_faces = false;               // the faces came from the HDR lump (the plain one is empty)
    std::vector<plane> planes;
    std::vector<vec3> vertices;
    std::vector<std::array<uint32_t, 2>> edges;
    std::vector<int32_t> surfedges;
    std::vector<face> faces;
    std::vector<texinfo> texinfos;
    std::vector<std::string> texdata_names; // per texdata, from the string table
    std::vector<dispinfo> dispinfos;
    std::vector<dispvert> dispverts;
    std::vector<model> models;
    std::string entities;

    uint32_t flags(const face& f) const {
        return f.texinfo >= 0 && static_cast<size_t>(f.texinfo) < texinfos.size() ? texinfos[f.texinfo].flags
                                                                                  : 0;
    }
    std::string material(const face& f) const {
        if (f.texinfo < 0 || static_cast<size_t>(f.texinfo) >= texinfos.size()) return {};
        const int32_t t = texinfos[f.texinfo].texdata;
        return t >= 0 && static_cast<size_t>(t) < texdata_names.size() ? texdata_names[t] : std::string{};
    }
};

namespace detail {

enum lump_index {
    kEntities = 0,
    kPlanes = 1,
    kTexdata = 2,
    kVertices = 3,
    kTexinfo = 6,
    kFaces = 7,
    kEdges = 12,
    kSurfedges = 13,
    kModels = 14,
    kDispinfo = 26,
    kDispverts = 33,
    kTexdataStrings = 43,
    kTexdataTable = 44,
    kFacesHdr = 58,
};
constexpr size_t kLumps = 64;
constexpr size_t kHeader = 8 + kLumps * 16 + 4;

struct bytes {
    std::string_view data;
    bool has(uint64_t at, uint64_t n) const { return at <= data.size() && n <= data.size() - at; }
    uint32_t u32(uint64_t at) const {
        uint32_t v = 0;
        for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(data[at + k]);
        return v;
    }
    int32_t i32(uint64_t at) const { return static_cast<int32_t>(u32(at)); }
    uint16_t u16(uint64_t at) const {
        return static_cast<uint16_t>(static_cast<uint8_t>(data[at]) | static_cast<uint8_t>(data[at + 1])
                                                                          << 8);
    }
    int16_t i16(uint64_t at) const { return static_cast<int16_t>(u16(at)); }
    double f32(uint64_t at) const {
        const uint32_t v = u32(at);
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    vec3 v3(uint64_t at) const { return {f32(at), f32(at + 4), f32(at + 8)}; }
};

struct lump {
    uint64_t offset = 0, length = 0;
};

// Every non-empty lump within the file and after the header.
inline bool directory_fits(const bytes& b, const std::array<lump, kLumps>& d) {
    for (const lump& l : d)
        if (l.length && (l.offset < kHeader || !b.has(l.offset, l.length))) return false;
    return true;
}

// Records of `size` bytes of a lump; false (with the reason) when the lump is not a whole number of
// them or is compressed.
template <typename F>
bool records(const bytes& b, const lump& l, uint64_t size, const char* name, std::string& error, F&& each) {
    if (l.length >= 4 && b.data.substr(l.offset, 4) == "LZMA") {
        error = std::string("the ") + name + " lump is LZMA-compressed, which this reader does not read";
        return false;
    }
    if (l.length % size) {
        error = std::string("the ") + name + " lump is " + std::to_string(l.length) +
                " bytes, not a multiple of " + std::to_string(size);
        return false;
    }
    for (uint64_t at = l.offset; at < l.offset + l.length; at += size) each(at);
    return true;
}

} // namespace detail

inline std::optional<level> parse(std::string_view data, std::string& error) {
    using namespace detail;
    const bytes b{data};
    if (!b.has(0, kHeader) || data.substr(0, 4) != "VBSP") {
        error = "not a compiled map (no VBSP header)";
        return std::nullopt;
    }
    level out;
    out.version = b.i32(4);
    if (out.version < 19 || out.version > 21) {
        error = "VBSP version " + std::to_string(out.version) + " is not 19 to 21";
        return std::nullopt;
    }
    std::array<lump, kLumps> plain, version_first;
    for (size_t k = 0; k < kLumps; ++k) {
        const uint64_t at = 8 + 16 * k;
        plain[k] = {b.u32(at), b.u32(at + 4)};
        version_first[k] = {b.u32(at + 4), b.u32(at + 8)};
    }
    // Left 4 Dead 2's version 21 puts each entry's version first; only one of the two readings
    // keeps every lump inside the file.
    std::array<lump, kLumps> dir = plain;
    if (!directory_fits(b, plain)) {
        if (out.version != 21 || !directory_fits(b, version_first)) {
            error = "a lump lies outside the file";
            return std::nullopt;
        }
        dir = version_first;
        out.version_first_directory = true;
    }
    const lump& faces_lump = dir[kFaces].length ? dir[kFaces] : dir[kFacesHdr];
    out.hdr_faces = dir[kFaces].length == 0 && dir[kFacesHdr].length != 0;
    std::vector<int32_t> string_table;
    std::vector<int32_t> texdata_string;
    const bool ok =
        records(b, dir[kPlanes], 20, "plane", error,
                [&](uint64_t at) {
                    out.planes.push_back({b.v3(at), b.f32(at + 12)});
                }) &&
        records(b, dir[kVertices], 12, "vertex", error,
                [&](uint64_t at) { out.vertices.push_back(b.v3(at)); }) &&
        records(b, dir[kEdges], 4, "edge", error,
                [&](uint64_t at) {
                    out.edges.push_back({b.u16(at), b.u16(at + 2)});
                }) &&
        records(b, dir[kSurfedges], 4, "surfedge", error,
                [&](uint64_t at) { out.surfedges.push_back(b.i32(at)); }) &&
        records(b, faces_lump, 56, "face", error,
                [&](uint64_t at) {
                    out.faces.push_back({b.u16(at), static_cast<uint8_t>(data[at + 2]), b.i32(at + 4),
                                         b.i16(at + 8), b.i16(at + 10), b.i16(at + 12)});
                }) &&
        records(b, dir[kTexinfo], 72, "texinfo", error,
                [&](uint64_t at) {
                    out.texinfos.push_back({b.u32(at + 64), b.i32(at + 68)});
                }) &&
        records(b, dir[kTexdata], 32, "texdata", error,
                [&](uint64_t at) { texdata_string.push_back(b.i32(at + 12)); }) &&
        records(b, dir[kTexdataTable], 4, "texdata string table", error,
                [&](uint64_t at) { string_table.push_back(b.i32(at)); }) &&
        records(b, dir[kDispinfo], 176, "dispinfo", error,
                [&](uint64_t at) {
                    out.dispinfos.push_back({b.v3(at), b.i32(at + 12), b.i32(at + 20), b.u16(at + 36)});
                }) &&
        records(b, dir[kDispverts], 20, "dispvert", error,
                [&](uint64_t at) {
                    out.dispverts.push_back({b.v3(at), b.f32(at + 12)});
                }) &&
        records(b, dir[kModels], 48, "model", error, [&](uint64_t at) {
            out.models.push_back({b.v3(at), b.v3(at + 12), b.v3(at + 24), b.i32(at + 40), b.i32(at + 44)});
        });
    if (!ok) return std::nullopt;
    const lump& strings = dir[kTexdataStrings];
    for (const int32_t s : texdata_string) {
        std::string name;
        if (s >= 0 && static_cast<size_t>(s) < string_table.size() && string_table[s] >= 0 &&
            static_cast<uint64_t>(string_table[s]) < strings.length) {
            const std::string_view rest = data.substr(
                strings.offset + string_table[s], strings.length - static_cast<uint64_t>(string_table[s]));
            name = std::string(rest.substr(0, rest.find('\0')));
        }
        out.texdata_names.push_back(name);
    }
    const lump& e = dir[kEntities];
    out.entities = std::string(data.substr(e.offset, e.length));
    if (const size_t nul = out.entities.find('\0'); nul != std::string::npos) out.entities.resize(nul);
    return out;
}

inline std::optional<level> read(const std::filesystem::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path.string();
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return parse(s.str(), error);
}

struct triangle {
    std::array<vec3, 3> p;
    uint32_t face = 0;
};

// The corners of a face along its surface-edge loop; empty when an index is out of range.
inline std::vector<vec3> face_loop(const level& m, const face& f) {
    std::vector<vec3> out;
    if (f.edges < 3 || f.first_edge < 0) return out;
    for (int64_t k = 0; k < f.edges; ++k) {
        const uint64_t s = static_cast<uint64_t>(f.first_edge + k);
        if (s >= m.surfedges.size()) return {};
        const int64_t e = m.surfedges[s];
        const uint64_t edge = static_cast<uint64_t>(e < 0 ? -e : e);
        if (edge >= m.edges.size()) return {};
        const uint32_t v = m.edges[edge][e < 0 ? 1 : 0];
        if (v >= m.vertices.size()) return {};
        out.push_back(m.vertices[v]);
    }
    return out;
}

inline vec3 lerp(const vec3& a, const vec3& b, double t) {
    return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)};
}

// A displacement's grid of (2^power + 1)^2 points: rows run from the corner nearest the start
// position towards the next corner of the loop, columns towards the last, each point moved by its
// offset times its distance.
inline std::vector<vec3> displacement_grid(const level& m, const face& f, const dispinfo& d, uint32_t& side) {
    side = 0;
    const std::vector<vec3> c = face_loop(m, f);
    if (c.size() != 4 || d.power < 1 || d.power > 4 || d.first_vert < 0) return {};
    size_t first = 0;
    double best = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < 4; ++k) {
        const double dx = c[k].x - d.start.x, dy = c[k].y - d.start.y, dz = c[k].z - d.start.z;
        if (dx * dx + dy * dy + dz * dz < best) best = dx * dx + dy * dy + dz * dz, first = k;
    }
    const vec3 p0 = c[first], p1 = c[(first + 1) % 4], p2 = c[(first + 2) % 4], p3 = c[(first + 3) % 4];
    side = (1u << d.power) + 1;
    if (static_cast<uint64_t>(d.first_vert) + uint64_t{side} * side > m.dispverts.size()) return {};
    std::vector<vec3> grid;
    for (uint32_t i = 0; i < side; ++i) {
        const double t = static_cast<double>(i) / (side - 1);
        const vec3 a = lerp(p0, p1, t), b = lerp(p3, p2, t);
        for (uint32_t j = 0; j < side; ++j) {
            const vec3 q = lerp(a, b, static_cast<double>(j) / (side - 1));
            const dispvert& v = m.dispverts[d.first_vert + i * side + j];
            grid.push_back({q.x + v.offset.x * v.dist, q.y + v.offset.y * v.dist, q.z + v.offset.z * v.dist});
        }
    }
    return grid;
}

// The face's front: the normal of the plane it names. The compiler names each face's own plane
// (of the pair facing both ways) and writes the plane's parity as the side byte, so a face with
// side 1 lies on the odd plane of its pair and faces along that plane's normal: every face of the
// corpus's maps winds clockwise seen from its named plane's front, whichever its side byte.
inline vec3 front(const level& m, const face& f) {
    if (f.plane >= m.planes.size()) return {};
    return m.planes[f.plane].normal;
}

// The faces of the given models (0 is the world) that the game draws: no face with a hidden flag,
// none under tools/ when `tools` is false; polygons as fans from their first corner, displacements
// as their grids' triangles (each quad split along alternating diagonals). Every triangle winds
// counter-clockwise seen from its front.
inline std::vector<triangle> visible_faces(const level& m, const std::vector<uint32_t>& models,
                                           bool tools = true) {
    std::vector<triangle> out;
    for (const uint32_t mi : models) {
        if (mi >= m.models.size()) continue;
        const model& md = m.models[mi];
        for (int64_t k = 0; k < md.faces; ++k) {
            const uint64_t fi = static_cast<uint64_t>(md.first_face + k);
            if (md.first_face < 0 || fi >= m.faces.size()) break;
            const face& f = m.faces[fi];
            if (m.flags(f) & kHidden) continue;
            if (!tools) {
                std::string name = m.material(f);
                for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (name.rfind("tools/", 0) == 0) continue;
            }
            const std::vector<vec3> c = face_loop(m, f);
            if (c.size() < 3) continue;
            // The loop's own turn (Newell's normal) against the plane's front decides the order.
            vec3 turn;
            for (size_t v = 0; v < c.size(); ++v) {
                const vec3& p = c[v];
                const vec3& q = c[(v + 1) % c.size()];
                turn.x += (p.y - q.y) * (p.z + q.z);
                turn.y += (p.z - q.z) * (p.x + q.x);
                turn.z += (p.x - q.x) * (p.y + q.y);
            }
            const vec3 n = front(m, f);
            const bool reverse = turn.x * n.x + turn.y * n.y + turn.z * n.z < 0;
            const uint32_t id = static_cast<uint32_t>(fi);
            auto add = [&](const vec3& a, const vec3& b, const vec3& d) {
                out.push_back(reverse ? triangle{{a, d, b}, id} : triangle{{a, b, d}, id});
            };
            if (f.dispinfo >= 0 && static_cast<size_t>(f.dispinfo) < m.dispinfos.size()) {
                // Rows and columns run along the loop's first and last edges from the start
                // corner, so each grid triangle below turns as the loop does.
                uint32_t n = 0;
                const std::vector<vec3> g = displacement_grid(m, f, m.dispinfos[f.dispinfo], n);
                for (uint32_t i = 0; i + 1 < n; ++i)
                    for (uint32_t j = 0; j + 1 < n; ++j) {
                        const uint32_t a = i * n + j, b = a + 1, cc = a + n, d = cc + 1;
                        if ((i + j) % 2 == 0) {
                            add(g[a], g[cc], g[d]);
                            add(g[a], g[d], g[b]);
                        } else {
                            add(g[a], g[cc], g[b]);
                            add(g[b], g[cc], g[d]);
                        }
                    }
                continue;
            }
            for (size_t v = 1; v + 1 < c.size(); ++v) add(c[0], c[v], c[v + 1]);
        }
    }
    return out;
}

// The entity lump's blocks as key and value pairs, in order.
inline std::vector<std::vector<std::pair<std::string, std::string>>> entity_blocks(const level& m) {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    const std::string& t = m.entities;
    std::vector<std::string> quoted;
    for (size_t at = 0; at < t.size(); ++at) {
        if (t[at] == '{') {
            out.emplace_back();
            quoted.clear();
        } else if (t[at] == '"') {
            const size_t end = t.find('"', at + 1);
            if (end == std::string::npos) break;
            quoted.push_back(t.substr(at + 1, end - at - 1));
            at = end;
            if (quoted.size() == 2 && !out.empty()) {
                out.back().emplace_back(quoted[0], quoted[1]);
                quoted.clear();
            }
        }
    }
    return out;
}

// Every model's faces, each brush entity's placed at its origin and angles (pitch, yaw, roll in
// degrees) as the game places it: the compiler stores them around the entity's origin. Triggers
// are left out: the game never draws them, whatever their materials.
inline std::vector<triangle> visible_models(const level& m, bool tools = true) {
    std::vector<triangle> out = visible_faces(m, {0}, tools);
    for (const auto& block : entity_blocks(m)) {
        std::string model, classname;
        double o[3] = {0, 0, 0}, a[3] = {0, 0, 0};
        for (const auto& [key, value] : block) {
            if (key == "model") model = value;
            if (key == "classname") classname = value;
            if (key == "origin") std::sscanf(value.c_str(), "%lf %lf %lf", &o[0], &o[1], &o[2]);
            if (key == "angles") std::sscanf(value.c_str(), "%lf %lf %lf", &a[0], &a[1], &a[2]);
        }
        if (model.size() < 2 || model[0] != '*' || classname.rfind("trigger_", 0) == 0) continue;
        const long index = std::strtol(model.c_str() + 1, nullptr, 10);
        if (index <= 0 || static_cast<size_t>(index) >= m.models.size()) continue;
        const double r = 3.14159265358979323846 / 180;
        const double sp = std::sin(a[0] * r), cp = std::cos(a[0] * r), sy = std::sin(a[1] * r),
                     cy = std::cos(a[1] * r), sr = std::sin(a[2] * r), cr = std::cos(a[2] * r);
        // Columns: the entity's forward, left and up axes.
        const double f[3] = {cp * cy, cp * sy, -sp};
        const double l[3] = {sr * sp * cy - cr * sy, sr * sp * sy + cr * cy, sr * cp};
        const double u[3] = {cr * sp * cy + sr * sy, cr * sp * sy - sr * cy, cr * cp};
        for (triangle t : visible_faces(m, {static_cast<uint32_t>(index)}, tools)) {
            for (vec3& p : t.p)
                p = {o[0] + f[0] * p.x + l[0] * p.y + u[0] * p.z, o[1] + f[1] * p.x + l[1] * p.y + u[1] * p.z,
                     o[2] + f[2] * p.x + l[2] * p.y + u[2] * p.z};
            out.push_back(t);
        }
    }
    return out;
}

// The world faces, model 0.
inline std::vector<triangle> visible_world(const level& m, bool tools = true) {
    return visible_faces(m, {0}, tools);
}

// Top-down heights of triangles on a grid of sample points (x0 + i step, y0 - j step), j = 0 the
// northmost row: the highest surface facing up at each point, NaN where none lies.
struct top_down {
    double x0 = 0, y0 = 0, step = 1;
    uint32_t width = 0, height = 0;
    std::vector<float> z;

    float at(uint32_t i, uint32_t j) const { return z[static_cast<size_t>(j) * width + i]; }
    bool covered(uint32_t i, uint32_t j) const { return !std::isnan(at(i, j)); }
};

inline top_down draw_top_down(const std::vector<triangle>& tris, double x0, double y0, double step,
                              uint32_t width, uint32_t height) {
    top_down out{
        x0,
        y0,
        step,
        width,
        height,
        std::vector<float>(static_cast<size_t>(width) * height, std::numeric_limits<float>::quiet_NaN())};
    for (const triangle& t : tris) {
        const vec3 &a = t.p[0], &b = t.p[1], &c = t.p[2];
        // Faces seen from above only: counter-clockwise from the front, so from above too.
        const double area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        if (!(area > 1e-9)) continue;
        const double lo_x = std::min({a.x, b.x, c.x}), hi_x = std::max({a.x, b.x, c.x});
        const double lo_y = std::min({a.y, b.y, c.y}), hi_y = std::max({a.y, b.y, c.y});
        const double i0 = std::max(0.0, std::ceil((lo_x - x0) / step));
        const double i1 = std::min(width - 1.0, std::floor((hi_x - x0) / step));
        const double j0 = std::max(0.0, std::ceil((y0 - hi_y) / step));
        const double j1 = std::min(height - 1.0, std::floor((y0 - lo_y) / step));
        for (double j = j0; j <= j1; ++j) {
            const double y = y0 - j * step;
            for (double i = i0; i <= i1; ++i) {
                const double x = x0 + i * step;
                // Weights of the corners; edges count as inside so that neighbours leave no crack.
                const double w0 = ((b.x - x) * (c.y - y) - (b.y - y) * (c.x - x)) / area;
                const double w1 = ((c.x - x) * (a.y - y) - (c.y - y) * (a.x - x)) / area;
                const double w2 = 1 - w0 - w1;
                if (w0 < -1e-9 || w1 < -1e-9 || w2 < -1e-9) continue;
                const float h = static_cast<float>(w0 * a.z + w1 * b.z + w2 * c.z);
                float& cell = out.z[static_cast<size_t>(j) * width + static_cast<size_t>(i)];
                if (std::isnan(cell) || h > cell) cell = h;
            }
        }
    }
    return out;
}

} // namespace qvl_test::bsp
