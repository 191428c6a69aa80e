// Real maps: every solid of every corpus map builds into a well-formed mesh, degenerate faces
// stay rare, and displaced terrain tiles meet at their shared corners.
#include "brush_test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

using namespace brush_test;
namespace fs = std::filesystem;

namespace {

// QVL_CORPUS_DIR is a macro that has to be defined when this is compiled; the corpus maps are
// looked up below it.
const fs::path kMaps = fs::path(QVL_CORPUS_DIR) / "maps";

std::vector<fs::path> corpus_maps() {
    std::vector<fs::path> maps;
    // The directory iterator would throw on a missing folder. Returning an empty list instead lets
    // the caller skip the test.
    if (!fs::is_directory(kMaps)) return maps;
    // The extension is compared exactly, so a file ending in ".VMF" is not picked up.
    for (const auto& entry : fs::recursive_directory_iterator(kMaps))
        if (entry.is_regular_file() && entry.path().extension() == ".vmf") maps.push_back(entry.path());
    // Directory iteration has no specified order; sorting keeps the printed table and the order of
    // failures the same from run to run.
    std::sort(maps.begin(), maps.end());
    return maps;
}

// The returned pointer owns the tree, and node pointers collected from it are valid only while it
// lives. The result can be null, so both callers assert on it before use.
tree_ptr load(const fs::path& path) {
    testing::internal::CaptureStdout(); // the loader may warn about odd bytes
    tree_ptr root(vdf_open_file(path.string().c_str()));
    testing::internal::GetCapturedStdout();
    return root;
}

// Every "solid" block of the file: world and entity solids, and those kept in "hidden" blocks.
void collect_solids(const vdf_node* node, std::vector<const vdf_node*>& out) {
    // Walks depth first in file order and does not descend into a solid once found. The node
    // itself must not be null.
    for (uint32_t i = 0; i < qvl_sb_count(node->children); ++i) {
        const vdf_node* child = node->children[i];
        // A child may have no name, so that is tested before strcmp reads it.
        if (child->name && std::strcmp(child->name, "solid") == 0)
            out.push_back(child);
        else
            collect_solids(child, out);
    }
}

// One row of the printed table. The test fills one per map and adds it to a running total for the
// last row.
struct map_tally {
    size_t solids = 0, sides = 0, degenerate_faces = 0, degenerate_displacements = 0, over_limit = 0;
    size_t triangles = 0;
};

} // namespace

TEST(SolidgenCorpus, EverySolidOfEveryMapBuildsAWellFormedMesh) {
    const std::vector<fs::path> maps = corpus_maps();
    if (maps.empty()) GTEST_SKIP() << "no corpus maps in " << kMaps;
    std::printf("%-58s %6s %6s %6s %6s %8s\n", "map", "solids", "sides", "degen", "degdsp", "tris");
    map_tally all;
    for (const fs::path& path : maps) {
        SCOPED_TRACE(path.string());
        const tree_ptr root = load(path);
        ASSERT_NE(root, nullptr);
        std::vector<const vdf_node*> solids;
        collect_solids(root.get(), solids);
        map_tally t;
        // One mesh serves the whole map. It is reset before each solid, so the index check below
        // compares a solid's indices with that solid's vertices alone.
        mesh m;
        // The capture spans all solids of the map, because the skipped faces are counted from the
        // collected text afterwards.
        testing::internal::CaptureStderr();
        for (const vdf_node* solid : solids) {
            solidgen_ctx_reset(&m.ctx);
            const int32_t status = solidgen_push(&m.ctx, solid);
            ++t.solids;
            uint32_t it = 0;
            while (vdf_next(solid, "side", &it)) ++t.sides;
            if (status == SOLIDGEN_MAXSIDES) ++t.over_limit;
            // A solid over the side limit or with a skipped face is still acceptable, and its mesh
            // must pass the same checks. Any other status ends the test.
            ASSERT_TRUE(status == SOLIDGEN_OK || status == SOLIDGEN_MAXSIDES ||
                        status == SOLIDGEN_DEGENERATE);
            const uint32_t vertices = m.vertex_count();
            ASSERT_EQ(m.index_count() % 3, 0u);
            for (uint32_t i = 0; i < m.index_count(); ++i) ASSERT_LT(m.index(i), vertices);
            for (uint32_t v = 0; v < vertices; ++v) {
                const v3f& p = m.vertex(v).position;
                // isfinite rejects NaN as well as both infinities.
                ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
            }
            t.triangles += m.index_count() / 3;
        }
        const std::string errors = testing::internal::GetCapturedStderr();
        // The limit below is one percent of the sides plus one: a map with 250 sides may have 3
        // skipped faces, since 300 <= 350 but 400 is not.
        t.degenerate_faces = count_of(errors, "Skipping degenerate face");
        t.degenerate_displacements = count_of(errors, "Skipping degenerate displacement");
        std::printf("%-58s %6zu %6zu %6zu %6zu %8zu\n", fs::relative(path, kMaps).string().c_str(), t.solids,
                    t.sides, t.degenerate_faces, t.degenerate_displacements, t.triangles);
        // Editor-written maps carry only the odd sliver face, never a broken solid in ten.
        EXPECT_LE(t.degenerate_faces * 100, t.sides + 100) << "degenerate faces";
        all.solids += t.solids;
        all.sides += t.sides;
        all.degenerate_faces += t.degenerate_faces;
        all.degenerate_displacements += t.degenerate_displacements;
        all.triangles += t.triangles;
    }
    std::printf("%-58s %6zu %6zu %6zu %6zu %8zu\n", "all", all.solids, all.sides, all.degenerate_faces,
                all.degenerate_displacements, all.triangles);
}

