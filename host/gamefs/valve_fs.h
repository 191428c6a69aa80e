/* Game content access: search paths from gameinfo.txt, package directory and file fetch. */
#ifndef QVL_VALVE_FS_H
#define QVL_VALVE_FS_H

#include "core/qvl_types.h"

#include <stddef.h>

QVL_EXTERN_C_BEGIN

/* One package directory file loaded for a search path. */
typedef struct valve_fs_pack {
    uint8_t* dir;       /* the whole directory file */
    int64_t dir_size;   /* bytes in dir */
    char dir_path[512]; /* where it was read; its archives lie beside it */
} valve_fs_pack;

/* One step of the lookup order: a package, or the loose files of a search path folder. */
typedef struct valve_fs_source {
    int32_t pack;       /* index into packs, or -1 */
    int32_t searchpath; /* index into searchpaths, or -1 */
} valve_fs_source;

typedef struct valve_fs {
    char gamedir[512];
    char exedir[512];
    char bin[512];
    uint8_t* vpk_dir;   /* whole package directory file of the first package, or null */
    char** searchpaths; /* stretchy buffer of owned texts (the folders), each ending with "/" */
    FILE* archive;      /* the one open package archive */
    uint16_t archive_index;
    int64_t vpk_dir_size;   /* bytes in vpk_dir; bounds the directory walk */
    char vpk_dir_path[512]; /* the directory file that was loaded; archives are opened beside it */
    /* Added later; the fields above keep their places. */
    valve_fs_pack* packs; /* stretchy buffer: every package loaded, in lookup order; packs[0] is vpk_dir */
    valve_fs_source* sources; /* stretchy buffer: the lookup order over packs and searchpaths */
} valve_fs;

QVL_STATIC_ASSERT(sizeof(valve_fs_pack) == 528, "valve_fs_pack layout");
QVL_STATIC_ASSERT(sizeof(valve_fs_source) == 8, "valve_fs_source layout");
/* The record only grows at its end: extensions built against the first fields still read them. */
QVL_STATIC_ASSERT(offsetof(valve_fs, vpk_dir) == 1536, "valve_fs layout");
QVL_STATIC_ASSERT(offsetof(valve_fs, vpk_dir_path) == 1576, "valve_fs layout");
QVL_STATIC_ASSERT(offsetof(valve_fs, packs) == 2088, "valve_fs layout");
QVL_STATIC_ASSERT(sizeof(valve_fs) == 2104, "valve_fs layout");

extern valve_fs fs_global;

void fs_set_gameinfo(const char* path);
void fs_exit(void);

#if defined(__GNUC__)
#pragma pack(push, 1)
#endif
typedef struct vpk_entry {
    uint32_t crc;
    uint16_t preload_bytes;
    uint16_t archive_index;
    uint32_t offset;
    uint32_t length;
    uint16_t terminator;
} vpk_entry;
#if defined(__GNUC__)
#pragma pack(pop)
#endif
QVL_STATIC_ASSERT(sizeof(vpk_entry) == 18, "vpk_entry layout");

const vpk_entry* vpk_find(const uint8_t* dir, const char* path);
uint8_t* valve_fs_get(const char* path);
/* As valve_fs_get, also giving the number of bytes read (model loaders bound their reads by it). */
uint8_t* valve_fs_get_s(const char* path, int64_t* size);
void vpk_free(void* buffer);

QVL_EXTERN_C_END

#endif
