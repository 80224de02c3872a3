# kvoril_component(NAME [RECURSIVE] DEPS <targets...> [TEST_DEPS <targets...>]
#                  [UNITY_SKIP <sources...>])
# Builds the folder's *.cc (except *_test.cc) into static library NAME, and its *_test.cc into
# one test binary NAME_test registered with CTest. Include paths are rooted at src/. RECURSIVE
# takes the sources of every subfolder too, for components whose modules nest in folders.
# UNITY_SKIP names sources (relative to the folder) that compile alone even in a unity build.
set_property(GLOBAL PROPERTY KVORIL_COMPONENTS "")

# The build's cost is parsing the same headers and compiling the same inline and template code
# again in every unit: the libraries share one precompiled header and so do the test binaries,
# and sources compile in unity batches. Library batches stay small, since touching one source
# recompiles its batch; test sources build unoptimised and batch more.
option(KVORIL_PCH "Precompiled headers for the component libraries and test binaries" ON)
option(KVORIL_UNITY "Compile the sources of a component in unity batches" ON)
set(KVORIL_UNITY_BATCH_SIZE 16 CACHE STRING "Test sources per unity unit")
set(KVORIL_UNITY_LIB_BATCH_SIZE 4 CACHE STRING "Library sources per unity unit (1: none)")
if(KVORIL_UNITY)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()

# The headers most units include, and nothing heavy that few of them use: every unit loads the
# whole precompiled header. Angle brackets keep the generated header free of absolute paths, so
# ccache can share it across checkouts.
set(kvoril_pch_lib_headers
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <condition_variable> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <expected> <filesystem> <functional> <limits> <map>
  <memory> <mutex> <optional> <set> <shared_mutex> <span> <string> <string_view> <system_error>
  <thread> <tuple> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <cerrno> <fcntl.h> <unistd.h> <sys/stat.h>
  <fmt/format.h> <nlohmann/json_fwd.hpp>
  <base/result.h> <base/sync.h> <base/thread.h> <base/text.h>)
set(kvoril_pch_test_headers ${kvoril_pch_lib_headers}
  <gtest/gtest.h> <nlohmann/json.hpp> <random> <fstream> <sstream> <sys/wait.h> <signal.h>)

# Every unit must see the same macros as the precompiled header it loads, or GCC ignores it;
# -pthread (which defines _REENTRANT) comes with some dependencies only, so every unit gets it.
add_compile_options(-pthread)

if(KVORIL_PCH)
  set(kvoril_pch_anchor "${CMAKE_BINARY_DIR}/kvoril_pch_anchor.cc")
  if(NOT EXISTS "${kvoril_pch_anchor}")
    file(WRITE "${kvoril_pch_anchor}" "// Compiles the shared precompiled headers.\n")
  endif()
  add_library(kvoril_pch_lib OBJECT "${kvoril_pch_anchor}")
  target_include_directories(kvoril_pch_lib PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(kvoril_pch_lib PRIVATE kv::fmt kv::json kv::threads)
  target_precompile_headers(kvoril_pch_lib PRIVATE ${kvoril_pch_lib_headers})

  add_library(kvoril_pch_test OBJECT "${kvoril_pch_anchor}")
  target_include_directories(kvoril_pch_test PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(kvoril_pch_test PRIVATE kv::fmt kv::json kv::threads kv::gtest)
  target_compile_options(kvoril_pch_test PRIVATE -O0)
  target_precompile_headers(kvoril_pch_test PRIVATE ${kvoril_pch_test_headers})
endif()

# Unity batches of at most `size` sources, packed at configure time so that no two sources of a
# batch define the same file-scope name (see unity_groups.py). A new source reconfigures (the
# globs); an edit that gives a source a name its batch already has shows as a redefinition in
# the unity unit until the next configure (`cmake build`) packs the batches again. Making every
# source a configure dependency instead would reconfigure on every edit.
function(kvoril_unity_groups target size sources skip)
  foreach(src IN LISTS skip)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
  endforeach()
  execute_process(
    COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/unity_groups.py"
      ${size} ${sources}
    OUTPUT_VARIABLE packing OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" packing "${packing}")
  foreach(line IN LISTS packing)
    string(REGEX MATCH "^([0-9]+) (.*)$" _ "${line}")
    set_source_files_properties("${CMAKE_MATCH_2}" TARGET_DIRECTORY ${target} PROPERTIES
      UNITY_GROUP "${target}_${CMAKE_MATCH_1}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A pasted source counts as a header to GCC, which then warns of its own file-local types.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

function(kvoril_component name)
  cmake_parse_arguments(ARG "RECURSIVE" "" "DEPS;TEST_DEPS;UNITY_SKIP" ${ARGN})
  set(glob GLOB)
  if(ARG_RECURSIVE)
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  file(${glob} tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(KVORIL_PCH)
      target_precompile_headers(${name} REUSE_FROM kvoril_pch_lib)
    endif()
    if(KVORIL_UNITY AND KVORIL_UNITY_LIB_BATCH_SIZE GREATER 1)
      kvoril_unity_groups(${name} ${KVORIL_UNITY_LIB_BATCH_SIZE} "${srcs}" "${ARG_UNITY_SKIP}")
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY KVORIL_COMPONENTS ${name})
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} kv::gtest)
    # Test sources are template-heavy (GoogleTest, JSON) and run code that lives in the optimised
    # libraries; compiling them unoptimised cuts the build's largest cost.
    target_compile_options(${name}_test PRIVATE -O0)
    target_compile_definitions(${name}_test PRIVATE
      KVORIL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KVORIL_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    if(KVORIL_PCH)
      target_precompile_headers(${name}_test REUSE_FROM kvoril_pch_test)
    endif()
    if(KVORIL_UNITY)
      kvoril_unity_groups(${name}_test ${KVORIL_UNITY_BATCH_SIZE} "${tests}" "${ARG_UNITY_SKIP}")
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 900 LABELS ${name})
  endif()
  foreach(src IN LISTS ARG_UNITY_SKIP)
    set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/${src}" PROPERTIES
      SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# kvoril_python_suite(<test name> <module> <directory>)
# A Python unittest module as a CTest test, run by tests/run_unittest.py from <directory>: a
# suite that skips every case shows as skipped, and with CI=true any skip fails it.
function(kvoril_python_suite name module dir)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/run_unittest.py ${module}
    WORKING_DIRECTORY ${dir})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# kvoril_missing_peer_test(<test name> <why>)
# Stands for a test that cannot be registered because its peer program is missing on this
# machine: it shows as skipped in ctest, and with CI=true it fails, saying why.
function(kvoril_missing_peer_test name why)
  add_test(NAME ${name} COMMAND sh -c
    "echo \"$0\" >&2; case \"$CI\" in [Tt][Rr][Uu][Ee]) echo 'with CI=true a missing peer fails' >&2; exit 1;; esac; exit 77"
    "${why}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
