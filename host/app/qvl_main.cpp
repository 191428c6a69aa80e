// Program entry: the run sequence from the command line to the exit status.
#include "app/qvl_api.h"
#include "app/qvl_layer_names.hpp"
#include "app/qvl_options.hpp"
#include "app/qvl_summary.hpp"
#include "bsp/bsp_read.hpp"
#include "core/qvl_core.h"
#include "core/qvl_interrupt.hpp"
#include "core/qvl_memory.hpp"
#include "core/qvl_outputs.hpp"
#include "core/qvl_platform.hpp"
#include "core/qvl_sb.hpp"
#include "core/qvl_status.hpp"
#include "core/qvl_watch.hpp"
#include "gamefs/valve_fs.h"
#include "map/vmf_map.h"
#include "map/vmf_read.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

qvl_api g_api; // the run record; lives for the whole run

constexpr const char* kDefaultExtension = "qvl_substance";

// The map named first: a compiled map by its header or its name, else a map file.
vmf_map* open_input(const char* path, std::string* error) {
    if (qvl::bsp::names_compiled_map(path)) return qvl::bsp::open_compiled_map(path, error);
    return qvl::map::open_map(path, error);
}

// Gives each layer name after the map its type: a visgroup when the map defines one of that name,
// an entity class name otherwise. Names given with -e stay class names.
void classify_layers(qvl_api& api, const qvl::run_options& options) {
    api.layers[0].type = QVL_LAYER_MAP;
    for (int32_t i = 1; i < api.layer_count; ++i) {
        const bool visgroup =
            !options.from_class_option[i] && vmf_visgroup_id(api.map->root, api.layers[i].name) != -1;
        api.layers[i].type = visgroup ? QVL_LAYER_VISGROUP : QVL_LAYER_CLASSNAME;
    }
}

// Runs the loaded extension on the record and writes the radar text; the status of the run.
int run_extension(qvl_api& api, qvl_ext_main_fn ext_main, qvl_ext_exit_fn ext_exit) {
    int status = qvl::kExitOk;
    int32_t result = 0;
    bool stopped = false;
    try {
        result = ext_main(&api);
    } catch (const std::bad_alloc&) {
        // An extension that lets it through has stopped where it was: it still frees what it
        // holds, no radar text describes its unfinished images, and the run fails.
        log_error("Out of memory: the extension could not allocate what it needed and stopped\n");
        result = 1;
        stopped = true;
    }
    if (result == QVL_EXT_BAD_OPTION || qvl::usage_failed()) {
        // Refused before anything was drawn: there is no fitted square to describe.
        ext_exit(&api);
        return qvl::kExitUsage;
    }
    if (result != 0) status = qvl::kExitFailed;

    if (api.write_txt && !stopped) {
        char path[512];
        const int n = std::snprintf(path, sizeof path, "%s.txt", api.output_path);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            log_error("The radar text path '%s.txt' does not fit in %zu bytes; it is not written\n",
                      api.output_path, sizeof path);
            status = qvl::kExitFailed;
        } else if (!qvl_write_txt(path, api.map_name, &api.target) && api.target.width != 0) {
            // A target the extension never created is only warned about; a file that could not be
            // written is a failed run.
            status = qvl::kExitFailed;
        }
    }

    ext_exit(&api);
    // Work that failed without stopping the run (a layer past its budget) fails it now.
    if (qvl::run_failed()) status = qvl::kExitFailed;
    return status;
}

// --list-layers: the map's visgroups and classes, nothing drawn.
int list_layers(const qvl_api& api) {
    std::string error;
    // The list is the output: the loader's progress lines would only be noise in it.
    const int32_t verbosity = qvl_verbosity();
    qvl_set_verbosity(-1);
    vmf_map* map = open_input(api.layers[0].name, &error);
    qvl_set_verbosity(verbosity);
    if (!map) {
        log_error("%s\n", error.c_str());
        return qvl::kExitFailed;
    }
    qvl::print_layer_names(qvl::collect_layer_names(map), api.layers[0].name);
    vmf_free(map);
    return qvl::kExitOk;
}

