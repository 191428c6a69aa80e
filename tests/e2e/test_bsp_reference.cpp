// The tests' own reader of compiled maps (tests/common/bsp_reference.hpp) on small maps written
// here byte by byte, since other tests take its drawing as the truth: both lump directory orders,
// faces from the HDR lump, hidden faces, displacement grids, placed brush entities, refusals.
#include "common/bsp_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace bsp = qvl_test::bsp;

// A compiled map of a few lumps, laid out as the compiler writes them.
struct writer {
    int version = 20;
    bool version_first = false; // lump entries as version, offset, length, fourCC
    std::vector<std::string> lumps = std::vector<std::string>(64);

    // Edge 0 is never used: a negative surface edge could not name it.
    writer() { lumps[12] = std::string(4, '\0'); }

    template <typename T>
    static void put(std::string& out, T v) {
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void vertex(double x, double y, double z) {
        for (double v : {x, y, z}) put(lumps[3], static_cast<float>(v));
    }
    void plane(float nx, float ny, float nz, float d) {
        for (float v : {nx, ny, nz, d}) put(lumps[1], v);
        put(lumps[1], int32_t{5});
    }
    int32_t edge(uint16_t a, uint16_t b) {
        put(lumps[12], a);
        put(lumps[12], b);
        return static_cast<int32_t>(lumps[12].size() / 4 - 1);
    }
    // A face's loop through the given corners, each edge stored from its corner to the next and
    // read forwards, or stored the other way and read backwards (a negative surface edge).
    int32_t loop(std::vector<uint16_t> corners, bool backwards) {
        const int32_t first = static_cast<int32_t>(lumps[13].size() / 4);
        for (size_t k = 0; k < corners.size(); ++k) {
            const uint16_t a = corners[k], b = corners[(k + 1) % corners.size()];
            put(lumps[13], backwards ? -edge(b, a) : edge(a, b));
        }
        return first;
    }
    void face(uint16_t plane, uint8_t side, int32_t first_edge, int16_t edges, int16_t texinfo,
              int16_t dispinfo = -1, int lump = 7) {
        std::string f(56, '\0');
        std::memcpy(&f[0], &plane, 2);
        f[2] = static_cast<char>(side);
        std::memcpy(&f[4], &first_edge, 4);
        std::memcpy(&f[8], &edges, 2);
        std::memcpy(&f[10], &texinfo, 2);
        std::memcpy(&f[12], &dispinfo, 2);
        lumps[lump] += f;
    }
    void texinfo(uint32_t flags, int32_t texdata) {
        lumps[6] += std::string(64, '\0');
        put(lumps[6], flags);
        put(lumps[6], texdata);
    }
    void texdata(const std::string& name) {
        put(lumps[44], static_cast<int32_t>(lumps[43].size()));
        lumps[43] += name + '\0';
        lumps[2] += std::string(12, '\0');
        put(lumps[2], static_cast<int32_t>(lumps[44].size() / 4 - 1));
        lumps[2] += std::string(16, '\0');
    }
    void model(int32_t first_face, int32_t faces) {
        lumps[14] += std::string(40, '\0');
        put(lumps[14], first_face);
        put(lumps[14], faces);
    }
    void dispinfo(float sx, float sy, float sz, int32_t first_vert, int32_t power, uint16_t face) {
        std::string d(176, '\0');
        const float s[3] = {sx, sy, sz};
        std::memcpy(&d[0], s, 12);
        std::memcpy(&d[12], &first_vert, 4);
        std::memcpy(&d[20], &power, 4);
        std::memcpy(&d[36], &face, 2);
        lumps[26] += d;
    }
    void dispvert(float dz) {
        for (float v : {0.0f, 0.0f, 1.0f, dz, 1.0f}) put(lumps[33], v);
    }

    std::string bytes() const {
        std::string out = "VBSP";
        put(out, int32_t{version});
        std::string body;
        uint32_t at = 8 + 64 * 16 + 4;
        for (const std::string& l : lumps) {
            const uint32_t fields[3] = {at, static_cast<uint32_t>(l.size()), 0};
            if (version_first) {
                put(out, fields[2]), put(out, fields[0]), put(out, fields[1]);
            } else {
                put(out, fields[0]), put(out, fields[1]), put(out, fields[2]);
            }
            put(out, int32_t{0});
            body += l;
            at += static_cast<uint32_t>(l.size());
        }
        put(out, int32_t{1});
        return out + body;
    }
};

// A floor of 0..100 square at height 10, a nodraw face over it, and a brush entity's face placed
// at an origin. Reversed, the floor's loop is read through negative surface edges (each edge stored
// the other way round), and a ceiling over it lies on the down-facing plane of the floor's pair
// (side byte 1, as the compiler writes it), which is not seen from above.
writer floor_map(bool reversed) {
    writer w;
    w.texdata("CONCRETE/FLOOR");
    w.texdata("TOOLS/TOOLSNODRAW");
    w.texinfo(0, 0);
    w.texinfo(0x80, 1);
    for (auto [x, y] : {std::pair{0, 0}, {0, 100}, {100, 100}, {100, 0}}) w.vertex(x, y, 10);
    for (auto [x, y] : {std::pair{0, 0}, {0, 100}, {100, 100}, {100, 0}}) w.vertex(x, y, 50);
    // A box top of 20 square around the brush entity's own origin.
    for (auto [x, y] : {std::pair{-10, -10}, {-10, 10}, {10, 10}, {10, -10}}) w.vertex(x, y, 5);
    w.plane(0, 0, 1, 10);
    w.plane(0, 0, 1, 50);
    w.plane(0, 0, 1, 5);
    w.plane(0, 0, -1, -10);
    const int32_t floor = w.loop({0, 1, 2, 3}, reversed);
    w.face(0, 0, floor, 4, 0);
    w.face(1, 0, w.loop({4, 5, 6, 7}, false), 4, 1);
    if (reversed) {
        // Over the floor, wound clockwise seen from below: a ceiling.
        for (auto [x, y] : {std::pair{0, 0}, {0, 100}, {100, 100}, {100, 0}}) w.vertex(x, y, 30);
        w.plane(0, 0, -1, -30);
        w.face(4, 1, w.loop({12, 15, 14, 13}, false), 4, 0);
    }
    w.face(2, 0, w.loop({8, 9, 10, 11}, false), 4, 0);
    w.model(0, reversed ? 3 : 2);
    w.model(reversed ? 3 : 2, 1);
    w.lumps[0] = "{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"func_brush\"\n\"model\" \"*1\"\n"
                 "\"origin\" \"200 0 100\"\n\"angles\" \"0 0 0\"\n}\n";
    return w;
}

float height_at(const bsp::level& m, double x, double y, bool models = false) {
    const auto tris = models ? bsp::visible_models(m) : bsp::visible_world(m);
    return bsp::draw_top_down(tris, x, y, 1, 1, 1).z[0];
}

TEST(BspReference, FloorsReadTheSameFromEveryLayout) {
    struct layout {
        const char* name;
        int version;
        bool version_first;
        bool hdr;
        bool reversed;
    } layouts[] = {
        {"version 19", 19, false, false, false},
        {"version 20, loop read backwards, a ceiling over the floor", 20, false, false, true},
        {"version 21, lump entries with the version first", 21, true, false, false},
        {"version 20, faces in the HDR lump only", 20, false, true, false},
    };
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        writer w = floor_map(l.reversed);
        w.version = l.version;
        w.version_first = l.version_first;
        if (l.hdr) std::swap(w.lumps[7], w.lumps[58]);
        std::string error;
        const auto m = bsp::parse(w.bytes(), error);
        ASSERT_TRUE(m) << error;
        ASSERT_EQ(m->faces.size(), l.reversed ? 4u : 3u);
        EXPECT_EQ(m->version_first_directory, l.version_first);
        EXPECT_EQ(m->hdr_faces, l.hdr);
        EXPECT_EQ(m->material(m->faces[1]), "TOOLS/TOOLSNODRAW");
        EXPECT_FLOAT_EQ(height_at(*m, 50, 50), 10) << "the nodraw face over the floor is not drawn";
        EXPECT_FLOAT_EQ(height_at(*m, 100, 0), 10) << "a corner is on the face";
        EXPECT_TRUE(std::isnan(height_at(*m, 100.5, 50)));
        EXPECT_TRUE(std::isnan(height_at(*m, 200, 0))) << "brush entities are not world faces";
        EXPECT_FLOAT_EQ(height_at(*m, 205, 5, true), 105) << "placed at the entity's origin";
        EXPECT_FLOAT_EQ(height_at(*m, 50, 50, true), 10) << "the world with the models";
    }
}

