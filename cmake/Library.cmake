# One directory is one library target named after its path (vesk/internal/core ->
# vesk_internal_core). Its *_test.cpp files form one test executable, each *_fuzz.cpp is a fuzz
# entry point run over its seed corpus by the fuzz driver, and *_bench.cpp files form one
# benchmark executable built only for `make bench`.
# Warnings fail the build in our own code only: the libraries' headers come in as system
# headers (imported targets), where the compiler reports nothing.
include(GoogleTest)

# Beyond -Wall -Wextra: locals and parameters that hide another name (-Wshadow), C-style casts,
# casts that drop const, stray semicolons, polymorphic classes without a virtual destructor or
# whose overloads a derived class hides, arithmetic on void*, repeated declarations,
# variable-length arrays, functions with external linkage but no declaration seen first (one
# that belongs in an anonymous namespace, or a definition that matches no declaration), an
# undefined macro in #if, and printf formats that are not literals.
set(VESK_WARNINGS -Wall -Wextra -Wshadow -Wold-style-cast -Wcast-qual -Wextra-semi
  -Wnon-virtual-dtor -Woverloaded-virtual -Wpointer-arith -Wredundant-decls -Wvla
  -Wmissing-declarations -Wundef -Wformat-security -Werror)
# Once optimisation inlines libstdc++'s string code, GCC 12's flow checks report paths no run
# takes (its known false positives: sizes past any object's in std::string's insert, find and
# append; a table's strings "may be used uninitialized"): in optimised builds they stay
# warnings. The Debug and sanitizer build, which CI runs, keeps them errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  foreach(check stringop-overflow stringop-overread restrict array-bounds maybe-uninitialized)
    list(APPEND VESK_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-error=${check}>)
  endforeach()
endif()

# Precompiled headers: the standard headers that most files include anyway, and GoogleTest
# besides for the tests, parsed once per build instead of once per file. Only what nearly every
# file of the kind includes goes in: GCC repeats the header's pending template instantiations
# in every file that uses it, so a rarely used heavy header (nlohmann json, GoogleMock, Beast)
# costs each file more than it saves. GCC takes a precompiled header only with the flags that
# made it (-fPIC, -D macros the headers test), so each kind of target reuses the header of one
# small donor target with its flags; macros the headers never look at (VESK_SOURCE_DIR,
# BOOST_ALL_NO_LIB, ...) may differ. A flag that does not match fails the build (-Winvalid-pch
# with -Werror) instead of going slow without a word.
set(VESK_PCH_CODE <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint>
  <expected> <functional> <map> <memory> <mutex> <optional> <span> <sstream> <string>
  <string_view> <thread> <tuple> <unordered_map> <vector>)
set(VESK_PCH_TEST ${VESK_PCH_CODE} <any> <bit> <cassert> <cstddef> <iomanip> <iostream> <limits>
  <set> <utility> <variant> <gtest/gtest.h>)

