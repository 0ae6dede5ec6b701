// What Tailscale's program prints: `status --json`, `whois --json` and
// `ip -4`, read by the same readers as the daemon and the command line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/tailscale.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace j8::platform;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    auto s = parse_status(in);
    if (s.Self) (void)connection_to(s, s.Self->ipv4().value_or("100.64.0.1"));
    for (const auto& [key, peer] : s.Peer) (void)peer_connection(peer);
  } catch (const TailscaleError&) {
  }
  try {
    auto w = parse_whois(in);
    (void)check_caller_user({"a@example.com", 1}, w);
    (void)w.node_name();
  } catch (const TailscaleError&) {
  }
  try {
    (void)parse_tailnet_ipv4(in);
  } catch (const TailscaleError&) {
  }
  return 0;
}
