/*
 * Both printers build their output in one string and hand it to a shared writer, which ends the
 * process if the write or flush falls short.
 */
#include "base/console/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace j8::console {

namespace {
void write_whole(FILE* f, std::string_view text, const char* failure) {
  // One locked write per call keeps lines of different tasks apart.
  flockfile(f);
  // fwrite may only fill the buffer; a full device can first show at fflush.
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size() && fflush(f) == 0;
  funlockfile(f);
  if (!ok) {
    std::fputs(failure, stderr);
    std::fputc('\n', stderr);
    std::_Exit(101);
  }
}
}  // namespace

void print_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  write_whole(stdout, line, "failed printing to stdout");
}

void redraw_line(std::string_view text) {
  std::string line = "\r\x1b[2K";
  line.append(text);
  write_whole(stderr, line, "failed printing to stderr");
}

}  // namespace j8::console
