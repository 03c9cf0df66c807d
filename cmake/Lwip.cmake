# Builds lwIP's core as the static library korvel_lwip_core.
#
# The source is Debian's lwIP 2.1.3 source package, unpacked by scripts/setup into
# ${KORVEL_CACHE_DIR}/lwip/lwip-2.1.3 (outside the repository). The files we need
# are copied into the build tree and our patches are applied there in order, so
# the cache stays pristine and a change of a patch rebuilds from a fresh copy.
#
# Configuration (lwipopts.h, arch/cc.h), the clock (sys_arch.c) and the
# allocator (block_cache.c) are ours and live in src/network/lwip/port.

set(KORVEL_LWIP_SOURCE_DIR ${KORVEL_CACHE_DIR}/lwip/lwip-2.1.3 CACHE PATH
    "Unpacked lwIP 2.1.3 source (Debian's orig tarball)")
set(_lwip_patch_dir ${PROJECT_SOURCE_DIR}/src/network/lwip/patches)
set(_lwip_patches
  ${_lwip_patch_dir}/accept-any-destination.patch
  ${_lwip_patch_dir}/ipv6-input-safety.patch
  ${_lwip_patch_dir}/free-reassembly.patch
  ${_lwip_patch_dir}/timewait-reopen.patch
)
set(_lwip_port ${PROJECT_SOURCE_DIR}/src/network/lwip/port)
set(_lwip_copy ${CMAKE_BINARY_DIR}/lwip-2.1.3)

if(NOT EXISTS ${KORVEL_LWIP_SOURCE_DIR}/src/core/tcp_in.c)
  message(FATAL_ERROR
    "lwIP source not found in ${KORVEL_LWIP_SOURCE_DIR}: run scripts/setup "
    "(or set KORVEL_LWIP_SOURCE_DIR to an unpacked lwIP 2.1.3)")
endif()

find_program(PATCH_PROGRAM patch REQUIRED)

# The core files the stack needs: TCP, UDP, IPv4 and IPv6 with fragmentation,
# ICMP and the timers. No netconn/socket API, no DHCP, DNS, ARP or MLD.
set(_lwip_core_files
  core/init.c core/def.c core/inet_chksum.c core/ip.c core/mem.c core/memp.c
  core/netif.c core/pbuf.c core/tcp.c core/tcp_in.c core/tcp_out.c core/udp.c
  core/timeouts.c
  core/ipv4/ip4.c core/ipv4/ip4_addr.c core/ipv4/icmp.c core/ipv4/ip4_frag.c
  core/ipv6/ip6.c core/ipv6/ip6_addr.c core/ipv6/icmp6.c core/ipv6/ip6_frag.c
  core/ipv6/nd6.c
)

# Copy and patch once per change of the source or of a patch.
set(_lwip_stamp_text "${KORVEL_LWIP_SOURCE_DIR}")
foreach(patch ${_lwip_patches})
  file(SHA256 ${patch} _lwip_patch_hash)
  string(APPEND _lwip_stamp_text " ${_lwip_patch_hash}")
endforeach()
set(_lwip_stamp ${_lwip_copy}/.korvel-stamp)
set(_lwip_current_stamp "")
if(EXISTS ${_lwip_stamp})
  file(READ ${_lwip_stamp} _lwip_current_stamp)
endif()
if(NOT _lwip_current_stamp STREQUAL _lwip_stamp_text)
  file(REMOVE_RECURSE ${_lwip_copy})
  file(MAKE_DIRECTORY ${_lwip_copy}/src)
  # Byte-for-byte copies: the files have CRLF line ends and the patch matches them.
  file(COPY ${KORVEL_LWIP_SOURCE_DIR}/src/include DESTINATION ${_lwip_copy}/src)
  foreach(f ${_lwip_core_files})
    get_filename_component(dir ${f} DIRECTORY)
    file(COPY ${KORVEL_LWIP_SOURCE_DIR}/src/${f} DESTINATION ${_lwip_copy}/src/${dir})
  endforeach()
  foreach(patch ${_lwip_patches})
    execute_process(
      COMMAND ${PATCH_PROGRAM} -p1 --batch --forward --input=${patch}
      WORKING_DIRECTORY ${_lwip_copy}
      RESULT_VARIABLE _lwip_patch_result
      OUTPUT_VARIABLE _lwip_patch_output
      ERROR_VARIABLE _lwip_patch_output)
    if(NOT _lwip_patch_result EQUAL 0)
      message(FATAL_ERROR "applying ${patch} failed:\n${_lwip_patch_output}")
    endif()
  endforeach()
  file(WRITE ${_lwip_stamp} "${_lwip_stamp_text}")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lwip_patches})

set(_lwip_sources ${_lwip_port}/sys_arch.c ${_lwip_port}/block_cache.c)
foreach(f ${_lwip_core_files})
  list(APPEND _lwip_sources ${_lwip_copy}/src/${f})
endforeach()

add_library(korvel_lwip_core STATIC ${_lwip_sources})
target_include_directories(korvel_lwip_core PUBLIC ${_lwip_port})
# lwIP's headers are third-party: keep their warnings out of our builds.
target_include_directories(korvel_lwip_core SYSTEM PUBLIC ${_lwip_copy}/src/include)
set_target_properties(korvel_lwip_core PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_compile_options(korvel_lwip_core PRIVATE -w)
