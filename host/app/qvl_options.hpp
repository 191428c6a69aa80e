// The host's option pass and the names derived from it (internal to the host program).
#pragma once

#include "app/qvl_api.h"
#include "core/qvl_args.hpp"

#include <string>

namespace qvl {

// Run settings the host keeps outside the run record.
struct run_options {
    const char* gameinfo = nullptr;
    const char* extension = nullptr;
    bool output_given = false;
    int32_t threads = 0;   // -j; 0 for one per core
    int32_t verbosity = 0; // -q: -1, --verbose: 1
    bool list_layers = false;
    bool watch = false;
    // Layer entries that came from -e: they stay class names whatever visgroups exist.
    bool from_class_option[QVL_MAX_LAYERS] = {};
};

enum class scan_result { run, help, version, usage_error };

// Zero-fills the record and sets its defaults.
void api_defaults(qvl_api& api);

// Runs the option pass over the command line. Unknown options, unusable values and long options
// without their value give usage_error (reported); a short option without its value ends the
// process in the scanner with kExitUsage; the other outcomes are returned.
scan_result scan_options(qvl_api& api, run_options& options, int argc, char** argv);

// Checks what the scan cannot: a map was given and the height range is not upside down. Reports
// and returns false otherwise.
bool check_scan(const qvl_api& api);

// Derives output path, map name and map folder and logs them; false (reported) when one does not
// fit, or when the output name is a folder (the files would be hidden, such as "out/_all.pfm").
bool derive_names(qvl_api& api, const run_options& options);

// Whether the derived map folder exists as a folder, and without -o whether it can be written;
// reports it otherwise. Checked before the map is loaded, so a mistyped -o fails at once rather
// than after the drawing.
bool check_output_folder(const qvl_api& api, const run_options& options);

// The text --help prints (without its closing newline).
std::string help_text();

// Prints the -x keys the named extension exports (qvl_ext_keys), after the help text; false (the
// loader having said why) when the extension cannot be loaded.
bool print_extension_keys(const char* extension);

} // namespace qvl
