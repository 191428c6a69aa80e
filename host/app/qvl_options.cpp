// The host's option pass: which options exist, in which order they are asked for, and their defaults.
#include "app/qvl_options.hpp"
#include "core/qvl_fs_path.hpp"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace qvl {

namespace {

// The help text around the sampling line, which names the modes of the sampling table.
const char* const kHelpBeforeSampling =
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
    "   --no-txt                       Don't create matching radar txt\n";
const char* const kHelpAfterSampling =
    "   --extension=EXT                Use an extension binary instead\n"
    "   --min=z                        Minimum height to render\n"
    "   --max=z                        Maximum height to render\n"
    "   -x key=value                   Option for the extension (repeatable, up to 64)\n"
    "   --list-layers                  List the map's visgroups and entity classes, then exit\n"
    "   --watch                        Render again whenever the map, an instance or the gameinfo is saved\n"
    "   -q --quiet                     Print only warnings and errors\n"
    "   --verbose                      Also print timings, sizes and every model not found\n"
    "\n"
    "   -v --version                   Display program version\n"
    "   -h --help                      Display this help text\n";

// The run record's default sampling mode ("rgss").
constexpr int32_t kDefaultSampling = 2;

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

// The whole text as a decimal number (an optional sign, then digits, and for floats the usual
// fraction and exponent forms); nothing may be left over. False when it is not one, or when it
// does not fit the type.
template <typename T>
bool whole_value(const char* text, T& out) {
    const char* first = text;
    const char* last = text + std::strlen(text);
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
        ++first; // from_chars takes no '+'
    T value{};
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc{} || end != last || first == last) return false;
    out = value;
    return true;
}

// A height or a padding: a finite number that fits a 32-bit float.
bool finite_float(const char* text, float& out) {
    float value = 0.0f;
    if (!whole_value(text, value) || !std::isfinite(value)) return false;
    out = value;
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

// The extension reads key and value on either side of the first '='; a text without one, or with
// nothing before it, could only be refused later with less to say.
bool add_ext_option(qvl_api& api, const char* text) {
    const char* equals = std::strchr(text, '=');
    if (!equals || equals == text) {
        log_error("Extension option '%s' is not of the form key=value\n", text);
        return false;
    }
    if (api.ext_option_count >= QVL_MAX_EXT_OPTIONS) {
        log_error("Too many extension options! Max %d\n", QVL_MAX_EXT_OPTIONS);
        return false;
    }
    api.ext_options[api.ext_option_count++] = text;
    return true;
}

} // namespace

std::string help_text() {
    // Every description starts after this many characters.
    constexpr size_t kColumn = 34;
    std::string sampling = std::string("   --multi-sample=") + qvl_sampling_of(kDefaultSampling)->name;
    sampling.append(sampling.size() < kColumn ? kColumn - sampling.size() : 1, ' ');
    sampling += "[ ";
    for (int32_t mode = 0; mode < QVL_SAMPLING_COUNT; ++mode)
        sampling += std::string(mode == 0 ? "" : ", ") + qvl_samplings[mode].name;
    sampling += " ]\n";
    return kHelpBeforeSampling + sampling + kHelpAfterSampling;
}

