/* Host core exports: argument scanner, console log, files and paths, dynamic libraries, memory. */
#ifndef QVL_CORE_H
#define QVL_CORE_H

#include "core/qvl_types.h"

QVL_EXTERN_C_BEGIN

/* Argument scanner: shared state, one set per process. */
extern int32_t qvl_argc;
extern char** qvl_argv;
extern int32_t qvl_argi;
extern int32_t qvl_argj;
extern int32_t qvl_consume_next;
extern int32_t delta_i;
extern int32_t delta_j;

int32_t qvl_argp(int32_t argc, char** argv);
const char* qvl_arg(void);
int32_t qvl_opt(char letter);
const char* qvl_opt_arg(char letter);
int32_t qvl_long_opt(const char* name);
const char* qvl_long_opt_arg(const char* name);

/* Console log: level label, caller's text, colour reset. The label and the reset carry colour
 * codes only where they show: on a terminal with NO_COLOR unset (QVL_COLOR=always|never overrides). */
void log_success(const char* fmt, ...) QVL_PRINTF(1, 2);
void log_info(const char* fmt, ...) QVL_PRINTF(1, 2);
void log_warn(const char* fmt, ...) QVL_PRINTF(1, 2);
void log_error(const char* fmt, ...) QVL_PRINTF(1, 2);
/* An info line only a verbose run (--verbose) shows: stage timings, sizes, step-by-step lines. */
void log_verbose(const char* fmt, ...) QVL_PRINTF(1, 2);
/* -1 quiet (-q: warnings and errors only, no progress bar), 0 the usual lines, 1 verbose. */
void qvl_set_verbosity(int32_t level);
int32_t qvl_verbosity(void);

extern const char* qvl_prog_msg;
void qvl_prog_begin(const char* label);
void qvl_prog_update(float progress);
void qvl_prog_end(void);
/* 1 when standard output is a terminal, where a progress bar is worth drawing; the bar functions
 * draw whatever they are asked, so callers decide with this. */
int32_t qvl_prog_wanted(void);

/* Tells the run's closing summary that a file is complete on disk (empty: nothing was drawn in
 * it), for files an extension writes itself. Safe from any thread. */
void qvl_note_output(const char* path, int32_t empty);

/* Output files that appear whole or not at all, for extensions' own files: written under a hidden
 * temporary name beside `path` and renamed into place by qvl_out_commit once complete; the
 * temporary is removed on failure, when abandoned and when the run is interrupted (one registry
 * holds every temporary file of the run). A failure is kept and reported once, by qvl_out_commit,
 * with the system's reason; the run then ends with the failed status. */
typedef struct qvl_out qvl_out;
/* Never NULL for a path (a file that could not be created fails at its commit). */
qvl_out* qvl_out_open(const char* path);
/* 1 when written; 0 when this or an earlier write failed. From one thread at a time. */
int32_t qvl_out_write(qvl_out* file, const void* data, uint64_t bytes);
/* The same at a byte offset; safe from several threads at once (not mixed with qvl_out_write). */
int32_t qvl_out_write_at(qvl_out* file, const void* data, uint64_t bytes, uint64_t offset);
/* Records a failure of the caller's own (errno-style reason; 0 for an unknown one). */
void qvl_out_fail(qvl_out* file, int32_t error);
/* Closes, renames into place and frees the record: 1 when the complete file is in place (noted for
 * the closing summary), 0 when not (reported once with its reason, the run marked failed). */
int32_t qvl_out_commit(qvl_out* file);
/* Removes the temporary file and frees the record; nothing is reported. */
void qvl_out_abandon(qvl_out* file);
/* A whole file from one buffer, through the same writer: 1 when in place, 0 when not (reported). */
int32_t qvl_write_file(const char* path, const void* data, uint64_t bytes);

/* Whole-file readers. Buffers are released with free(). */
int64_t fs_file_size(FILE* file);
char* fs_disk_open_read(const char* path, int32_t extra, int64_t* size);
char* fs_disk_load_text(const char* path, int64_t* size);
char* qvl_textasset_read_s(const char* path, int64_t* size);
char* qvl_textasset_read(const char* path);
uint8_t* qvl_asset_read_s(const char* path, int64_t* size);
uint8_t* qvl_asset_read(const char* path);

/* Paths: "/" and "\\" both separate. */
char* qvl_findext(const char* text, char c);
char* qvl_findsep(const char* text);
char* qvl_filename(const char* path);
void qvl_stripext(char* path);
void qvl_downlvl(char* path);
int32_t qvl_path_is_abs(const char* path);

void qvl_comb_init(int32_t k, int32_t* indices);
int32_t qvl_comb(int32_t k, int32_t n, int32_t* indices);

/* Placements (m4x3f): one applied to a point, and two composed (b applied first), by the arithmetic
 * the scene walk places with, so that what an extension places agrees with what is drawn. */
v3f qvl_place_point(const m4x3f* m, v3f p);
m4x3f qvl_place_compose(const m4x3f* a, const m4x3f* b);

/* Dynamic libraries: "ext/" + name + ".so", beside the working folder or the program. */
void* qvl_libopen(const char* name);
void* qvl_get_proc(void* handle, const char* symbol);
int32_t qvl_libclose(void* handle);
void qvl_liberr(void);

/* Threads. The cores this process may run on (at least 1). */
int32_t qvl_core_count(void);
/* The most threads a run starts: four per core (more only add start-up time and stacks). */
int32_t qvl_thread_cap(void);
/* Runs task(user, 0) ... task(user, count - 1), each once, on the calling thread and up to
 * threads - 1 others (at most qvl_thread_cap() in all); which thread runs which index is not fixed.
 * A thread that cannot be started leaves its share to the others. A non-zero return stops the
 * indices not yet begun; the first such value is returned, else 0. task must not throw. */
typedef int32_t (*qvl_task_fn)(void* user, uint32_t index);
int32_t qvl_parallel_for(uint32_t threads, uint32_t count, qvl_task_fn task, void* user);

/* Memory: exhausted memory ends the process. */
void* qvl_malloc(uint32_t size);
void* qvl_calloc(uint32_t size);

/* Stretchy buffer: capacity, count and element size (three 32-bit words) sit right before the
 * first element; elements are 16-byte aligned. */
uint32_t* qvl_sb_raw(void* buffer);
uint32_t qvl_sb_count(const void* buffer);
uint32_t qvl_sb_cap(const void* buffer);
void* qvl_sb_reserve(void* buffer, int32_t n, uint32_t element_size);
void* qvl_sb_use(void* buffer);
void qvl_sb_inc(void* buffer, uint32_t n);
void qvl_sb_clear(void* buffer);
void qvl_sb_free(void* buffer);

uint32_t djb2(const char* text);

QVL_EXTERN_C_END

#endif
