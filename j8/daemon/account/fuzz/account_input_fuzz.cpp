// What reaches the account routes from outside: request bodies, and the
// waiting computer's record the account service relays from that computer.
// Refused with an error or read, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "base/device_records/device.hpp"
#include "j8/daemon/account/account_ops.hpp"
#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/http/extract.hpp"

using namespace j8::daemon;

template <class T>
void body(std::string_view text) {
  try {
    (void)http::read_json_body<T>(text);
  } catch (const std::exception&) {
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  body<http::SigninBody>(text);
  body<http::InviteBody>(text);
  body<http::ApproveBody>(text);
  body<http::AccountImportBody>(text);
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return 0;
  try {
    auto d = j8::device_records::read_device(v);
    (void)account::pending_computer_entry(d, std::nullopt);
    (void)account::describe_pending_computer(d);
  } catch (const std::exception&) {
  }
  return 0;
}
