/* The one header an extension needs: the run record shared by the host and its extensions,
 * and every function and global the host exports. */
#ifndef QVL_API_H
#define QVL_API_H

#include "core/qvl_types.h"
#include "core/qvl_core.h"
#include "keyvalues/vdf.h"
#include "gamefs/valve_fs.h"
#include "studiomodel/studiomodel.h"
#include "map/vmf_map.h"
#include "brush/solidgen.h"
#include "raster/qvl_raster.h"
#include "space/qvl_space.h"

#include <stddef.h>

QVL_EXTERN_C_BEGIN

#define QVL_API_VERSION 1u
#define QVL_BUILD_NUMBER 3u
#define QVL_MAX_LAYERS 20
#define QVL_MAX_EXT_OPTIONS 64

typedef struct qvl_api {
    qvl_layer layers[QVL_MAX_LAYERS];
    int32_t layer_count;
    float padding;
    int32_t resolution;
    int32_t write_txt;
    char output_path[512];
    char map_name[128];
    char map_folder[512];
    int32_t sampling_mode;
    float min_z;
    float max_z;
    vmf_map* map;
    qvl_target target;
    uint32_t api_version;
    /* Appended after the first interface: extensions built before them never read this far. */
    int32_t ext_option_count;                     /* -x options given, 0 to QVL_MAX_EXT_OPTIONS */
    const char* ext_options[QVL_MAX_EXT_OPTIONS]; /* "key=value" command-line texts, not owned */
} qvl_api;

/* Extension entry points, looked up by these names. A main entry returning QVL_EXT_BAD_OPTION
 * refuses the run's options (the run exits with the command-line status). */
#define QVL_EXT_BAD_OPTION 2
typedef int32_t (*qvl_ext_main_fn)(qvl_api* api);
typedef void (*qvl_ext_exit_fn)(qvl_api* api);

/* An extension's -x key, as `--extension=<name> --help` lists it. An extension may export
 * `const qvl_ext_key* qvl_ext_keys(int32_t* count)` (looked up by that name; optional) returning its
 * table and setting *count; the table lives as long as the library is loaded. */
typedef struct qvl_ext_key {
    const char* key;      /* "reach" */
    const char* values;   /* what it takes: "on|off", "Z1,Z2,..." */
    const char* fallback; /* the value without the option: "on"; "" when there is none */
    const char* meaning;  /* one line */
} qvl_ext_key;
typedef const qvl_ext_key* (*qvl_ext_keys_fn)(int32_t* count);

/* Writes the radar text; returns 1 when written, 0 when not (reported). */
int32_t qvl_write_txt(const char* path, const char* name, const qvl_target* target);
/* The same text with further lines (each ending in a newline) before its closing brace. */
int32_t qvl_write_txt_with(const char* path, const char* name, const qvl_target* target, const char* extra);

#if UINTPTR_MAX == 0xffffffffffffffffu
QVL_STATIC_ASSERT(offsetof(qvl_api, layer_count) == 320 && offsetof(qvl_api, padding) == 324 &&
                      offsetof(qvl_api, resolution) == 328 && offsetof(qvl_api, write_txt) == 332 &&
                      offsetof(qvl_api, output_path) == 336 && offsetof(qvl_api, map_name) == 848 &&
                      offsetof(qvl_api, map_folder) == 976 && offsetof(qvl_api, sampling_mode) == 1488 &&
                      offsetof(qvl_api, min_z) == 1492 && offsetof(qvl_api, max_z) == 1496 &&
                      offsetof(qvl_api, map) == 1504 && offsetof(qvl_api, target) == 1512 &&
                      offsetof(qvl_api, api_version) == 1648 && offsetof(qvl_api, ext_option_count) == 1652 &&
                      offsetof(qvl_api, ext_options) == 1656,
                  "qvl_api field offsets");
QVL_STATIC_ASSERT(sizeof(qvl_api) == 2168, "qvl_api size");
QVL_STATIC_ASSERT(offsetof(qvl_ext_key, values) == 8 && offsetof(qvl_ext_key, fallback) == 16 &&
                      offsetof(qvl_ext_key, meaning) == 24 && sizeof(qvl_ext_key) == 32,
                  "qvl_ext_key layout");
#endif

QVL_EXTERN_C_END

#endif
