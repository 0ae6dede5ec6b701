// Signed approval decisions from other devices: the signed texts (versions 1
// to 3), the digests they bind, the check against the registered approver
// keys with its replay set, and the refusal texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/record.hpp"
#include "base/records/reply_rows.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/approvals/queue.hpp"
#include "j8/daemon/security/approver_keys.hpp"

namespace j8::daemon::approvals {

inline constexpr std::int64_t kSignatureSkewS = 60;
inline constexpr std::chrono::seconds kUsedApprovalLifetime{300};

// The keys are the approver-key store's; the API writes them as the shared
// records' ApproverView (device_id left out when absent).
using security::ApproverKey;
using security::ApproverKeyInfo;
records::ApproverView approver_view(const ApproverKeyInfo& k);

// First 8 bytes of SHA-256 of the decoded key, in hex; "invalid" when the
// trimmed text is not base64.
std::string key_fingerprint(std::string_view pubkey_text);
std::string hash_request_lines(std::string_view caller, std::string_view scope, std::string_view endpoint,
                               std::string_view summary);
std::string hash_decision_lines(std::string_view caller_key, std::string_view caller, std::string_view scope,
                                std::string_view endpoint, std::string_view summary, std::string_view detail);

std::string signed_text_v1(std::string_view id, std::string_view decision, bool remember, std::int64_t ts);
std::string signed_text_v2(std::string_view machine, std::string_view id, std::string_view decision, bool remember,
                           std::int64_t ts, std::string_view request_digest);
struct V3Binding {
  std::string device_id, id, caller_key, scope, decision;
  bool remember = false;
  std::int64_t expires = 0;
  std::string full_digest;
};
std::string signed_text_v3(const V3Binding& b, std::int64_t ts);

struct DecisionBody {
  std::string decision;
  bool remember = false;
  std::uint32_t v = 1;
  std::optional<std::int64_t> ts;
  std::optional<std::string> sig;
};

enum class SignatureErrorKind { no_keys, malformed, skew, no_match, replayed, busy };
struct SignatureError {
  SignatureErrorKind kind;
  std::string text;      // malformed
  std::int64_t skew = 0;  // now - ts
};
ApiError signature_refusal(const SignatureError& e);

// Approval ids used by accepted signatures in the last 300 s. Thread-safe.
class UsedApprovals {
 public:
  // False (with the kind) when the id is used already or the set is full.
  std::optional<SignatureErrorKind> use(const std::string& id, std::chrono::system_clock::time_point now);
  void forget(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> used_;
};

// Checks `sig` over `text` against `keys` in order; on the first match the
// approval id is used up. `ts` and `sig` come from the body.
std::variant<ApproverKeyInfo, SignatureError> verify_decision(const std::vector<ApproverKey>& keys,
                                                              UsedApprovals& used, const std::string& id,
                                                              const std::optional<std::int64_t>& ts,
                                                              const std::optional<std::string>& sig,
                                                              std::int64_t now, std::string_view text);

// Version 3 rules for the owner's device; nothing or the refusal.
std::optional<ApiError> check_owner_decision(const ApproverKeyInfo& key, const PendingApproval& record,
                                             const state::Caller& caller, bool remember, bool approve);
std::optional<std::string> self_answer_refusal(std::string_view requester_kind,
                                               const std::optional<std::string>& requester_device,
                                               std::string_view endpoint, std::string_view answering_device);

}  // namespace j8::daemon::approvals

template <>
struct j8::json::Record<j8::daemon::approvals::DecisionBody> {
  using T = j8::daemon::approvals::DecisionBody;
  static constexpr std::string_view name = "DecisionBody";
  static constexpr auto members =
      std::make_tuple(field("decision", &T::decision), field("remember", &T::remember, defaulted),
                      field("v", &T::v, defaulted), field("ts", &T::ts), field("sig", &T::sig));
};
