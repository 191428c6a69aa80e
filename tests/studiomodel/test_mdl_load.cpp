// Loading a model by path: the files requested and their order, the plain strip file fallback,
// release of fetched files on failure, loose files of a game folder, and the corpus models.
#include "common/loose_game.hpp"
#include "common/process.hpp"
#include "core/qvl_sb.hpp"
#include "gamefs/valve_fs.h"
#include "mdl_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using namespace mdl_test;

// A file source over named buffers that records what is asked for and what is given back.
struct recording_source {
    // Keyed by the exact path string, so a request that differs in case or slashes is a miss.
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> requests;
    // Fetches minus releases: zero after a load means that as many buffers came back as went out.
    int outstanding = 0;
    // This total never falls, so with outstanding at zero it equals the number of successful
    // fetches.
    int released = 0;

    // Both callbacks capture this pointer, so the struct must outlive the returned source and stay
    // in place. A request is recorded before the lookup, which lets a test see failed attempts as
    // well as hits.
    qvl::mdl_file_source source() {
        return {[this](const char* path, int64_t* size) -> uint8_t* {
                    requests.emplace_back(path);
                    auto it = files.find(path);
                    if (it == files.end()) return nullptr;
                    // The extra byte keeps the allocation from being zero-sized, where malloc may
                    // return null and an empty file would look like a missing one.
                    auto* copy = static_cast<uint8_t*>(std::malloc(it->second.size() + 1));
                    std::memcpy(copy, it->second.data(), it->second.size());
                    *size = static_cast<int64_t>(it->second.size());
                    ++outstanding;
                    return copy;
                },
                [this](uint8_t* buffer) {
                    std::free(buffer);
                    --outstanding;
                    ++released;
                }};
    }

    // The stem carries no extension. The suffix chooses which strip file name exists, so passing
    // ".vtx" leaves the dx90 name missing and forces the fallback.
    void add(const std::string& stem, const model_files& f, const std::string& vtx_suffix = ".dx90.vtx") {
        files[stem + ".mdl"] = f.mdl;
        files[stem + ".vvd"] = f.vvd;
        files[stem + vtx_suffix] = f.vtx;
    }
};

model_files small_model() {
    return write_model(model_from_triangles(numbered_vertices(3), {0, 1, 2}));
}

TEST(MdlLoad, RequestsStripVertexAndModelFilesInOrder) {
    // The extension is optional: both spellings must lead to the same three names. A fresh source
    // for each path keeps their records apart.
    for (const char* path : {"models/props/crate.mdl", "models/props/crate"}) {
        recording_source src;
        src.add("models/props/crate", small_model());
        loaded m;
        m.ok = qvl::mdl_load_from(path, &m.mesh, src.source());
        EXPECT_EQ(m.ok, 1) << path;
        EXPECT_EQ(src.requests,
                  (std::vector<std::string>{"models/props/crate.dx90.vtx", "models/props/crate.vvd",
                                            "models/props/crate.mdl"}))
            << path;
        EXPECT_EQ(src.outstanding, 0);
        EXPECT_EQ(m.mesh.num_indices, 3u);
    }
}

TEST(MdlLoad, PlainStripFileIsTriedWhenTheDx90OneIsMissing) {
    recording_source src;
    src.add("models/srmod/cube", small_model(), ".vtx");
    loaded m;
    m.ok = qvl::mdl_load_from("models/srmod/cube.mdl", &m.mesh, src.source());
    EXPECT_EQ(m.ok, 1);
    // The failed dx90 request is recorded too, so four requests stand for three fetched files.
    EXPECT_EQ(src.requests, (std::vector<std::string>{"models/srmod/cube.dx90.vtx", "models/srmod/cube.vtx",
                                                      "models/srmod/cube.vvd", "models/srmod/cube.mdl"}));
    EXPECT_EQ(src.outstanding, 0);
}

TEST(MdlLoad, Dx90StripFileIsPreferred) {
    recording_source src;
    src.add("m", small_model());
    // If the loader asked for this file, the request would come straight after the dx90 name.
    // Finding "m.vvd" at position 1 shows that it went on without trying the plain name.
    src.files["m.vtx"] = {1, 2, 3};
    loaded m;
    m.ok = qvl::mdl_load_from("m.mdl", &m.mesh, src.source());
    EXPECT_EQ(m.ok, 1);
    EXPECT_EQ(src.requests.at(1), "m.vvd");
}

