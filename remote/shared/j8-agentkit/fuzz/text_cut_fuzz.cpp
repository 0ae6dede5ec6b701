// Transcript lines cut as a reader cuts them, in pieces the first byte
// chooses: a line and its cut form read alike (both or neither), the cut
// form is never longer, and the import's summary of the two is the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/read_error.hpp"
#include "remote/shared/j8-agentkit/src/readers/claude_cli.hpp"
#include "remote/shared/j8-agentkit/src/records/claude.hpp"
#include "remote/shared/j8-agentkit/src/records/text_cut.hpp"

namespace {

namespace k = j8::agentkit;

bool reads(std::string_view line) {
  try {
    (void)k::read_transcript_line(line);
    return true;
  } catch (const j8::json::ReadError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = 1 + (data[0] & 0x1f);
  // A short head, so that short texts are cut too.
  k::JsonTextCut short_head({"type", "cwd"}, 1 + (data[0] >> 5));
  std::string cut = shrunk_in_pieces(short_head, line, piece);
  if (cut.size() > line.size() || reads(cut) != reads(line)) __builtin_trap();
  auto claude = k::claude_line_cut();
  cut = shrunk_in_pieces(claude, line, piece);
  for (bool previews : {false, true}) {
    k::ClaudeAccum whole, of_cut;
    k::fold_claude_record(whole, line, false, previews);
    k::fold_claude_record(of_cut, cut, false, previews);
    if (!(whole == of_cut)) __builtin_trap();
  }
  return 0;
}
