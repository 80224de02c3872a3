# kvoril_component(NAME [RECURSIVE] DEPS <targets...>)
# Builds the folder's *.cc (except *_test.cc) into static library NAME, and its *_test.cc into
# one test binary NAME_test registered with CTest. Include paths are rooted at src/. RECURSIVE
# takes the sources of every subfolder too, for components whose modules nest in folders.
set_property(GLOBAL PROPERTY KVORIL_COMPONENTS "")

function(kvoril_component name)
  cmake_parse_arguments(ARG "RECURSIVE" "" "DEPS;TEST_DEPS" ${ARGN})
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
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 900 LABELS ${name})
  endif()
endfunction()
