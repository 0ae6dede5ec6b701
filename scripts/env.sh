# Sourced by the build scripts. The compiler cache's settings ride on the
# compiler launcher (cmake/toolchain.cmake), so every way of building hits it.
J8_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
