// The DNS message form that mDNS speaks (RFC 1035 with RFC 6762's cache
// flush bit): a decoder of any packet a host on the LAN may send, and the
// encoders of our queries and answers. The decoder bounds every count,
// length and compression jump; a malformed packet decodes to nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace j8::daemon::connect::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::size_t kMaxPacket = 9000;

struct Question {
  std::string name;  // lower case, dot-separated, no trailing dot
  std::uint16_t type = 0;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::string target;                  // PTR, SRV
  std::uint16_t port = 0;              // SRV
  std::vector<std::string> txt;        // TXT strings
  std::optional<std::uint32_t> ipv4;   // A, host order
};

struct Message {
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> records;  // answers, authority and additional, in order
};

std::optional<Message> decode(std::span<const std::uint8_t> packet);

// A query for one name and type.
std::vector<std::uint8_t> encode_query(const std::string& name, std::uint16_t type);
// An unsolicited or solicited answer; names are written without compression.
std::vector<std::uint8_t> encode_response(const std::vector<Record>& records);

}  // namespace j8::daemon::connect::mdns
