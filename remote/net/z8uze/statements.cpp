/*
 * Builds the exact texts that get signed, and signs or checks the ones for key bindings, roster
 * statements, delegations and pairing confirmations. The text builders go through one template,
 * statement(), so that signer and verifier arrive at the same bytes; a changed label, order or
 * number format makes existing signatures fail. Checks look at shape and account before the
 * signature, and give a refusal as a value. The functions share no state.
 */
#include "remote/net/z8uze/statements.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>

#include "base/crypto/constant_time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"

namespace j8::z8uze {

namespace {

// Room for one value: its length for a text, a number's longest.
template <class V>
std::size_t value_room(const V& v) {
  // Decided at compile time: whatever converts to a string_view is measured as text, the rest
  // counts as a number.
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return std::string_view(v).size();
  } else {
    // The longest 64-bit number takes 20 characters, with its sign, so 24 leaves room to spare.
    return 24;
  }
}

template <class V>
void append_value(std::string& out, const V& v) {
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    out += std::string_view(v);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Label, then each value after one line feed; written in place (a request
// checks one statement, which once took a string for each of its values).
template <class... V>
std::string statement(std::string_view label, const V&... values) {
  std::string out;
  // The 1 is the line feed before each value. For a key binding with a 43-character key: 12 for
  // the label, 1 + 24 for the sequence, 1 + 43 for the key, 81 in all.
  out.reserve(label.size() + (std::size_t{0} + ... + (1 + value_room(values))));
  out += label;
  ((out += '\n', append_value(out, values)), ...);
  return out;
}

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Tab and line feed separate the fields and lines that roster_list_hash feeds to the hash; an id
// holding one could make two different lists hash alike.
bool bad_hash_text(std::string_view s) {
  return s.empty() || s.find_first_of("\t\n\r") != std::string_view::npos;
}

}  // namespace

std::string sha256_hex(crypto::ByteView bytes) { return crypto::hex_encode(crypto::sha256(bytes)); }

// Lengths are checked before the verifier sees the bytes, so an undecodable or short text gives
// false like a wrong signature does.
bool verify_ed25519_b64(std::string_view key, std::string_view sig, crypto::ByteView message) {
  auto k = unb64(key);
  auto s = unb64(sig);
  if (!k || !s || k->size() != 32 || s->size() != 64) return false;
  return crypto::ed25519_verify(*k, message, *s);
}

// Keeps the first 16 bytes of the key's SHA-256; 128 bits make 22 Base64 characters, the length
// is_well_formed asks of an account.
std::optional<std::string> key_id(std::string_view key) {
  auto k = unb64(key);
  if (!k || k->size() != 32) return std::nullopt;
  auto digest = crypto::sha256(*k);
  return b64(crypto::ByteView(digest.data(), 16));
}

std::string x25519_binding_text(std::uint32_t x_seq, std::string_view x_pub) {
  return statement(kX25519Label, x_seq, x_pub);
}

std::string sign_x25519_binding(const DeviceKeys& keys) {
  return keys.sign_b64(x25519_binding_text(keys.x_seq(), keys.x_pub_b64()));
}

std::string approval_text(std::string_view account, std::string_view device, std::string_view name,
                          std::string_view approver) {
  return statement(kApproveLabel, account, device, name, approver);
}

std::string revocation_text(std::string_view account, std::string_view revoked, std::int64_t ts,
                            std::string_view by) {
  return statement(kRevokeLabel, account, revoked, ts, by);
}

// The body enters as its hash, so the statement keeps its number of lines whatever the body holds.
// The verifier needs the same JSON text: other spacing or key order gives another hash.
std::string signal_text(std::string_view account, std::string_view from, std::string_view to, std::int64_t ts,
                        std::string_view body_json) {
  return statement(kSignalLabel, account, from, to, ts, sha256_hex(body_json));
}

// All candidates form one value, in the order given, so reordering them breaks the signature.
// Kinds a and b with addresses 1 and 2 give "a=1", a line feed and "b=2"; an empty list leaves the
// statement ending in a line feed.
std::string candidates_text(std::string_view account, std::string_view device, std::int64_t ts,
                            const std::vector<Candidate>& candidates) {
  std::string lines;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) lines += '\n';
    lines += candidates[i].kind;
    lines += '=';
    lines += candidates[i].addr;
  }
  return statement(kCandsLabel, account, device, ts, lines);
}

