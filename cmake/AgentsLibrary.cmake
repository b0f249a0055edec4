# agents_library(<name> [DEPS <targets>...])
# A library made of every .cpp file in the calling folder. Sources are globbed so that adding a file
# needs no edit here.
function(agents_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()  # an empty folder: nothing to build yet
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# agents_test_program(<name> LIBS <targets>... [THREADED <gtest filter>])
# One GoogleTest program of the .cpp files in the calling folder, every test registered with ctest.
# The test suites matched by THREADED (a --gtest_filter expression) also carry the label "threaded",
# which the ThreadSanitizer preset runs.
function(agents_test_program name)
  cmake_parse_arguments(ARG "" "THREADED" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  if(ARG_THREADED)
    gtest_discover_tests(${name} TEST_FILTER "${ARG_THREADED}" DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "threaded")
    gtest_discover_tests(${name} TEST_FILTER "-${ARG_THREADED}" DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
