# korvel_bench(NAME name SOURCES ... [LIBS ...])
#
# One Google Benchmark executable. Benchmarks live in bench-bin/ so that scripts/bench can
# run every one of them without knowing their names.
function(korvel_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT B_NAME OR NOT B_SOURCES)
    message(FATAL_ERROR "korvel_bench needs NAME and SOURCES")
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
endfunction()
