/* Game content access: search paths from gameinfo.txt, package directory and file fetch. */
#ifndef QVL_VALVE_FS_H
#define QVL_VALVE_FS_H

#include "core/qvl_types.h"

QVL_EXTERN_C_BEGIN

typedef struct valve_fs {
    char gamedir[512];
    char exedir[512];
    char bin[512];
    uint8_t* vpk_dir;   /* whole package directory file, or null */
    char** searchpaths; /* stretchy buffer of owned texts, each ending with "/" */
    FILE* archive;      /* the one open package archive */
    uint16_t archive_index;
    int64_t vpk_dir_size;   /* bytes in vpk_dir; bounds the directory walk */
    char vpk_dir_path[512]; /* the directory file that was loaded; archives are opened beside it */
} valve_fs;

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