namespace {

// Corner points (grid vertices (0,0), (0,n), (n,0), (n,n)) of every displaced face of a map.
struct tile_corner {
    // Rounding to whole numbers gives an exact map key that absorbs small float differences: 12.34
    // becomes 123.
    std::tuple<long, long, long> at; // position in tenths of a unit
    // Runs on across all solids of a map, so corners of different solids never carry the same tile
    // number.
    size_t tile;
};

std::vector<tile_corner> tile_corners(const vdf_node* root) {
    std::vector<const vdf_node*> solids;
    collect_solids(root, solids);
    std::vector<tile_corner> corners;
    size_t tile = 0;
    for (const vdf_node* solid : solids) {
        if (!solid_has_displacement(solid)) continue;
        // A fresh mesh for each solid keeps its grids at the very end of the vertex buffer, where
        // the arithmetic below looks for them.
        mesh m;
        testing::internal::CaptureStderr();
        const int32_t status = solidgen_push(&m.ctx, solid);
        testing::internal::GetCapturedStderr();
        // A skipped face could mean a missing grid, and the sizes gathered from the sides would no
        // longer line up with the vertices.
        if (status != SOLIDGEN_OK) continue;
        // The grids follow the plain corners, one per displaced side in side order.
        std::vector<uint32_t> sizes;
        uint32_t it = 0;
        uint64_t grid_vertices = 0;
        while (const vdf_node* side = vdf_next(solid, "side", &it)) {
            const vdf_node* info = vdf_next(side, "dispinfo", nullptr);
            if (!info) continue;
            // Power 2 gives 5 points a side and so 25 vertices. The default of 2 matches what the
            // builder uses when the key is absent.
            const uint32_t size = (1u << kv_get_int(info, "power", 2)) + 1;
            sizes.push_back(size);
            grid_vertices += uint64_t{size} * size;
        }
        // Keeps the unsigned subtraction below from wrapping around.
        if (grid_vertices > m.vertex_count()) continue;
        uint32_t base = m.vertex_count() - static_cast<uint32_t>(grid_vertices);
        for (uint32_t size : sizes) {
            // For a 5 x 5 grid these are indices 0, 4, 20 and 24.
            for (uint32_t k : {0u, size - 1, size * (size - 1), size * size - 1}) {
                const v3f& p = m.vertex(base + k).position;
                corners.push_back(
                    {{std::lround(p.x * 10), std::lround(p.y * 10), std::lround(p.z * 10)}, tile});
            }
            base += size * size;
            ++tile;
        }
    }
    return corners;
}

} // namespace

// Laid out along the editor's rows, neighbouring tiles share their displaced corners; laid out
// across them, most corners land where no other tile has one.
TEST(SolidgenCorpus, DisplacedTilesMeetAtTheirSharedCorners) {
    const char* terrain_maps[] = {"hdtf/instances/a2c2p1_lasers_skybox.vmf", "alienswarm/rd-res4mines.vmf",
                                  "hdtf/a3c1p2_jump.vmf", "alienswarm/ASI-Jac2-Deima.vmf"};
    size_t tested = 0;
    for (const char* name : terrain_maps) {
        const fs::path path = kMaps / name;
        // Each map is optional; the test is skipped only when none of the four is present.
        if (!fs::exists(path)) continue;
        SCOPED_TRACE(name);
        const tree_ptr root = load(path);
        ASSERT_NE(root, nullptr);
        const std::vector<tile_corner> corners = tile_corners(root.get());
        ASSERT_FALSE(corners.empty());
        // A set of tile numbers, so one tile that reaches the same point twice does not count as
        // sharing it.
        std::map<std::tuple<long, long, long>, std::set<size_t>> tiles_at;
        for (const tile_corner& c : corners) tiles_at[c.at].insert(c.tile);
        size_t shared = 0;
        // The comparison adds 0 or 1. A corner counts once for each tile that has it, not once per
        // position.
        for (const tile_corner& c : corners) shared += tiles_at[c.at].size() > 1;
        const double fraction = static_cast<double>(shared) / static_cast<double>(corners.size());
        std::printf("%-45s %5zu tile corners, %5.1f %% shared\n", name, corners.size(), 100.0 * fraction);
        // Two lone tiles side by side share 4 of their 8 corners, 0.5, and would fail; a 2 x 2
        // block shares 12 of 16, 0.75, and passes.
        EXPECT_GE(fraction, 0.55);
        ++tested;
    }
    if (tested == 0) GTEST_SKIP() << "no terrain maps in " << kMaps;
}