struct missing_case {
    // A suffix to take away from the stem "p", or the joined label for the case where neither
    // strip file exists.
    const char* missing;
    std::vector<std::string> requests;
    // Files fetched before the miss: with ".mdl" absent, the strip and vertex files are already
    // held, giving 2.
    int released;
};

TEST(MdlLoad, MissingFileReleasesWhatWasFetchedAndZeroesTheMesh) {
    const missing_case cases[] = {
        {".dx90.vtx+.vtx", {"p.dx90.vtx", "p.vtx"}, 0},
        {".vvd", {"p.dx90.vtx", "p.vvd"}, 1},
        {".mdl", {"p.dx90.vtx", "p.vvd", "p.mdl"}, 2},
    };
    for (const auto& c : cases) {
        recording_source src;
        src.add("p", small_model());
        // add() stores just the dx90 name, so erasing that one entry leaves both strip names
        // missing. The joined label is no real suffix and cannot be appended to the stem like the
        // others.
        if (std::string(c.missing) == ".dx90.vtx+.vtx")
            src.files.erase("p.dx90.vtx");
        else
            src.files.erase(std::string("p") + c.missing);
        loaded m;
        // Stale values set before the call show what a failed load writes: the counts must be
        // reset, while the bounds must keep the caller's 42.
        m.mesh.num_indices = 7;
        m.mesh.num_vertices = 7;
        m.mesh.bounds[1].x = 42;
        m.ok = qvl::mdl_load_from("p.mdl", &m.mesh, src.source());
        EXPECT_EQ(m.ok, 0) << c.missing;
        EXPECT_EQ(src.requests, c.requests) << c.missing;
        EXPECT_EQ(src.released, c.released) << c.missing;
        EXPECT_EQ(src.outstanding, 0) << c.missing;
        EXPECT_EQ(m.mesh.num_indices, 0u);
        EXPECT_EQ(m.mesh.num_vertices, 0u);
        EXPECT_EQ(m.mesh.indices, nullptr);
        EXPECT_EQ(m.mesh.bounds[1].x, 42);
    }
}

TEST(MdlLoad, FilesThatDoNotFitTogetherFailAndAreReleased) {
    recording_source src;
    model_files f = small_model();
    // All three files exist, so the load fails only after fetching them, on a strip file of 30
    // bytes. That is why three releases are expected below.
    f.vtx.resize(30);
    src.add("bad", f);
    loaded m;
    m.ok = qvl::mdl_load_from("bad.mdl", &m.mesh, src.source());
    EXPECT_EQ(m.ok, 0);
    EXPECT_EQ(src.released, 3);
    EXPECT_EQ(src.outstanding, 0);
}

TEST(MdlLoad, PathTooLongForTheNameBufferFailsWithoutFetching) {
    recording_source src;
    // 502 characters plus the 9 of ".dx90.vtx" and the terminator make exactly 512.
    const std::string longest(512 - 10, 'a'); // room for ".dx90.vtx" and the terminator
    src.add(longest, small_model());
    loaded ok;
    ok.ok = qvl::mdl_load_from((longest + ".mdl").c_str(), &ok.mesh, src.source());
    EXPECT_EQ(ok.ok, 0); // ".mdl" makes it one too long
    EXPECT_TRUE(src.requests.empty());
    // The same stem without an extension sits right at the limit and must still load, so a check
    // that is too strict fails here.
    loaded fits;
    fits.ok = qvl::mdl_load_from(longest.c_str(), &fits.mesh, src.source());
    EXPECT_EQ(fits.ok, 1);
    // A null path must give 0 instead of being read as a string.
    loaded null_path;
    EXPECT_EQ(qvl::mdl_load_from(nullptr, &null_path.mesh, src.source()), 0);
}

using qvl_test::loose_game;

// The first folder holds no models, so each hit depends on the search going on to the second. The
// plain model has only a ".vtx" strip file, which takes the fallback through the game folder
// lookup as well.
TEST(MdlFromFindFiles, LoadsLooseFilesFromTheSecondSearchPath) {
    qvl_test::temp_dir first("mdl_first");
    qvl_test::temp_dir second("mdl_second");
    save_model(second.path / "models/props/crate",
               write_model(model_from_triangles(numbered_vertices(4), {0, 1, 2, 2, 1, 3})));
    save_model(second.path / "models/srmod/plain", small_model(), ".vtx");
    loose_game game({first.path.string(), second.path.string()});
    loaded crate;
    crate.ok = mdl_from_find_files("models/props/crate.mdl", &crate.mesh);
    EXPECT_EQ(crate.ok, 1);
    // The two triangles share vertices 1 and 2, so six indices refer to four vertices.
    EXPECT_EQ(crate.mesh.num_indices, 6u);
    EXPECT_EQ(crate.mesh.num_vertices, 4u);
    loaded plain;
    plain.ok = mdl_from_find_files("models/srmod/plain.mdl", &plain.mesh);
    EXPECT_EQ(plain.ok, 1);
    loaded missing;
    EXPECT_EQ(mdl_from_find_files("models/props/nothing.mdl", &missing.mesh), 0);
}

