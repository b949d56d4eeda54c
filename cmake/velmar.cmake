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

# velmar_test(<package> SOURCES ... [DEPS ...] [DATABASE])
#   One GoogleTest executable per package, registered test by test with CTest.
#   DATABASE marks tests that need the private PostgreSQL server (DATABASE_URL).
function(velmar_test pkg)
  cmake_parse_arguments(ARG "DATABASE" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VELMAR_BUILD_TESTS)
    return()
  endif()
  set(name velmar_${pkg}_test)
  add_executable(${name} ${ARG_SOURCES})
  if(VELMAR_TEST_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${VELMAR_TEST_COMPILE_OPTIONS})
  endif()
  if(VELMAR_TEST_LINK_OPTIONS)
    target_link_options(${name} PRIVATE ${VELMAR_TEST_LINK_OPTIONS})
  endif()
  if(VELMAR_PCH)
    target_precompile_headers(${name} REUSE_FROM velmar_pch_test)
  endif()
  target_link_libraries(${name} PRIVATE velmar_${pkg} ${ARG_DEPS} velmar_testsupport GTest::gmock GTest::gtest_main)
  set(labels unit)
  if(ARG_DATABASE)
    set(labels database)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT 300 ENVIRONMENT "VELMAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# velmar_package(<package> [DEPS ...] [TEST_DEPS ...] [FOLDERS ...] [DATABASE])
#   The usual package: every *.cpp of the folder but *_test.cpp builds the
#   library, every *_test.cpp the package's test binary. Files are found at
#   configure time (CONFIGURE_DEPENDS re-checks the folder on each build).
#   FOLDERS names subfolders whose files belong to the same library and test
#   binary (clirunner's drivers/claude ...).
function(velmar_package pkg)
  cmake_parse_arguments(ARG "DATABASE" "" "DEPS;TEST_DEPS;FOLDERS" ${ARGN})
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
  velmar_library(${pkg} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  if(test_sources)
    if(ARG_DATABASE)
      velmar_test(${pkg} SOURCES ${test_sources} DEPS ${ARG_TEST_DEPS} DATABASE)
    else()
      velmar_test(${pkg} SOURCES ${test_sources} DEPS ${ARG_TEST_DEPS})
    endif()
  endif()
endfunction()
