// Arbitrary bytes as a gossip request body (the receiving side) and, when
// they are JSON, as a gossip answer (the sending side).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "j8/daemon/connect/held.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)j8::daemon::connect::read_gossip_body(text);
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (!ec) (void)j8::daemon::connect::read_gossip_answer(v);
  return 0;
}
