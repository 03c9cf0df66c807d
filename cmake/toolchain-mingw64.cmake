# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads variant).
#
#   cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#
# Libraries come only from the prefix that `scripts/setup --windows` fills
# (${KORVEL_CACHE:-~/.cache/korvel}/win64): the cross-built OpenSSL, SQLite, libargon2,
# curl, nghttp2, ldns, GoogleTest and links to the header-only libraries. Nothing of the
# build machine's /usr/include or /usr/lib is visible to the cross compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-ranlib CACHE FILEPATH "")

if(NOT DEFINED KORVEL_WIN64_PREFIX)
  if(DEFINED ENV{KORVEL_CACHE})
    set(KORVEL_WIN64_PREFIX $ENV{KORVEL_CACHE}/win64)
  else()
    set(KORVEL_WIN64_PREFIX $ENV{HOME}/.cache/korvel/win64)
  endif()
endif()
# Try-compiles re-read this file in a fresh project: hand the prefix down.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVEL_WIN64_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${KORVEL_WIN64_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${KORVEL_WIN64_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 10 API level (WSAPoll, GetTickCount64, if_nametoindex ...). The programs carry
# the C++ runtime, libgcc and winpthread inside, so they need only the system's DLLs.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
