# Builds the libraries for Windows (cmake/win64-libraries) into QVL_WIN64_PREFIX when the build is
# configured, so that they are found as on Linux: libpng, liblzma and libzip through pkg-config,
# libsquish by its header and library, GoogleTest through its CMake package. The sources are the
# Debian source packages that tools/debian_sources.sh unpacked into QVL_DEBIAN_SOURCES.
set(QVL_DEBIAN_SOURCES ${CMAKE_BINARY_DIR}/debian-sources CACHE PATH
    "Folder holding the unpacked Debian source packages of the libraries built for Windows")
if(NOT QVL_WIN64_PREFIX)
    message(FATAL_ERROR "QVL_WIN64_PREFIX is not set: configure with the win64 preset")
endif()
set(build_dir ${CMAKE_BINARY_DIR}/win64-libraries-build)
message(STATUS "Libraries for Windows: building from ${QVL_DEBIAN_SOURCES} into ${QVL_WIN64_PREFIX}")
set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
if(NOT jobs)
    set(jobs 4)
endif()
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR}/cmake/win64-libraries -B ${build_dir} -G Ninja
            -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DQVL_DEBIAN_SOURCES=${QVL_DEBIAN_SOURCES}
            -DQVL_WIN64_PREFIX=${QVL_WIN64_PREFIX}
    RESULT_VARIABLE failed OUTPUT_QUIET)
if(NOT failed)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env CMAKE_BUILD_PARALLEL_LEVEL=${jobs} MAKEFLAGS=-j${jobs}
                            ${CMAKE_COMMAND} --build ${build_dir}
                    RESULT_VARIABLE failed OUTPUT_FILE ${build_dir}/build.log ERROR_FILE ${build_dir}/build.log)
endif()
if(failed)
    message(FATAL_ERROR "The libraries for Windows did not build (log: ${build_dir}/build.log)")
endif()
list(APPEND CMAKE_PREFIX_PATH ${QVL_WIN64_PREFIX})
