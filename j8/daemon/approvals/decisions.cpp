/*
 * Checks approval decisions that were signed on another device and builds the exact texts and
 * digests such a signature can cover. verify_decision takes a finished text, tries it against the
 * registered keys and uses up the approval id on a match. Failures come back as values, which
 * signature_refusal turns into API errors. check_owner_decision works on the key that verified and
 * adds the rules about which device may deliver the answer. The only state kept between calls is
 * the set inside UsedApprovals, guarded by its mutex.
 */
#include "j8/daemon/approvals/decisions.hpp"

#include <fmt/core.h>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/integrity.hpp"
#include "base/crypto/sha256.hpp"
#include "base/text/ascii.hpp"

namespace j8::daemon::approvals {

namespace {

std::string sha256_hex(std::string_view text) { return crypto::hex_encode(crypto::sha256(crypto::as_bytes(text))); }

// Joins with a newline between parts and none at the end. The flag, rather than a test for an
// empty result, keeps an empty first part as a line of its own: {"", "x"} gives "\nx", not "x", so
// a missing value never shifts the others.
std::string joined_lines(std::initializer_list<std::string_view> parts) {
  std::string s;
  bool first = true;
  for (auto p : parts) {
    if (!first) s += '\n';
    s += p;
    first = false;
  }
  return s;
}

// These words become part of the signed bytes, so another spelling would make existing signers'
// signatures fail.
const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

// The values are positional and must stay in the order of ApproverView's fields.
records::ApproverView approver_view(const ApproverKeyInfo& k) {
  return {k.fingerprint, k.pubkey, k.label, k.added_at, k.device_id};
}

// Gives "invalid" instead of failing, so undecodable keys all share that label and it cannot serve
// as an identity. The decoded length is not checked here; verify_decision does that before it uses
// a key.
std::string key_fingerprint(std::string_view pubkey_text) {
  auto bytes = crypto::base64_decode(text::trim_ascii(pubkey_text, text::kCSpace));
  if (!bytes) return "invalid";
  return crypto::key_fingerprint(*bytes);
}

// The order and number of the lines are part of the digest: changing either yields another hash
// for the same request.
std::string hash_request_lines(std::string_view caller, std::string_view scope, std::string_view endpoint,
                               std::string_view summary) {
  return sha256_hex(joined_lines({caller, scope, endpoint, summary}));
}

// Covers the four lines of hash_request_lines plus the caller's key in front and the detail at the
// end, so two requests with equal summaries but different details hash differently.
std::string hash_decision_lines(std::string_view caller_key, std::string_view caller, std::string_view scope,
                                std::string_view endpoint, std::string_view summary, std::string_view detail) {
  return sha256_hex(joined_lines({caller_key, caller, scope, endpoint, summary, detail}));
}

// Signer and daemon must produce this byte for byte. For id a1, decision approve, no remember and
// time 1700000000 it is "a1|approve|false|1700000000".
std::string signed_text_v1(std::string_view id, std::string_view decision, bool remember, std::int64_t ts) {
  return fmt::format("{}|{}|{}|{}", id, decision, tf(remember), ts);
}

// The fixed prefix keeps a signature for this version from matching another version's text, and
// the machine and digest tie it to one machine and one request.
std::string signed_text_v2(std::string_view machine, std::string_view id, std::string_view decision, bool remember,
                           std::int64_t ts, std::string_view request_digest) {
  return fmt::format("j8-approval-v2|{}|{}|{}|{}|{}|{}", machine, id, decision, tf(remember), ts, request_digest);
}

std::string signed_text_v3(const V3Binding& b, std::int64_t ts) {
  return fmt::format("j8-approval-v3|{}|{}|{}|{}|{}|{}|{}|{}|{}", b.device_id, b.id, b.caller_key, b.scope,
                     b.decision, tf(b.remember), ts, b.expires, b.full_digest);
}

ApiError signature_refusal(const SignatureError& e) {
  switch (e.kind) {
    case SignatureErrorKind::no_keys:
      return ApiError::forbidden(
          "approving from another device needs an approver key, and none is registered on this machine; run "
          "`j8 approver add <public-key> --label <name>` here first.");
    case SignatureErrorKind::malformed:
      return ApiError::forbidden("approvals from another device must be signed: " + e.text);
    case SignatureErrorKind::skew:
      return ApiError::forbidden(fmt::format(
          "the signed timestamp is {} s away from this machine's clock (limit {} s); check both clocks", e.skew,
          kSignatureSkewS));
    case SignatureErrorKind::no_match:
      return ApiError::forbidden("the approval signature does not match any registered approver key");
    case SignatureErrorKind::replayed:
      return ApiError::forbidden("this signed approval was already used");
    case SignatureErrorKind::busy:
      return ApiError::busy("too many recent signed approvals; try again shortly");
  }
  // Reached only if the kind holds a value outside the enum; the switch has no default.
  return ApiError::internal("unknown signature error");
}

std::optional<SignatureErrorKind> UsedApprovals::use(const std::string& id,
                                                     std::chrono::system_clock::time_point now) {
  // Held across cleanup, lookup and insert, so of two simultaneous calls with the same id only one
  // can succeed.
  std::lock_guard lock(mu_);
  // Expired ids go first, which frees room before the size check below. An entry exactly 300 s old
  // is dropped. Since a timestamp may lie at most 60 s ahead, a signature stays acceptable for at
  // most 120 s after its first use, well inside this lifetime.
  std::erase_if(used_, [&](const auto& kv) { return now - kv.second >= kUsedApprovalLifetime; });
  // Tested before the size limit, so a repeated id is reported as replayed even when the set is
  // full.
  if (used_.contains(id)) return SignatureErrorKind::replayed;
  if (used_.size() >= security::kMaxUsedApprovals) return SignatureErrorKind::busy;
  used_.emplace(id, now);
  return std::nullopt;
}

void UsedApprovals::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  used_.erase(id);
}

// The id is not read out of `text`, so the caller must pass the id that the text was built from.
// Cheap checks run first, and the id is used up only after a signature has matched: a wrong
// signature cannot block a later correct one.
std::variant<ApproverKeyInfo, SignatureError> verify_decision(const std::vector<ApproverKey>& keys,
                                                              UsedApprovals& used, const std::string& id,
                                                              const std::optional<std::int64_t>& ts,
                                                              const std::optional<std::string>& sig,
                                                              std::int64_t now, std::string_view text) {
  if (keys.empty()) return SignatureError{SignatureErrorKind::no_keys, {}};
  if (!ts) return SignatureError{SignatureErrorKind::malformed, "missing `ts` (unix seconds)"};
  if (!sig) return SignatureError{SignatureErrorKind::malformed, "missing `sig` (base64 ed25519 signature)"};
  std::int64_t skew = now - *ts;
  // The limit applies both ways and is inclusive: 60 s early or late passes, 61 s does not.
  if (skew > kSignatureSkewS || skew < -kSignatureSkewS) return SignatureError{SignatureErrorKind::skew, {}, skew};
  auto raw = crypto::base64_decode(text::trim_ascii(*sig, text::kCSpace));
  if (!raw) return SignatureError{SignatureErrorKind::malformed, "`sig` is not base64"};
  if (raw->size() != 64) return SignatureError{SignatureErrorKind::malformed, "`sig` must be 64 bytes"};
  for (const auto& k : keys) {
    auto pk = crypto::base64_decode(text::trim_ascii(k.pubkey, text::kCSpace));
    // A stored key that does not decode to 32 bytes is skipped, so one bad entry does not stop the
    // keys after it from being tried.
    if (!pk || pk->size() != 32) continue;
    if (!crypto::ed25519_verify(*pk, crypto::as_bytes(text), *raw)) continue;
    auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(now));
    // A refusal ends the search here, because another key could not make the same id usable again.
    if (auto refused = used.use(id, wall)) return SignatureError{*refused, {}};
    return ApproverKeyInfo{key_fingerprint(k.pubkey), k.pubkey, k.label, k.added_at, k.device_id};
  }
  return SignatureError{SignatureErrorKind::no_match, {}};
}

