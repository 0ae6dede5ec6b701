// The yamux framing: a 12-byte header (version 0, type, flags, stream id,
// length; big-endian) followed, for Data frames, by `length` body bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "remote/shared/j8-connect/wire.hpp"

namespace j8::connect {

enum class MuxType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
enum MuxFlag : std::uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };

struct MuxHeader {
  MuxType type = MuxType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream = 0;
  std::uint32_t length = 0;
};

using MuxHeaderBytes = std::array<std::uint8_t, 12>;
MuxHeaderBytes encode_mux_header(const MuxHeader& h);
// A header, or the framing error's text ("unsupported version ...",
// "unknown frame type ...").
struct MuxDecode {
  std::optional<MuxHeader> header;
  std::string error;
};
MuxDecode decode_mux_header(const std::uint8_t* p);

}  // namespace j8::connect
