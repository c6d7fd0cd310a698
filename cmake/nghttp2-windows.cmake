# nghttp2 for the Windows build: Debian ships no mingw build of it, so the library is built at configure time
# from Debian's source package with this build's toolchain file, and installed into the build tree. The result
# is kept there (keyed by a stamp of version and options), so re-configuring does not rebuild it.
# Provides the INTERFACE target varnu_nghttp2.
#
# VARNU_NGHTTP2_SOURCE_DIR: an already unpacked nghttp2 1.52 source tree to use instead of `apt-get source`.

set(VARNU_NGHTTP2_VERSION 1.52)
set(VARNU_NGHTTP2_SOURCE_DIR "" CACHE PATH "Unpacked nghttp2 ${VARNU_NGHTTP2_VERSION} sources; empty: fetch Debian's source package")

set(varnu_nghttp2_root ${CMAKE_BINARY_DIR}/_deps/nghttp2-windows)
set(varnu_nghttp2_install ${varnu_nghttp2_root}/install)
set(varnu_nghttp2_stamp ${varnu_nghttp2_root}/install.stamp)

# The sub-build needs the toolchain file as an absolute path; a relative one was given against the build or
# source directory.
set(varnu_nghttp2_toolchain "${CMAKE_TOOLCHAIN_FILE}")
if(varnu_nghttp2_toolchain AND NOT IS_ABSOLUTE "${varnu_nghttp2_toolchain}")
  if(EXISTS "${CMAKE_BINARY_DIR}/${varnu_nghttp2_toolchain}")
    set(varnu_nghttp2_toolchain "${CMAKE_BINARY_DIR}/${varnu_nghttp2_toolchain}")
  else()
    set(varnu_nghttp2_toolchain "${PROJECT_SOURCE_DIR}/${varnu_nghttp2_toolchain}")
  endif()
endif()
if(NOT varnu_nghttp2_toolchain OR NOT EXISTS "${varnu_nghttp2_toolchain}")
  message(FATAL_ERROR "nghttp2-windows: a cross-compiling toolchain file is required (cmake/mingw-w64.cmake)")
endif()

set(varnu_nghttp2_options
  -DCMAKE_BUILD_TYPE=Release
  -DENABLE_LIB_ONLY=ON
  -DENABLE_STATIC_LIB=ON
  -DENABLE_SHARED_LIB=OFF
  # Without this the probe finds mingw's clock_gettime and the static library references an undefined
  # time_now_sec.
  -DHAVE_CLOCK_GETTIME=0)
set(varnu_nghttp2_key "${VARNU_NGHTTP2_VERSION};${varnu_nghttp2_toolchain};${VARNU_NGHTTP2_SOURCE_DIR};${varnu_nghttp2_options}")

set(varnu_nghttp2_stamp_content "")
if(EXISTS ${varnu_nghttp2_stamp})
  file(READ ${varnu_nghttp2_stamp} varnu_nghttp2_stamp_content)
endif()

