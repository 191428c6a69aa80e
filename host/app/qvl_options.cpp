// The host's option pass: which options exist, in which order they are asked for, and their defaults.
#include "app/qvl_options.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qvl {

const char* const kHelpText =
    "Usage: ./Quorvel map.vmf -g \"/gamedir/gameinfo.txt\" layout cover\n"
    "   VMF file is first, then any other arguments (eg. layout, cover), will specify\n"
    "   visgroups to be rendered into individual files\n"
    "   No visgroups specified will simply draw everything\n"
    "\n"
    "Options:\n"
    "   -g <gameinfo.txt path>         Required if you are loading models\n"
    "   -r 1024                        Output resolution\n"
    "   -o <output>                    Specify output name/path (no extension, dir must exist)\n"
    "   -e <classname>                 Same as default arg, but instead filters for entity class\n"
    "   -j 4                           Threads to draw with (default: one per core)\n"
    "   --padding=128                  When cropping radar, add padding units to border\n"
    "   --no-txt                       Don't create matching radar txt\n"
    "   --multi-sample=rgss            [ none, 2x, rgss, 8r ]\n"
    "   --extension=EXT                Use an extension binary instead\n"
    "   --min=z                        Miniumum height to render\n"
    "   --max=z                        Maxiumum height to render\n"
    "\n"
    "   -v --version                   Display program version\n"
    "   -h --help                      Display this help text\n";

namespace {

struct sampling_name {
    std::string_view name;
    int32_t mode;
};
constexpr sampling_name kSamplingNames[] = {{"none", 0}, {"2x", 1}, {"rgss", 2}, {"8r", 3}};

// Largest side the TGA header can describe (16-bit width and height).
constexpr int32_t kMaxResolution = 65535;

// More drawing threads than this only add start-up cost.
constexpr int32_t kMaxThreads = 1024;

// A thread count: decimal digits only, 1 to kMaxThreads; 0 when the text is not one.
int32_t thread_count_of(const char* text) {
    int32_t count = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return 0;
        count = count * 10 + (*c - '0');
        if (count > kMaxThreads) return 0;
    }
    return count;
}

// Copies text into a fixed field; false when it does not fit.
bool copy_field(char* field, size_t size, const char* text) {
    const size_t len = std::strlen(text);
    if (len >= size) return false;
    std::memcpy(field, text, len + 1);
    return true;
}

// Positionals and -e names in command-line order; the first positional is the map.
struct layer_list {
    const char* map = nullptr;
    const char* names[QVL_MAX_LAYERS] = {};
    bool from_e[QVL_MAX_LAYERS] = {};
    int count = 0; // names besides the map

    int entries() const { return count + (map ? 1 : 0); }
};

} // namespace

void api_defaults(qvl_api& api) {
    std::memset(&api, 0, sizeof api);
    api.padding = 128.0f;
    api.resolution = 1024;
    api.write_txt = 1;
    api.sampling_mode = 2;
    api.min_z = -INFINITY;
    api.max_z = INFINITY;
    api.api_version = QVL_API_VERSION;
}

