# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 toolchain (g++-mingw-w64-x86-64-posix:
# the POSIX thread model, which std::jthread and std::mutex need). Used by the win64 preset.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QVL_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER ${QVL_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${QVL_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${QVL_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR ${QVL_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB ${QVL_MINGW_TRIPLE}-ranlib REQUIRED)

# The Windows programs run here under Wine (tests, and the build's own tools).
find_program(QVL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(QVL_WINE NAMES wine64 wine)
if(QVL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QVL_WINE})
endif()

# Libraries come from the toolchain's own root and the build tree's prefix of libraries built for
# Windows (the build adds the latter to CMAKE_PREFIX_PATH), never from the Linux system.
set(CMAKE_FIND_ROOT_PATH /usr/${QVL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The build's prefix of libraries built for Windows (cmake/win64-libraries), passed on to the
# compiler checks too.
if(QVL_WIN64_PREFIX)
    list(PREPEND CMAKE_FIND_ROOT_PATH ${QVL_WIN64_PREFIX})
    set(ENV{PKG_CONFIG_LIBDIR} ${QVL_WIN64_PREFIX}/lib/pkgconfig)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QVL_WIN64_PREFIX)
# Static libraries only: pkg-config gives the libraries they need in turn (libpng: zlib).
set(PKG_CONFIG_ARGN --static)
