// The record opener and the resumption readers of a fixed session. The
// first byte picks the input's use; the rest is a channel message.
#include <cstddef>
#include <cstdint>

#include "remote/shared/j8-connect/record_layer.hpp"

using namespace j8::connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SessionKeys keys;
  keys.send_secret.fill(1);
  keys.receive_secret.fill(2);
  keys.resume_key.fill(3);
  const auto now = Clock::now();
  RecordSession machine(SessionRole::Machine, "peer", keys, now);
  RecordSession client(SessionRole::Client, "peer", keys, now);
  machine.seal_data_kept(Bytes(10, 0), now);
  ByteView in(data, size);
  auto m = decode_channel_message(in);
  if (!m) return 0;
  try {
    if (auto* r = std::get_if<RecordMsg>(&m->body)) {
      machine.open_record(*r, now);
      client.open_record(*r, now);
      // Opened into room in two pieces and a spill of sizes the input picks.
      const std::size_t n = r->ciphertext.size();
      Bytes a(n % 7 * 3000), b(n % 5 * 2000), spill(n % 3 * 9000);
      client.open_record_into(*r, PipeRoom{a, b}, spill, now);
    } else if (auto* r = std::get_if<ResumeMsg>(&m->body)) {
      machine.accept_resume(*r);
      client.accept_resume_ok(*r);
    }
  } catch (const ConnectError&) {
  }
  return 0;
}