scan_result scan_options(qvl_api& api, run_options& options, int argc, char** argv) {
    layer_list list;
    // A map given after 19 -e names still needs its entry: the limit counts it.
    auto add = [&](const char* name, bool is_map, bool from_e) {
        if (list.entries() >= QVL_MAX_LAYERS) {
            log_error("Too many arguments! Max 20\n");
            return false;
        }
        if (is_map) {
            list.map = name;
        } else {
            list.names[list.count] = name;
            list.from_e[list.count] = from_e;
            ++list.count;
        }
        return true;
    };

    while (qvl_argp(argc, argv)) {
        if (const char* positional = qvl_arg()) {
            if (!add(positional, list.map == nullptr, false)) return scan_result::usage_error;
        }
        if (const char* value = qvl_opt_arg('o')) {
            if (!copy_field(api.output_path, sizeof api.output_path, value)) {
                log_error("Output path is longer than %zu characters: '%s'\n", sizeof api.output_path - 1,
                          value);
                return scan_result::usage_error;
            }
            options.output_given = true;
        }
        if (const char* value = qvl_opt_arg('g')) options.gameinfo = value;
        if (const char* value = qvl_opt_arg('j')) {
            options.threads = thread_count_of(value);
            if (options.threads == 0) {
                log_error("Unusable thread count '%s': it must be a whole number from 1 to %d\n", value,
                          kMaxThreads);
                return scan_result::usage_error;
            }
        }
        if (const char* value = qvl_opt_arg('r')) api.resolution = std::atoi(value);
        if (const char* value = qvl_opt_arg('e')) {
            if (!add(value, false, true)) return scan_result::usage_error;
        }
        if (const char* value = qvl_long_opt_arg("padding"))
            api.padding = static_cast<float>(std::atof(value));
        if (const char* value = qvl_long_opt_arg("multi-sample")) {
            bool found = false;
            for (const auto& entry : kSamplingNames) {
                if (entry.name == value) {
                    api.sampling_mode = entry.mode;
                    found = true;
                    break;
                }
            }
            if (!found) {
                log_error("Invalid sampling pattern '%s'\n", value);
                return scan_result::usage_error;
            }
        }
        if (const char* value = qvl_long_opt_arg("extension")) options.extension = value;
        if (const char* value = qvl_long_opt_arg("min")) api.min_z = static_cast<float>(std::atof(value));
        if (const char* value = qvl_long_opt_arg("max")) api.max_z = static_cast<float>(std::atof(value));
        if (qvl_long_opt("no-txt")) api.write_txt = 0;
        if (qvl_opt('v') || qvl_long_opt("version")) {
            std::printf("Quorvel build: %u, api_version: %u\n", QVL_BUILD_NUMBER, QVL_API_VERSION);
            return scan_result::version;
        }
        if (qvl_opt('h') || qvl_long_opt("help")) {
            std::fputs(kHelpText, stdout);
            std::fputc('\n', stdout);
            return scan_result::help;
        }
    }

    if (list.map) {
        api.layers[0] = {list.map, QVL_LAYER_MAP};
        for (int i = 0; i < list.count; ++i) {
            api.layers[i + 1] = {list.names[i], list.from_e[i] ? QVL_LAYER_CLASSNAME : QVL_LAYER_VISGROUP};
            options.from_class_option[i + 1] = list.from_e[i];
        }
        api.layer_count = list.entries();
    }
    return scan_result::run;
}

bool check_scan(const qvl_api& api) {
    if (api.layer_count == 0) {
        log_error("Missing required argument: mapfile\n");
        return false;
    }
    if (api.resolution < 1 || api.resolution > kMaxResolution) {
        log_error("Unusable resolution %d: it must be from 1 to %d\n", api.resolution, kMaxResolution);
        return false;
    }
    return true;
}

bool derive_names(qvl_api& api, const run_options& options) {
    if (!options.output_given) {
        if (!copy_field(api.output_path, sizeof api.output_path, api.layers[0].name)) {
            log_error("Map path is longer than %zu characters: '%s'\n", sizeof api.output_path - 1,
                      api.layers[0].name);
            return false;
        }
        qvl_stripext(api.output_path);
    }
    if (!copy_field(api.map_name, sizeof api.map_name, qvl_filename(api.output_path))) {
        log_error("Map name is longer than %zu characters: '%s'\n", sizeof api.map_name - 1,
                  qvl_filename(api.output_path));
        return false;
    }
    std::memcpy(api.map_folder, api.output_path, sizeof api.map_folder);
    qvl_downlvl(api.map_folder);
    log_info("output_path: '%s'\n", api.output_path);
    log_info("vmf_name: '%s'\n", api.map_name);
    log_info("vmf_folder: '%s'\n", api.map_folder);
    return true;
}

} // namespace qvl
