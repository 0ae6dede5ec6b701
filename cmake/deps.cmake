# Every dependency comes from Debian packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(date REQUIRED)
# The daemon's request path allocates on every worker thread at once, where
# glibc's allocator spends a tenth of the time; the sanitizer build keeps its
# own allocator.
if(NOT J8_SANITIZE)
  find_library(J8_MIMALLOC NAMES mimalloc REQUIRED)
endif()
if(J8_TESTS)
  find_package(GTest REQUIRED)
endif()
if(J8_BENCH)
  find_package(benchmark REQUIRED)
endif()
