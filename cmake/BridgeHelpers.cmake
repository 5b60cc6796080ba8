# bridge_library(name SOURCES a.cc b.cc DEPS other libs)
# One static library per module; its folder's headers are reached as "folder/file.h".
function(bridge_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# bridge_test(name SOURCES a_test.cc DEPS libs [E2E] [TIMEOUT s] [COST s] [LABELS l] [FIXTURES f])
# — one GoogleTest program, its cases registered one by one with CTest; FIXTURES names the CTest
# fixtures (setup tests) every case requires. Its cases are labelled with the folder of its first
# source (links, actions, e2e, ...) unless LABELS names another. COST is about how many seconds its
# longest case takes: a parallel CTest starts the costliest first, so that a long case does not
# start last and run alone (CTest's own timings take over after a first run in a build dir).
function(bridge_test name)
  if(NOT BRIDGE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "E2E" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  target_compile_definitions(${name} PRIVATE BRIDGE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(ARG_E2E)
    # End-to-end tests run the real binary.
    target_compile_definitions(${name} PRIVATE BRIDGE_BINARY_PATH="$<TARGET_FILE:opqbridge>")
    add_dependencies(${name} opqbridge)
  endif()
  if(NOT ARG_LABELS)
    list(GET ARG_SOURCES 0 firstSource)
    get_filename_component(sourceDir "${CMAKE_CURRENT_SOURCE_DIR}/${firstSource}" DIRECTORY)
    get_filename_component(ARG_LABELS "${sourceDir}" NAME)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  set(fixtureProperties)
  if(ARG_FIXTURES)
    set(fixtureProperties FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST} LABELS "${ARG_LABELS}" ${fixtureProperties})
endfunction()
