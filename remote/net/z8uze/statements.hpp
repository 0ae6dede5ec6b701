// The signed statements that devices, the coordination server and direct
// mode exchange: a domain label, then each value after one line feed, signed
// with Ed25519 over the UTF-8 bytes. Byte for byte fixed; pure functions,
// safe on any thread, never throwing on bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto/bytes.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/device_records/device.hpp"
#include "base/device_records/roster.hpp"
#include "remote/net/z8uze/device_keys.hpp"

namespace j8::z8uze {

using device_records::Candidate;
using device_records::Delegation;
using device_records::RosterStatement;

// Domain labels.
inline constexpr std::string_view kX25519Label = "j8-x25519-v1";
inline constexpr std::string_view kRosterLabel = "j8-roster-v1";
inline constexpr std::string_view kDelegateLabel = "j8-delegate-v1";
inline constexpr std::string_view kApproveLabel = "j8-approve-v1";
inline constexpr std::string_view kRevokeLabel = "j8-revoke-v1";
inline constexpr std::string_view kSignalLabel = "j8-signal-v1";
inline constexpr std::string_view kCandsLabel = "j8-cands-v1";
inline constexpr std::string_view kJoinLabel = "j8-join-v1";
inline constexpr std::string_view kRequestLabel = "J8REQ1";
inline constexpr std::string_view kConfirmLabel = "j8-confirm-v2";
inline constexpr std::string_view kRosterListLabel = "j8-roster-list-v1";
inline constexpr std::string_view kImportLabel = "j8-import-v1";
inline constexpr std::string_view kImportEmailLabel = "j8-import-email-v1";

// Lower-case hex of the SHA-256 of the bytes.
std::string sha256_hex(crypto::ByteView bytes);
inline std::string sha256_hex(std::string_view text) { return sha256_hex(crypto::as_bytes(text)); }

// Strict Ed25519 verification of Base64 texts: non-canonical texts, wrong
// lengths, small-order keys or R, and non-canonical s all give false.
bool verify_ed25519_b64(std::string_view key, std::string_view sig, crypto::ByteView message);
inline bool verify_ed25519_b64(std::string_view key, std::string_view sig, std::string_view message) {
  return verify_ed25519_b64(key, sig, crypto::as_bytes(message));
}

// The account id of a root key text: 22 characters, or nothing for a text
// that is not the canonical Base64 of 32 bytes.
std::optional<std::string> key_id(std::string_view key);

std::string x25519_binding_text(std::uint32_t x_seq, std::string_view x_pub);
std::string sign_x25519_binding(const DeviceKeys& keys);
std::string approval_text(std::string_view account, std::string_view device, std::string_view name,
                          std::string_view approver);
std::string revocation_text(std::string_view account, std::string_view revoked, std::int64_t ts,
                            std::string_view by);
std::string signal_text(std::string_view account, std::string_view from, std::string_view to, std::int64_t ts,
                        std::string_view body_json);
std::string candidates_text(std::string_view account, std::string_view device, std::int64_t ts,
                            const std::vector<Candidate>& candidates);
std::string join_text(std::string_view token_hash, std::string_view device, std::int64_t ts);
std::string format_signed_statement(std::string_view method, std::string_view path, std::string_view ts,
                                    std::string_view body_digest, std::string_view account);
std::string delegation_text(std::string_view account, std::string_view delegate);
// The invite token's hash: Base64 of the SHA-256 of its UTF-8 bytes.
std::string token_hash(std::string_view token);

// Statements the account's owner signs when it imports the account into
// the coordination service, and when it sets the account's e-mail address.
std::string account_import_statement(std::string_view account, std::uint64_t epoch, std::string_view list_hash,
                                     std::int64_t ts, std::string_view rp_id, std::string_view email);
std::string import_email_statement(std::string_view account, std::int64_t ts, std::string_view rp_id,
                                   std::string_view email);

// SHA-256 over the sorted (id, status) lines; nothing for an empty text, a
// tab, line feed or carriage return in one, or an id given twice.
std::optional<std::string> roster_list_hash(std::vector<std::pair<std::string, std::string>> entries);

// Key of the pairing confirmation: one hash for secrets of 16 bytes or more,
// a 65,536-round stretch for the short pairing-code secret.
crypto::Digest32 pairing_key(crypto::ByteView secret);
std::string make_pairing_confirm(crypto::ByteView secret, std::string_view a, std::string_view b,
                                 std::string_view c, std::string_view d);
bool verify_pairing_confirm(crypto::ByteView secret, std::string_view a, std::string_view b, std::string_view c,
                            std::string_view d, std::string_view confirm);

enum class RosterErrorKind : std::uint8_t {
  Malformed,
  OtherAccount,
  BadSignature,
  NotNewer,
  NoDelegation,
  UntrustedSigner,
  ListMismatch,
  UndoesRevocation,
};

struct RosterError {
  RosterErrorKind kind;
  std::uint64_t epoch = 0;  // NotNewer: the epoch already held
  std::string message() const;
  bool operator==(const RosterError&) const = default;
};

// Nothing is success.
using RosterCheck = std::optional<RosterError>;

std::string roster_signing_text(const RosterStatement& s);
bool is_well_formed(const RosterStatement& s);
// Signed by the root itself (no `by`); nothing when it would not be well formed.
std::optional<RosterStatement> sign_roster_statement(const crypto::Ed25519KeyPair& root, std::uint64_t epoch,
                                                     std::string_view list_hash, std::int64_t ts);
RosterCheck verify_roster_statement(const RosterStatement& s, std::string_view root);
std::optional<Delegation> sign_delegation(const crypto::Ed25519KeyPair& root, std::string_view delegate);
RosterCheck verify_delegation(const Delegation& d, std::string_view root);

}  // namespace j8::z8uze
