// The stream host service's answer line as the daemon reads it, and a
// socket table of the kind the kernel prints.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "j8/daemon/stream/broker_client.hpp"
#include "j8/daemon/stream/host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace j8::daemon::stream;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  auto v = boost::json::parse(in.substr(0, in.find('\n')), ec);
  if (!ec) (void)answer_status(v);
  (void)socket_lines_of(in, false, [](std::uint64_t, std::uint32_t) { return true; });
  (void)socket_lines_of(in, true, [](std::uint64_t i, std::uint32_t u) { return (i + u) % 2 == 0; });
  return 0;
}
