// The default extension loaded in-process: its shader, the record refusal, and whole runs on
// small maps read back from the layer files. This executable exports the host's functions, so the
// extension binds to them exactly as it does inside the program.
#include "common/dynlib.hpp"
#include "common/process.hpp"
#include "app/qvl_api.h"
#include "fixtures/mdl_writer.h"
#include "fixtures/vmf_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvl_fixture::vmf_box;
using qvl_fixture::vmf_document;
using qvl_fixture::vmf_entity_of;

#ifdef _WIN32
// A Windows library binds to the program it was linked against: the build links a copy of the
// extension against this test program, as the shipped one is linked against Quorvel.exe.
constexpr const char* extension_path = QVL_BUILD_DIR "/testlibs/e2e/qvl_substance.dll";
#else
constexpr const char* extension_path = QVL_BUILD_DIR "/ext/qvl_substance.so";
#endif

constexpr std::array<const char*, 19> tool_materials = {
    "tools/toolsskybox",       "tools/toolsskybox2d",        "tools/toolsnodraw",
    "tools/toolsclip",         "tools/toolsplayerclip",      "tools/toolsnpcclip",
    "tools/toolsgrenadeclip",  "tools/toolstrigger",         "tools/toolshint",
    "tools/toolsskip",         "tools/toolsareaportal",      "tools/toolsoccluder",
    "tools/toolsinvisible",    "tools/toolsinvisibleladder", "tools/toolsblocklight",
    "tools/toolsblockbullets", "tools/toolsblock_los",       "tools/toolsfog",
    "tools/toolsorigin",
};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The extension, loaded lazily so that the record refusal, which needs only the console log,
// can run before the rest of the host is built.
struct extension {
    void* handle = nullptr;
    int32_t (*main)(qvl_api*) = nullptr;
    void (*exit)(qvl_api*) = nullptr;
    void (*frag)(void*, const solidgen_vert*, float, float, float) = nullptr;
    void (*clear)(void*) = nullptr;
    float* min_height = nullptr;
    float* remapping_range = nullptr;
    qvl_shader* shader = nullptr;

    extension() {
        handle = qvl_test::lib_open(extension_path);
        if (!handle) return;
        main = reinterpret_cast<decltype(main)>(qvl_test::lib_symbol(handle, "qvl_ext_main"));
        exit = reinterpret_cast<decltype(exit)>(qvl_test::lib_symbol(handle, "qvl_ext_exit"));
        frag = reinterpret_cast<decltype(frag)>(qvl_test::lib_symbol(handle, "frag_gbuffer"));
        clear = reinterpret_cast<decltype(clear)>(qvl_test::lib_symbol(handle, "frag_gbuffer_clear"));
        min_height = static_cast<float*>(qvl_test::lib_symbol(handle, "min_height"));
        remapping_range = static_cast<float*>(qvl_test::lib_symbol(handle, "remapping_range"));
        shader = static_cast<qvl_shader*>(qvl_test::lib_symbol(handle, "shader_gbuffer"));
    }
    ~extension() {
        if (handle) qvl_test::lib_close(handle);
    }
    extension(const extension&) = delete;
    extension& operator=(const extension&) = delete;

    bool complete() const { return main && exit && frag && clear && min_height && remapping_range && shader; }
};

// Host functions the tests call besides the extension, looked up in this program's dynamic symbol
// table as the extension finds them: a missing one fails the test, as it would fail the extension.
struct host {
    vmf_map* (*vmf_init)(const char*) = nullptr;
    void (*vmf_free)(vmf_map*) = nullptr;
    int32_t (*mat_blacklisted)(const char*) = nullptr;
    void (*fs_set_gameinfo)(const char*) = nullptr;
    void (*fs_exit)() = nullptr;
    vmf_api_state* vmf_api = nullptr;
    std::string missing;

    host() {
        // Everything the extension calls must be there too, or it would fail at its first call.
        for (const char* name :
             {"qvl_create_target", "qvl_rt_clear", "qvl_rt_free", "qvl_auto_fit", "qvl_vmf_render",
              "qvl_filter_update_from_strings", "vmf_load_models", "qvl_rt_save_c32f", "qvl_rt_save_tga",
              "vmf_ignore_mat", "vmf_clearignore", "solidgen_push", "qvl_draw"}) {
            if (!qvl_test::lib_symbol(nullptr, name))
                missing += std::string(missing.empty() ? "" : ", ") + name;
        }
        bind(vmf_init, "vmf_init");
        bind(vmf_free, "vmf_free");
        bind(mat_blacklisted, "mat_blacklisted");
        bind(fs_set_gameinfo, "fs_set_gameinfo");
        bind(fs_exit, "fs_exit");
        vmf_api = static_cast<vmf_api_state*>(qvl_test::lib_symbol(nullptr, "vmf_api"));
        if (!vmf_api) missing += " vmf_api";
    }
    template <typename F>
    void bind(F& fn, const char* name) {
        fn = reinterpret_cast<F>(qvl_test::lib_symbol(nullptr, name));
        if (!fn) missing += std::string(missing.empty() ? "" : ", ") + name;
    }
};