TEST(MdlFromFindFiles, NoSearchPathsLoadsNothing) {
    loose_game game({});
    loaded m;
    EXPECT_EQ(mdl_from_find_files("models/props/crate.mdl", &m.mesh), 0);
    EXPECT_EQ(m.mesh.vertices, nullptr);
}

// Index counts of level 0, summed by a separate reading of each corpus VTX.
const std::map<std::string, uint32_t> kCorpusIndexCounts = {
    {"models/humans/group01/male_01.mdl", 13347},
    {"models/humans/corpse1.mdl", 4515},
    {"models/props_c17/door01_left.mdl", 1674},
    {"models/pusher71/blue_button.mdl", 17934},
    {"models/props/switch001.mdl", 6435},
    {"models/EriksZeug/Umgebung/geodome_ext_skybox.mdl", 51108},
    {"models/EriksZeug/props_destruction/wall_dest_section03_phys.mdl", 9792},
    {"models/zivi7/Valentine/arm_ext_halfres_rows_4x4_skybox.mdl", 51912},
    {"models/aperture/computer_1980.mdl", 924},
    {"models/props_bts/fan01_broken.mdl", 11610},
    {"models/tools/material_preview.mdl", 36},
    {"models/sdk/Humans/Group03/male_05.mdl", 14952},
    {"models/obco_portal1.mdl", 1584},
    {"models/ss_passenger_cube.mdl", 60},
    {"models/holograms/cube.mdl", 36},
    {"models/holograms/hq_torus.mdl", 9216},
    {"models/holograms/hq_sphere.mdl", 11904},
    {"models/cheeze/wires/gyroscope.mdl", 6075},
    {"models/beer/wiremod/gate_e2.mdl", 132},
    {"models/expression 2/cpu_controller.mdl", 468},
    {"models/expression 2/cpu_controller_nano.mdl", 6},
    {"models/props_c17/doll01.mdl", 2154},
    {"models/familyguypack/joe/joestand_pm.mdl", 19308},
    {"models/familyguypack/stewie/stewie_pm.mdl", 118998},
    {"models/srmod/introcar.mdl", 5958},
    {"models/srmod/cubecore.mdl", 50646},
    {"models/portal_stories/props/subway_handrail_full.mdl", 12216},
};

// One line of the corpus index. lod0_vertices is compared with the loaded mesh, while fixups only
// adds detail to the message of a failed winding check.
struct corpus_row {
    std::string model_path, staged_mdl;
    uint32_t lod0_vertices = 0;
    int fixups = 0;
};

// Reads a tab-separated table whose first line names the columns. An unreadable or empty file
// gives no rows, which the corpus test takes as its reason to skip.
std::vector<corpus_row> read_corpus_index(const std::string& path) {
    std::ifstream in(path);
    std::vector<corpus_row> rows;
    std::string line;
    std::vector<std::string> header;
    // getline yields no cell after a final tab, so a line of two filled cells and an empty third
    // splits into two cells.
    auto split = [](const std::string& s) {
        std::vector<std::string> out;
        std::stringstream ss(s);
        std::string cell;
        while (std::getline(ss, cell, '\t')) out.push_back(cell);
        return out;
    };
    if (!std::getline(in, line)) return rows;
    header = split(line);
    // Columns are found by header name, so their order in the table may change without touching
    // this code.
    auto col = [&](const char* name) {
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return i;
        return header.size();
    };
    const size_t c_path = col("model_path"), c_mdl = col("staged_mdl"), c_verts = col("vvd_lod0_verts"),
                 c_fix = col("vvd_fixups");
    while (std::getline(in, line)) {
        const auto cells = split(line);
        // Rows with fewer cells than the header are dropped, among them blank lines and rows whose
        // last cell is empty. The lookups below index by header position and rely on this.
        if (cells.size() < header.size()) continue;
        // stoul and stoi throw on a cell that does not start with a number, so a malformed count
        // fails the test instead of passing as zero.
        rows.push_back({cells[c_path], cells[c_mdl], static_cast<uint32_t>(std::stoul(cells[c_verts])),
                        std::stoi(cells[c_fix])});
    }
    return rows;
}