std::string join_text(std::string_view token_hash, std::string_view device, std::int64_t ts) {
  return statement(kJoinLabel, token_hash, device, ts);
}

std::string format_signed_statement(std::string_view method, std::string_view path, std::string_view ts,
                                    std::string_view body_digest, std::string_view account) {
  return statement(kRequestLabel, method, path, ts, body_digest, account);
}

std::string delegation_text(std::string_view account, std::string_view delegate) {
  return statement(kDelegateLabel, account, delegate);
}

std::string token_hash(std::string_view token) { return b64(crypto::sha256(crypto::as_bytes(token))); }

std::string account_import_statement(std::string_view account, std::uint64_t epoch, std::string_view list_hash,
                                     std::int64_t ts, std::string_view rp_id, std::string_view email) {
  return statement(kImportLabel, account, epoch, list_hash, ts, rp_id, email);
}

std::string import_email_statement(std::string_view account, std::int64_t ts, std::string_view rp_id,
                                   std::string_view email) {
  return statement(kImportEmailLabel, account, ts, rp_id, email);
}

// Takes the entries by value because it sorts them, so the caller's order does not affect the
// hash. An empty list is valid and hashes the label line alone.
std::optional<std::string> roster_list_hash(std::vector<std::pair<std::string, std::string>> entries) {
  for (const auto& [id, status] : entries) {
    if (bad_hash_text(id) || bad_hash_text(status)) return std::nullopt;
  }
  std::sort(entries.begin(), entries.end());
  // Sorting has put equal ids next to each other, so comparing neighbours finds a repeated id even
  // when its statuses differ.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].first == entries[i - 1].first) return std::nullopt;
  }
  crypto::Sha256 h;
  h.update(crypto::as_bytes(kRosterListLabel)).update(crypto::as_bytes("\n"));
  for (const auto& [id, status] : entries) {
    h.update(crypto::as_bytes(id)).update(crypto::as_bytes("\t"));
    h.update(crypto::as_bytes(status)).update(crypto::as_bytes("\n"));
  }
  return crypto::hex_encode(h.finalize());
}

crypto::Digest32 pairing_key(crypto::ByteView secret) {
  crypto::Sha256 h;
  // The boundary is inclusive: 16 bytes take the single hash, 15 the stretch. Both ends of a
  // pairing must take the same branch, so the limit, labels and round count cannot change on one
  // side alone.
  if (secret.size() >= 16) {
    return h.update(crypto::as_bytes("j8-pair-key-v3")).update(secret).finalize();
  }
  crypto::Digest32 k = h.update(crypto::as_bytes("j8-pair-key-v2")).update(secret).finalize();
  // Each round hashes the previous key followed by the secret. It reuses h, and so relies on
  // finalize() leaving it ready for a new message.
  for (int i = 0; i < 65536; ++i) k = h.update(k).update(secret).finalize();
  return k;
}

namespace {
crypto::Digest32 confirm_mac(crypto::ByteView secret, std::string_view a, std::string_view b, std::string_view c,
                             std::string_view d) {
  auto key = pairing_key(secret);
  auto mac = crypto::hmac_sha256(key, crypto::as_bytes(statement(kConfirmLabel, a, b, c, d)));
  // The derived key is wiped as soon as the MAC exists; the MAC is what leaves this function.
  wipe(key.data(), key.size());
  return mac;
}
}  // namespace

std::string make_pairing_confirm(crypto::ByteView secret, std::string_view a, std::string_view b,
                                 std::string_view c, std::string_view d) {
  return b64(confirm_mac(secret, a, b, c, d));
}

bool verify_pairing_confirm(crypto::ByteView secret, std::string_view a, std::string_view b, std::string_view c,
                            std::string_view d, std::string_view confirm) {
  // Decoding comes first, so an unreadable confirmation is refused without paying for the key
  // stretch.
  auto given = unb64(confirm);
  if (!given) return false;
  auto mac = confirm_mac(secret, a, b, c, d);
  return given->size() == 32 && crypto::constant_time_equal(*given, mac);
}