void api_defaults(qvl_api& api) {
    std::memset(&api, 0, sizeof api);
    api.padding = 128.0f;
    api.resolution = 1024;
    api.write_txt = 1;
    api.sampling_mode = kDefaultSampling;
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

    // A long value option typed without "=" is reported by the scanner, which then goes on; the
    // run is refused once the whole line has been read, so that every such option is named.
    // The first such option, with the argument after it (likely its value), for the hint.
    std::string missing_value;
    auto long_value = [&](const char* name, bool numeric = false) {
        const int32_t consumed_before = qvl_consume_next;
        const char* value = qvl_long_opt_arg(name);
        if (!value && qvl_consume_next && !consumed_before && missing_value.empty()) {
            const char* next = qvl_argi + 1 < argc ? argv[qvl_argi + 1] : nullptr;
            float number = 0.0f;
            const bool likely = next && (numeric ? finite_float(next, number) : next[0] != '-');
            missing_value = std::string("--") + name + "=" + (likely ? next : "<value>");
        }
        return value;
    };
    auto unusable_float = [](const char* option, const char* value) {
        log_error("Unusable %s value '%s': it must be a finite number\n", option, value);
        return scan_result::usage_error;
    };

    while (qvl_argp(argc, argv)) {
        // Where the pass starts: when nothing below moves the scanner, the argument is unknown.
        const int32_t at_letter = qvl_argj;
        const int32_t consumed_at_start = qvl_consume_next;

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
        if (const char* value = qvl_opt_arg('r')) {
            int32_t resolution = 0;
            if (!whole_value(value, resolution) || resolution < 1 || resolution > kMaxResolution) {
                log_error("Unusable resolution '%s': it must be a whole number from 1 to %d\n", value,
                          kMaxResolution);
                return scan_result::usage_error;
            }
            api.resolution = resolution;
        }
        if (const char* value = qvl_opt_arg('e')) {
            if (!add(value, false, true)) return scan_result::usage_error;
        }
        if (const char* value = long_value("padding", true)) {
            if (!finite_float(value, api.padding)) return unusable_float("--padding", value);
        }
        if (const char* value = long_value("multi-sample")) {
            const int32_t mode = qvl_sampling_named(value);
            if (mode < 0) {
                log_error("Invalid sampling pattern '%s'\n", value);
                std::string names;
                for (const qvl_sampling& entry : qvl_samplings) {
                    if (!names.empty()) names += ", ";
                    names += entry.name;
                }
                log_error("The sampling patterns are %s\n", names.c_str());
                return scan_result::usage_error;
            }
            api.sampling_mode = mode;
        }
        if (const char* value = qvl_opt_arg('x')) {
            if (!add_ext_option(api, value)) return scan_result::usage_error;
        }
        if (const char* value = long_value("extension")) options.extension = value;
        if (const char* value = long_value("min", true)) {
            if (!finite_float(value, api.min_z)) return unusable_float("--min", value);
        }
        if (const char* value = long_value("max", true)) {
            if (!finite_float(value, api.max_z)) return unusable_float("--max", value);
        }
        if (qvl_long_opt("no-txt")) api.write_txt = 0;
        if (qvl_opt('q') || qvl_long_opt("quiet")) options.verbosity = -1;
        if (qvl_long_opt("verbose")) options.verbosity = 1;
        if (qvl_long_opt("list-layers")) options.list_layers = true;
        if (qvl_long_opt("watch")) options.watch = true;
        if (qvl_opt('v') || qvl_long_opt("version")) {
            std::printf("Quorvel build: %u, api_version: %u\n", QVL_BUILD_NUMBER, QVL_API_VERSION);
            return scan_result::version;
        }
        if (qvl_opt('h') || qvl_long_opt("help")) {
            std::fputs(help_text().c_str(), stdout);
            std::fputc('\n', stdout);
            // The extension's own keys follow the help text, wherever --extension stands.
            for (int i = 1; i < argc && !options.extension; ++i) {
                if (std::strncmp(argv[i], "--extension=", 12) == 0) options.extension = argv[i] + 12;
            }
            return scan_result::help;
        }

        // The scanner would say this at its next step and end the process; said here, the message
        // gets its hint.
        if (qvl_argj == at_letter && qvl_consume_next == consumed_at_start) {
            report_unknown_option();
            log_error("Try 'Quorvel --help'\n");
            return scan_result::usage_error;
        }
    }

    if (!missing_value.empty()) {
        log_error("Long options take their value after '=': %s\n", missing_value.c_str());
        return scan_result::usage_error;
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
        log_error("Try 'Quorvel --help'\n");
        return false;
    }
    if (api.min_z > api.max_z) {
        log_error("Unusable height range: --min=%g is above --max=%g\n", static_cast<double>(api.min_z),
                  static_cast<double>(api.max_z));
        return false;
    }
    return true;
}

namespace {

// An example output name in `folder` from the map's own name, for the messages that ask for one.
std::string example_output(const char* folder, const char* map) {
    std::string name = qvl_filename(map);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    if (name.empty()) name = "radar";
    std::string out = folder;
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
    return out + name;
}

bool names_folder(const char* path) {
    std::error_code error;
    return path[0] != '\0' && std::filesystem::is_directory(qvl::fs_path(path), error);
}

} // namespace

bool derive_names(qvl_api& api, const run_options& options) {
    if (options.output_given && api.output_path[std::strlen(api.output_path) - 1] != '/' &&
        names_folder(api.output_path)) {
        // The files would land beside the folder, named after it ("out_all.pfm"): refused as "out/" is.
        log_error("Unusable output name '%s': it names a folder; add the name the files begin with, "
                  "such as '%s'\n",
                  api.output_path, example_output(api.output_path, api.layers[0].name).c_str());
        return false;
    }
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
    if (api.map_name[0] == '\0') {
        // Every file name would begin with its separator: hidden files such as "out/_all.pfm".
        if (options.output_given)
            log_error("Unusable output name '%s': it names a folder; add the name the files begin with, "
                      "such as '%s'\n",
                      api.output_path, example_output(api.output_path, api.layers[0].name).c_str());
        else
            log_error("Unusable output name '%s' from the map path '%s': give one with -o\n", api.output_path,
                      api.layers[0].name);
        return false;
    }
    std::memcpy(api.map_folder, api.output_path, sizeof api.map_folder);
    qvl_downlvl(api.map_folder);
    log_info("output_path: '%s'\n", api.output_path);
    log_info("vmf_name: '%s'\n", api.map_name);
    log_info("vmf_folder: '%s'\n", api.map_folder);
    return true;
}

namespace {

// Without -o the files go beside the map, which may be a folder the user cannot write (a map
// installed under a system folder): said before anything is drawn, with the way out.
bool writable_folder(const qvl_api& api, const run_options& options, const char* folder) {
    if (options.output_given || ::access(folder, W_OK) == 0) return true;
    const int error = errno;
    log_error("Cannot write the map's folder '%s' (%s); give an output name with -o, such as -o %s\n",
              api.map_folder[0] ? api.map_folder : "./", std::strerror(error),
              example_output("", api.layers[0].name).c_str());
    return false;
}

} // namespace

bool check_output_folder(const qvl_api& api, const run_options& options) {
    if (api.map_folder[0] == '\0') return writable_folder(api, options, ".");
    // Without its trailing separator, so that a file of that name is seen as one.
    std::string folder = api.map_folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::error_code error;
    const auto status = std::filesystem::status(qvl::fs_path(folder), error);
    if (!std::filesystem::exists(status)) {
        log_error("Output folder '%s' does not exist\n", api.map_folder);
        return false;
    }
    if (!std::filesystem::is_directory(status)) {
        log_error("Output folder '%s' is not a folder\n", api.map_folder);
        return false;
    }
    return writable_folder(api, options, folder.c_str());
}

} // namespace qvl