if(NOT varnu_nghttp2_stamp_content STREQUAL varnu_nghttp2_key OR NOT EXISTS ${varnu_nghttp2_install}/include/nghttp2/nghttp2.h)
  # Sources: the given tree, an earlier download, or Debian's source package.
  if(VARNU_NGHTTP2_SOURCE_DIR)
    set(varnu_nghttp2_source ${VARNU_NGHTTP2_SOURCE_DIR})
  else()
    set(varnu_nghttp2_download ${varnu_nghttp2_root}/download)
    file(GLOB varnu_nghttp2_source LIST_DIRECTORIES true ${varnu_nghttp2_download}/nghttp2-${VARNU_NGHTTP2_VERSION}*)
    list(FILTER varnu_nghttp2_source EXCLUDE REGEX "\\.(tar|dsc|xz|gz|bz2)")
    if(NOT varnu_nghttp2_source)
      find_program(VARNU_APT_GET apt-get)
      if(NOT VARNU_APT_GET)
        message(FATAL_ERROR "nghttp2-windows: apt-get not found; set VARNU_NGHTTP2_SOURCE_DIR to nghttp2 ${VARNU_NGHTTP2_VERSION} sources")
      endif()
      file(REMOVE_RECURSE ${varnu_nghttp2_download})
      file(MAKE_DIRECTORY ${varnu_nghttp2_download})
      message(STATUS "nghttp2-windows: fetching Debian's nghttp2 source package")
      execute_process(
        COMMAND ${VARNU_APT_GET} source -q nghttp2
        WORKING_DIRECTORY ${varnu_nghttp2_download}
        RESULT_VARIABLE varnu_result
        OUTPUT_VARIABLE varnu_output ERROR_VARIABLE varnu_output)
      if(NOT varnu_result EQUAL 0)
        message(FATAL_ERROR "nghttp2-windows: `apt-get source nghttp2` failed (are deb-src entries configured? "
                            "scripts/install-deps.sh --windows adds them):\n${varnu_output}")
      endif()
      file(GLOB varnu_nghttp2_source LIST_DIRECTORIES true ${varnu_nghttp2_download}/nghttp2-${VARNU_NGHTTP2_VERSION}*)
      list(FILTER varnu_nghttp2_source EXCLUDE REGEX "\\.(tar|dsc|xz|gz|bz2)")
      if(NOT varnu_nghttp2_source)
        file(GLOB varnu_found LIST_DIRECTORIES true ${varnu_nghttp2_download}/*)
        message(FATAL_ERROR "nghttp2-windows: Debian's source package is not nghttp2 ${VARNU_NGHTTP2_VERSION}; got: ${varnu_found}")
      endif()
    endif()
    list(GET varnu_nghttp2_source 0 varnu_nghttp2_source)
  endif()
  if(NOT EXISTS ${varnu_nghttp2_source}/lib/includes/nghttp2/nghttp2.h)
    message(FATAL_ERROR "nghttp2-windows: ${varnu_nghttp2_source} is not an nghttp2 source tree")
  endif()

  message(STATUS "nghttp2-windows: building ${varnu_nghttp2_source} for Windows")
  file(REMOVE_RECURSE ${varnu_nghttp2_root}/build ${varnu_nghttp2_install})
  file(MAKE_DIRECTORY ${varnu_nghttp2_root})
  macro(varnu_nghttp2_step name)
    execute_process(
      COMMAND ${ARGN}
      RESULT_VARIABLE varnu_result
      OUTPUT_VARIABLE varnu_output ERROR_VARIABLE varnu_output)
    file(WRITE ${varnu_nghttp2_root}/${name}.log "${varnu_output}")
    if(NOT varnu_result EQUAL 0)
      message(FATAL_ERROR "nghttp2-windows: ${name} failed: ${ARGN}\n${varnu_output}")
    endif()
  endmacro()
  varnu_nghttp2_step(configure ${CMAKE_COMMAND} -S ${varnu_nghttp2_source} -B ${varnu_nghttp2_root}/build -G ${CMAKE_GENERATOR}
                     -DCMAKE_TOOLCHAIN_FILE=${varnu_nghttp2_toolchain} -DCMAKE_INSTALL_PREFIX=${varnu_nghttp2_install}
                     ${varnu_nghttp2_options})
  varnu_nghttp2_step(build ${CMAKE_COMMAND} --build ${varnu_nghttp2_root}/build --parallel 2)
  varnu_nghttp2_step(install ${CMAKE_COMMAND} --install ${varnu_nghttp2_root}/build)
  file(WRITE ${varnu_nghttp2_stamp} "${varnu_nghttp2_key}")
endif()

find_library(VARNU_NGHTTP2_WINDOWS_LIBRARY
  NAMES nghttp2 nghttp2_static
  PATHS ${varnu_nghttp2_install}/lib
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT VARNU_NGHTTP2_WINDOWS_LIBRARY)
  message(FATAL_ERROR "nghttp2-windows: no static library under ${varnu_nghttp2_install}/lib")
endif()

add_library(varnu_nghttp2 INTERFACE)
target_include_directories(varnu_nghttp2 SYSTEM INTERFACE ${varnu_nghttp2_install}/include)
target_link_libraries(varnu_nghttp2 INTERFACE ${VARNU_NGHTTP2_WINDOWS_LIBRARY} ws2_32)
target_compile_definitions(varnu_nghttp2 INTERFACE NGHTTP2_STATICLIB)
