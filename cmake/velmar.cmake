# velmar_library(<package> SOURCES ... [DEPS ...])
#   One static library per package folder: internal/<package> -> velmar_<package>.
#   Include paths are rooted at internal/, so code includes "base/error.h".
function(velmar_library pkg)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velmar_${pkg} STATIC ${ARG_SOURCES})
  target_include_directories(velmar_${pkg} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
  target_link_libraries(velmar_${pkg} PUBLIC ${ARG_DEPS})
endfunction()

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
  target_link_libraries(${name} PRIVATE velmar_${pkg} ${ARG_DEPS} velmar_testsupport GTest::gmock GTest::gtest_main)
  set(labels unit)
  if(ARG_DATABASE)
    set(labels database)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endfunction()
