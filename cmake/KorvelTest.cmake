# korvel_test(NAME name SOURCES ... LIBS ... [LABEL unit|integration|e2e|ui] [TIMEOUT seconds])
#
# One GoogleTest executable registered as one CTest test. Test executables live
# in test-bin/ so that bin/ holds only the programs we ship.
#
# In the Windows build the test runs under Wine (the cross-compiling emulator) and carries
# the label `windows` besides its own. A test that needs what Wine or the Windows build
# lacks is declared with korvel_windows_leave_out(NAME "reason") before its folder is
# read, and is then not built at all there; so is a test that links a library listed in
# KORVEL_WINDOWS_LINUX_ONLY_LIBS (test support that drives Linux programs).
function(korvel_windows_leave_out name reason)
  set_property(GLOBAL PROPERTY KORVEL_WINDOWS_LEFT_OUT_${name} "${reason}")
endfunction()

# True (in OUT) when the test NAME with libraries LIBS is built in this build.
function(korvel_test_is_built out name)
  set(${out} TRUE PARENT_SCOPE)
  if(NOT KORVEL_WINDOWS)
    return()
  endif()
  get_property(reason GLOBAL PROPERTY KORVEL_WINDOWS_LEFT_OUT_${name})
  if(NOT reason)
    foreach(lib ${ARGN})
      if(lib IN_LIST KORVEL_WINDOWS_LINUX_ONLY_LIBS)
        set(reason "links ${lib}")
      endif()
    endforeach()
  endif()
  if(reason)
    set_property(GLOBAL APPEND PROPERTY KORVEL_WINDOWS_LEFT_OUT_TESTS "${name}: ${reason}")
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(korvel_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  korvel_test_is_built(built ${T_NAME} ${T_LIBS})
  if(NOT built)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(KORVEL_WINDOWS)
    list(APPEND T_LABEL windows)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
endfunction()
