// The voice datagram decoder and the redundant-payload split, on any bytes;
// and any payload sealed, opened and split again.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "j8/voice/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace j8::voice;
  static const VoiceKeys keys(j8::crypto::Key32{});
  j8::crypto::ByteView in(data, size);
  auto decoded = decode_voice_packet(in, keys);
  if (auto* p = std::get_if<VoicePacket>(&decoded)) (void)split_redundant_frame(p->payload);
  (void)split_redundant_frame(in);
  // The round trip below needs data[0], so an empty input only exercises the two decoders.
  if (size < 1) return 0;
  // The remainder keeps the kind within 1 to 6 for any byte, 13 giving 2, while the whole byte
  // still goes in as the flags.
  auto kind = static_cast<PacketKind>(1 + data[0] % 6);
  auto payload = in.subspan(1, std::min(size - 1, kMaxPayload));
  auto sealed = encode_voice_packet(kind, 0x01020304, size, 7, data[0], payload, keys);
  auto back = decode_voice_packet(sealed, keys);
  auto* p = std::get_if<VoicePacket>(&back);
  // The four-iterator equal compares lengths as well, so a shortened payload fails too; the abort
  // is what makes the fuzzer report the input.
  if (!p || p->kind != kind || p->flags != data[0] || !std::equal(p->payload.begin(), p->payload.end(), payload.begin(),
                                                                  payload.end())) {
    std::abort();
  }
  (void)split_redundant_frame(p->payload);
  return 0;
}