// Share of triangles whose winding agrees with their vertex normals. The compiler keeps the two
// consistent, so a mesh whose indices reach the wrong vertices (file order where the fix-up order
// holds, another sub-model's vertices) scores near one half. Real models stay above 0.8: the
// lowest, door01_left at 0.84, has a sub-model with normals smoothed across sharp edges.
double winding_agreement(const mdl_mesh& mesh) {
    size_t agree = 0, total = 0;
    // A trailing incomplete triangle is ignored. The indices are followed unchecked, so the caller
    // must first have tested them against num_vertices.
    for (uint32_t t = 0; t + 2 < mesh.num_indices; t += 3) {
        const mdl_vert& a = mesh.vertices[mesh.indices[t]];
        const mdl_vert& b = mesh.vertices[mesh.indices[t + 1]];
        const mdl_vert& c = mesh.vertices[mesh.indices[t + 2]];
        // The cross product of two edges from a is perpendicular to the triangle, and the winding
        // decides its direction. For a (0,0,0), b (0,1,0), c (1,1,0) it is (0,0,-1); with three
        // normals of (0,0,1) the dot product is -3, so the triangle agrees.
        const double ux = b.position.x - a.position.x, uy = b.position.y - a.position.y,
                     uz = b.position.z - a.position.z;
        const double vx = c.position.x - a.position.x, vy = c.position.y - a.position.y,
                     vz = c.position.z - a.position.z;
        const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
        // This length is twice the triangle's area. With almost no area the direction is not
        // dependable, so such triangles are left out of both counts.
        if (std::sqrt(nx * nx + ny * ny + nz * nz) < 1e-6) continue;
        // A plain sum is enough: only the sign of the dot product matters, and scaling to an
        // average would not change it.
        const double sx = a.normal.x + b.normal.x + c.normal.x, sy = a.normal.y + b.normal.y + c.normal.y,
                     sz = a.normal.z + b.normal.z + c.normal.z;
        // Clockwise seen from the front: the right-hand normal points backwards.
        if (nx * sx + ny * sy + nz * sz < 0) ++agree;
        // A dot product of exactly zero is counted here without raising agree, so it lowers the
        // share.
        ++total;
    }
    // With no measurable triangle the result is 1.0, which avoids dividing by zero and passes the
    // caller's threshold.
    return total ? static_cast<double>(agree) / static_cast<double>(total) : 1.0;
}

TEST(MdlCorpus, EveryModelLoadsWithItsCountsAndConsistentTriangles) {
    const std::string root = std::string(QVL_CORPUS_DIR) + "/models";
    const auto rows = read_corpus_index(root + "/INDEX.tsv");
    if (rows.empty()) GTEST_SKIP() << "model corpus not found at " << root;
    for (const auto& row : rows) {
        // The game folder is the staged copy's folder above its model path.
        const std::string repo = row.staged_mdl.substr(0, row.staged_mdl.find('/'));
        // For a staged path "pack/models/a.mdl", repo is "pack". The search path is set up anew
        // for each row with that one folder.
        loose_game game({root + "/" + repo});
        loaded m;
        m.ok = mdl_from_find_files(row.model_path.c_str(), &m.mesh);
        // The later checks read the mesh, so a failed load ends the whole test here rather than
        // moving on to the next row.
        ASSERT_EQ(m.ok, 1) << row.model_path;
        EXPECT_EQ(m.mesh.num_vertices, row.lod0_vertices) << row.model_path;
        const auto expected = kCorpusIndexCounts.find(row.model_path);
        // A model added to the corpus also needs its count in kCorpusIndexCounts, or the test
        // stops here. The check also protects the dereference that follows.
        ASSERT_NE(expected, kCorpusIndexCounts.end()) << row.model_path;
        EXPECT_EQ(m.mesh.num_indices, expected->second) << row.model_path;
        // This must come before winding_agreement, which follows each index into the vertex array
        // without a range check.
        for (uint32_t i = 0; i < m.mesh.num_indices; ++i) ASSERT_LT(m.mesh.indices[i], m.mesh.num_vertices);
        const double agreement = winding_agreement(m.mesh);
        EXPECT_GT(agreement, 0.8) << row.model_path << " fixups " << row.fixups;
        std::printf("%-66s %6u verts %7u indices  winding %.3f\n", row.model_path.c_str(),
                    m.mesh.num_vertices, m.mesh.num_indices, agreement);
    }
}

} // namespace
