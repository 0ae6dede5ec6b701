// A broker request line from a local caller, and the host's web answers the
// broker relays.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream-host-svc/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace j8::streamhost;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)parse_broker_request(in);
  (void)relay_host_answer(HostAnswer{200, std::string(in)});
  (void)find_host_pairing(in, "p1");
  return 0;
}
