# velmar_library(<package> SOURCES ... [DEPS ...])
#   One static library per package folder: internal/<package> -> velmar_<package>.
#   Include paths are rooted at internal/, so code includes "base/error.h".
function(velmar_library pkg)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velmar_${pkg} STATIC ${ARG_SOURCES})
  target_include_directories(velmar_${pkg} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
  target_link_libraries(velmar_${pkg} PUBLIC ${ARG_DEPS})
  if(VELMAR_PCH)
    target_precompile_headers(velmar_${pkg} REUSE_FROM velmar_pch_lib)
  endif()
endfunction()

# The heavy headers most files include, precompiled once for all libraries
# and once for all test binaries when VELMAR_PCH is on.
set(VELMAR_PCH_HEADERS <string> <vector> <map> <memory> <functional> <optional> <mutex> <chrono>
    <nlohmann/json.hpp> <fmt/format.h>)
if(VELMAR_PCH)
  add_library(velmar_pch_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_stub.cpp)
  target_link_libraries(velmar_pch_lib PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(velmar_pch_lib PRIVATE ${VELMAR_PCH_HEADERS})
  if(VELMAR_BUILD_TESTS)
    add_library(velmar_pch_test STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_stub.cpp)
    target_link_libraries(velmar_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gmock GTest::gtest)
    target_precompile_headers(velmar_pch_test PRIVATE ${VELMAR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# Test processes per binary where one would be the long pole of a parallel
# run (the slowest binaries of the ASan tree, measured; the rest run as one
# process): package=shards.
# The serve mode's binaries share its former ten shards by their cases.
set(VELMAR_TEST_SHARDS server=2 server_turns=3 server_org=2 server_tasks=1 server_admin=1 server_workflows=1 runtime=4 store=4 weftmap=4 tools=3 mcp=2 weftmap_code=2 clirunner=2 cli=2)
# Test files with one case that outlasts whole shards (package=file): each
# becomes a test binary of its own, velmar_<package>_<file stem>, that CTest
# starts before every other test. In a shard it ran last and alone, since
# which shard holds it changes with every case added.
set(VELMAR_TEST_SOLO server=malformed_bodies_test.cpp)

# velmar_test(<package> SOURCES ... [DEPS ...] [DATABASE] [SHARDS n])
#   One GoogleTest executable per package, run by CTest as SHARDS processes
#   (default: VELMAR_TEST_SHARDS, else 1), each running its share of the cases one after another
#   (gtest's sharding: case i goes to shard i mod n). A case still gets its
#   own database, temp folder and fixture; only process-wide state is shared,
#   so a test that changes any (environment, working folder, signal
#   handlers) puts it back. Shards are named <binary> or <binary>/<i>of<n>;
#   scripts/run-tests.sh names the failed cases inside them. With
#   VELMAR_CTEST_PER_CASE every case is a CTest test of its own instead
#   (ctest -R Suite.Case), one process each. A file of VELMAR_TEST_SOLO
#   builds a binary of its own with the same libraries, compile definitions
#   and dependencies as the package's.
#   DATABASE marks tests that need the private PostgreSQL server (DATABASE_URL).
function(velmar_test pkg)
  cmake_parse_arguments(ARG "DATABASE" "SHARDS" "SOURCES;DEPS" ${ARGN})
  if(NOT VELMAR_BUILD_TESTS)
    return()
  endif()
  set(name velmar_${pkg}_test)
  set(labels unit)
  if(ARG_DATABASE)
    set(labels database)
  endif()
  set(solo_sources)
  foreach(entry IN LISTS VELMAR_TEST_SOLO)
    if(entry MATCHES "^${pkg}=(.+)$")
      foreach(src IN LISTS ARG_SOURCES)
        get_filename_component(file ${src} NAME)
        if(file STREQUAL CMAKE_MATCH_1)
          list(APPEND solo_sources ${src})
        endif()
      endforeach()
    endif()
  endforeach()
  if(solo_sources)
    list(REMOVE_ITEM ARG_SOURCES ${solo_sources})
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
    foreach(entry IN LISTS VELMAR_TEST_SHARDS)
      if(entry MATCHES "^${pkg}=([0-9]+)$")
        set(ARG_SHARDS ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endif()
  velmar_test_binary(${name} "${ARG_SOURCES}" "velmar_${pkg};${ARG_DEPS}" ${labels} ${ARG_SHARDS} 0)
  foreach(src IN LISTS solo_sources)
    get_filename_component(stem ${src} NAME_WE)
    set(solo velmar_${pkg}_${stem})
    velmar_test_binary(${solo} "${src}" "velmar_${pkg};${ARG_DEPS}" ${labels} 1 1000000)
    # What the package's binary gets later (paths of programs it runs, the
    # programs built first) reaches this one too.
    target_compile_definitions(${solo} PRIVATE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
    add_dependencies(${solo} ${name})
  endforeach()
endfunction()

# velmar_tsan_case_regex(OUT SEPARATOR): the positive part of the gtest
# filter VELMAR_TSAN_TESTS as a regular expression: '*' any run, '?' one
# character, ':' between alternatives, and the '.' between suite and case
# as SEPARATOR.
function(velmar_tsan_case_regex out separator)
  string(REGEX REPLACE "-.*$" "" filter "${VELMAR_TSAN_TESTS}")
  string(REPLACE "." "@separator@" filter "${filter}")
  string(REPLACE "*" ".*" filter "${filter}")
  string(REPLACE "?" "." filter "${filter}")
  string(REPLACE ":" "|" filter "${filter}")
  string(REPLACE "@separator@" "${separator}" filter "${filter}")
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# velmar_mark_tsan_cases(NAME SOURCES): adds the test binary NAME to the
# build's list of binaries with cases of the gtest filter VELMAR_TSAN_TESTS
# (the global property VELMAR_TSAN_TEST_TARGETS, which the target
# velmar_tsan_tests builds), so a new package's concurrency tests reach the
# ThreadSanitizer run without a list kept by hand. A case is read from its
# TEST line (Suite.Name) as gtest names it.
function(velmar_mark_tsan_cases name sources)
  velmar_tsan_case_regex(filter "\\.")
  set(test_line "^ *(TYPED_)?TEST(_F|_P)?\\( *([A-Za-z0-9_]+) *, *([A-Za-z0-9_]+).*$")
  foreach(src IN LISTS sources)
    file(STRINGS ${src} lines REGEX "${test_line}")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "${test_line}" "\\3.\\4" case "${line}")
      if(case MATCHES "^(${filter})$")
        set_property(GLOBAL APPEND PROPERTY VELMAR_TSAN_TEST_TARGETS ${name})
        return()
      endif()
    endforeach()
  endforeach()
endfunction()

# velmar_test_binary(NAME SOURCES LIBRARIES LABEL SHARDS EXTRA_COST): one
# test executable and its CTest tests (see velmar_test).
function(velmar_test_binary name sources libraries labels shards extra_cost)
  add_executable(${name} ${sources})
  if(VELMAR_TEST_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${VELMAR_TEST_COMPILE_OPTIONS})
  endif()
  if(VELMAR_TEST_LINK_OPTIONS)
    target_link_options(${name} PRIVATE ${VELMAR_TEST_LINK_OPTIONS})
  endif()
  if(VELMAR_PCH)
    target_precompile_headers(${name} REUSE_FROM velmar_pch_test)
  endif()
  target_link_libraries(${name} PRIVATE ${libraries} velmar_testsupport GTest::gmock GTest::gtest_main)
  # Every test binary with what it links, for the programs' folders that
  # hand their binary to the tests which run it (cmd/velmar).
  set_property(GLOBAL APPEND PROPERTY VELMAR_TEST_BINARIES ${name})
  set_property(TARGET ${name} PROPERTY VELMAR_LINKED "${libraries}")
  if(VELMAR_TSAN)
    velmar_mark_tsan_cases(${name} "${sources}")
  endif()
  set(environment "VELMAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(VELMAR_CTEST_PER_CASE)
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS "${labels}" TIMEOUT 300 ENVIRONMENT "${environment}"
      DISCOVERY_TIMEOUT 60)
    return()
  endif()
  # CTest starts the costliest tests first; until it has timings of its own
  # (a fresh folder) the cost is the shard's share of the TEST lines.
  set(cases 0)
  foreach(src IN LISTS sources)
    file(STRINGS ${src} tests REGEX "^ *(TYPED_)?TEST(_F|_P)?\\(")
    list(LENGTH tests count)
    math(EXPR cases "${cases} + ${count}")
  endforeach()
  math(EXPR cost "${cases} / ${shards} + 1 + ${extra_cost}")
  foreach(shard RANGE 1 ${shards})
    set(test_name ${name})
    if(shards GREATER 1)
      set(test_name ${name}/${shard}of${shards})
    endif()
    math(EXPR index "${shard} - 1")
    add_test(NAME ${test_name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # The timeout only ends a hang: each case bounds its own waits. The
    # results file (test-results/ of the build folder) gives run-tests.sh the
    # cases and their outcomes.
    set_tests_properties(${test_name} PROPERTIES LABELS "${labels}" TIMEOUT 1200 COST ${cost}
      ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index};GTEST_OUTPUT=xml:${CMAKE_BINARY_DIR}/test-results/${name}-${shard}.xml")
  endforeach()
endfunction()

# velmar_package(<package> [DEPS ...] [TEST_DEPS ...] [FOLDERS ...] [DATABASE] [TEST_SHARDS n])
#   The usual package: every *.cpp of the folder but *_test.cpp builds the
#   library, every *_test.cpp the package's test binary. Files are found at
#   configure time (CONFIGURE_DEPENDS re-checks the folder on each build).
#   FOLDERS names subfolders whose files belong to the same library and test
#   binary (clirunner's drivers/claude ...). TEST_SHARDS: see velmar_test.
function(velmar_package pkg)
  cmake_parse_arguments(ARG "DATABASE" "TEST_SHARDS" "DEPS;TEST_DEPS;FOLDERS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(folder IN LISTS ARG_FOLDERS)
    file(GLOB folder_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND all_sources ${folder_sources})
  endforeach()
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(NOT lib_sources)
    message(STATUS "velmar: package ${pkg} has no sources yet; skipped")
    return()
  endif()
  # The ThreadSanitizer tree runs only the threaded tests: it compiles only
  # the test files that hold one, and configures again when a test file
  # changes (a file may gain its first such test).
  if(VELMAR_TSAN AND test_sources)
    # A TEST line with the filter's text anywhere after "TEST(": a superset
    # of the files holding a case of it.
    velmar_tsan_case_regex(cases ".*")
    set(threaded "^ *(TYPED_)?TEST(_F|_P)?\\(.*(${cases})")
    set(threaded_sources)
    foreach(src IN LISTS test_sources)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
      file(STRINGS ${src} hits REGEX "${threaded}" LIMIT_COUNT 1)
      if(hits)
        list(APPEND threaded_sources ${src})
      endif()
    endforeach()
    set(test_sources ${threaded_sources})
  endif()
  velmar_library(${pkg} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  if(test_sources)
    set(test_options)
    if(ARG_DATABASE)
      list(APPEND test_options DATABASE)
    endif()
    if(ARG_TEST_SHARDS)
      list(APPEND test_options SHARDS ${ARG_TEST_SHARDS})
    endif()
    velmar_test(${pkg} SOURCES ${test_sources} DEPS ${ARG_TEST_DEPS} ${test_options})
  endif()
endfunction()
