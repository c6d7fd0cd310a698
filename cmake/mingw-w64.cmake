# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread model, needed for std::thread).
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARNU_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARNU_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNU_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNU_MINGW_TRIPLET}-windres)

# Only the mingw sysroot is searched for libraries, headers and packages: the host's must never leak in.
set(CMAKE_FIND_ROOT_PATH /usr/${VARNU_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is used header-only. Debian's headers live in /usr/include, which must not be on the cross compiler's
# path (the host's C library headers are there too), so the compiler gets a directory that holds only a
# `boost` symlink to them. FindBoost takes that directory as Boost_INCLUDE_DIR and the Boost::headers target
# carries it. try_compile projects re-read this file; they need no Boost, so they skip it.
get_property(varnu_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT varnu_in_try_compile)
  set(VARNU_HOST_BOOST_HEADERS /usr/include/boost CACHE PATH "Host directory of the header-only Boost headers")
  set(varnu_boost_dir ${CMAKE_BINARY_DIR}/mingw-boost-include)
  if(NOT EXISTS ${VARNU_HOST_BOOST_HEADERS}/version.hpp)
    message(FATAL_ERROR "Boost headers not found at ${VARNU_HOST_BOOST_HEADERS} (install libboost1.81-dev)")
  endif()
  if(NOT IS_SYMLINK ${varnu_boost_dir}/boost)
    file(MAKE_DIRECTORY ${varnu_boost_dir})
    file(CREATE_LINK ${VARNU_HOST_BOOST_HEADERS} ${varnu_boost_dir}/boost SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR ${varnu_boost_dir} CACHE PATH "Directory holding only the boost header symlink" FORCE)
  # The host's BoostConfig.cmake describes host libraries; use FindBoost's header search instead.
  set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "" FORCE)
  set(Boost_NO_SYSTEM_PATHS ON CACHE BOOL "" FORCE)
endif()