#define REQUIRE_EXTENSION(ext)                                                                               \
    do {                                                                                                     \
        ASSERT_TRUE(fs::exists(extension_path)) << "the extension is not built: " << extension_path;         \
        ASSERT_NE((ext).handle, nullptr) << qvl_test::lib_error();                                           \
        ASSERT_TRUE((ext).complete()) << "the extension lacks an export";                                    \
    } while (0)

#define REQUIRE_HOST(h)                                                                                      \
    do {                                                                                                     \
        ASSERT_EQ((h).missing, "") << "the program does not export what the extension needs";                \
    } while (0)

qvl_api default_record() {
    qvl_api api;
    std::memset(&api, 0, sizeof api);
    api.padding = 0.0f;
    api.resolution = 16;
    api.write_txt = 1;
    api.sampling_mode = 0; // one sample at the pixel corner keeps the expected values exact
    api.min_z = -std::numeric_limits<float>::infinity();
    api.max_z = std::numeric_limits<float>::infinity();
    api.api_version = 1;
    return api;
}

void set_text(char* field, size_t size, const std::string& text) {
    ASSERT_LT(text.size(), size);
    std::memcpy(field, text.c_str(), text.size() + 1);
}

struct layer_image {
    uint32_t width = 0, height = 0;
    std::vector<float> pfm;   // three floats per pixel: position x, position y, height
    std::vector<uint8_t> tga; // four bytes per pixel: blue, green, red, alpha
    bool ok = false;

    float position_x(uint32_t i, uint32_t r) const { return pfm[(r * width + i) * 3 + 0]; }
    float position_y(uint32_t i, uint32_t r) const { return pfm[(r * width + i) * 3 + 1]; }
    float height_at(uint32_t i, uint32_t r) const { return pfm[(r * width + i) * 3 + 2]; }
    const uint8_t* bgra(uint32_t i, uint32_t r) const { return &tga[(r * width + i) * 4]; }
    bool covered(uint32_t i, uint32_t r) const { return bgra(i, r)[3] == 0xFF; }
};

layer_image read_layer(const std::string& base) {
    layer_image img;
    const std::string pfm = qvl_test::slurp(base + ".pfm");
    const std::string tga = qvl_test::slurp(base + ".tga");
    unsigned w = 0, h = 0;
    int used = 0;
    if (std::sscanf(pfm.c_str(), "PF\n%u %u\n-1.0\n%n", &w, &h, &used) != 2 || used == 0) return img;
    img.width = w;
    img.height = h;
    const size_t floats = size_t{w} * h * 3;
    if (pfm.size() != static_cast<size_t>(used) + floats * 4 || tga.size() != 18 + size_t{w} * h * 4)
        return img;
    // PFM rows run bottom to top, as that format defines; keep them in image row order here.
    img.pfm.resize(floats);
    const size_t row_floats = size_t{w} * 3;
    for (uint32_t r = 0; r < h; ++r) {
        std::memcpy(img.pfm.data() + r * row_floats, pfm.data() + used + (h - 1 - r) * row_floats * 4,
                    row_floats * 4);
    }
    img.tga.assign(tga.begin() + 18, tga.end());
    img.ok = true;
    return img;
}

// Where sample 0 of a pixel lies in the world (one sample per pixel, at the cell corner with the
// smallest x and y; image row 0 is the largest y).
struct world_xy {
    double x, y;
};
world_xy sample_point(const qvl_target& t, uint32_t i, uint32_t r) {
    const double j = t.height - 1 - r;
    return {t.bounds[0].x + i / double(t.width) * (double(t.bounds[1].x) - t.bounds[0].x),
            t.bounds[0].y + j / double(t.height) * (double(t.bounds[1].y) - t.bounds[0].y)};
}

// 1 inside the rectangle by more than a margin, 0 outside by more than it, -1 too close to say.
int inside(world_xy p, double x0, double y0, double x1, double y1, double margin = 1.0) {
    if (p.x > x0 + margin && p.x < x1 - margin && p.y > y0 + margin && p.y < y1 - margin) return 1;
    if (p.x < x0 - margin || p.x > x1 + margin || p.y < y0 - margin || p.y > y1 + margin) return 0;
    return -1;
}

// One whole run of the extension on a map written to a temporary folder.
struct run_fixture : testing::Test {
    extension ext;
    host h;
    qvl_test::temp_dir dir{"substance"};
    qvl_api api = default_record();
    vmf_map* map = nullptr;
    std::array<std::string, QVL_MAX_LAYERS> names; // keeps layer names alive
    std::string out, err;
    int32_t status = -1;
    bool main_called = false;

