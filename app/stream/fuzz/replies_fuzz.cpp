// What other programs hand the streaming side: viewer and `j8` output lines,
// the set-up's result file, the page's stream commands, a reason text and a
// path. Read or refused, never a crash; what is shown stays within bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

#include "app/core/command.hpp"
#include "app/stream/pairing.hpp"
#include "app/stream/stream.hpp"
#include "app/stream/stream_setup.hpp"
#include "base/text/utf8.hpp"

using namespace j8::app::stream;

namespace {
void check(const PairReply& r) {
  if (r.message && (j8::text::count_chars(*r.message) > kReplyMessageChars || !j8::text::is_valid_utf8(*r.message))) {
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      check(cli_reply(text, text, 1));
      check(cli_reply(text, "", 0));
      if (auto o = first_json_object_line(text)) check(viewer_pair_failure(boost::json::value(*o), 3));
      check(error_reply(j8::text::to_valid_utf8(text)));
      break;
    }
    case 1: {
      auto r = read_win_result(text, "0123456789abcdef0123456789abcdef");
      auto f = setup_outcome(std::uint32_t{7}, std::string(text), "0123456789abcdef0123456789abcdef");
      if (!f || (r && r->code == 7 && !r->reason.empty() && r->holders.empty() &&
                 j8::text::count_chars(f->message) > 301)) {
        std::abort();
      }
      break;
    }
    case 2: {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(text, ec);
      if (ec) return 0;
      try {
        std::string line = stream_command_line(v);
        if (line.find('\n') != std::string::npos) std::abort();
      } catch (const j8::app::CommandError&) {
      }
      break;
    }
    case 3:
      if (j8::text::count_chars(clean_setup_reason(text)) > 301) std::abort();
      break;
    default:
      (void)trim_verbatim_prefix(text);
      break;
  }
  return 0;
}
