# Run after each build of a gtest program (see GTestSuites.cmake): lists its
# suites and writes CTEST_FILE, one test per suite.
#   -D TEST_EXECUTABLE  the program
#   -D TEST_PREFIX      put before each test's name
#   -D TEST_SOURCES     its sources, separated by |, read for the suites that fork
#   -D TEST_WORKING_DIR where the tests run
#   -D TIMEOUT          seconds the listing may take
#   -D CTEST_FILE       the file written

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${TEST_WORKING_DIR}
  TIMEOUT ${TIMEOUT}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${CTEST_FILE})
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
endif()

# Brackets and semicolons would split CMake lists: they are taken out first.
function(_as_lines text out)
  string(REGEX REPLACE "[][;]" "_" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The suites (as the sources name them) with a case that forks a child through
# the fault helpers (tests/support/FaultInjection.h) or by itself. A source is
# cut at each test macro; what follows a macro up to the next one is that
# case's body (and any helper written after it).
set(fault_suites "")
string(REPLACE "|" ";" sources "${TEST_SOURCES}")
foreach(source IN LISTS sources)
  if(NOT EXISTS ${source})
    continue()
  endif()
  file(READ ${source} text)
  string(REGEX REPLACE "[][;]" "_" text "${text}")
  string(REGEX REPLACE "\n((TYPED_)?TEST(_F|_P)?\\()" "\n;\\1" text "${text}")
  foreach(chunk IN LISTS text)
    if(NOT chunk MATCHES "^(TYPED_)?TEST(_F|_P)?\\( *([A-Za-z0-9_]+) *,")
      continue()
    endif()
    set(suite ${CMAKE_MATCH_3})
    if(chunk MATCHES "runInChild|runOnFullDisk|runWithFileSizeLimit|runUntilSignalled|[^a-zA-Z_]fork\\(")
      list(APPEND fault_suites ${suite})
    endif()
  endforeach()
endforeach()

_as_lines("${listing}" lines)
set(script "")
foreach(line IN LISTS lines)
  # A suite's line: "Suite." or "Prefix/Suite/0.  # TypeParam = ..."; its
  # cases follow, indented.
  if(NOT line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
    continue()
  endif()
  set(suite ${CMAKE_MATCH_1})
  string(REGEX REPLACE "^.*/([A-Za-z0-9_]+)/[0-9]+$" "\\1" named "${suite}")
  string(REGEX REPLACE "^([A-Za-z0-9_]+)/[0-9]+$" "\\1" named "${named}")
  string(REGEX REPLACE "^.*/" "" named "${named}")
  set(label unit)
  if(named IN_LIST fault_suites)
    set(label fault)
  endif()
  set(name "${TEST_PREFIX}${suite}")
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${label} WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]\n"
    # Skipped when every case ran was skipped (a mount or a limit the machine
    # refuses): gtest's summary then ends with the list of skipped cases.
    "  SKIP_REGULAR_EXPRESSION [==[\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$]==])\n")
  if(suite MATCHES "^DISABLED_|/DISABLED_")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
endforeach()
file(WRITE ${CTEST_FILE} "${script}")
