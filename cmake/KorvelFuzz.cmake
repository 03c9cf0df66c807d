# How the harnesses under fuzz/ are built.
#
#   replay     (default) each harness is a plain program that runs its corpus
#              once; CTest runs them under the label fuzz-replay, with whatever
#              compiler and sanitizers the build uses.
#   libfuzzer  each harness is a libFuzzer target, and every library is
#              compiled with coverage for it and with ASan and UBSan. Needs
#              clang; scripts/fuzz makes such a build in build-fuzz/.
set(KORVEL_FUZZ_ENGINE replay CACHE STRING "How to build the fuzzing harnesses: replay or libfuzzer")
set_property(CACHE KORVEL_FUZZ_ENGINE PROPERTY STRINGS replay libfuzzer)

if(KORVEL_FUZZ_ENGINE STREQUAL "libfuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORVEL_FUZZ_ENGINE=libfuzzer needs clang as the C and C++ compiler")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT KORVEL_FUZZ_ENGINE STREQUAL "replay")
  message(FATAL_ERROR "KORVEL_FUZZ_ENGINE must be replay or libfuzzer, not ${KORVEL_FUZZ_ENGINE}")
endif()
