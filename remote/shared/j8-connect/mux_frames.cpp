/*
 * Converts mux headers to and from their 12 wire bytes. Decoding needs 12 readable bytes, refuses
 * a version other than 0 or a type above 3, and passes flags, stream and length on unchecked.
 */
#include "remote/shared/j8-connect/mux_frames.hpp"

namespace j8::connect {

MuxHeaderBytes encode_mux_header(const MuxHeader& h) {
  MuxHeaderBytes b{};
  b[0] = 0;
  b[1] = static_cast<std::uint8_t>(h.type);
  put_u16(b.data() + 2, h.flags);
  put_u32(b.data() + 4, h.stream);
  put_u32(b.data() + 8, h.length);
  return b;
}

MuxDecode decode_mux_header(const std::uint8_t* p) {
  MuxDecode d;
  if (p[0] != 0) {
    d.error = "unsupported version";
    return d;
  }
  if (p[1] > 3) {
    d.error = "unknown frame type";
    return d;
  }
  MuxHeader h;
  h.type = static_cast<MuxType>(p[1]);
  h.flags = get_u16(p + 2);
  h.stream = get_u32(p + 4);
  h.length = get_u32(p + 8);
  d.header = h;
  return d;
}

}  // namespace j8::connect
