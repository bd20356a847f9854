# The CTest tests of a gtest program: its suites are listed after each build
# of the program (as gtest_discover_tests does for cases) by
# GTestSuitesList.cmake, which labels them (`fault` for a suite whose cases
# fork a child: a kill, a file-size limit, a full disk; `unit` for the
# others) and spreads them over tests: a few unit suites per process
# (--gtest_filter=A.*:B.*), a fault suite in processes of its own, a large
# suite sharded. A failing case is still named in the test's output.
set(_korvane_gtest_suites_lister ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesList.cmake)

# korvane_gtest_suites(target [TEST_PREFIX prefix] [DISCOVERY_TIMEOUT seconds])
function(korvane_gtest_suites target)
  cmake_parse_arguments(arg "" "TEST_PREFIX;DISCOVERY_TIMEOUT" "" ${ARGN})
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "korvane_gtest_suites(${target}): only TEST_PREFIX and DISCOVERY_TIMEOUT are known, "
                        "not ${arg_UNPARSED_ARGUMENTS}")
  endif()
  # A loaded machine can take longer than the default five seconds to list a
  # test program's cases; listing gets room so the build never fails on it.
  set(timeout 120)
  if(arg_DISCOVERY_TIMEOUT GREATER timeout)
    set(timeout ${arg_DISCOVERY_TIMEOUT})
  endif()
  # The sources are read for the suites that fork.
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(scanned "")
  foreach(s IN LISTS sources)
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE s)
    list(APPEND scanned ${s})
  endforeach()
  string(JOIN "|" scanned ${scanned})
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D TEST_EXECUTABLE=$<TARGET_FILE:${target}>
      -D TEST_PREFIX=${arg_TEST_PREFIX}
      -D TEST_SOURCES=${scanned}
      -D TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
      -D TIMEOUT=${timeout}
      -D CTEST_FILE=${ctest_file}
      -P ${_korvane_gtest_suites_lister}
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