function(vesk_pch_donor kind)
  cmake_parse_arguments(ARG "PIC" "" "HEADERS;DEPS" ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/pch/${kind}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "")
  add_library(vesk_pch_${kind} OBJECT ${source})
  target_compile_options(vesk_pch_${kind} PRIVATE ${VESK_WARNINGS})
  target_link_libraries(vesk_pch_${kind} PRIVATE ${ARG_DEPS})
  target_precompile_headers(vesk_pch_${kind} PRIVATE ${ARG_HEADERS})
  if(ARG_PIC)
    set_target_properties(vesk_pch_${kind} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()

# The fuzz build (AFL++'s compiler wrappers) compiles each file on its own.
if(VESK_FUZZ_AFL)
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
else()
  vesk_pch_donor(code HEADERS ${VESK_PCH_CODE})
  vesk_pch_donor(pic PIC HEADERS ${VESK_PCH_CODE})
  if(VESK_TESTS)
    vesk_pch_donor(test HEADERS ${VESK_PCH_TEST} DEPS GTest::gtest)
  endif()
endif()

# vesk_use_pch(target code|pic|test): the target compiles with that kind's precompiled header.
function(vesk_use_pch target kind)
  if(TARGET vesk_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM vesk_pch_${kind})
  endif()
endfunction()

function(vesk_target_name out dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REPLACE "/" "_" name ${rel})
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# vesk_library([EACH_TEST] [PIC] [DEPS targets...] [TEST_DEPS targets...] [BENCH_DEPS targets...]
#              [EXCLUDE files...])
# EACH_TEST makes every test of the executable a test of its own, so each long test (a browser
# run, a process tour) gets the whole time limit; they still run one at a time, since several
# browsers at once starve the real-time streams the tests measure. PIC builds the library as
# position-independent code, for a library that a shared object links.
function(vesk_library)
  cmake_parse_arguments(ARG "EACH_TEST;PIC" "" "DEPS;TEST_DEPS;BENCH_DEPS;EXCLUDE" ${ARGN})
  vesk_target_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  list(REMOVE_ITEM sources ${tests} ${fuzzers} ${benches} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${VESK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(ARG_PIC)
      set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
      vesk_use_pch(${name} pic)
    else()
      vesk_use_pch(${name} code)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(VESK_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${VESK_WARNINGS})
    target_compile_definitions(${name}_test PRIVATE
      VESK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VESK_BINARY_DIR="${CMAKE_BINARY_DIR}"
      VESK_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    vesk_use_pch(${name}_test test)
    # The directory's test files compile in batches of eight as one unit each: most of a test
    # file's compile time goes to the headers and template instantiations it shares with its
    # neighbours. Names at file scope, anonymous namespaces included, must differ between them.
    set_target_properties(${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(ARG_EACH_TEST)
      gtest_discover_tests(${name}_test TEST_PREFIX ${name}. DISCOVERY_TIMEOUT 60
        PROPERTIES RESOURCE_LOCK ${name})
    else()
      add_test(NAME ${name} COMMAND ${name}_test)
    endif()
  endif()

  if(VESK_TESTS)
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(stem ${fuzzer} NAME_WE)
      set(fuzz_target ${name}_${stem})
      add_executable(${fuzz_target} ${fuzzer})
      target_compile_options(${fuzz_target} PRIVATE ${VESK_WARNINGS})
      target_link_libraries(${fuzz_target} PRIVATE ${name} ${ARG_TEST_DEPS} common_fuzz)
      vesk_use_pch(${fuzz_target} code)
      set_target_properties(${fuzz_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${stem})
      file(GLOB seeds ${corpus}/*)
      if(NOT seeds)
        message(FATAL_ERROR "${fuzz_target}: no seed corpus in ${corpus}")
      endif()
      # An entry point whose every input runs threads over loopback sets <stem>_RUNS lower.
      set(runs 2000)
      if(DEFINED ${stem}_RUNS)
        set(runs ${${stem}_RUNS})
      endif()
      add_test(NAME ${fuzz_target} COMMAND ${fuzz_target} --corpus ${corpus} --runs ${runs})
      # scripts/fuzz: what to fuzz (the fuzz build) and where to replay the findings (this one).
      file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "${fuzz_target} ${corpus}\n")
    endforeach()
  endif()

  if(VESK_BENCH AND benches)
    add_executable(${name}_bench ${benches})
    target_compile_options(${name}_bench PRIVATE ${VESK_WARNINGS})
    target_compile_definitions(${name}_bench PRIVATE VESK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VESK_BINARY_DIR="${CMAKE_BINARY_DIR}")
    target_link_libraries(${name}_bench PRIVATE ${name} ${ARG_TEST_DEPS} ${ARG_BENCH_DEPS}
      benchmark::benchmark_main bench_statistics)
    vesk_use_pch(${name}_bench code)
    set_target_properties(${name}_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endif()

  set(VESK_TARGET ${name} PARENT_SCOPE)
endfunction()

# A shared object of the directory's *.cpp, named lib<output>.so in the directory's own build
# directory, exporting only what its sources mark visible: the libraries it links (built PIC)
# stay inside it, so the program that loads it keeps its own copies apart.
function(vesk_shared_object output)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  vesk_target_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} SHARED ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VESK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${output} CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# A program in the directory of its library: main.cpp linked against that library.
function(vesk_program program)
  vesk_target_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(${program} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_compile_options(${program} PRIVATE ${VESK_WARNINGS})
  target_link_libraries(${program} PRIVATE ${name} ${ARGN})
  vesk_use_pch(${program} code)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()
