# Compiler launcher, linker and flags shared by every target.
find_program(J8_CCACHE ccache)
find_program(J8_ENV env)
if(J8_CCACHE AND J8_ENV)
  # The cache settings ride on the launcher, so that every way of building
  # (the scripts, a plain `cmake --build`, an editor) shares one cache and a
  # clone in another folder compiles from it.
  set(J8_CCACHE_LAUNCHER ${J8_ENV} CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${J8_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${J8_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${J8_CCACHE_LAUNCHER})
  # GCC hides the precompiled header from ccache unless the preprocessed
  # output names it; without this every compile that uses it is uncacheable.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang stamps its precompiled header with the build time unless told not to.
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
    # CMake hands clang the header's paths behind -Xclang, which ccache
    # hashes as they stand, and clang records absolute paths in the header:
    # a clone in another folder missed on every file that uses it, and a
    # header taken from the cache named the first clone's files (an error
    # once that clone is gone). Here the paths go in the forms ccache
    # rewrites (-include, -include-pch), and the header is relocatable:
    # clang records its files relative to the folder it is built in (seen
    # as /proc/self/cwd, the same name in every clone) and reads them back
    # relative to the build folder. -isysroot is only that anchor here: on
    # Linux the driver names the system header folders itself. Its own
    # suffix keeps clang from loading the old header beside it while
    # building the new one.
    set(CMAKE_PCH_EXTENSION .clang.pch)
    set(CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -Xclang -emit-pch -relocatable-pch
        -Xclang -working-directory -Xclang /proc/self/cwd -Xclang -isysroot -Xclang /proc/self/cwd
        -include <PCH_HEADER> -x c++-header)
    set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -isysroot ${CMAKE_BINARY_DIR} -include-pch <PCH_FILE>)
    # A build folder made before this still holds a header by the old name,
    # which clang would load (and reject as stale) while building the new one.
    file(GLOB J8_OLD_PCH ${CMAKE_BINARY_DIR}/CMakeFiles/*.dir/cmake_pch.hxx.pch)
    if(J8_OLD_PCH)
      file(REMOVE ${J8_OLD_PCH})
    endif()
  endif()
endif()

find_program(J8_MOLD mold)
if(J8_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(J8_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets link
  # libFuzzer's main. Besides ASan, only the undefined-behaviour checks that
  # decoders trip (integer arithmetic, bounds, bad enum and bool values): they
  # cost next to nothing, while the full set makes every compile a fifth slower.
  # Unoptimised: the runs last seconds, and -O0 builds the fuzz libraries in
  # about half of -O1's CPU time, which on a small machine is most of the
  # fuzz step. No debug info either: it is a seventh of each compile, and a
  # crash's input becomes a regular test, whose build has the line numbers.
  set(J8_FUZZ_UB signed-integer-overflow,shift,integer-divide-by-zero,bounds,bool,enum,builtin,return,unreachable)
  add_compile_options(-fsanitize=address,fuzzer-no-link,${J8_FUZZ_UB} -fno-omit-frame-pointer
                      -fno-sanitize-recover=${J8_FUZZ_UB} -O0 -g0)
  add_link_options(-fsanitize=address,${J8_FUZZ_UB})
elseif(J8_SANITIZE)
  # Light debug info keeps the sanitizer build fast. -Og compiles the
  # coroutine- and test-heavy files a quarter faster than -O1 and still runs
  # the tests at a usable speed. The null and alignment checks go: they guard
  # every member access and cost a sixth of each compile, while ASan already
  # stops a null dereference with its stack and x86-64 reads unaligned data.
  # The dynamic-type check goes too: it reads each object through a pipe of
  # its own, so in a daemon out of descriptors (which the tests bring about
  # on purpose) every such check fails and stops it; ASan still catches the
  # use of a freed object.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment,vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -Og -g1)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' tables make a position-independent j8 carry 1.5 million
  # relocations, applied at every start, and the tests start it thousands of
  # times: linked at a fixed address, `j8 --version` takes 0.10 s of CPU
  # instead of 0.17 s, with half the page faults. Only the sanitizer build;
  # the release build stays position-independent.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
  # AddressSanitizer's watch on a stack variable used after its block has
  # ended poisons and unpoisons the stack at every block: the library files
  # measured took a seventh longer to build with it, a test file up to a
  # fifth. Only the parsers, the protocol and the file code keep it; heap and
  # stack overflows and freed memory stay watched everywhere.
  set(J8_ASAN_SCOPE_OFF -fno-sanitize-address-use-after-scope)
  # The tests' own files (not the libraries they test) compile without
  # optimisation and without the undefined-behaviour checks: they are a third
  # of the build, and that takes almost a third off each of them. The code
  # under test keeps both sanitizers; AddressSanitizer still watches the
  # tests' own code.
  set(J8_TEST_CODE_OPTIONS -O0 -fno-sanitize=undefined ${J8_ASAN_SCOPE_OFF})
  # Code that reads no outside input itself (the daemon's services, the
  # command line, the platform layers) keeps the undefined-behaviour checks
  # that cost next to nothing (the fuzz build's set) and drops the rest; vptr
  # and object-size alone make some of those files a fifth slower to build.
  # The parsers, the protocol and the file code keep the full set
  # (J8_FULL_CHECK_DIRS in j8.cmake).
  set(J8_LIGHT_CHECK_OPTIONS -fno-sanitize=vla-bound,object-size,nonnull-attribute,returns-nonnull-attribute,vptr,pointer-overflow
      ${J8_ASAN_SCOPE_OFF})
endif()