    void TearDown() override {
        if (main_called) finish(); // a failed check must not leak the target
        if (map && h.vmf_free) h.vmf_free(map);
    }

    void load(const vmf_document& doc) {
        const fs::path path = dir.path / "map.vmf";
        ASSERT_TRUE(doc.write(path));
        testing::internal::CaptureStdout();
        map = h.vmf_init(path.string().c_str());
        testing::internal::GetCapturedStdout();
        ASSERT_NE(map, nullptr);
        api.map = map;
        api.layers[0] = {"map.vmf", QVL_LAYER_MAP};
        api.layer_count = 1;
        set_text(api.output_path, sizeof api.output_path, (dir.path / "map").string());
    }
    void add_layer(const std::string& name, int32_t type) {
        names[api.layer_count] = name;
        api.layers[api.layer_count] = {names[api.layer_count].c_str(), type};
        ++api.layer_count;
    }
    // The main entry only; the test calls finish() once it has looked at the live state.
    void run_main() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        status = ext.main(&api);
        main_called = true;
        std::fflush(stdout);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
    }
    void finish() {
        ext.exit(&api);
        main_called = false;
    }
    void run() {
        run_main();
        finish();
    }
    layer_image layer(const std::string& name) { return read_layer((dir.path / ("map_" + name)).string()); }
};

#define REQUIRE_RUN()                                                                                        \
    do {                                                                                                     \
        REQUIRE_EXTENSION(ext);                                                                              \
        REQUIRE_HOST(h);                                                                                     \
    } while (0)

// --- Shader: needs only the extension itself. -------------------------------------------------------------

struct shader_fragment {
    float position[2], height, normal[3], coverage, unused;
};
static_assert(sizeof(shader_fragment) == 32);

std::array<solidgen_vert, 3> triangle(v3f n0, v3f n1, v3f n2, v3f origin = {0, 0, 0}) {
    std::array<solidgen_vert, 3> t{};
    t[0] = {{0, 0, 10}, n0, origin};
    t[1] = {{0, 4, 20}, n1, {}};
    t[2] = {{4, 0, 40}, n2, {}};
    return t;
}

TEST(SubstanceShader, ShaderRecordAndLayout) {
    extension ext;
    REQUIRE_EXTENSION(ext);
    EXPECT_EQ(ext.shader->stride, 32);
    EXPECT_EQ(reinterpret_cast<void*>(ext.shader->frag), reinterpret_cast<void*>(ext.frag));
    EXPECT_EQ(reinterpret_cast<void*>(ext.shader->clear), reinterpret_cast<void*>(ext.clear));
    EXPECT_EQ(*ext.min_height, 0.0f);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(ext.remapping_range[k], 0.0f);
}

