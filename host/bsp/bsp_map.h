/* Compiled maps (VBSP versions 19 to 21) read into the scene a map file gives: the entity lump's
 * entities, the brushes as solids, the compiled faces built, the static props as prop_static
 * entities and the embedded files as the map's own. */
#ifndef QVL_BSP_MAP_H
#define QVL_BSP_MAP_H

#include "core/qvl_types.h"
#include "map/vmf_map.h"

QVL_EXTERN_C_BEGIN

/* The map, or null when the file cannot be read or is damaged (reported). Released by vmf_free. */
vmf_map* bsp_init(const char* path);
/* 1 when the file starts as a compiled map does ("VBSP"). */
int32_t bsp_is_compiled(const char* path);

QVL_EXTERN_C_END

#endif
