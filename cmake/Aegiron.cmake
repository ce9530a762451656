# Shared build settings and the helpers every module's CMakeLists.txt uses.
#
#   ag_library(<target> [DIRS <dir>...] [DEPS <target-or-lib>...] [PRIVATE_DEPS ...])
#       A static library of every *.c / *.cpp directly inside the module folder (or DIRS, relative
#       to it). Headers are included by their path from the repository root.
#   ag_executable(<target> [DIRS ...] [DEPS ...] [OUTPUT_NAME <name>])
#   ag_tests(<prefix> [DIRS ...] [DEPS ...])
#       One GoogleTest executable of tests/*.cpp; CTest names are "<prefix>.<Suite>.<Case>".
#   ag_python_tests(<prefix> [ENVIRONMENT <NAME=value>...])
#       One CTest "<prefix>.<name>" per tests/test_<name>.py, run with Debian's python3 from tests/.

add_library(aegiron_settings INTERFACE)
target_include_directories(aegiron_settings INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_compile_options(aegiron_settings INTERFACE -Wall -Wextra)
# Tests learn where the tree and the build are from one generated header, "aegiron_build_paths.h"
# (AEGIRON_SOURCE_DIR, AEGIRON_BINARY_DIR), which only the sources that need them include: every
# other object depends on nothing but its sources, so a compiler cache serves every checkout.
configure_file(${CMAKE_CURRENT_LIST_DIR}/aegiron_build_paths.h.in ${PROJECT_BINARY_DIR}/generated/aegiron_build_paths.h @ONLY)
add_library(aegiron_test_settings INTERFACE)
if(AEGIRON_SANITIZE)
  target_compile_options(aegiron_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(aegiron_settings INTERFACE -fsanitize=address,undefined)
endif()
option(AEGIRON_TSAN "Build with ThreadSanitizer (the concurrency tests of the platform layer)" OFF)
if(AEGIRON_TSAN)
  target_compile_options(aegiron_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(aegiron_settings INTERFACE -fsanitize=thread)
endif()
if(AEGIRON_FUZZ)
  # Coverage feedback for the fuzzers in every library they link.
  target_compile_options(aegiron_settings INTERFACE -fsanitize=fuzzer-no-link)
endif()
find_package(Threads REQUIRED)
target_link_libraries(aegiron_settings INTERFACE Threads::Threads)

find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)

function(_ag_collect out)
  set(files)
  foreach(d IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS
      "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c")
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(ag_library target)
  cmake_parse_arguments(A "" "" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_DIRS)
    set(A_DIRS .)
  endif()
  _ag_collect(srcs ${A_DIRS})
  if(NOT srcs)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE aegiron_settings ${A_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_link_libraries(${target} PUBLIC aegiron_settings ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

function(ag_executable target)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "DIRS;DEPS" ${ARGN})
  if(NOT A_DIRS)
    set(A_DIRS .)
  endif()
  _ag_collect(srcs ${A_DIRS})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE aegiron_settings ${A_DEPS})
  if(A_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

function(ag_tests prefix)
  cmake_parse_arguments(A "SANITIZE" "" "DIRS;DEPS;PROPERTIES" ${ARGN})
  if(NOT A_DIRS)
    set(A_DIRS tests)
  endif()
  # One label: a list would be split apart on its way through gtest_discover_tests.
  set(labels ${prefix})
  if(A_SANITIZE)
    set(labels sanitize)
  endif()
  _ag_collect(srcs ${A_DIRS})
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "." "_" target "test_${prefix}")
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE aegiron_settings aegiron_test_settings ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "AEGIRON_TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}" LABELS "${labels}" ${A_PROPERTIES})
  if(A_SANITIZE)
    set_property(GLOBAL APPEND PROPERTY AEGIRON_SANITIZE_TARGETS ${target})
  endif()
endfunction()

set(AEGIRON_FUZZ_SECONDS "" CACHE STRING "Upper bound in seconds on each fuzz target's run (empty: each target's own)")

# A libFuzzer target (clang only, AEGIRON_FUZZ=ON). Its CTest entry runs it for a bounded time
# on its seed corpus: ag_fuzzer(<target> SOURCES ... DEPS ... [SECONDS n] [CORPUS dir])
function(ag_fuzzer target)
  cmake_parse_arguments(A "" "SECONDS;CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT AEGIRON_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  # A run can bound every target at once (the CI run does, to stay within its time).
  if(AEGIRON_FUZZ_SECONDS AND A_SECONDS GREATER AEGIRON_FUZZ_SECONDS)
    set(A_SECONDS ${AEGIRON_FUZZ_SECONDS})
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE aegiron_settings ${A_DEPS})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set(corpus ${PROJECT_BINARY_DIR}/fuzz/${target}.corpus)
  set(seeds)
  if(A_CORPUS)
    set(seeds ${A_CORPUS})
  endif()
  set_property(GLOBAL APPEND PROPERTY AEGIRON_SANITIZE_TARGETS ${target})
  add_test(NAME fuzz.${target}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
      sh -c "mkdir -p '${corpus}' && exec '$<TARGET_FILE:${target}>' -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -timeout=10 '${corpus}' ${seeds}")
  set_tests_properties(fuzz.${target} PROPERTIES LABELS "fuzz;sanitize")
endfunction()

# The Python test servers under peers/ run with Debian's interpreter (its python3-cryptography).
find_program(AEGIRON_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT AEGIRON_PYTHON3)
  find_program(AEGIRON_PYTHON3 python3 REQUIRED)
endif()

function(ag_python_tests prefix)
  cmake_parse_arguments(A "" "" "ENVIRONMENT" ${ARGN})
  set(environment PYTHONDONTWRITEBYTECODE=1 ${A_ENVIRONMENT})
  file(GLOB scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.py)
  foreach(script IN LISTS scripts)
    get_filename_component(module ${script} NAME_WE)
    string(REGEX REPLACE "^test_" "" name ${module})
    add_test(NAME ${prefix}.${name} COMMAND ${AEGIRON_PYTHON3} -B -m unittest -v ${module}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    set_tests_properties(${prefix}.${name} PROPERTIES LABELS ${prefix} TIMEOUT 120
                         ENVIRONMENT "${environment}")
  endforeach()
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt, in name order.
# Folders that several pieces of work grow independently (components, channel, crash SDK) use it,
# so a new subfolder needs no edit of its parent.
function(ag_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(c IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${c}/CMakeLists.txt)
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()
