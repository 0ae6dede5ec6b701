/*
 * Builds the exact texts that devices sign, and makes and checks Ed25519 signatures over them.
 * Each text starts with a tag for its kind and version, followed by its fields in a fixed order,
 * so signer and checker must build it byte for byte alike. Keys and signatures travel as base64url
 * and are decoded before use. The functions keep no state, so they can be called in any order.
 */
#include "remote/net/j8home/signing.hpp"

#include <algorithm>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/text/label.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::home {

// Text that does not decode, or decodes to the wrong length, counts as a failed signature, so
// callers need no check of their own.
bool verify_ed25519_b64(std::string_view key, std::string_view sig, std::string_view message) {
  auto k = crypto::base64url_decode(key);
  auto s = crypto::base64url_decode(sig);
  if (!k || !s || k->size() != 32 || s->size() != 64) return false;
  return crypto::ed25519_verify(*k, crypto::as_bytes(message), *s);
}

std::string sign_b64(const crypto::Ed25519KeyPair& key, std::string_view text) {
  return crypto::base64url_encode(crypto::ed25519_sign(key, crypto::as_bytes(text)));
}

// Hashes the 32 decoded bytes, not their text, and keeps the first 16 bytes of the digest.
std::optional<std::string> key_id(std::string_view key) {
  auto k = crypto::base64url_decode(key);
  if (!k || k->size() != 32) return std::nullopt;
  auto d = crypto::sha256(*k);
  return crypto::base64url_encode(crypto::ByteView(d.data(), 16));
}

// The UTF-8 test comes first because the counting and decoding below rely on it. Outer white space
// is refused, not trimmed.
bool valid_device_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  std::size_t n = text::count_chars(name);
  if (n < 1 || n > 64) return false;
  if (text::trim_white_space(name) != name) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // Moves pos past the character it reads, which is what ends the loop.
    char32_t cp = text::decode_utf8_at(name, pos);
    if (text::is_dropped_from_label(cp)) return false;
  }
  return true;
}

namespace {
// The newline goes before the value, so a text does not end with one: x_seq 3 and key K give
// "j8-x25519-v1\n3\nK".
void line(std::string& out, std::string_view v) {
  out += '\n';
  out += v;
}
std::string hex_sha256(std::string_view s) { return crypto::hex_encode(crypto::sha256(crypto::as_bytes(s))); }
}  // namespace

std::string x25519_binding_text(std::uint64_t x_seq, std::string_view x_pub) {
  std::string out = "j8-x25519-v1";
  line(out, std::to_string(x_seq));
  line(out, x_pub);
  return out;
}

std::string approval_text(std::string_view account, std::string_view device, std::string_view name,
                          std::string_view approver) {
  std::string out = "j8-approve-v1";
  line(out, account);
  line(out, device);
  line(out, name);
  line(out, approver);
  return out;
}

std::string revocation_text(std::string_view account, std::string_view device, std::int64_t ts,
                            std::string_view by) {
  std::string out = "j8-revoke-v1";
  line(out, account);
  line(out, device);
  line(out, std::to_string(ts));
  line(out, by);
  return out;
}

// Candidates are signed in the order given, so both sides must keep it. (a,1) and (b,2) end the
// text with "a=1\nb=2"; an empty list leaves it ending in the newline after ts.
std::string candidates_text(std::string_view account, std::string_view device, std::int64_t ts,
                            const std::vector<std::pair<std::string, std::string>>& cands) {
  std::string out = "j8-cands-v1";
  line(out, account);
  line(out, device);
  line(out, std::to_string(ts));
  out += '\n';
  for (std::size_t i = 0; i < cands.size(); ++i) {
    if (i) out += '\n';
    out += cands[i].first;
    out += '=';
    out += cands[i].second;
  }
  return out;
}

// The body goes in as its SHA-256 in hex, so its size and line breaks do not affect the layout.
std::string signal_text(std::string_view account, std::string_view from, std::string_view to, std::int64_t ts,
                        std::string_view body) {
  std::string out = "j8-signal-v1";
  line(out, account);
  line(out, from);
  line(out, to);
  line(out, std::to_string(ts));
  line(out, hex_sha256(body));
  return out;
}

// Takes the body digest ready made, unlike signal_text, and ts as text, so the header can be used
// just as it was sent.
std::string format_signed_statement(std::string_view method, std::string_view path, std::string_view ts,
                                    std::string_view body_digest_hex, std::string_view account) {
  std::string out = "J8REQ1";
  line(out, method);
  line(out, path);
  line(out, ts);
  line(out, body_digest_hex);
  line(out, account);
  return out;
}

// Tab and newline separate the fields, so an entry containing them, or an empty field, gives
// nullopt. So does a repeated id.
std::optional<std::string> roster_list_hash(std::vector<std::pair<std::string, std::string>> entries) {
  auto bad = [](const std::string& s) { return s.empty() || s.find_first_of("\t\n\r") != std::string::npos; };
  for (const auto& [id, status] : entries) {
    if (bad(id) || bad(status)) return std::nullopt;
  }
  // Sorting makes the hash independent of the caller's order and puts equal ids side by side for
  // the duplicate test.
  std::sort(entries.begin(), entries.end());
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].first == entries[i - 1].first) return std::nullopt;
  }
  crypto::Sha256 h;
  h.update(crypto::as_bytes("j8-roster-list-v1\n"));
  for (const auto& [id, status] : entries) {
    h.update(crypto::as_bytes(id));
    h.update(crypto::as_bytes("\t"));
    h.update(crypto::as_bytes(status));
    h.update(crypto::as_bytes("\n"));
  }
  return crypto::hex_encode(h.finalize());
}

}  // namespace j8::home
