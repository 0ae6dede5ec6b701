// Feeds arbitrary bytes to the account server's readers of outside input:
// the access token, enrolments and candidate lists, and whole signed
// requests through the dispatcher (one line each for method, target,
// authorization, x-j8-device, x-j8-ts and x-j8-sig, then the body). Every
// input must be answered or refused, never crash.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "remote/net/j8home/ops.hpp"
#include "remote/net/j8home/token.hpp"

namespace {

j8::home::HomeStore& store() {
  // Removed when the run ends (libFuzzer ends it with exit()), after the
  // store made after it is closed.
  static const j8::fs::test::TempDir dir;
  static std::shared_ptr<j8::home::HomeStore> s = j8::home::HomeStore::open(dir.path());
  return *s;
}

std::optional<std::string> next_line(std::string_view& text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string line(text.substr(0, nl));
  text.remove_prefix(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const j8::crypto::Key32 kKey{};
  (void)j8::home::verify_access_token(kKey, text, 0);

  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (!ec) {
    (void)j8::home::check_enrolment(v);
    if (v.is_array()) (void)j8::home::check_candidates(v.as_array());
  }

  j8::home::HomeRequest r;
  std::string_view rest = text;
  auto method = next_line(rest);
  auto target = next_line(rest);
  if (!method || !target) return 0;
  r.method = *method;
  r.target = target->empty() ? "/" : *target;
  r.authorization = j8::home::visible_header(next_line(rest));
  r.device = j8::home::visible_header(next_line(rest));
  r.timestamp = j8::home::visible_header(next_line(rest));
  r.signature = j8::home::visible_header(next_line(rest));
  r.body = std::string(rest);
  (void)store().handle_request(r);
  return 0;
}
