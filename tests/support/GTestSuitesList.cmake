# Run after each build of a gtest program (see GTestSuites.cmake): lists its
# suites and writes CTEST_FILE, the CTest tests that run them.
#   -D TEST_EXECUTABLE  the program
#   -D TEST_PREFIX      put before the name of a test of one suite or a shard of it
#   -D TEST_SOURCES     its sources, separated by |, read for the suites that fork
#   -D TEST_WORKING_DIR where the tests run
#   -D TIMEOUT          seconds the listing may take
#   -D CTEST_FILE       the file written
#
# Each start of a test program costs some 50 ms of loading before its first
# case, more than most unit suites take to run, so a program's unit suites
# share processes: they are taken in the order listed and gathered into
# batches of at most UNIT_CASES_PER_PROCESS cases, one CTest test per batch
# (--gtest_filter=A.*:B.*). A suite is never cut between batches; a unit
# suite larger than a batch is split by gtest's sharding instead
# (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) into that many cases per process.
# A suite with a case that forks (a kill, a limit, a full disk) is labelled
# `fault` and runs in processes of its own, never with unit suites; one with
# more than FAULT_CASES_PER_PROCESS cases is sharded too, since such cases
# are slow (each forks, and many wait for a child) and a long one would hold
# up the end of a parallel run. Times are not known here, so the limits are
# counts of cases, set from this project's suites: a batch of 48 unit cases
# took 0.1 to 1.5 s, and the fault suites of more than eight cases 0.07 to
# 5 s in one process (one case of RegionalAnalysis alone over 2 s).
#
# Names: a test of one suite is named by it (Suite, with TEST_PREFIX); a
# shard adds its place ("Suite[2/3]"); a batch of several suites is named by
# the program and its suites, the later ones elided past a length that keeps
# ctest's columns narrow ("prog[A,B,...+5]"; `ctest -N -V` shows its filter).
# gtest names each failing case in the output. A test whose cases were all
# skipped is reported skipped; one with a pass among its skips passes.

cmake_minimum_required(VERSION 3.25)

set(UNIT_CASES_PER_PROCESS 48)
set(FAULT_CASES_PER_PROCESS 8)
set(BATCH_NAME_LENGTH 64)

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
# the fault helpers (tests/support/FaultInjection.h, OtherUsers.h) or by itself. A source is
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
    if(chunk MATCHES "runInChild|runAs\\(|runOnFullDisk|runWithFileSizeLimit|runUntilSignalled|[^a-zA-Z_]fork\\(")
      list(APPEND fault_suites ${suite})
    endif()
  endforeach()
endforeach()

# The suites in the order listed, with the number of cases of each: a suite's
# line is "Suite." or "Prefix/Suite/0.  # TypeParam = ..."; its cases follow,
# indented.
_as_lines("${listing}" lines)
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [A-Za-z0-9_/]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()

cmake_path(GET TEST_EXECUTABLE FILENAME program)
set(script "")

# add_test for the suites given (a list), in a shard or not.
function(_add_suites_test name label suites shard shards)
  list(TRANSFORM suites APPEND ".*" OUTPUT_VARIABLE patterns)
  string(JOIN ":" filter ${patterns})
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${label} WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]\n"
    # Skipped when every case ran was skipped (a mount or a limit the machine
    # refuses): gtest's summary then ends with the list of skipped cases, and
    # the count of disabled cases if the suites have any.
    "  SKIP_REGULAR_EXPRESSION [==[\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*"
    "(\n  YOU HAVE [0-9]+ DISABLED TESTS?\n\n)?$]==])\n")
  if(shards GREATER 1)
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT "
      "[==[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}]==])\n")
  endif()
  set(script "${script}" PARENT_SCOPE)
endfunction()

# One suite, in as many shards as its cases need at `per_process`.
function(_add_suite_tests suite label per_process)
  math(EXPR shards "(${cases_${suite}} + ${per_process} - 1) / ${per_process}")
  if(shards LESS_EQUAL 1)
    _add_suites_test("${TEST_PREFIX}${suite}" ${label} ${suite} 0 1)
  else()
    math(EXPR last "${shards} - 1")
    foreach(shard RANGE ${last})
      math(EXPR place "${shard} + 1")
      _add_suites_test("${TEST_PREFIX}${suite}[${place}/${shards}]" ${label} ${suite} ${shard} ${shards})
    endforeach()
  endif()
  set(script "${script}" PARENT_SCOPE)
endfunction()

# The unit suites gathered (a list), as one test.
function(_add_batch batch)
  list(LENGTH batch count)
  if(count EQUAL 1)
    _add_suites_test("${TEST_PREFIX}${batch}" unit ${batch} 0 1)
  elseif(count GREATER 1)
    set(name "${program}[")
    set(shown 0)
    foreach(suite IN LISTS batch)
      string(LENGTH "${name}${suite}" length)
      if(shown GREATER 0 AND length GREATER BATCH_NAME_LENGTH)
        math(EXPR rest "${count} - ${shown}")
        string(APPEND name ",...+${rest}")
        break()
      endif()
      if(shown GREATER 0)
        string(APPEND name ",")
      endif()
      string(APPEND name "${suite}")
      math(EXPR shown "${shown} + 1")
    endforeach()
    _add_suites_test("${name}]" unit "${batch}" 0 1)
  endif()
  set(script "${script}" PARENT_SCOPE)
endfunction()

set(batch "")
set(batch_cases 0)
foreach(suite IN LISTS suites)
  string(REGEX REPLACE "^.*/([A-Za-z0-9_]+)/[0-9]+$" "\\1" named "${suite}")
  string(REGEX REPLACE "^([A-Za-z0-9_]+)/[0-9]+$" "\\1" named "${named}")
  string(REGEX REPLACE "^.*/" "" named "${named}")
  set(label unit)
  if(named IN_LIST fault_suites)
    set(label fault)
  endif()
  if(suite MATCHES "^DISABLED_|/DISABLED_")
    _add_suites_test("${TEST_PREFIX}${suite}" ${label} ${suite} 0 1)
    string(APPEND script "set_tests_properties([==[${TEST_PREFIX}${suite}]==] PROPERTIES DISABLED TRUE)\n")
  elseif(label STREQUAL "fault")
    _add_suite_tests(${suite} fault ${FAULT_CASES_PER_PROCESS})
  elseif(cases_${suite} GREATER UNIT_CASES_PER_PROCESS)
    _add_suite_tests(${suite} unit ${UNIT_CASES_PER_PROCESS})
  else()
    math(EXPR batch_cases "${batch_cases} + ${cases_${suite}}")
    if(batch_cases GREATER UNIT_CASES_PER_PROCESS)
      _add_batch("${batch}")
      set(batch "")
      set(batch_cases ${cases_${suite}})
    endif()
    list(APPEND batch ${suite})
  endif()
endforeach()
_add_batch("${batch}")
file(WRITE ${CTEST_FILE} "${script}")
