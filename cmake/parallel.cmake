# libnewline_parallel: exact record boundaries found by many threads, with a C
# interface (include/newline_parallel.h). It compiles the library's internal
# headers into its own translation unit. Included from the top-level
# CMakeLists.txt after the subdirectories, so that it can add its tests,
# example, benchmark and fuzz target to theirs.

find_package(Threads REQUIRED)

add_library(newline_parallel SHARED ${PROJECT_SOURCE_DIR}/src/parallel.cpp)
add_library(newline::newline_parallel ALIAS newline_parallel)
target_include_directories(newline_parallel PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(newline_parallel PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(newline_parallel PRIVATE NEWLINE_PARALLEL_BUILDING_LIBRARY)
target_link_libraries(newline_parallel PRIVATE Threads::Threads)
set_target_properties(newline_parallel PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  PUBLIC_HEADER include/newline_parallel.h)
newline_warnings(newline_parallel)

# Tests: tests/parallel*_test.cpp and tests/records*_test.cpp are picked up by
# tests/CMakeLists.txt; the ones that call the C interface link the library.
foreach(name parallel_test)
  if(TARGET ${name})
    target_link_libraries(${name} PRIVATE newline_parallel Threads::Threads)
    target_compile_definitions(${name} PRIVATE NEWLINE_PARALLEL_LIBRARY_PATH="$<TARGET_FILE:newline_parallel>")
  endif()
endforeach()

if(NEWLINE_BUILD_EXAMPLES)
  add_executable(parallel_count ${PROJECT_SOURCE_DIR}/examples/parallel_count.c)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/examples/parallel_count.c PROPERTIES LANGUAGE CXX)
  target_link_libraries(parallel_count PRIVATE newline_parallel)
  newline_warnings(parallel_count)
  if(NEWLINE_BUILD_TESTS)
    add_test(NAME example.parallel_count
      COMMAND parallel_count ${PROJECT_SOURCE_DIR}/examples/data/sample-array.json 4)
    set_tests_properties(example.parallel_count PROPERTIES PASS_REGULAR_EXPRESSION "^[0-9]+ records\n")
  endif()
endif()
