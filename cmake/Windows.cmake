# Settings of the Windows build (see cmake/toolchain-mingw64.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)

# Test programs run under Wine, in a Wine prefix of this build tree.
set(KORVEL_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine-run.sh
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

# Folders of src/ that have no Windows form (yet).
set(KORVEL_WINDOWS_LEFT_OUT_DIRS
  # the GTK + WebKitGTK window; korvel.exe's loopback shell comes with its Windows build
  shell)