TEST(SubstanceShader, FragmentValues) {
    extension ext;
    REQUIRE_EXTENSION(ext);
    const float rr[4] = {-1024.0f, -2048.0f, 4096.0f, 4096.0f};
    std::memcpy(ext.remapping_range, rr, sizeof rr);

    struct fragment_case {
        const char* what;
        std::array<solidgen_vert, 3> tri;
        float b0, b1, b2;
        float pos_x, pos_y, height, nx, ny, nz;
    };
    const v3f up{0, 0, 1}, east{1, 0, 0};
    const fragment_case cases[] = {
        {"flat floor", triangle(up, up, up, {1024, 0, 64}), 1, 0, 0, 0.5f, 0.5f, 10, 0.5f, 0.5f, 1.0f},
        {"wall facing +x", triangle(east, east, east, {-1024, -2048, 0}), 0, 1, 0, 0, 0, 20, 1.0f, 0.5f,
         0.5f},
        {"mixed, not renormalised", triangle(up, up, east, {3072, 2048, 0}), 0.25f, 0.25f, 0.5f, 1, 1, 27.5f,
         0.75f, 0.5f, 0.75f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shader_fragment f{};
        f.unused = 123.0f;
        ext.frag(&f, c.tri.data(), c.b0, c.b1, c.b2);
        EXPECT_FLOAT_EQ(f.position[0], c.pos_x);
        EXPECT_FLOAT_EQ(f.position[1], c.pos_y);
        EXPECT_FLOAT_EQ(f.height, c.height);
        EXPECT_FLOAT_EQ(f.normal[0], c.nx);
        EXPECT_FLOAT_EQ(f.normal[1], c.ny);
        EXPECT_FLOAT_EQ(f.normal[2], c.nz);
        EXPECT_EQ(f.coverage, 1.0f);
        EXPECT_EQ(f.unused, 123.0f) << "the padding float is never written";
    }
}

TEST(SubstanceShader, ClearWritesCurrentBackgroundHeight) {
    extension ext;
    REQUIRE_EXTENSION(ext);
    *ext.min_height = -96.5f;
    shader_fragment f;
    std::memset(&f, 0x7F, sizeof f);
    f.unused = 7.0f;
    ext.clear(&f);
    EXPECT_EQ(f.position[0], 0.0f);
    EXPECT_EQ(f.position[1], 0.0f);
    EXPECT_EQ(f.height, -96.5f);
    EXPECT_EQ(f.normal[0], 0.5f);
    EXPECT_EQ(f.normal[1], 0.5f);
    EXPECT_EQ(f.normal[2], 1.0f);
    EXPECT_EQ(f.coverage, 0.0f);
    EXPECT_EQ(f.unused, 7.0f);
}

// --- Record refusal: needs only the console log. ----------------------------------------------------------

TEST(SubstanceRecord, NewerInterfaceIsRefusedUntouched) {
    extension ext;
    REQUIRE_EXTENSION(ext);
    for (uint32_t version : {2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(version);
        qvl_test::temp_dir dir("substance_refusal");
        qvl_api api = default_record();
        api.api_version = version;
        api.layer_count = 1;
        api.layers[0] = {"map.vmf", QVL_LAYER_MAP};
        set_text(api.output_path, sizeof api.output_path, (dir.path / "map").string());
        std::array<unsigned char, sizeof(qvl_api)> before;
        std::memcpy(before.data(), &api, sizeof api);

        testing::internal::CaptureStdout();
        const int32_t status = ext.main(&api);
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_NE(status, 0);
        EXPECT_EQ(out, qvl_test::warn_line("API Version out of date. Host: " + std::to_string(version) +
                                           ", Plugin: 1\n"));
        EXPECT_EQ(std::memcmp(&api, before.data(), sizeof api), 0)
            << "the record is left as the host gave it";
        EXPECT_TRUE(fs::is_empty(dir.path)) << "no image is written";
        ext.exit(&api); // frees the two null buffers
        EXPECT_EQ(api.target.fragments, nullptr);
        EXPECT_EQ(api.target.depth, nullptr);
    }
}

// --- Whole runs.
// --------------------------------------------------------------------------------------------

using SubstanceRun = run_fixture;

// One floor box from (-64, -64, -32) to (64, 64, 64), padded by 64: the floor's top covers the
// middle of the image and the padding ring shows the background.
TEST_F(SubstanceRun, WholeMapGeometryBuffer) {
    REQUIRE_RUN();
    vmf_document doc;
    doc.world_solids.push_back(vmf_box({-64, -64, -32}, {64, 64, 64}));
    load(doc);
    api.padding = 64.0f;
    run_main();
    EXPECT_EQ(status, 0) << out << err;

    EXPECT_EQ(*ext.min_height, -32.0f);
    EXPECT_EQ(ext.remapping_range[0], -128.0f);
    EXPECT_EQ(ext.remapping_range[1], -128.0f);
    EXPECT_EQ(ext.remapping_range[2], 256.0f);
    EXPECT_EQ(ext.remapping_range[3], 256.0f);
    EXPECT_EQ(api.target.bounds[0].z, -std::numeric_limits<float>::infinity()) << "z bounds are the options'";
    EXPECT_EQ(api.target.bounds[1].z, std::numeric_limits<float>::infinity());

    const layer_image img = layer("all");
    ASSERT_TRUE(img.ok);
    ASSERT_EQ(img.width, 16u);
    ASSERT_EQ(img.height, 16u);
    int floor_pixels = 0, background_pixels = 0;
    for (uint32_t r = 0; r < img.height; ++r) {
        for (uint32_t i = 0; i < img.width; ++i) {
            SCOPED_TRACE(testing::Message() << "column " << i << " row " << r);
            const int where = inside(sample_point(api.target, i, r), -64, -64, 64, 64);
            const uint8_t* px = img.bgra(i, r);
            if (where == 1) {
                ++floor_pixels;
                EXPECT_EQ(img.height_at(i, r), 64.0f);
                // The floor's origin is the centre of the fitted square.
                EXPECT_EQ(img.position_x(i, r), 0.5f);
                EXPECT_EQ(img.position_y(i, r), 0.5f);
                EXPECT_EQ(px[0], 0xFF); // blue: normal z
                EXPECT_EQ(px[1], 0x7F);
                EXPECT_EQ(px[2], 0x7F);
                EXPECT_EQ(px[3], 0xFF); // coverage
            } else if (where == 0) {
                ++background_pixels;
                EXPECT_EQ(img.height_at(i, r), -32.0f) << "the background sits at the map's lowest height";
                EXPECT_EQ(img.position_x(i, r), 0.0f);
                EXPECT_EQ(img.position_y(i, r), 0.0f);
                EXPECT_EQ(px[0], 0xFF);
                EXPECT_EQ(px[1], 0x7F);
                EXPECT_EQ(px[2], 0x7F);
                EXPECT_EQ(px[3], 0x00);
            }
        }
    }
    EXPECT_GT(floor_pixels, 16);
    EXPECT_GT(background_pixels, 16);
    finish();
}

// Two visgroups at different heights and a class that matches nothing. The fit is the union of
// the requested layers; every layer, the first included, has the same background height.
TEST_F(SubstanceRun, LayersShareFitAndBackground) {
    REQUIRE_RUN();
    vmf_document doc;
    doc.visgroups = {{"low", 1, {}}, {"high", 2, {}}};
    auto low = vmf_box({-128, -64, -128}, {0, 64, 0});
    low.visgroup_ids = {1};
    auto high = vmf_box({0, -64, 0}, {128, 64, 256});
    high.visgroup_ids = {2};
    auto elsewhere = vmf_box({1000, 1000, -1000}, {1100, 1100, -900}); // in neither layer
    doc.world_solids = {low, high, elsewhere};
    load(doc);
    add_layer("high", QVL_LAYER_VISGROUP);
    add_layer("low", QVL_LAYER_VISGROUP);
    add_layer("no_such_class", QVL_LAYER_CLASSNAME);
    run();
    EXPECT_EQ(status, 0) << out << err;

    EXPECT_EQ(*ext.min_height, -128.0f) << "from the requested layers only";
    EXPECT_EQ(ext.remapping_range[0], -128.0f);
    EXPECT_EQ(ext.remapping_range[1], -128.0f);
    EXPECT_EQ(ext.remapping_range[2], 256.0f);
    EXPECT_EQ(ext.remapping_range[3], 256.0f);
    EXPECT_FALSE(fs::exists(dir.path / "map_all.pfm"));

    struct expectation {
        const char* layer;
        double x0, x1;  // covered x range (y is -64..64), empty when x0 == x1
        float top;      // height of the covered part
        float origin_x; // mapped origin of the covered solid
    };
    const expectation layers[] = {
        {"high", 0, 128, 256.0f, 0.75f},
        {"low", -128, 0, 0.0f, 0.25f},
        {"no_such_class", 0, 0, 0.0f, 0.0f},
    };
    for (const auto& e : layers) {
        SCOPED_TRACE(e.layer);
        const layer_image img = layer(e.layer);
        ASSERT_TRUE(img.ok);
        int covered = 0;
        for (uint32_t r = 0; r < img.height; ++r) {
            for (uint32_t i = 0; i < img.width; ++i) {
                const int where =
                    e.x0 == e.x1 ? 0 : inside(sample_point(api.target, i, r), e.x0, -64, e.x1, 64);
                if (where == 1) {
                    ++covered;
                    EXPECT_TRUE(img.covered(i, r));
                    EXPECT_EQ(img.height_at(i, r), e.top);
                    EXPECT_EQ(img.position_x(i, r), e.origin_x);
                    EXPECT_EQ(img.position_y(i, r), 0.5f);
                } else if (where == 0) {
                    EXPECT_FALSE(img.covered(i, r));
                    EXPECT_EQ(img.height_at(i, r), -128.0f) << "column " << i << " row " << r;
                }
            }
        }
        if (e.x0 != e.x1) {
            EXPECT_GT(covered, 8);
        }
    }
}

// --min/--max: only surfaces within the range are drawn, while the background and the position
// mapping still come from the whole fitted bounds.
TEST_F(SubstanceRun, HeightRangeLimitsDrawingNotFit) {
    REQUIRE_RUN();
    vmf_document doc;
    doc.world_solids = {vmf_box({-128, -64, -64}, {0, 64, 50}), vmf_box({0, -64, 0}, {128, 64, 300})};
    load(doc);
    api.min_z = 0.0f;
    api.max_z = 256.0f;
    run_main();
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_EQ(*ext.min_height, -64.0f);
    EXPECT_EQ(ext.remapping_range[2], 256.0f);
    EXPECT_EQ(api.target.bounds[0].z, 0.0f);
    EXPECT_EQ(api.target.bounds[1].z, 256.0f);
    finish();

    const layer_image img = layer("all");
    ASSERT_TRUE(img.ok);
    for (uint32_t r = 0; r < img.height; ++r) {
        for (uint32_t i = 0; i < img.width; ++i) {
            const world_xy p = sample_point(api.target, i, r);
            if (inside(p, -128, -64, 0, 64) == 1) {
                EXPECT_TRUE(img.covered(i, r));
                EXPECT_EQ(img.height_at(i, r), 50.0f);
                EXPECT_EQ(img.position_x(i, r), 0.25f);
            } else if (inside(p, 0, -64, 128, 64) == 1) {
                EXPECT_FALSE(img.covered(i, r)) << "the top at 300 is above the range";
                EXPECT_EQ(img.height_at(i, r), -64.0f);
            }
        }
    }
}

// Records from before the version field was set carry 0; they are drawn like version 1.
TEST_F(SubstanceRun, VersionZeroAccepted) {
    REQUIRE_RUN();
    vmf_document doc;
    doc.world_solids = {vmf_box({0, 0, 0}, {64, 64, 64})};
    load(doc);
    api.api_version = 0;
    run();
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_EQ(out.find("API Version"), std::string::npos);
    EXPECT_TRUE(layer("all").ok);
}

// A prop counts as its placement point in the fit; its model is loaded after the bounds pass and
// drawn, every pixel telling where the prop stands.
TEST_F(SubstanceRun, PropModelsLoadedAfterBoundsPass) {
    REQUIRE_RUN();
    using qvl_fixture::mdl_vertex;
    // A 64-unit square at height 32 around the model's origin, two clockwise triangles.
    std::vector<mdl_vertex> v = {{{-32, -32, 32}, {0, 0, 1}, {}},
                                 {{-32, 32, 32}, {0, 0, 1}, {}},
                                 {{32, 32, 32}, {0, 0, 1}, {}},
                                 {{32, -32, 32}, {0, 0, 1}, {}}};
    auto model = qvl_fixture::model_from_triangles(std::move(v), {0, 1, 2, 0, 2, 3});
    model.bounds_min = {-32, -32, 32};
    model.bounds_max = {32, 32, 32};
    const fs::path game = dir.path / "game"; // its search path "game" is relative to the folder above
    qvl_fixture::save_model(game / "models" / "test" / "plate", qvl_fixture::write_model(model));
    qvl_test::write_file(game / "gameinfo.txt",
                         "\"GameInfo\"\n{\n\t\"FileSystem\"\n\t{\n\t\t\"SearchPaths\"\n"
                         "\t\t{\n\t\t\t\"Game\" \"game\"\n\t\t}\n\t}\n}\n");
    testing::internal::CaptureStdout();
    h.fs_set_gameinfo((game / "gameinfo.txt").string().c_str());
    testing::internal::GetCapturedStdout();
    struct game_guard {
        void (*release)();
        ~game_guard() { release(); }
    } guard{h.fs_exit};

    vmf_document doc;
    doc.world_solids = {vmf_box({-128, -64, -64}, {0, 64, 0})};
    doc.entities.push_back(qvl_fixture::vmf_prop("prop_static", "models/test/plate.mdl", {64, 0, 0}));
    load(doc);
    run_main();
    EXPECT_EQ(status, 0) << out << err;
    // Bounds: the box and the prop's point (64, 0, 0), not the plate's extent.
    EXPECT_EQ(ext.remapping_range[0], -128.0f);
    EXPECT_EQ(ext.remapping_range[2], 192.0f);
    EXPECT_EQ(*ext.min_height, -64.0f);
    finish();

    const layer_image img = layer("all");
    ASSERT_TRUE(img.ok);
    int plate = 0;
    for (uint32_t r = 0; r < img.height; ++r) {
        for (uint32_t i = 0; i < img.width; ++i) {
            if (inside(sample_point(api.target, i, r), 34, -30, 94, 30) != 1) continue;
            ++plate;
            EXPECT_TRUE(img.covered(i, r));
            EXPECT_EQ(img.height_at(i, r), 32.0f);
            EXPECT_FLOAT_EQ(img.position_x(i, r), (64.0f + 128.0f) / 192.0f);
        }
    }
    EXPECT_GT(plate, 4);
}

// A layer set that holds no geometry leaves finite background heights.
TEST_F(SubstanceRun, NothingToDrawKeepsFiniteBackground) {
    REQUIRE_RUN();
    vmf_document doc;
    doc.world_solids = {vmf_box({0, 0, 0}, {64, 64, 64})};
    load(doc);
    add_layer("no_such_class", QVL_LAYER_CLASSNAME);
    run();
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_NE(out.find("hold no geometry"), std::string::npos) << out;
    const layer_image img = layer("no_such_class");
    ASSERT_TRUE(img.ok);
    for (uint32_t p = 0; p < img.width * img.height; ++p) {
        EXPECT_EQ(img.pfm[p * 3 + 2], 0.0f);
        EXPECT_EQ(img.tga[p * 4 + 3], 0);
    }
}

// --- Tool materials.
// ----------------------------------------------------------------------------------------

// A floor in the visgroup "main" under a sky box and a nodraw ceiling, both also in "main"; a buy
// zone of trigger material in "main" too, and a second visgroup "side" with an upper-case sky.
vmf_document tool_map() {
    vmf_document doc;
    doc.visgroups = {{"main", 1, {}}, {"side", 2, {}}};
    auto floor = vmf_box({-128, -128, 0}, {128, 128, 16});
    auto sky = vmf_box({-128, -128, 512}, {128, 128, 528}, "tools/toolsskybox");
    auto ceiling = vmf_box({-128, -128, 256}, {0, 128, 272}, "TOOLS/TOOLSNODRAW");
    auto side_floor = vmf_box({-128, -128, -64}, {128, 128, -48});
    auto side_sky = vmf_box({-128, -128, 600}, {128, 128, 616}, "TOOLS/TOOLSSKYBOX");
    floor.visgroup_ids = sky.visgroup_ids = ceiling.visgroup_ids = {1};
    side_floor.visgroup_ids = side_sky.visgroup_ids = {2};
    doc.world_solids = {floor, sky, ceiling, side_floor, side_sky};
    auto zone = vmf_entity_of("func_buyzone");
    zone.solids.push_back(vmf_box({32, 32, 64}, {96, 96, 128}, "tools/toolstrigger"));
    zone.visgroup_ids = {1};
    doc.entities.push_back(zone);
    return doc;
}

// The highest covered height over the whole image, and the number of covered pixels.
std::pair<float, int> top_and_coverage(const layer_image& img) {
    float top = -std::numeric_limits<float>::infinity();
    int covered = 0;
    for (uint32_t p = 0; p < img.width * img.height; ++p) {
        if (img.tga[p * 4 + 3] == 0) continue;
        ++covered;
        top = std::max(top, img.pfm[p * 3 + 2]);
    }
    return {top, covered};
}

TEST_F(SubstanceRun, ToolMaterialsHiddenInWholeMap) {
    REQUIRE_RUN();
    load(tool_map());
    run_main();
    EXPECT_EQ(status, 0) << out << err;
    // The list stays as the last pass left it until the exit entry.
    for (const char* name : tool_materials) {
        EXPECT_EQ(h.mat_blacklisted(name), 1) << name;
        EXPECT_EQ(h.mat_blacklisted(upper(name).c_str()), 1) << upper(name);
    }
    EXPECT_EQ(h.mat_blacklisted("Tools/ToolsSkybox"), 0) << "names compare exactly";
    EXPECT_EQ(h.mat_blacklisted("DEV/DEV_MEASUREGENERIC01"), 0);
    ASSERT_NE(h.vmf_api->ignore_list, nullptr);
    EXPECT_EQ(qvl_sb_count(h.vmf_api->ignore_list), 38u);
    // Neither the sky nor the trigger reaches the bounds: the fit is the floors' square.
    EXPECT_EQ(ext.remapping_range[2], 256.0f);
    EXPECT_EQ(*ext.min_height, -64.0f);
    finish();
    EXPECT_EQ(h.vmf_api->ignore_list, nullptr) << "cleared at exit";
    EXPECT_EQ(h.mat_blacklisted("tools/toolsskybox"), 0);

    const auto [top, covered] = top_and_coverage(layer("all"));
    EXPECT_EQ(top, 16.0f) << "the floor shows through sky, nodraw and trigger";
    EXPECT_GT(covered, 100);
}

// Visgroup layers hide tool faces in their bounds and draw passes; a class layer between them
// draws its trigger brushes and fits around them.
TEST_F(SubstanceRun, ToolMaterialsPerLayerType) {
    REQUIRE_RUN();
    load(tool_map());
    add_layer("main", QVL_LAYER_VISGROUP);
    add_layer("func_buyzone", QVL_LAYER_CLASSNAME);
    add_layer("side", QVL_LAYER_VISGROUP);
    run_main();
    EXPECT_EQ(status, 0) << out << err;
    ASSERT_NE(h.vmf_api->ignore_list, nullptr) << "the last layer is a visgroup";
    EXPECT_EQ(qvl_sb_count(h.vmf_api->ignore_list), 38u);
    EXPECT_EQ(ext.remapping_range[2], 256.0f);
    finish();
    EXPECT_EQ(h.vmf_api->ignore_list, nullptr);

    const auto [main_top, main_covered] = top_and_coverage(layer("main"));
    EXPECT_EQ(main_top, 16.0f);
    EXPECT_GT(main_covered, 100);
    const auto [zone_top, zone_covered] = top_and_coverage(layer("func_buyzone"));
    EXPECT_EQ(zone_top, 128.0f) << "the trigger brush is drawn in its class layer";
    EXPECT_GT(zone_covered, 0);
    EXPECT_LT(zone_covered, main_covered);
    const auto [side_top, side_covered] = top_and_coverage(layer("side"));
    EXPECT_EQ(side_top, -48.0f) << "the upper-case sky is hidden again after the class layer";
    EXPECT_GT(side_covered, 100);
}

TEST_F(SubstanceRun, ClassLayerAloneKeepsListEmpty) {
    REQUIRE_RUN();
    load(tool_map());
    add_layer("func_buyzone", QVL_LAYER_CLASSNAME);
    run_main();
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_EQ(h.vmf_api->ignore_list, nullptr);
    // The fit comes from the trigger brush alone: 64 units wide.
    EXPECT_EQ(ext.remapping_range[2], 64.0f);
    EXPECT_EQ(ext.remapping_range[0], 32.0f);
    EXPECT_EQ(*ext.min_height, 64.0f);
    finish();
    const auto [top, covered] = top_and_coverage(layer("func_buyzone"));
    EXPECT_EQ(top, 128.0f);
    EXPECT_GT(covered, 100);
}

// --- Failures. --------------------------------------------------------------------------------------------

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(SubstanceRun, UnwritableFolderFailsButGoesOn) {
    REQUIRE_RUN();
    vmf_document doc;
    doc.visgroups = {{"a", 1, {}}, {"b", 2, {}}};
    auto box = vmf_box({0, 0, 0}, {64, 64, 64});
    box.visgroup_ids = {1, 2};
    doc.world_solids = {box};
    load(doc);
    set_text(api.output_path, sizeof api.output_path, (dir.path / "missing" / "map").string());
    add_layer("a", QVL_LAYER_VISGROUP);
    add_layer("b", QVL_LAYER_VISGROUP);
    run();
    EXPECT_NE(status, 0);
    EXPECT_EQ(count_of(err, "File write error"), 4u) << "both files of both layers are tried:\n" << err;
    const std::string tga_b = (dir.path / "missing" / "map_b.tga").string();
    EXPECT_NE(
        err.find(qvl_test::error_line("File write error (No such file or directory): '" + tga_b + "'\n")),
        std::string::npos)
        << err;
}

TEST_F(SubstanceRun, OnlyOneLayerUnwritable) {
    REQUIRE_RUN();
    vmf_document doc;
    doc.world_solids = {vmf_box({0, 0, 0}, {64, 64, 64})};
    load(doc);
    add_layer("func_detail", QVL_LAYER_CLASSNAME);
    add_layer("sub/dir", QVL_LAYER_CLASSNAME); // its folder map_sub does not exist
    run();
    EXPECT_NE(status, 0);
    EXPECT_TRUE(layer("func_detail").ok) << "the other layer is still written";
    EXPECT_EQ(count_of(err, "File write error"), 2u) << err;
}

TEST_F(SubstanceRun, OverlongLayerPathRefused) {
    REQUIRE_RUN();
    vmf_document doc;
    doc.world_solids = {vmf_box({0, 0, 0}, {64, 64, 64})};
    load(doc);
    // Deep folders make a long path out of components the file system accepts.
    const fs::path deep = dir.path / std::string(200, 'a') / std::string(200, 'b');
    fs::create_directories(deep);
    const std::string base = (deep / "m").string();
    ASSERT_LT(base.size(), 500u);
    set_text(api.output_path, sizeof api.output_path, base);
    // output_path + "_" + name + ".pfm" needs 513 bytes with the terminator: one too many.
    add_layer(std::string(512 - base.size() - 1 - 4, 'n'), QVL_LAYER_CLASSNAME);
    // One byte shorter fits exactly.
    add_layer(std::string(511 - base.size() - 1 - 4, 'k'), QVL_LAYER_CLASSNAME);
    run();
    EXPECT_NE(status, 0);
    EXPECT_EQ(count_of(err, "does not fit"), 1u) << err;
    EXPECT_EQ(count_of(err, "File write error"), 0u) << err;
    EXPECT_TRUE(read_layer(base + "_" + names[2]).ok);
    EXPECT_FALSE(fs::exists(base + "_" + names[1] + ".tga"));
}

// Both a zero size and one whose buffers cannot be sized are refused by the host; the run stops
// with the target as the host gave it, so no radar text describes an unfitted square.
TEST_F(SubstanceRun, TargetNotAllocated) {
    REQUIRE_RUN();
    vmf_document doc;
    doc.world_solids = {vmf_box({0, 0, 0}, {64, 64, 64})};
    load(doc);
    for (int32_t resolution : {0, -1}) {
        SCOPED_TRACE(resolution);
        api.resolution = resolution;
        run();
        EXPECT_NE(status, 0);
        EXPECT_NE(err.find("refused"), std::string::npos) << err;
        EXPECT_EQ(api.target.width, 0u);
        EXPECT_EQ(api.target.fragments, nullptr);
        EXPECT_FALSE(fs::exists(dir.path / "map_all.pfm"));
        EXPECT_FALSE(fs::exists(dir.path / "map_all.tga"));
    }
}

} // namespace
