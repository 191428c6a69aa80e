/* The ABI's common ground: the C linkage and layout macros every exported header uses, and the
 * vector and placement records all layers share. Each layer's own records are in its header.
 * The layouts are part of the extension interface: field order and sizes must not change. */
#ifndef QVL_TYPES_H
#define QVL_TYPES_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
#define QVL_EXTERN_C_BEGIN extern "C" {
#define QVL_EXTERN_C_END }
#define QVL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QVL_EXTERN_C_BEGIN
#define QVL_EXTERN_C_END
#define QVL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* MinGW's printf family follows the C standard (%zu, %lld) in C++; `printf` there would mean the
 * older Microsoft rules. */
#if defined(__MINGW32__)
#define QVL_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#define QVL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QVL_PRINTF(fmt, args)
#endif

/* Kept out of the exported names where the platform has symbol visibility (ELF). */
#if defined(__GNUC__) && !defined(_WIN32)
#define QVL_HIDDEN __attribute__((visibility("hidden")))
#else
#define QVL_HIDDEN
#endif

QVL_EXTERN_C_BEGIN

typedef struct v2f {
    float x, y;
} v2f;

typedef struct v3f {
    float x, y, z;
} v3f;

/* Affine placement as four columns of three: x axis image (m[0..2]), y axis image (m[3..5]),
 * z axis image (m[6..8]) and translation (m[9..11]). */
typedef struct m4x3f {
    float m[12];
} m4x3f;

#if UINTPTR_MAX == 0xffffffffffffffffu
QVL_STATIC_ASSERT(sizeof(v2f) == 8 && sizeof(v3f) == 12 && sizeof(m4x3f) == 48, "vector layout");
#endif

QVL_EXTERN_C_END

#endif