std::string RosterError::message() const {
  switch (kind) {
    case RosterErrorKind::Malformed: return "roster statement is malformed";
    case RosterErrorKind::OtherAccount: return "roster statement is for another account";
    case RosterErrorKind::BadSignature: return "roster statement signature is not valid for the account root";
    case RosterErrorKind::NotNewer: return fmt::format("roster statement is not newer than epoch {}", epoch);
    case RosterErrorKind::NoDelegation: return "roster statement signer has no valid root delegation";
    case RosterErrorKind::UntrustedSigner:
      return "roster statement signer is not a trusted, unrevoked device of this account";
    case RosterErrorKind::ListMismatch: return "roster statement does not match the device list";
    case RosterErrorKind::UndoesRevocation: return "roster statement would undo a revocation";
  }
  return "roster statement is malformed";
}

std::string roster_signing_text(const RosterStatement& s) {
  return statement(kRosterLabel, s.account, s.epoch, s.list_hash, s.ts);
}

// The 22 and 64 characters match what key_id and sha256_hex produce. Epoch 0 is refused, while a
// time of 0 passes.
bool is_well_formed(const RosterStatement& s) {
  return s.account.size() == 22 && std::all_of(s.account.begin(), s.account.end(), is_b64_char) &&
         s.list_hash.size() == 64 && std::all_of(s.list_hash.begin(), s.list_hash.end(), is_lower_hex) &&
         s.epoch != 0 && s.ts >= 0;
}

std::optional<RosterStatement> sign_roster_statement(const crypto::Ed25519KeyPair& root, std::uint64_t epoch,
                                                     std::string_view list_hash, std::int64_t ts) {
  RosterStatement s;
  // The account comes from the root key itself, so a statement cannot be signed for another
  // account. The dereference relies on the public key being 32 bytes.
  s.account = *key_id(b64(root.public_key));
  s.epoch = epoch;
  s.list_hash = std::string(list_hash);
  s.ts = ts;
  if (!is_well_formed(s)) return std::nullopt;
  s.sig = b64(crypto::ed25519_sign(root, crypto::as_bytes(roster_signing_text(s))));
  return s;
}

// Goes from cheap to costly: shape, account, signer, signature. It compares neither the epoch with
// one already held nor the hash with a device list, so success alone does not make a roster
// current.
RosterCheck verify_roster_statement(const RosterStatement& s, std::string_view root) {
  if (!is_well_formed(s)) return RosterError{RosterErrorKind::Malformed};
  auto id = key_id(root);
  if (!id || *id != s.account) return RosterError{RosterErrorKind::OtherAccount};
  // A named signer must be the root itself; another one is refused as NoDelegation before the
  // signature is looked at.
  if (s.by && *s.by != root) return RosterError{RosterErrorKind::NoDelegation};
  if (!verify_ed25519_b64(root, s.sig, roster_signing_text(s))) return RosterError{RosterErrorKind::BadSignature};
  return std::nullopt;
}

std::optional<Delegation> sign_delegation(const crypto::Ed25519KeyPair& root, std::string_view delegate) {
  auto key = unb64(delegate);
  if (!key || key->size() != 32) return std::nullopt;
  Delegation d;
  d.account = *key_id(b64(root.public_key));
  d.delegate = std::string(delegate);
  d.sig = b64(crypto::ed25519_sign(root, crypto::as_bytes(delegation_text(d.account, d.delegate))));
  return d;
}

// A root named as its own delegate is refused as Malformed. A signature that fails is reported as
// NoDelegation here, not as BadSignature.
RosterCheck verify_delegation(const Delegation& d, std::string_view root) {
  auto id = key_id(root);
  if (!id || *id != d.account) return RosterError{RosterErrorKind::OtherAccount};
  if (d.delegate == root) return RosterError{RosterErrorKind::Malformed};
  auto key = unb64(d.delegate);
  if (!key || key->size() != 32) return RosterError{RosterErrorKind::Malformed};
  if (!verify_ed25519_b64(root, d.sig, delegation_text(d.account, d.delegate)))
    return RosterError{RosterErrorKind::NoDelegation};
  return std::nullopt;
}

}  // namespace j8::z8uze
