/*
 * Builds and checks signed access tokens. A check goes from cheap to costly: size, dots and
 * prefix, then the MAC, and only a payload whose MAC matched is decoded, scanned for repeated
 * members, read into claims and held against the time. VerifiedTokens puts a locked map of tokens
 * that passed in front of this, so a repeated token costs a lookup and an expiry test.
 */
#include "remote/net/j8home/token.hpp"

#include <limits>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "base/crypto/constant_time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/json/writer.hpp"

namespace j8::home {

namespace json = boost::json;

crypto::Digest32 token_mac(crypto::ByteView key, std::string_view text) {
  return crypto::hmac_sha256(key, crypto::as_bytes(text));
}

IssuedToken issue_access_token(crypto::ByteView secret, std::string_view account, std::string_view device,
                               std::string_view session, std::int64_t now_ms, std::int64_t lifetime_s) {
  // Rounds down to whole seconds. Division cuts toward zero, so a negative time with a remainder
  // needs one less: -1 ms gives 0 and then -1, while -1000 ms stays at -1.
  std::int64_t secs = now_ms / 1000;
  if (now_ms % 1000 < 0) --secs;
  std::int64_t e = secs + lifetime_s;
  json::object claims;
  // Boost.JSON objects keep insertion order, so the order of these assignments is the member order
  // in the token.
  claims["a"] = account;
  claims["d"] = device;
  claims["s"] = session;
  claims["e"] = e;
  std::string payload = crypto::base64url_encode(crypto::as_bytes(j8::json::write_compact(claims)));
  // The prefix is part of the signed text, so the MAC covers it as well as the claims.
  std::string signing = "j8a1." + payload;
  auto mac = token_mac(secret, signing);
  return {signing + "." + crypto::base64url_encode(mac), e};
}

namespace {

// The four claims with their types; other members are ignored. Repeated
// members are refused before this (has_repeated_member).
std::optional<Claims> read_claims(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  // Copies the text out, since the parsed value ends with this function. A missing member and one
  // of another type both give nothing.
  auto text_of = [&](const char* k) -> std::optional<std::string> {
    auto* m = o.if_contains(k);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string(m->as_string());
  };
  auto a = text_of("a"), d = text_of("d"), s = text_of("s");
  auto* e = o.if_contains("e");
  // is_int64 refuses "5" as text, 5.0, which parses as a double, and integers above the int64
  // range, which parse as uint64.
  if (!a || !d || !s || !e || !e->is_int64()) return std::nullopt;
  return Claims{*a, *d, *s, e->as_int64()};
}

// Event handler for basic_parser that records the keys of the outermost object; the size limits
// are switched off and the other events just let parsing go on. Objects and arrays both raise
// depth, so in {"a":{"a":1}} the inner key is at depth 2 and does not count as a repeat.
struct RepeatHandler {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  int depth = 0;
  std::vector<std::string> keys;
  std::string key;
  bool repeated = false;
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { ++depth; return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { --depth; return true; }
  bool on_array_begin(boost::system::error_code&) { ++depth; return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { --depth; return true; }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) { key += s; return true; }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    // A key may arrive in pieces through on_key_part; this adds the last one. It must be cleared
    // afterwards at every depth, or the next key would start with this one's text.
    key += s;
    if (depth == 1) {
      for (const auto& k : keys) repeated = repeated || k == key;
      keys.push_back(key);
    }
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, std::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

// True when a key appears twice among the top-level members of an object
// text. boost::json folds duplicates, so they are looked for separately.
bool has_repeated_member(std::string_view text) {
  json::basic_parser<RepeatHandler> p(json::parse_options{});
  boost::system::error_code ec;
  // Stops after the first complete value, so text behind it goes unnoticed here; json::parse in
  // read_claims refuses that.
  p.write_some(false, text.data(), text.size(), ec);
  // Text that does not parse counts as repeated too, so the caller refuses it at once.
  return ec || p.handler().repeated;
}

bool live_at(const Claims& claims, std::int64_t now_ms) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Clamps before multiplying, as signed overflow is undefined: an expiry too large for
  // milliseconds becomes the largest time. Normally e = 5 gives 5000, live at 5000 and expired at
  // 5001.
  std::int64_t exp_ms = claims.e > kMax / 1000 ? kMax : claims.e < kMin / 1000 ? kMin : claims.e * 1000;
  return exp_ms >= now_ms;
}

}  // namespace

std::optional<Claims> verify_access_token(crypto::ByteView secret, std::string_view token, std::int64_t now_ms) {
  if (token.size() > kMaxAccessTokenBytes) return std::nullopt;
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = token.find('.', d1 + 1);
  // Exactly two dots are accepted, so there is one way to split the token into prefix, payload and
  // MAC.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  if (token.substr(0, d1) != "j8a1") return std::nullopt;
  std::string_view payload = token.substr(d1 + 1, d2 - d1 - 1);
  auto mac = crypto::base64url_decode(token.substr(d2 + 1));
  if (!mac || mac->size() != 32) return std::nullopt;
  // Signs the text as received, up to the second dot, instead of building it again from decoded
  // claims, which could come out differently.
  auto want = token_mac(secret, token.substr(0, d2));
  // Compared in constant time, so the duration does not tell how many leading bytes of a guess are
  // right.
  if (!crypto::constant_time_equal(crypto::ByteView(*mac), crypto::ByteView(want))) return std::nullopt;
  auto raw = crypto::base64url_decode(payload);
  if (!raw) return std::nullopt;
  std::string text = crypto::to_string(*raw);
  if (has_repeated_member(text)) return std::nullopt;
  auto claims = read_claims(text);
  if (!claims || !live_at(*claims, now_ms)) return std::nullopt;
  return claims;
}

std::optional<Claims> VerifiedTokens::verify(crypto::ByteView secret, std::string_view token, std::int64_t now_ms) {
  {
    std::lock_guard lock(mu_);
    auto it = passed_.find(token);
    if (it != passed_.end()) {
      // The secret is not part of the map key, so each object must be used with a single secret.
      // An expired token stays in the map and is refused here each time until the map is cleared.
      if (!live_at(it->second, now_ms)) return std::nullopt;
      return it->second;
    }
  }
  // Runs without the lock, so a full check does not hold up other threads. Two threads may check
  // the same new token; emplace then keeps the first entry.
  auto claims = verify_access_token(secret, token, now_ms);
  if (!claims) return std::nullopt;
  std::lock_guard lock(mu_);
  // Dropping everything keeps the map bounded without tracking age or use; the price is one full
  // check for each token that comes back.
  if (passed_.size() >= kCapacity) passed_.clear();
  passed_.emplace(std::string(token), *claims);
  return claims;
}

}  // namespace j8::home