// Returns nothing when the answer may go ahead. A requester of another kind, or one without a
// device id, is refused, since it cannot be compared with the answering device.
std::optional<std::string> self_answer_refusal(std::string_view requester_kind,
                                               const std::optional<std::string>& requester_device,
                                               std::string_view endpoint, std::string_view answering_device) {
  if (requester_kind != "connect" || !requester_device) {
    return "this request cannot be shown to come from a different device than the one answering; decide it on "
           "this machine";
  }
  if (*requester_device != answering_device) return std::nullopt;
  // A device may answer its own request only for these endpoints. The trailing slash matters:
  // "/v1/codes" does not match.
  if (endpoint.starts_with("/v1/code/") || endpoint == "/v1/stream/pair") return std::nullopt;
  return "this request was made by the device that is answering it; decide it on this machine";
}

// The checks run in order and the first failure is returned. The link and device checks and the
// ban on `remember` hold for denials too.
std::optional<ApiError> check_owner_decision(const ApproverKeyInfo& key, const PendingApproval& record,
                                             const state::Caller& caller, bool remember, bool approve) {
  if (!key.device_id) return ApiError::forbidden("version 3 decisions are only for the owner's device");
  if (!caller.over_account_link() || !caller.device_id() || *caller.device_id() != *key.device_id) {
    return ApiError::forbidden("this approval was signed by the owner's device, and only that device can deliver it");
  }
  if (remember) {
    return ApiError::forbidden(
        "an approval from another device answers one request; \"always allow\" is set on this machine itself");
  }
  // Only approvals need a different requester; a device may turn down its own request.
  if (approve) {
    if (auto t = self_answer_refusal(record.requester_kind, record.requester_device, record.endpoint, *key.device_id)) {
      return ApiError::forbidden(*t);
    }
  }
  return std::nullopt;
}

}  // namespace j8::daemon::approvals
