# Settings of the Windows build (see cmake/toolchain-mingw64.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)

# Test programs run under Wine, in a Wine prefix of this build tree.
set(KORVEL_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine-run.sh
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

# Folders of src/ that have no Windows form. (The shell has one: korvel.exe serves the
# page on loopback and shows it in an Edge app window instead of the WebKitGTK window.)
set(KORVEL_WINDOWS_LEFT_OUT_DIRS)

# Test support that starts Linux peers (ss-server, danted, dnsmasq, openssl s_server, the
# Python WebSocket server) as POSIX children of the test; the Windows programs meet those
# peers in tests/windows instead.
set(KORVEL_WINDOWS_LINUX_ONLY_LIBS
  korvel_peer_support korvel_dns_test_support korvel_tls_peers korvel_ws_peer
  korvel_strategies_wire_support)
