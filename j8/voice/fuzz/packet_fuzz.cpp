// The voice datagram decoder and the redundant-payload split, on any bytes.
#include <cstddef>
#include <cstdint>

#include "j8/voice/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const j8::voice::VoiceKeys keys(j8::crypto::Key32{});
  j8::crypto::ByteView in(data, size);
  auto decoded = j8::voice::decode_voice_packet(in, keys);
  if (auto* p = std::get_if<j8::voice::VoicePacket>(&decoded)) (void)j8::voice::split_redundant_frame(p->payload);
  (void)j8::voice::split_redundant_frame(in);
  return 0;
}
