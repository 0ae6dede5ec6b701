/*
 * Writes text to standard output with raw write calls, resuming after short writes and interrupts;
 * any other error ends it silently.
 */
#include <unistd.h>

#include <cerrno>

#include "j8/commands/security_commands.hpp"

namespace j8::commands {

void print_out(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace j8::commands
