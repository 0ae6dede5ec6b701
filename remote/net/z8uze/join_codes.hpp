// Join codes (one pasted line that lets a new computer into an account) and
// invite tokens. "j8j2." names a coordination server; "j8j3." carries the
// owner computer's keys and home addresses instead. Readers are strict and
// bounded; every refusal is NetError::Invalid "not a valid J8 join code (..)".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/bytes.hpp"
#include "remote/net/z8uze/device_keys.hpp"

namespace j8::z8uze {

using InviteSecret = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kCloudJoinPrefix = "j8j2.";
inline constexpr std::string_view kDirectJoinPrefix = "j8j3.";
inline constexpr std::size_t kCloudPayloadMax = 600;
inline constexpr std::size_t kDirectPayloadMax = 500;
inline constexpr std::size_t kDirectAddrMax = 4;
inline constexpr std::uint32_t kDirectXSeqMax = 256;

struct CloudJoinCode {
  InviteSecret secret{};
  std::string token;
  std::string server;  // as carried, not normalised
  bool operator==(const CloudJoinCode&) const = default;
};

struct DirectAddr {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  bool operator==(const DirectAddr&) const = default;
};

struct DirectJoinCode {
  std::string token;
  std::vector<DirectAddr> addrs;
  InviteSecret secret{};
  crypto::Key32 mac_ed{};
  crypto::Key32 mac_x{};
  std::array<std::uint8_t, 64> mac_sig{};
  std::uint32_t mac_x_seq = 0;  // not carried; the reader finds it
  bool operator==(const DirectJoinCode&) const = default;
};

// Throw NetError.
CloudJoinCode parse_join_code_v2(std::string_view text);
std::string write_join_code_v2(const CloudJoinCode& code);
DirectJoinCode parse_join_code_v3(std::string_view text);
std::string write_join_code_v3(const DirectJoinCode& code);
// The owner computer's code from its own keys.
DirectJoinCode make_direct_join_code(std::string token, const InviteSecret& secret, const DeviceKeys& owner,
                                     std::vector<DirectAddr> addrs);
void check_direct_join_code(const DirectJoinCode& code);

// "j8i1.<account id>.<32 characters>": the account id, else nothing.
std::optional<std::string> check_invite_token(std::string_view token);
// https://host[:port], or http://127.0.0.1[:port]; nothing else.
void check_join_server_url(std::string_view url);

bool is_private_ipv4(const std::array<std::uint8_t, 4>& ip);

}  // namespace j8::z8uze
