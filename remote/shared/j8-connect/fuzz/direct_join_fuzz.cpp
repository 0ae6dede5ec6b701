// The owner side's readers of a joining peer's bytes: the first handshake
// message under a fixed window's keys, the request plaintext, the bodies'
// checks, and the joining side's reply reader. The first byte picks one.
#include <cstddef>
#include <cstdint>

#include "remote/shared/j8-connect/direct_join.hpp"

using namespace j8::connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (data[0] % 4) {
    case 0: {
      Key32 owner_x{}, owner_ed{};
      owner_x.fill(7);
      owner_ed.fill(9);
      NoiseHandshake::Options o;
      o.pattern = NoisePattern::NKpsk0;
      o.initiator = false;
      o.prologue = join_prologue("j8i1.fuzz", owner_ed);
      o.static_private = owner_x;
      o.psk = join_psk({});
      NoiseHandshake hs(o);
      try {
        auto payload = hs.read_message(in);
        parse_join_request(payload);
      } catch (const NoiseError&) {
      } catch (const JoinError&) {
      }
      break;
    }
    case 1:
      try {
        parse_join_request(in);
      } catch (const JoinError&) {
      }
      break;
    case 2:
      status_body_is_valid(text);
      break;
    default:
      parse_join_reply(in);
      break;
  }
  return 0;
}
