// Long string values cut short as a JSON line is read, for a reader that
// uses no more of a text than its first characters: a line of megabytes
// (tool output, images, big messages) then never lies whole in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "remote/shared/j8-agentkit/src/safe_read.hpp"

namespace j8::agentkit {

// A member's string value that runs on past its head is cut where the head
// ends. The head is the value's characters up to its first one that is not
// white space, then `head_chars` more, then on to the next that is not white
// space: trimmed at both ends, the value and its head agree in their first
// `head_chars` characters, their lines up to there, and whether they are
// empty. The values of members named in `whole` stay whole, and so do member
// names, array elements and every value whose member name holds an escape.
// What is cut away is checked as the strict reader checks a string (escapes,
// UTF-8, control characters): from a fault on, the line is left as it is,
// so a line that fails to read still fails.
class JsonTextCut final : public LineShrink {
 public:
  JsonTextCut(std::vector<std::string> whole, std::size_t head_chars);
  std::size_t shrink(char* line, std::size_t size) override;
  void reset() override;

 private:
  // One string's bytes from `r`; false where more bytes are needed first.
  bool in_string(char* line, std::size_t size, std::size_t& r, std::size_t& w);
  // The value starting at the quote at `w` (the line so far before it).
  bool cuttable_value(const char* line, std::size_t w) const;
  void note_char(bool visible);

  std::vector<std::string> whole_;
  std::size_t head_chars_;
  // The line so far, [0, seen_), is as the last call left it.
  std::size_t seen_ = 0;
  bool in_string_ = false;
  bool cuttable_ = false;  // the string being read may be cut
  bool faulty_ = false;    // a fault was met: the rest of the line stays
  // The string's characters so far and where its first visible one was,
  // while its head is read.
  std::size_t chars_ = 0;
  std::size_t first_visible_ = 0;
  bool any_visible_ = false;
  bool head_done_ = false;  // the rest of the string is let go
  // The last string's end and, when it could be a member's name, its text.
  std::size_t string_start_ = 0;
  std::size_t last_end_ = 0;
  std::string last_name_;
  bool last_plain_ = false;
};

// `line` as a LineReader gives it when it reads `piece` bytes at a time
// (the shrink running after each read but the last), the shrink reset.
std::string shrunk_in_pieces(LineShrink& shrink, std::string_view line, std::size_t piece);

}  // namespace j8::agentkit
