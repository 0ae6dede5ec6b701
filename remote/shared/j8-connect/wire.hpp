// Big-endian integers on the connect wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace j8::connect {

using Bytes = std::vector<std::uint8_t>;

// Bytes grown without zeroing, for a buffer that is written over its whole
// length right after (a record, a frame body).
struct NoZeroAllocator : std::allocator<std::uint8_t> {
  template <class U>
  struct rebind {
    using other = NoZeroAllocator;
  };
  void construct(std::uint8_t* p) noexcept { ::new (static_cast<void*>(p)) std::uint8_t; }
  template <class... A>
  void construct(std::uint8_t* p, A&&... a) {
    ::new (static_cast<void*>(p)) std::uint8_t(std::forward<A>(a)...);
  }
};
using RawBytes = std::vector<std::uint8_t, NoZeroAllocator>;
using ByteView = std::span<const std::uint8_t>;

// A sealed record kept for resending, shared with the transports that send
// it: its keeper writes into it again only once nobody else holds it.
using SharedRecord = std::shared_ptr<const RawBytes>;

// A message handed to a route: its bytes, and their keeper when they are a
// record kept for resending, so that a transport may send them where they
// lie instead of copying them into its frame.
struct RouteMessage {
  ByteView bytes;
  const SharedRecord* keeper = nullptr;
  RouteMessage(ByteView b) : bytes(b) {}
  RouteMessage(const std::vector<std::uint8_t>& b) : bytes(b) {}
  RouteMessage(ByteView b, const SharedRecord& k) : bytes(b), keeper(&k) {}
  operator ByteView() const { return bytes; }
  std::size_t size() const { return bytes.size(); }
};

// Bytes where they lie in a ring buffer: one piece, or two when they run
// past its end.
struct PipeView {
  ByteView first, second;
  std::size_t size() const { return first.size() + second.size(); }
};

// Free space of a ring buffer, where a writer puts bytes before it makes
// them readable: one piece, or two when it runs past the ring's end.
struct PipeRoom {
  std::span<std::uint8_t> first, second;
  std::size_t size() const { return first.size() + second.size(); }
};

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
  return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4);
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  put_u32(p, static_cast<std::uint32_t>(v >> 32));
  put_u32(p + 4, static_cast<std::uint32_t>(v));
}
inline void append_u16(Bytes& out, std::uint16_t v) {
  out.resize(out.size() + 2);
  put_u16(out.data() + out.size() - 2, v);
}
inline void append_u32(Bytes& out, std::uint32_t v) {
  out.resize(out.size() + 4);
  put_u32(out.data() + out.size() - 4, v);
}
inline void append_u64(Bytes& out, std::uint64_t v) {
  out.resize(out.size() + 8);
  put_u64(out.data() + out.size() - 8, v);
}

}  // namespace j8::connect
