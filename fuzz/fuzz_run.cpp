// Whole-run fuzzer: the input describes a level, and the job runs on it the way the program does
// with its default extension (map and instance loading, brush faces and displacements, the
// bounds and draw passes into a small target, the image writers and the radar text) or with the
// radar extension (the level's space, its fill and walk, the pictures, PNG and DDS, the overview
// text).
//
// Input: a first byte 'r' or 'R' runs the radar extension (the byte is not part of the rest);
// any other runs the default one. Then an optional first line "@<sampling> <word>..." (sampling
// 0 to 3; up to three layer names, visgroups or entity classes, and up to four "key=value"
// extension options, the words holding '='), then a map and up to three instance files
// separated by "\n--\n", written as maps/level.vmf, maps/instances/a.vmf, maps/instances/B.vmf
// and maps/instances/c/c.vmf in a private folder (in memory where /dev/shm exists).
#include "fuzz_util.hpp"
#include "app/qvl_api.h"
#include "core/qvl_core.h"
#include "map/vmf_map.h"
#include "raster/qvl_raster.h"
#include "raster/qvl_scene_budget.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern "C" int32_t qvl_ext_main(qvl_api* api);
extern "C" void qvl_ext_exit(qvl_api* api);
// The radar extension's entry points, renamed where it is linked into this program.
extern "C" int32_t qvl_radar_ext_main(qvl_api* api);
extern "C" void qvl_radar_ext_exit(qvl_api* api);

namespace {

namespace fs = std::filesystem;

// The run's reports would drown the fuzzer's own output (see fuzz_vdf). The walk's budget is
// lowered so that an input that reaches it still ends within the fuzzer's time limit under the
// sanitizers (a placement costs some 20 us there), and the fuzzer keeps its pace; so is the
// radar's space (a level as wide as the map, walked at its finest cells, takes seconds there).
const fs::path& folder();

bool set_up() {
    // Registered once the folder's name exists, so that it runs before that name is destroyed: the
    // folder goes when the fuzzer ends instead of filling /dev/shm run after run.
    folder();
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
    });
    qvl::raster::set_scene_walk_budget({2'000, 200'000, uint64_t{1} << 20});
    qvl_set_threads(1); // one input at a time is the fuzzer's unit; threads would only add noise
    static FILE* quiet = std::fopen("/dev/null", "w");
    if (quiet) {
        stdout = quiet;
        stderr = quiet;
    }
    return true;
}

const fs::path& folder() {
    static const fs::path path = [] {
        std::error_code ec;
        const fs::path shm = "/dev/shm";
        const fs::path base = fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
        fs::path p = base / ("qvl_fuzz_run_" + std::to_string(getpid()));
        fs::create_directories(p / "maps/instances/c");
        return p;
    }();
    return path;
}

// Layer names and extension options of the header line, each at most 63 bytes.
struct header {
    int32_t sampling = 0;
    std::vector<std::string> layers;
    std::vector<std::string> options;
};

std::string_view take_header(std::string_view input, header& h) {
    if (input.empty() || input[0] != '@') return input;
    const size_t end = input.find('\n');
    std::string_view line = input.substr(1, end == std::string_view::npos ? input.size() - 1 : end - 1);
    if (!line.empty() && line[0] >= '0' && line[0] <= '3') h.sampling = line[0] - '0';
    size_t at = line.find(' ');
    while (at != std::string_view::npos) {
        const size_t next = line.find(' ', at + 1);
        const std::string_view word =
            line.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        const bool option = word.find('=') != std::string_view::npos;
        std::vector<std::string>& into = option ? h.options : h.layers;
        if (!word.empty() && word.size() < 64 && into.size() < (option ? 4u : 3u)) into.emplace_back(word);
        at = next;
    }
    return end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    (void)ready;
    static const char* names[] = {"maps/level.vmf", "maps/instances/a.vmf", "maps/instances/B.vmf",
                                  "maps/instances/c/c.vmf"};
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool radar = !input.empty() && (input[0] == 'r' || input[0] == 'R');
    if (radar) input.remove_prefix(1);
    header h;
    input = take_header(input, h);
    for (const char* name : names) {
        const size_t cut = input.find("\n--\n");
        qvl_fuzz::write_file(folder() / name, input.substr(0, cut));
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 4);
    }

    static qvl_api api;
    std::memset(&api, 0, sizeof api);
    api.padding = 16.0f;
    api.resolution = radar ? 64 : 16; // the radar's smallest side
    api.write_txt = 1;
    api.sampling_mode = h.sampling;
    api.min_z = -INFINITY;
    api.max_z = INFINITY;
    api.api_version = QVL_API_VERSION;
    const std::string map_path = (folder() / names[0]).string();
    const std::string out_path = (folder() / "out").string();
    std::snprintf(api.output_path, sizeof api.output_path, "%s", out_path.c_str());
    std::snprintf(api.map_name, sizeof api.map_name, "level");
    api.layers[0] = {map_path.c_str(), QVL_LAYER_MAP};
    api.layer_count = 1;

    api.map = vmf_init(map_path.c_str());
    if (!api.map) return 0; // not a map
    for (const std::string& name : h.layers) {
        const bool visgroup = vmf_visgroup_id(api.map->root, name.c_str()) != -1;
        api.layers[api.layer_count++] = {name.c_str(), visgroup ? QVL_LAYER_VISGROUP : QVL_LAYER_CLASSNAME};
    }
    for (const std::string& option : h.options) api.ext_options[api.ext_option_count++] = option.c_str();
    const auto ext_main = radar ? qvl_radar_ext_main : qvl_ext_main;
    const auto ext_exit = radar ? qvl_radar_ext_exit : qvl_ext_exit;
    // As the run sequence does: an extension that refuses its options has drawn nothing.
    if (ext_main(&api) != QVL_EXT_BAD_OPTION && api.write_txt && api.target.width != 0)
        qvl_write_txt((out_path + ".txt").c_str(), api.map_name, &api.target);
    ext_exit(&api);
    vmf_free(api.map);
    api.map = nullptr;
    return 0;
}