TEST(BspReference, DisplacementGridsRunFromTheirStartCorner) {
    // A power-1 displacement (3 x 3 points) on the floor, its start at the corner (100, 0): points
    // run in rows towards the loop's next corner, columns towards the last one.
    writer w = floor_map(false);
    w.lumps[7].clear();
    w.lumps[14].clear();
    w.face(0, 0, 0, 4, 0, 0);
    w.model(0, 1);
    w.dispinfo(100, 0, 10, 0, 1, 0);
    // Heights rise by 3 a row and 1 a column, the centre raised to 20.
    for (float dz : {0, 1, 2, 3, 10, 5, 6, 7, 8}) w.dispvert(dz);
    std::string error;
    const auto m = bsp::parse(w.bytes(), error);
    ASSERT_TRUE(m) << error;
    // The loop from (100, 0) goes on to (0, 0) and ends at (100, 100): rows run along falling x,
    // columns along y. Between the points the quads split on alternating diagonals: (30, 10) lies
    // in the quad of rows 1 and 2, columns 0 and 1, split from (0, 0) to the centre.
    const struct {
        double x, y;
        float z;
    } points[] = {{100, 0, 10}, {100, 50, 11}, {100, 100, 12}, {50, 0, 13},
                  {50, 50, 20}, {0, 0, 16},    {0, 100, 18},   {30, 10, 15.6f}};
    for (const auto& p : points) EXPECT_NEAR(height_at(*m, p.x, p.y), p.z, 1e-4) << p.x << " " << p.y;
}

TEST(BspReference, RefusesWhatItCannotRead) {
    const struct {
        const char* what;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"no header", "VBSP", "no VBSP header"},
        {"version 18",
         [] {
             writer w = floor_map(false);
             w.version = 18;
             return w.bytes();
         }(),
         "version 18"},
        {"a lump past the end", floor_map(false).bytes().substr(0, 1200), "outside the file"},
        {"a compressed lump",
         [] {
             writer w = floor_map(false);
             w.lumps[7] = "LZMA" + std::string(52, '\0');
             return w.bytes();
         }(),
         "LZMA"},
        {"a torn record",
         [] {
             writer w = floor_map(false);
             w.lumps[3].resize(w.lumps[3].size() - 2);
             return w.bytes();
         }(),
         "vertex lump"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(bsp::parse(c.bytes, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

} // namespace
