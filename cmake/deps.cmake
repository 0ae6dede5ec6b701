# Every dependency comes from Debian packages (scripts/install-deps).
# The release and bench builds link OpenSSL, Boost and libsodium from their
# static archives: at every start the loader looks up each symbol a shared
# library uses, and a `j8` command spent about half its start there
# (`j8 --version` took 15-22 ms with them shared, 11-12 ms with them linked
# in). The test builds keep them shared: dozens of test programs would each
# carry a copy.
if(J8_TESTS OR J8_SANITIZE OR J8_FUZZ)
  set(J8_STATIC_DEPS_DEFAULT OFF)
else()
  set(J8_STATIC_DEPS_DEFAULT ON)
endif()
option(J8_STATIC_DEPS "Link OpenSSL, Boost and libsodium from their static archives" ${J8_STATIC_DEPS_DEFAULT})
if(J8_STATIC_DEPS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(Boost_USE_STATIC_LIBS ON)
  # A build folder configured before keeps the shared libraries it found.
  foreach(found OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY)
    if("${${found}}" MATCHES "\\.so$")
      unset(${found} CACHE)
    endif()
  endforeach()
endif()
# j8_link_static(<pkg-config prefix>): with J8_STATIC_DEPS, the imported
# target PkgConfig::<prefix> links the static archives of its libraries and of
# what they need in turn (the C library's own parts aside), where every one of
# them has one; else it stays as pkg-config found it.
function(j8_link_static prefix)
  if(NOT J8_STATIC_DEPS)
    return()
  endif()
  set(archives)
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name MATCHES "^(c|m|dl|rt|pthread)$")
      continue()
    endif()
    unset(archive)
    find_library(archive NAMES lib${name}.a HINTS ${${prefix}_STATIC_LIBRARY_DIRS} NO_CACHE)
    if(NOT archive)
      return()
    endif()
    list(APPEND archives ${archive})
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES ${archives})
endfunction()
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
j8_link_static(SODIUM)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(date REQUIRED)
# The daemon's request path allocates on every worker thread at once, where
# glibc's allocator spends a tenth of the time; the sanitizer build keeps its
# own allocator.
if(NOT J8_SANITIZE)
  find_library(J8_MIMALLOC NAMES mimalloc REQUIRED)
endif()
# Replaces malloc and free in a program: nothing calls it by name, so it
# must stay linked even where the linker drops unused libraries.
function(j8_link_allocator target)
  if(J8_MIMALLOC)
    target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" ${J8_MIMALLOC} "-Wl,--pop-state")
  endif()
endfunction()
if(J8_TESTS)
  find_package(GTest REQUIRED)
endif()
if(J8_BENCH)
  find_package(benchmark REQUIRED)
endif()
