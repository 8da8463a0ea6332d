# halyx_package(<name> [DEPS <targets...>] [TEST_DEPS <targets...>] [NO_UNITY])
#
# Builds the package in the current directory as the library halyx_<name>: every
# *.cpp except *_test.cpp is a source. Every *_test.cpp goes into one test
# program, halyx_<name>_test, whose GoogleTest cases are registered with CTest.
# Includes are written from the repository root ("internal/errs/errs.h").
# Every target of the project compiles with the same definitions, so that one
# precompiled header serves them all (a header compiled with other macros would
# be ignored).
add_library(halyx_flags INTERFACE)
target_include_directories(halyx_flags INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(halyx_flags INTERFACE Boost::json Boost::url fmt::fmt Threads::Threads)

# The shared convention packages, which every other target links.
set(HALYX_BASE_PACKAGES errs ctx textfmt timex jsontext rawjson jsonx logging)
add_library(halyx_common INTERFACE)
target_link_libraries(halyx_common INTERFACE halyx_flags)
foreach(base IN LISTS HALYX_BASE_PACKAGES)
  target_link_libraries(halyx_common INTERFACE halyx_${base})
endforeach()

add_library(halyx_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(halyx_pch PUBLIC halyx_flags)
target_precompile_headers(halyx_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)
if(HALYX_TESTS)
  add_library(halyx_pch_test STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_test_anchor.cpp)
  target_link_libraries(halyx_pch_test PUBLIC halyx_flags GTest::gmock GTest::gtest)
  target_precompile_headers(halyx_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch_test.h)
endif()

# Uses the shared precompiled header in a library or program of the project.
function(halyx_use_pch target)
  target_link_libraries(${target} PRIVATE halyx_common)
  target_precompile_headers(${target} REUSE_FROM halyx_pch)
endfunction()
function(halyx_use_test_pch target)
  target_link_libraries(${target} PRIVATE halyx_common)
  target_precompile_headers(${target} REUSE_FROM halyx_pch_test)
endfunction()

# Registers a GoogleTest program with CTest as a few shards (GoogleTest's own
# GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX), about eight test cases each. A process
# per test case spent most of the test run starting programs: loading a few
# hundred sanitized shared libraries costs a second or more each time. Sharding
# cannot lose a test: every case of the program falls in exactly one shard,
# whatever the estimate of their number. GTEST_FILTER in the environment picks
# cases across all shards ("GTEST_FILTER='Hub*' ./dev test -R modelactions").
set(HALYX_TESTS_PER_SHARD 8)
function(halyx_add_test_shards target)
  set(count 0)
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} cases REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    list(LENGTH cases n)
    math(EXPR count "${count} + ${n}")
  endforeach()
  math(EXPR shards "(${count} + ${HALYX_TESTS_PER_SHARD} - 1) / ${HALYX_TESTS_PER_SHARD}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    math(EXPR number "${i} + 1")
    set(name ${target}.${number}of${shards})
    add_test(NAME ${name} COMMAND ${target})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "HALYX_SOURCE_DIR=${CMAKE_SOURCE_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

function(halyx_package name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  set(tests "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND tests ${src})
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()
  set(target halyx_${name})
  # The convention packages sit below every other package and link only the flags.
  if(name IN_LIST HALYX_BASE_PACKAGES)
    set(common halyx_flags)
  else()
    set(common halyx_common)
  endif()
  if(sources)
    add_library(${target} ${HALYX_PACKAGE_LIBRARY_TYPE} ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${common} ${ARG_DEPS})
    target_precompile_headers(${target} REUSE_FROM halyx_pch)
    if(ARG_NO_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${common} ${ARG_DEPS})
  endif()
  if(HALYX_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} halyx_common ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${target}_test REUSE_FROM halyx_pch_test)
    if(ARG_NO_UNITY)
      set_target_properties(${target}_test PROPERTIES UNITY_BUILD OFF)
    endif()
    halyx_add_test_shards(${target}_test ${tests})
  endif()
endfunction()
