/*
 * Converts join codes between their one-line text and structs, and checks invite tokens and server
 * URLs. Both readers start in payload_bytes, which strips the prefix and accepts just the
 * canonical encoding, then cut the bytes at fixed offsets around a token whose length stands in
 * one byte. The writers run the shared token, server and key checks before they encode anything. A
 * direct code's signature ties its two public keys together, and the reader recovers the key's
 * sequence number by testing that signature.
 */
#include "remote/net/z8uze/join_codes.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/crypto/constant_time.hpp"
#include "base/crypto/x25519.hpp"
#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "remote/net/z8uze/net_error.hpp"
#include "remote/net/z8uze/statements.hpp"

namespace j8::z8uze {

namespace {

// 16 + 1 + 32 + 32 + 64 bytes. The token and the 6-byte addresses come on top.
constexpr std::size_t kDirectFixed = 145;  // secret, length byte, keys, signature

NetError refused(std::string_view reason) {
  return NetError::invalid(fmt::format("not a valid J8 join code ({})", reason));
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Prefix, length and alphabet, then the canonical decoding.
crypto::Bytes payload_bytes(std::string_view text, std::string_view prefix, std::size_t max_chars) {
  auto t = text::trim_white_space(text);
  // The fixed 5 relies on both prefixes being five characters long.
  if (t.size() < 5 || t.substr(0, 5) != prefix) throw refused("unknown version");
  auto payload = t.substr(5);
  if (payload.size() > max_chars || !std::all_of(payload.begin(), payload.end(), is_token_char))
    throw refused("characters");
  // Several texts can decode to the same bytes, for instance through unused bits in the last
  // character. Encoding again and comparing leaves one accepted text per payload.
  auto bytes = unb64(payload);
  if (!bytes || b64(*bytes) != payload) throw refused("encoding");
  return *bytes;
}

std::string as_text(const crypto::Bytes& b, std::size_t from, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(b.data()) + from, len);
}

// A clamped scalar is a multiple of 8, and the small orders on the curve divide 8, so such a point
// gives an all-zero result with any clamped scalar. One fixed scalar is therefore enough to detect
// it.
bool small_order(const crypto::Key32& x) {
  crypto::Key32 scalar{};
  scalar[0] = 8;  // clamped: low three bits clear, bit 254 set
  scalar[31] = 64;
  auto shared = crypto::x25519_shared_secret(scalar, x);
  // x25519_shared_secret refuses an all-zero result itself.
  return !shared.has_value();
}

// The signed text covers both the sequence number and the X25519 key, so a wrong number fails just
// as a wrong key does.
bool mac_sig_verifies(const DirectJoinCode& c, std::uint32_t seq) {
  return verify_ed25519_b64(b64(c.mac_ed), b64(c.mac_sig), x25519_binding_text(seq, b64(c.mac_x)));
}

// Upper case is refused, not folded. The narrow alphabet also rules out user names, paths, queries
// and bracketed IPv6 addresses.
bool host_ok(std::string_view host) {
  if (host.empty() || host.size() > 100) return false;
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  if (host.front() == '-' || host.front() == '.' || host.back() == '-' || host.back() == '.') return false;
  return host.find("..") == std::string_view::npos;
}

bool port_ok(std::string_view port) {
  // Five digits keep v at or below 99999, so it cannot overflow before the range check. Leading
  // zeros are accepted: "00080" counts as 80.
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

std::optional<std::string> check_invite_token(std::string_view token) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Empty fields are kept, so a leading, trailing or doubled dot either changes the field count or
  // leaves a field that fails its check.
  while (true) {
    auto dot = token.find('.', start);
    fields.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (fields.size() != 3 || fields[0] != "j8i1") return std::nullopt;
  auto ok = [](std::string_view f) { return std::all_of(f.begin(), f.end(), is_token_char); };
  if (fields[1].empty() || fields[1].size() > 64 || !ok(fields[1])) return std::nullopt;
  if (fields[2].size() != 32 || !ok(fields[2])) return std::nullopt;
  return std::string(fields[1]);
}

void check_join_server_url(std::string_view url) {
  auto refuse = [&] {
    return NetError::invalid(
        fmt::format("join code: refusing server URL {} (https://host[:port] only)", text::debug_quoted(url)));
  };
  std::string_view rest;
  bool plain = false;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
    plain = true;
  } else {
    throw refuse();
  }
  // Everything after the first colon has to be a port, so a path or a second colon fails in
  // port_ok. Without a colon, substr takes the whole rest as the host.
  auto colon = rest.find(':');
  auto host = rest.substr(0, colon);
  if (!host_ok(host)) throw refuse();
  if (colon != std::string_view::npos && !port_ok(rest.substr(colon + 1))) throw refuse();
  // Plain HTTP is accepted for this exact text alone; "localhost" is refused.
  if (plain && host != "127.0.0.1") throw refuse();
}

CloudJoinCode parse_join_code_v2(std::string_view text) {
  auto bytes = payload_bytes(text, kCloudJoinPrefix, kCloudPayloadMax);
  // The first test has to come first, since it makes bytes[16] readable. With a token length of 70
  // the payload needs at least 87 bytes, and whatever follows the token is the server URL.
  if (bytes.size() < 18 || bytes.size() < 17 + std::size_t{bytes[16]}) throw refused("length");
  std::size_t n = bytes[16];
  CloudJoinCode c;
  std::memcpy(c.secret.data(), bytes.data(), 16);
  c.token = as_text(bytes, 17, n);
  c.server = as_text(bytes, 17 + n, bytes.size() - 17 - n);
  // The decoded buffer contains the secret, so it is cleared as soon as the fields are copied and
  // before the checks below can throw.
  wipe(bytes.data(), bytes.size());
  if (!text::is_valid_utf8(c.token)) throw refused("token");
  if (!text::is_valid_utf8(c.server)) throw refused("server");
  if (!check_invite_token(c.token)) throw refused("token");
  check_join_server_url(c.server);
  return c;
}

std::string write_join_code_v2(const CloudJoinCode& c) {
  check_join_server_url(c.server);
  if (!check_invite_token(c.token)) throw NetError::invalid("join code: malformed invite token");
  crypto::Bytes bytes(c.secret.begin(), c.secret.end());
  // A token that passed the check has at most 4 + 1 + 64 + 1 + 32 = 102 bytes, so its length fits
  // in one byte.
  bytes.push_back(static_cast<std::uint8_t>(c.token.size()));
  bytes.insert(bytes.end(), c.token.begin(), c.token.end());
  bytes.insert(bytes.end(), c.server.begin(), c.server.end());
  auto out = std::string(kCloudJoinPrefix) + b64(bytes);
  wipe(bytes.data(), bytes.size());
  return out;
}

void check_direct_join_code(const DirectJoinCode& c) {
  if (!check_invite_token(c.token)) throw refused("token");
  if (c.addrs.size() > kDirectAddrMax) throw refused("too many addresses");
  for (std::size_t i = 0; i < c.addrs.size(); ++i) {
    const auto& a = c.addrs[i];
    if (!is_private_ipv4(a.ip)) throw refused("address is not a private IPv4 address");
    if (a.port == 0) throw refused("port");
    // Compares with the earlier entries only. The same IP with another port is not a duplicate.
    for (std::size_t j = 0; j < i; ++j) {
      if (c.addrs[j] == a) throw refused("duplicate address");
    }
  }
  // With a small-order key the shared secret would not depend on the other side's private key.
  if (small_order(c.mac_x)) throw refused("Mac key");
  // The number must be the one the signature covers. The default 0 means that none has been found
  // and is refused.
  if (c.mac_x_seq < 1 || c.mac_x_seq > kDirectXSeqMax || !mac_sig_verifies(c, c.mac_x_seq))
    throw refused("the Mac's key signature does not match");
}

DirectJoinCode parse_join_code_v3(std::string_view text) {
  auto bytes = payload_bytes(text, kDirectJoinPrefix, kDirectPayloadMax);
  // An empty token is refused here. With a token of 50 bytes the payload needs at least 195, which
  // keeps the copies below inside the buffer.
  if (bytes.size() <= kDirectFixed || bytes[16] < 1 || bytes.size() < std::size_t{bytes[16]} + kDirectFixed)
    throw refused("length");
  std::size_t n = bytes[16];
  DirectJoinCode c;
  std::memcpy(c.secret.data(), bytes.data(), 16);
  c.token = as_text(bytes, 17, n);
  if (!text::is_valid_utf8(c.token)) throw refused("token");
  // The two keys start at 17 + n and 49 + n and the signature at 81 + n. It ends at 145 + n, where
  // the addresses begin.
  std::memcpy(c.mac_ed.data(), bytes.data() + 17 + n, 32);
  std::memcpy(c.mac_x.data(), bytes.data() + 49 + n, 32);
  std::memcpy(c.mac_sig.data(), bytes.data() + 81 + n, 64);
  std::size_t tail = bytes.size() - kDirectFixed - n;
  // At 6 bytes per address this lets through tails of 0, 6, 12, 18 or 24 bytes, so four addresses
  // at most.
  if (tail > 29 || tail % 6 != 0) throw refused("addresses");
  for (std::size_t off = kDirectFixed + n; off < bytes.size(); off += 6) {
    DirectAddr a;
    std::memcpy(a.ip.data(), bytes.data() + off, 4);
    // The port is big-endian: bytes 1 and 187 give 1 * 256 + 187 = 443.
    a.port = static_cast<std::uint16_t>((bytes[off + 4] << 8) | bytes[off + 5]);
    c.addrs.push_back(a);
  }
  wipe(bytes.data(), bytes.size());
  // Tries each number from 1 to 256 until the signature verifies. A code with a bad signature
  // costs all 256 verifications before it is refused.
  for (std::uint32_t seq = 1; seq <= kDirectXSeqMax; ++seq) {
    if (mac_sig_verifies(c, seq)) {
      c.mac_x_seq = seq;
      break;
    }
  }
  if (c.mac_x_seq == 0) throw refused("the Mac's key signature does not match");
  check_direct_join_code(c);
  return c;
}

std::string write_join_code_v3(const DirectJoinCode& c) {
  check_direct_join_code(c);
  crypto::Bytes bytes(c.secret.begin(), c.secret.end());
  bytes.push_back(static_cast<std::uint8_t>(c.token.size()));
  bytes.insert(bytes.end(), c.token.begin(), c.token.end());
  bytes.insert(bytes.end(), c.mac_ed.begin(), c.mac_ed.end());
  bytes.insert(bytes.end(), c.mac_x.begin(), c.mac_x.end());
  bytes.insert(bytes.end(), c.mac_sig.begin(), c.mac_sig.end());
  for (const auto& a : c.addrs) {
    bytes.insert(bytes.end(), a.ip.begin(), a.ip.end());
    bytes.push_back(static_cast<std::uint8_t>(a.port >> 8));
    bytes.push_back(static_cast<std::uint8_t>(a.port & 0xff));
  }
  auto out = std::string(kDirectJoinPrefix) + b64(bytes);
  wipe(bytes.data(), bytes.size());
  return out;
}

DirectJoinCode make_direct_join_code(std::string token, const InviteSecret& secret, const DeviceKeys& owner,
                                     std::vector<DirectAddr> addrs) {
  DirectJoinCode c;
  c.token = std::move(token);
  c.secret = secret;
  c.addrs = std::move(addrs);
  c.mac_ed = owner.identity().public_key;
  c.mac_x = owner.x_public();
  // A number above kDirectXSeqMax is refused by the final check, because a reader would not search
  // that far for it.
  c.mac_x_seq = owner.x_seq();
  auto sig = unb64(sign_x25519_binding(owner));
  if (!sig || sig->size() != 64) throw NetError::invalid("bad x signature");
  std::memcpy(c.mac_sig.data(), sig->data(), 64);
  check_direct_join_code(c);
  return c;
}

bool is_private_ipv4(const std::array<std::uint8_t, 4>& ip) {
  // The 172 block runs from 172.16 to 172.31, so 172.32 fails, as do loopback and link-local
  // addresses.
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) || (ip[0] == 192 && ip[1] == 168);
}

}  // namespace j8::z8uze
