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
target_link_options(newline_parallel PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/newline_parallel.map")
set_property(TARGET newline_parallel APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/newline_parallel.map)
newline_warnings(newline_parallel)

# Tests: tests/parallel*_test.cpp and tests/records*_test.cpp are picked up by
# tests/CMakeLists.txt; the ones that call the C interface link the library.
foreach(name parallel_test select_parallel_test)
  if(TARGET ${name})
    target_link_libraries(${name} PRIVATE newline_parallel Threads::Threads)
    target_compile_definitions(${name} PRIVATE NEWLINE_PARALLEL_LIBRARY_PATH="$<TARGET_FILE:newline_parallel>")
  endif()
endforeach()

if(NEWLINE_BUILD_EXAMPLES)
  # Compiled as C when a C compiler is there (the header is C), else as C++.
  include(CheckLanguage)
  check_language(C)
  if(CMAKE_C_COMPILER)
    enable_language(C)
  else()
    set_source_files_properties(${PROJECT_SOURCE_DIR}/examples/parallel_count.c PROPERTIES LANGUAGE CXX)
  endif()
  add_executable(parallel_count ${PROJECT_SOURCE_DIR}/examples/parallel_count.c)
  target_link_libraries(parallel_count PRIVATE newline_parallel)
  # Linked by the C++ driver, with the C++ flags: a sanitizer build's runtime
  # (from CMAKE_CXX_FLAGS) then comes first, as the library needs.
  set_target_properties(parallel_count PROPERTIES LINKER_LANGUAGE CXX)
  newline_warnings(parallel_count)
  if(NEWLINE_BUILD_TESTS)
    add_test(NAME example.parallel_count
      COMMAND parallel_count ${PROJECT_SOURCE_DIR}/examples/data/sample-array.json 4)
    set_tests_properties(example.parallel_count PROPERTIES PASS_REGULAR_EXPRESSION "^[0-9]+ records\n" LABELS example)
  endif()
endif()

# Installed beside libnewline: the library with its SONAME links and header,
# in the `newline` CMake package (newline::newline_parallel) and as
# newline-parallel.pc, written while installing so that it names the real
# prefix.
install(TARGETS newline_parallel
  EXPORT newlineTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(CODE "
  set(_nlp_pc_in [[${CMAKE_CURRENT_LIST_DIR}/newline-parallel.pc.in]])
  set(_nlp_pc_out [[${CMAKE_CURRENT_BINARY_DIR}/newline-parallel.pc]])
  set(_nlp_pc_version [[${PROJECT_VERSION}]])
  set(_nlp_pc_libdir [[${CMAKE_INSTALL_LIBDIR}]])
  set(_nlp_pc_includedir [[${CMAKE_INSTALL_INCLUDEDIR}]])
")
install(CODE [[
  foreach(_nlp_kind libdir includedir)
    if(NOT IS_ABSOLUTE "${_nlp_pc_${_nlp_kind}}")
      set(_nlp_pc_${_nlp_kind} "\${prefix}/${_nlp_pc_${_nlp_kind}}")
    endif()
  endforeach()
  set(_nlp_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  configure_file("${_nlp_pc_in}" "${_nlp_pc_out}" @ONLY)
]])
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/newline-parallel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The benchmarks beside a parallel read-only pass (bench/parallel_bench.sh).
if(NEWLINE_BUILD_BENCHMARKS)
  add_executable(parallel_bench ${PROJECT_SOURCE_DIR}/bench/parallel_bench.cpp)
  target_link_libraries(parallel_bench PRIVATE newline_parallel Threads::Threads)
  newline_warnings(parallel_bench)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(parallel_bench PRIVATE -Wno-restrict)  # GCC bug 105329 in std::string concatenation
  endif()
  # The summary pass and the record pass alone, on one thread.
  add_executable(passes_bench ${PROJECT_SOURCE_DIR}/bench/passes_bench.cpp)
  target_include_directories(passes_bench PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  newline_warnings(passes_bench)
endif()

# End to end against Python's json through ctypes (Debian's /usr/bin/python3
# unless Python3_EXECUTABLE says otherwise). Not in sanitizer builds: the
# interpreter cannot load a library built with a sanitizer runtime.
if(NEWLINE_BUILD_TESTS AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    add_test(NAME parallel.python_json
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/parallel_python_check.py
              $<TARGET_FILE:newline_parallel> ${PROJECT_SOURCE_DIR}/examples/data)
    set_tests_properties(parallel.python_json PROPERTIES PASS_REGULAR_EXPRESSION "^ok\n" LABELS planner)
  endif()
endif()
