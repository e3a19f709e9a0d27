# Warnings that hold for the project's own code.
set(OVO_WARNINGS -Wall -Wextra -Werror)

# ovo_library(NAME [EXCLUDE dir...] [LIBS lib...]): one static library from every
# source below the calling folder, include paths from the repository root.
function(ovo_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(dir ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${OVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# The tests' keys and certificates (tests/support/TestKeys.h): the keys made for
# programs run by hand, and what the set-up test of a CTest run writes.
set(OVO_TEST_KEY_STORE ${CMAKE_BINARY_DIR}/tests/test-keys)
set(OVO_TEST_KEY_RUN ${CMAKE_BINARY_DIR}/tests/test-keys/run)

# ovo_test(NAME DIR [TEST_KEYS] LIBS lib...): one GoogleTest program from every test
# source below tests/DIR, its cases registered with CTest. With TEST_KEYS its cases
# read the keys and certificates the run's set-up test made (the fixture
# ovo_test_keys, tests/CMakeLists.txt).
function(ovo_test name dir)
  cmake_parse_arguments(ARG "TEST_KEYS" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  # The fuzz targets, the reader tool and the fake platform libraries have targets of their own.
  list(FILTER sources EXCLUDE REGEX
       "/tests/(fuzz|agent/scripts|agent/common/fakestore|agent/cluster/datastore/fakeulmo)/")
  if(NOT sources)
    return()
  endif()
  # Every program runs its death tests in the threadsafe style unless the user chose one.
  add_executable(${name} ${sources} ${CMAKE_SOURCE_DIR}/tests/support/DeathTestStyle.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${OVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Each case runs with a temporary directory of its own, removed after it.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/in-temp-dir)
  if(ARG_TEST_KEYS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED ovo_test_keys
        ENVIRONMENT "OVO_TEST_KEYS=${OVO_TEST_KEY_RUN}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# ovo_fuzzer(NAME SOURCE LIBS lib...): a libFuzzer target, built only in the fuzz configuration.
function(ovo_fuzzer name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT OVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${OVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  # The seeds tests/fuzz/FuzzReach.h runs the first of at start.
  target_compile_definitions(${name} PRIVATE OVO_FUZZ_SEEDS="${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name}")
endfunction()
