// Writing to the terminal: whole lines on standard output and a status line
// redrawn in place on standard error. A failed write stops the program, as
// there is no one left to tell.
#pragma once

#include <string_view>

namespace j8::console {

// The text and a line feed on standard output, in one write. A failed write
// stops the program (exit 101) with "failed printing to stdout".
void print_line(std::string_view text);
// Carriage return, erase line, then the text, on standard error, in one
// write. A failed write stops the program with "failed printing to stderr".
void redraw_line(std::string_view text);

}  // namespace j8::console
