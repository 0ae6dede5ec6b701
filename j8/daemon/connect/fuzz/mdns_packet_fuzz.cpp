// An mDNS packet from anyone on the LAN: decoding never reads out of bounds
// or loops, and what decodes encodes again.
#include <cstddef>
#include <cstdint>

#include "j8/daemon/connect/mdns_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mdns = j8::daemon::connect::mdns;
  auto m = mdns::decode(std::span(data, size));
  if (m && m->response) (void)mdns::decode(mdns::encode_response(m->records));
  return 0;
}