// One run of the whole sequence on the scanned record; the files it read go to `read` (for --watch).
// A hushed run shows only its warnings, errors and closing lines.
int run_once(const qvl_api& scanned, const qvl::run_options& options, std::vector<std::string>* read,
             bool hushed = false) {
    const auto started = std::chrono::steady_clock::now();
    const int32_t verbosity = qvl_verbosity();
    if (hushed) qvl_set_verbosity(-1);
    g_api = scanned;
    qvl::clear_outputs();
    qvl::reset_run_status();

    if (options.gameinfo) fs_set_gameinfo(options.gameinfo);
    qvl_set_threads(options.threads);

    int status = qvl::kExitOk;
    if (!qvl::derive_names(g_api, options)) {
        status = qvl::kExitUsage;
    } else if (!qvl::check_output_folder(g_api, options)) {
        status = qvl::kExitFailed;
    } else if (std::string error; !(g_api.map = open_input(g_api.layers[0].name, &error))) {
        log_error("%s\n", error.c_str());
        status = qvl::kExitFailed;
    } else {
        if (read) {
            for (const vmf_instance& instance : qvl::sb_span(g_api.map->instances))
                if (instance.path) read->push_back(instance.path);
        }
        classify_layers(g_api, options);
        qvl::warn_unmatched_layers(g_api, qvl::collect_layer_names(g_api.map), options.from_class_option);
        void* library = qvl_libopen(options.extension ? options.extension : kDefaultExtension);
        if (!library) {
            qvl_liberr();
            status = qvl::kExitFailed;
        } else {
            // Both entry points are looked up before either is checked.
            auto* ext_main = reinterpret_cast<qvl_ext_main_fn>(qvl_get_proc(library, "qvl_ext_main"));
            auto* ext_exit = reinterpret_cast<qvl_ext_exit_fn>(qvl_get_proc(library, "qvl_ext_exit"));
            if (!ext_main || !ext_exit) {
                qvl_liberr();
                status = qvl::kExitFailed;
            } else {
                status = run_extension(g_api, ext_main, ext_exit);
            }
            qvl_libclose(library);
        }
        vmf_free(g_api.map);
        g_api.map = nullptr;
    }
    fs_exit();
    qvl_set_verbosity(verbosity);
    if (status == qvl::kExitOk) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        qvl::report_summary(g_api.output_path, g_api.map_folder, took.count());
    }
    return status;
}

// --watch: a run, then another whenever the map, an instance file it read or the gameinfo is
// saved, until an interrupt ends the program. Runs after the first show only their warnings,
// errors and closing line (everything with --verbose).
int watch(const qvl_api& scanned, const qvl::run_options& options) {
    std::unique_ptr<qvl::file_watch> files = qvl::make_file_watch();
    if (!files) return qvl::kExitFailed;
    // Quiet enough for the files of a save to land together, short enough to feel immediate.
    constexpr int kQuietMs = 60;
    const int32_t verbosity = qvl_verbosity();
    // Each file once; the count is of the files whose saves can be seen.
    std::set<std::string> asked;
    size_t watching = 0;
    const auto watch_file = [&](const std::string& path) {
        if (asked.insert(path).second && files->add(path)) ++watching;
    };
    // Watched from the start, so that a save during the first run is seen.
    watch_file(scanned.layers[0].name);
    if (options.gameinfo) watch_file(options.gameinfo);
    for (bool first = true;; first = false) {
        std::vector<std::string> read;
        const int status = run_once(scanned, options, &read, !first && verbosity == 0);
        if (status == qvl::kExitUsage && first) return status;
        if (status != qvl::kExitOk)
            log_warn("The run failed; the files of the last good run are kept. Watching for the next save\n");
        for (const std::string& path : read) watch_file(path);
        if (watching == 0) {
            log_error("Nothing to watch: no file of the run can be watched\n");
            return qvl::kExitFailed;
        }
        if (first)
            log_info("Watching %zu file%s for saves (Ctrl-C ends)\n", watching, watching == 1 ? "" : "s");
        const std::vector<std::string> saved = files->wait(kQuietMs);
        log_info("Saved: '%s'%s; rendering again\n", saved.empty() ? "" : saved.front().c_str(),
                 saved.size() > 1 ? " and others" : "");
    }
}

int run(int argc, char** argv) {
    qvl::run_options options;
    qvl::api_defaults(g_api);

    switch (qvl::scan_options(g_api, options, argc, argv)) {
    case qvl::scan_result::help:
        // An extension that cannot be loaded fails the run as it would any other.
        return !options.extension || qvl::print_extension_keys(options.extension) ? qvl::kExitOk
                                                                                  : qvl::kExitFailed;
    case qvl::scan_result::version:
        return qvl::kExitOk;
    case qvl::scan_result::usage_error:
        return qvl::kExitUsage;
    case qvl::scan_result::run:
        break;
    }
    if (!qvl::check_scan(g_api)) return qvl::kExitUsage;
    qvl_set_verbosity(options.verbosity);

    if (options.list_layers) return list_layers(g_api);
    const qvl_api scanned = g_api;
    if (options.watch) return watch(scanned, options);
    return run_once(scanned, options, nullptr);
}

// A std::bad_alloc that leaves a thread's function or a noexcept function ends here rather than in
// an abort: one line, the temporary files removed, status 1. Anything else is a fault of the
// program and aborts as usual.
[[noreturn]] void on_terminate() {
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            qvl::out_of_memory("working memory", 0);
        } catch (const std::exception& e) {
            log_error("Internal error: an exception ended the program (%s)\n", e.what());
        } catch (...) {
            log_error("Internal error: an exception ended the program\n");
        }
    }
    std::abort();
}

} // namespace

int main(int argc, char** argv) {
    std::set_terminate(on_terminate);
    // Before any thread starts: every thread of the run inherits how interrupts are taken.
    qvl::catch_interrupts();
    // Past a file-size limit a write fails with EFBIG and is reported, instead of the signal
    // ending the program half-way through a file.
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    qvl::os::console_setup();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        // The C allocators name what they were allocating; a container of the host's C++ code
        // that could not grow ends here.
        qvl::out_of_memory("the program's working tables", 0);
    }
}
