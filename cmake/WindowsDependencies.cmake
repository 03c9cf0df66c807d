# The libraries of the Windows build, found in the prefix that `scripts/setup --windows`
# fills (KORVEL_WIN64_PREFIX, set by cmake/toolchain-mingw64.cmake).
#
# The folders under src/ ask for their libraries exactly as on Linux (find_package,
# pkg_check_modules) and get the same target names. Everything is found once here, with
# global imported targets, so that the later calls in the folders find the targets
# already made; the libraries are static, and what each one needs from Windows is added
# to its target.
if(NOT EXISTS ${KORVEL_WIN64_PREFIX}/.built/openssl)
  message(FATAL_ERROR
    "The Windows libraries are not in ${KORVEL_WIN64_PREFIX}: run scripts/setup --windows")
endif()

set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${KORVEL_WIN64_PREFIX})
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES gdi32 bcrypt)

find_package(SQLite3 REQUIRED)

# curl's own package file (static libcurl over Schannel) carries CURL_STATICLIB and the
# system libraries it needs.
find_package(CURL CONFIG REQUIRED)

find_package(nlohmann_json REQUIRED)
find_package(Boost 1.74 REQUIRED)
# Asio, under Boost.Beast, uses Winsock.
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)

find_package(GTest CONFIG REQUIRED)

# fmt in header-only mode: Debian's compiled fmt is for Linux. A small package file in
# CMake's redirect folder answers the folders' find_package(fmt).
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KORVEL_WIN64_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/fmt-config.cmake
  "# fmt::fmt is made by cmake/WindowsDependencies.cmake\n")
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/fmt-config-version.cmake
  "set(PACKAGE_VERSION 9.1.0)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")

