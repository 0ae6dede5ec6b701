// The LAN direct server's pre-authentication of a peer's frames: the tag
// check and removal, then the replay table and the token buckets of the
// admission bookkeeping, as a connection task runs them.
#include <cstddef>
#include <cstdint>

#include "remote/shared/j8-connect/lan_direct.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"
#include "remote/shared/j8-connect/stream_link.hpp"

using namespace j8::connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Key32 machine{};
  machine.fill(3);
  static const Key32 key = mac1_key_for(machine);
  Bytes frame(data, data + size);
  auto opened = open_handshake_frame(std::move(frame), key);
  if (!opened) return 0;
  auto f = read_frame(*opened);
  if (!f) return 0;
  decode_channel_message(f->payload);
  LanAdmission a;
  DirectServerConfig cfg;
  const auto now = LanClock::now();
  if (!a.admit(cfg, boost::asio::ip::make_address("192.168.1.2"), now)) return 0;
  Key32 digest{};
  for (std::size_t i = 0; i < f->payload.size() && i < digest.size(); ++i) digest[i] = f->payload[i];
  a.check_handshake(cfg, boost::asio::ip::make_address("192.168.1.2"), digest, 1, now);
  return 0;
}
