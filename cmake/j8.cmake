# j8_library(<name> [UNITY] [BATCH n] SOURCES ... [ALONE ...] [DEPS ...] [PUBLIC_DEPS ...])
#   One static library per folder. Include paths are rooted at the checkout,
#   so headers are included as "base/json/record.hpp". UNITY compiles SOURCES
#   a few to a translation unit, as for tests; ALONE files compile one by one
#   (a file with macros or file-scope names the others must not see).
# j8_test(<name> [UNITY] [BATCH n] [SHARDS n] [TIMEOUT s] [COST s] [LOCK resource] SOURCES ... DEPS ...)
#   One GoogleTest binary per library, registered with CTest. UNITY compiles
#   its files a few to a translation unit (BATCH of them, J8_UNITY_BATCH
#   unless given); files that declare the same names at file scope cannot
#   share one.

add_library(j8_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_include_directories(j8_pch PRIVATE ${CMAKE_SOURCE_DIR})
# Every target links these two so that its macros match the precompiled header's.
target_link_libraries(j8_pch PUBLIC Boost::json fmt::fmt)
# The headers are named by their path from the checkout, found through its
# include folder: the wrapper CMake writes around them then reads the same in
# a clone in another folder, and the cache can hand that clone the header.
target_precompile_headers(j8_pch PRIVATE [["cmake/pch.hpp"]])

# Folders whose code decodes outside input (requests, records, handshakes,
# frames, archives, signed requests, join codes, paths) and keeps every
# undefined-behaviour check and AddressSanitizer's watch on scopes; the rest
# build with J8_LIGHT_CHECK_OPTIONS.
set(J8_FULL_CHECK_DIRS base remote j8/copy j8/daemon/files j8/daemon/connect j8/daemon/account
    j8/daemon/joins j8/daemon/http j8/daemon/security j8/daemon/machine j8/daemon/import
    j8/daemon/usage)

if(J8_LIGHT_CHECK_OPTIONS)
  add_library(j8_pch_light OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_include_directories(j8_pch_light PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(j8_pch_light PUBLIC Boost::json fmt::fmt)
  target_compile_options(j8_pch_light PRIVATE ${J8_LIGHT_CHECK_OPTIONS})
  target_precompile_headers(j8_pch_light PRIVATE [["cmake/pch.hpp"]])
endif()

# A target defined in a folder of J8_FULL_CHECK_DIRS (or below one) keeps the
# full checks; any other takes the light set, with the precompiled header
# built the same way (GCC refuses one built with other checks).
function(j8_use_pch target)
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(full FALSE)
  foreach(d IN LISTS J8_FULL_CHECK_DIRS)
    if(dir STREQUAL d OR dir MATCHES "^${d}/")
      set(full TRUE)
    endif()
  endforeach()
  if(full OR NOT J8_LIGHT_CHECK_OPTIONS)
    target_precompile_headers(${target} REUSE_FROM j8_pch)
  else()
    target_compile_options(${target} PRIVATE ${J8_LIGHT_CHECK_OPTIONS})
    target_precompile_headers(${target} REUSE_FROM j8_pch_light)
  endif()
endfunction()

# The tests' own precompiled header adds GoogleTest, which every test file
# includes; it is built with the tests' definitions so that they can use it.
if(J8_TESTS)
  add_library(j8_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_include_directories(j8_test_pch PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(j8_test_pch PUBLIC Boost::json fmt::fmt GTest::gtest)
  target_compile_definitions(j8_test_pch PRIVATE
    "J8_SOURCE_DIR=std::getenv(\"J8_SOURCE_DIR\")" "J8_BINARY_DIR=std::getenv(\"J8_BINARY_DIR\")")
  target_compile_options(j8_test_pch PRIVATE ${J8_TEST_CODE_OPTIONS})
  target_precompile_headers(j8_test_pch PRIVATE [["cmake/pch.hpp"]] [["cmake/test_pch.hpp"]])
endif()

# j8_unity_sources(<out-var> <name> <batch> <sources...>)
#   Files compiled <batch> to a translation unit: each unit pays the
#   precompiled header, GoogleTest and the record templates once instead of
#   once per file, which is most of a small file's compile, and the
#   templates the files share (Asio's coroutines, JSON, fmt) are generated
#   once per unit, not per file: twelve to a unit took an eighth off the
#   compile of six, and twenty-four a thirtieth off that of twelve. The
#   units include the files by their path from the checkout (found through
#   the checkout's include folder), so a clone in another folder compiles
#   them from the cache too.
set(J8_UNITY_BATCH 24)
function(j8_unity_sources out name batch)
  set(units "")
  set(content "")
  set(count 0)
  set(index 0)
  foreach(src IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL batch)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_unit_${index}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
      list(APPEND units ${unit})
      math(EXPR index "${index} + 1")
      set(content "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_unit_${index}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
    list(APPEND units ${unit})
  endif()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# The fuzz targets link fewer than half of the objects of the libraries they
# depend on, and those libraries pull in the command line, the daemon's
# wiring and more. cmake/fuzz-sources.txt lists the files whose objects some
# fuzz target links, and the fuzz build compiles only those. A fuzz target
# that fails to link with an undefined symbol needs a file the list lacks:
# `bash scripts/fuzz-sources` writes it anew from a build of every file
# (J8_FUZZ_ALL_SOURCES=ON, which records what each target's link took).
option(J8_FUZZ_ALL_SOURCES "Compile every library file in the fuzz build" OFF)
set(J8_FUZZ_SOURCES_FILE ${CMAKE_SOURCE_DIR}/cmake/fuzz-sources.txt)
if(J8_FUZZ AND NOT J8_FUZZ_ALL_SOURCES AND EXISTS ${J8_FUZZ_SOURCES_FILE})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${J8_FUZZ_SOURCES_FILE})
  file(STRINGS ${J8_FUZZ_SOURCES_FILE} J8_FUZZ_SOURCES REGEX "^[^#]")
  # A library none of whose files a fuzz target links still exists, for the
  # targets that name it.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/j8_fuzz_nothing.cpp CONTENT "")
endif()
if(J8_FUZZ AND J8_FUZZ_ALL_SOURCES)
  # Thin archives name each member by its path, which the link maps then show.
  set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endif()

# Of the files given (paths as j8_library has them), those the fuzz build
# compiles: those in the list, and files generated into the build folder.
function(j8_fuzz_filter out)
  set(kept "")
  foreach(src IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${abs} NORMALIZE in_checkout)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${abs} NORMALIZE in_build)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    if(in_build OR NOT in_checkout OR rel IN_LIST J8_FUZZ_SOURCES)
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

function(j8_library name)
  cmake_parse_arguments(A "UNITY" "BATCH" "SOURCES;ALONE;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT A_BATCH)
    set(A_BATCH ${J8_UNITY_BATCH})
  endif()
  # The fuzz build makes its units of the listed files alone, so that a unit
  # brings along no file the fuzz build leaves out (such as the relay
  # transport); that took two fifths off its compile. Should a unit bring a
  # neighbour's needs to a target that lacks them (an undefined symbol that
  # `bash scripts/fuzz-sources` does not mend), that file goes ALONE. The
  # build of every file, which writes the list, compiles them one by one, so
  # that each target's map names the files it takes.
  if(J8_FUZZ)
    if(J8_FUZZ_ALL_SOURCES)
      set(A_UNITY FALSE)
    endif()
    if(DEFINED J8_FUZZ_SOURCES)
      j8_fuzz_filter(A_SOURCES ${A_SOURCES})
      j8_fuzz_filter(A_ALONE ${A_ALONE})
      if(NOT A_SOURCES AND NOT A_ALONE)
        set(A_SOURCES ${CMAKE_BINARY_DIR}/j8_fuzz_nothing.cpp)
      endif()
    endif()
  endif()
  set(sources ${A_SOURCES})
  if(A_UNITY)
    j8_unity_sources(sources ${name} ${A_BATCH} ${A_SOURCES})
  endif()
  add_library(${name} STATIC ${sources} ${A_ALONE})
  if(A_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} Boost::json fmt::fmt PRIVATE ${A_DEPS})
  j8_use_pch(${name})
endfunction()

function(j8_test_environment test)
  get_property(shards GLOBAL PROPERTY J8_TEST_SHARDS_${test})
  if(NOT shards)
    set(shards ${test})
  endif()
  foreach(t IN LISTS shards)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT
      "J8_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "J8_BINARY_DIR=${CMAKE_BINARY_DIR}" ${ARGN})
  endforeach()
endfunction()

function(j8_test name)
  if(NOT J8_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "UNITY" "BATCH;SHARDS;TIMEOUT;COST;LOCK" "SOURCES;DEPS" ${ARGN})
  if(NOT A_BATCH)
    set(A_BATCH ${J8_UNITY_BATCH})
  endif()
  # A hang fails with the test's name long before CI's own limit ends the
  # whole run; entries that start many daemons say how long they may take.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set(sources ${A_SOURCES})
  if(A_UNITY)
    j8_unity_sources(sources ${name} ${A_BATCH} ${A_SOURCES})
  endif()
  add_executable(${name} ${sources})
  if(A_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes the included test files for headers and warns of each type
    # in their anonymous namespaces that a template instantiates.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  # The same options as the tests' precompiled header, which GCC needs.
  target_compile_options(${name} PRIVATE ${J8_TEST_CODE_OPTIONS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Boost::json fmt::fmt GTest::gtest GTest::gmock GTest::gtest_main)
  # The checkout's paths reach the tests through the environment, not the
  # compile line, so that a clone in another folder compiles from the cache.
  target_compile_definitions(${name} PRIVATE
    "J8_SOURCE_DIR=std::getenv(\"J8_SOURCE_DIR\")" "J8_BINARY_DIR=std::getenv(\"J8_BINARY_DIR\")")
  target_precompile_headers(${name} REUSE_FROM j8_test_pch)
  if(A_SHARDS)
    # Tests that mostly wait on processes and the network run as several
    # ctest entries side by side (GoogleTest's own sharding).
    set(shards "")
    math(EXPR last "${A_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}_${i} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_property(TEST ${name}_${i} PROPERTY ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS}" "GTEST_SHARD_INDEX=${i}")
      list(APPEND shards ${name}_${i})
    endforeach()
    set_property(GLOBAL PROPERTY J8_TEST_SHARDS_${name} ${shards})
  else()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set(shards ${name})
  endif()
  set_tests_properties(${shards} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_COST)
    # The seconds an entry takes: a run without the timings of an earlier
    # one (a clean clone) starts the longest entries first, so that short
    # ones fill in at the end instead of a long one starting last.
    set_tests_properties(${shards} PROPERTIES COST ${A_COST})
  endif()
  if(A_LOCK)
    # Entries that hold one fixed resource (say the streaming ports) never
    # run side by side.
    set_tests_properties(${shards} PROPERTIES RESOURCE_LOCK ${A_LOCK})
  endif()
  j8_test_environment(${name})
endfunction()

# j8_fuzz(<name> SOURCES ... DEPS ... [CORPUS <folder>])
#   A libFuzzer target, built only in the fuzz configuration (clang,
#   J8_FUZZ=ON). CORPUS defaults to fuzz/corpus/<name> beside the target's
#   CMakeLists.txt; scripts/fuzz runs every target for a few seconds on it.
#   Each target defines LLVMFuzzerTestOneInput and nothing else.
if(J8_FUZZ)
  add_custom_target(j8_fuzzers)
  set_property(GLOBAL PROPERTY J8_FUZZ_LIST "")
endif()

function(j8_fuzz name)
  if(NOT J8_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Boost::json fmt::fmt)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(J8_FUZZ_ALL_SOURCES)
    target_link_options(${name} PRIVATE -Wl,--Map=${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  endif()
  add_dependencies(j8_fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY J8_FUZZ_LIST "${name}=${A_CORPUS}")
endfunction()

# Called once at the end of the top-level CMakeLists.txt: the list of
# targets and corpora that scripts/fuzz reads.
function(j8_fuzz_write_list)
  if(NOT J8_FUZZ)
    return()
  endif()
  get_property(list GLOBAL PROPERTY J8_FUZZ_LIST)
  string(REPLACE ";" "\n" text "${list}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${text}\n")
endfunction()
