// Relay frames, the relay's JSON payloads and channel messages.
#include <cstddef>
#include <cstdint>

#include "remote/shared/j8-connect/relay_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace j8::connect;
  ByteView in(data, size);
  if (auto f = read_frame(in)) {
    parse_relay_hello(f->payload);
    parse_relay_error(f->payload);
    if (auto m = decode_channel_message(f->payload)) {
      if (auto* r = std::get_if<RecordMsg>(&m->body)) {
        // A record that decodes must have a header of exact length and a ciphertext that can hold
        // the tag; the trap turns a breach into a crash.
        if (r->header.size() != kRecordHeaderLen || r->ciphertext.size() < kAeadTagLen) __builtin_trap();
      }
    }
  }
  // Reaches the decoder without needing a valid relay frame around the message.
  decode_channel_message(in);
  return 0;
}
