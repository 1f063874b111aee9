# Shared build settings and the small helpers every module's CMakeLists uses.

set(QUILLET_WARNINGS -Wall -Wextra)
# Lock contracts (common/thread_annotations.h) are checked wherever clang builds; the clang step
# of scripts/test.sh makes a broken one an error.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QUILLET_WARNINGS -Wthread-safety)
endif()

# __FILE__ names sources relative to the project root ("bridge/documents.cpp"): check messages
# reach peers and must not change with the build folder. ccache (with base_dir) hands the
# compiler source paths relative to the build folder, hence the second map.
add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
file(RELATIVE_PATH _quillet_source_from_build "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" _quillet_source_from_build "${_quillet_source_from_build}")
if(NOT _quillet_source_from_build STREQUAL "" AND NOT IS_ABSOLUTE "${_quillet_source_from_build}")
  add_compile_options("-fmacro-prefix-map=${_quillet_source_from_build}/=")
endif()

if(QUILLET_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUILLET_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUILLET_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUILLET_SANITIZE must be empty, address or thread")
endif()
if(QUILLET_FUZZ)
  # Everything is instrumented for coverage; only the fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quillet_library(name SOURCES ... DEPS ...): one module = one static library whose public
# headers are included by path from the repository root.
function(quillet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUILLET_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quillet_test(name SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary registered with CTest,
# linked with the shared test helpers (tests/support/: temporary folders, files, bounded waits).
# Label "concurrent" marks tests that the ThreadSanitizer run takes, "e2e" the end-to-end ones.
function(quillet_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(QUILLET_FUZZ OR NOT QUILLET_TESTS)
    return()  # the fuzz build makes the fuzz targets only; a build without tests none
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUILLET_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quillet_test_support GTest::gtest GTest::gmock
    GTest::gtest_main)
  # gtest_discover_tests passes a property value through unquoted, so a test carries one
  # label: the first given (e.g. "concurrent"), else "unit".
  set(_label unit)
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 _label)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${_label})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/VersionInfo.cmake)
