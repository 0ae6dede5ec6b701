// Access tokens "j8a1.<claims>.<mac>": the claims as compact JSON in URL-safe
// Base64, authenticated with HMAC-SHA256 under the store's token secret.
// Pure functions; checking needs no store lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/crypto/bytes.hpp"

namespace j8::home {

struct Claims {
  std::string a;  // account id
  std::string d;  // device id
  std::string s;  // session id
  std::int64_t e = 0;  // expiry, Unix seconds
};

inline constexpr std::size_t kMaxAccessTokenBytes = 1024;

struct IssuedToken {
  std::string token;
  std::int64_t expires = 0;  // Unix seconds
};

IssuedToken issue_access_token(crypto::ByteView secret, std::string_view account, std::string_view device,
                               std::string_view session, std::int64_t now_ms, std::int64_t lifetime_s);
// Nothing for every kind of bad token; it never says why.
std::optional<Claims> verify_access_token(crypto::ByteView secret, std::string_view token, std::int64_t now_ms);
crypto::Digest32 token_mac(crypto::ByteView key, std::string_view text);

// verify_access_token under one secret, with the claims of the tokens
// that passed kept by their text: only the expiry is checked again.
// Thread-safe; holds at most kCapacity tokens (then starts afresh).
// The hash of a table keyed by text, looked up by the text as given
// (a view) without a copy of it.
struct TextKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

class VerifiedTokens {
 public:
  static constexpr std::size_t kCapacity = 1024;
  std::optional<Claims> verify(crypto::ByteView secret, std::string_view token, std::int64_t now_ms);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Claims, TextKeyHash, std::equal_to<>> passed_;
};

}  // namespace j8::home
