# Run after a test program is built: lists its tests and writes one CTest entry per test suite,
# "<folder>.<Suite>", which runs that suite's tests in one process. A test program of the checked build
# takes a quarter of a second to start and end doing nothing, which over a process per test was minutes
# of a two-core run; a failure still names its test in GoogleTest's output.
#   -D PROGRAM=<path> -D PREFIX=<folder> -D TIMEOUT=<seconds per test> -D WORKING_DIRECTORY=<path> -D OUTPUT=<file>
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  # A suite's line starts at the margin and ends in its dot (a typed or parameterized suite's in a
  # comment after it); its tests follow, indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(suite AND line MATCHES "^  [^ ]")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  # A suite of disabled tests only, as GoogleTest itself would, is left out.
  if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
    continue()
  endif()
  # Each test keeps the time it had as an entry of its own, up to a limit that still ends a hung suite
  # well inside a CI run.
  math(EXPR limit "${TIMEOUT} * ${count_${suite}}")
  if(limit GREATER 1200)
    set(limit 1200)
  endif()
  string(APPEND script
    "add_test([=[${PREFIX}.${suite}]=] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([=[${PREFIX}.${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] TIMEOUT ${limit})\n")
endforeach()
file(WRITE "${OUTPUT}" "${script}")
