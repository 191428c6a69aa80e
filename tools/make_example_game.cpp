// Writes the example level's small game folders in the form real games use: a mod folder whose
// gameinfo.txt names itself (|gameinfo_path|.) and a base game folder beside it, each holding a
// pak01_dir.vpk: the crate model in the mod's package, the barrel model in the base game's.
//
//   make_example_game <folder>     (writes <folder>/quorvel_example/... and <folder>/quorvel_base/...)
#include "fixtures/mdl_writer.h"
#include "fixtures/vpk_writer.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

using namespace qvl_fixture;

namespace {

using vec3 = std::array<float, 3>;

// Adds a flat quad (a, b, c, d in clockwise order seen from outside) with its own vertices.
void add_quad(std::vector<mdl_vertex>& v, std::vector<uint16_t>& tris, vec3 a, vec3 b, vec3 c, vec3 d,
              vec3 n) {
    const auto base = static_cast<uint16_t>(v.size());
    for (const vec3& p : {a, b, c, d}) v.push_back({p, n, {0, 0}});
    for (int i : {0, 1, 2, 0, 2, 3}) tris.push_back(static_cast<uint16_t>(base + i));
}

// A crate: a 32-unit cube standing on its origin.
model_desc crate() {
    std::vector<mdl_vertex> v;
    std::vector<uint16_t> t;
    const float s = 16, h = 32;
    add_quad(v, t, {-s, -s, h}, {-s, s, h}, {s, s, h}, {s, -s, h}, {0, 0, 1});    // top
    add_quad(v, t, {-s, -s, 0}, {s, -s, 0}, {s, s, 0}, {-s, s, 0}, {0, 0, -1});   // bottom
    add_quad(v, t, {s, -s, 0}, {s, -s, h}, {s, s, h}, {s, s, 0}, {1, 0, 0});      // east
    add_quad(v, t, {-s, s, 0}, {-s, s, h}, {-s, -s, h}, {-s, -s, 0}, {-1, 0, 0}); // west
    add_quad(v, t, {s, s, 0}, {s, s, h}, {-s, s, h}, {-s, s, 0}, {0, 1, 0});      // north
    add_quad(v, t, {-s, -s, 0}, {-s, -s, h}, {s, -s, h}, {s, -s, 0}, {0, -1, 0}); // south
    model_desc d = model_from_triangles(std::move(v), t);
    d.bounds_min = {-s, -s, 0};
    d.bounds_max = {s, s, h};
    return d;
}

// A barrel: an octagonal prism, 44 units high.
model_desc barrel() {
    std::vector<mdl_vertex> v;
    std::vector<uint16_t> t;
    const float r = 14, h = 44;
    constexpr int sides = 8;
    const double step = 2 * 3.14159265358979 / sides;
    auto at = [&](int i, float z) {
        return vec3{static_cast<float>(r * std::cos(-i * step)), static_cast<float>(r * std::sin(-i * step)),
                    z};
    };
    // The top as a fan, clockwise seen from above.
    const auto centre = static_cast<uint16_t>(v.size());
    v.push_back({{0, 0, h}, {0, 0, 1}, {0, 0}});
    for (int i = 0; i < sides; ++i) v.push_back({at(i, h), {0, 0, 1}, {0, 0}});
    for (int i = 0; i < sides; ++i) {
        t.push_back(centre);
        t.push_back(static_cast<uint16_t>(centre + 1 + i));
        t.push_back(static_cast<uint16_t>(centre + 1 + (i + 1) % sides));
    }
    for (int i = 0; i < sides; ++i) {
        const double mid = -(i + 0.5) * step;
        const vec3 n = {static_cast<float>(std::cos(mid)), static_cast<float>(std::sin(mid)), 0};
        add_quad(v, t, at(i, 0), at(i, h), at(i + 1, h), at(i + 1, 0), n);
    }
    model_desc d = model_from_triangles(std::move(v), t);
    d.bounds_min = {-r, -r, 0};
    d.bounds_max = {r, r, h};
    return d;
}

std::string as_text(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_example_game <folder>\n");
        return 2;
    }
    const std::filesystem::path game = std::filesystem::path(argv[1]) / "quorvel_example";
    const std::filesystem::path base = std::filesystem::path(argv[1]) / "quorvel_base";
    std::filesystem::create_directories(game);
    std::filesystem::create_directories(base);
    {
        std::ofstream info(game / "gameinfo.txt");
        info << "\"GameInfo\"\n{\n\t\"game\" \"Quorvel example\"\n\t\"FileSystem\"\n\t{\n"
                "\t\tSearchPaths\n\t\t{\n"
                "\t\t\tgame+mod+mod_write+default_write_path\t|gameinfo_path|.\n"
                "\t\t\tgame\t\t\t\t|all_source_engine_paths|quorvel_base\n"
                "\t\t\tplatform\t\t\t|all_source_engine_paths|platform\n"
                "\t\t}\n\t}\n}\n";
        if (!info) {
            std::fprintf(stderr, "make_example_game: could not write %s\n",
                         (game / "gameinfo.txt").string().c_str());
            return 1;
        }
    }
    const model_files crate_files = write_model(crate());
    vpk_package package;
    vpk_add(package, "models/quorvel/crate.mdl", as_text(crate_files.mdl));
    vpk_add(package, "models/quorvel/crate.vvd", as_text(crate_files.vvd));
    vpk_add(package, "models/quorvel/crate.dx90.vtx", as_text(crate_files.vtx));
    vpk_write(game / "pak01_dir.vpk", package);
    const model_files barrel_files = write_model(barrel());
    vpk_package base_package;
    vpk_add(base_package, "models/quorvel/barrel.mdl", as_text(barrel_files.mdl));
    vpk_add(base_package, "models/quorvel/barrel.vvd", as_text(barrel_files.vvd));
    vpk_add(base_package, "models/quorvel/barrel.dx90.vtx", as_text(barrel_files.vtx));
    vpk_write(base / "pak01_dir.vpk", base_package);
    return 0;
}
