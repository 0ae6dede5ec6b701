/*
 * Decides from another computer's JSON answers whether one of its waiting requests may be answered
 * from here, and builds the text to sign. Nothing here fetches, signs or keeps state: the answers
 * and the time come in as arguments, and a refusal leaves as an ApiError. plan_approval_signature
 * repeats neither the body check nor the approver check, so a caller has to run
 * check_sign_approval_body and check_listed_as_approver itself before it uses the plan.
 */
#include "j8/daemon/account/sign_approval.hpp"

#include <chrono>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/daemon/approvals/decisions.hpp"
#include "j8/daemon/audit/record.hpp"

namespace j8::daemon::account {

namespace bj = boost::json;

namespace {

// Compared byte for byte with the summary the other computer sends. If the wording changes on one
// side only, the match fails and a request nobody here could read would go on to be signed.
constexpr std::string_view kSealedSummary = "(only this machine and its registered approvers can read what is being asked)";
// The three limits are inclusive and apply to the text before escaping: a summary of 200
// characters passes, one of 201 is refused.
constexpr std::size_t kMaxSummary = 200;
constexpr std::size_t kMaxEndpoint = 120;
constexpr std::size_t kMaxDetail = 300;

// A missing member and one that is not a string end in the same error, while an empty string is
// returned as it is.
std::string pending_request_text(const bj::object& request, std::string_view member) {
  const auto* v = request.if_contains(member);
  if (!v || !v->is_string())
    throw ApiError::unavailable(fmt::format("that computer's pending request has no `{}`; update J8 there", member));
  return std::string(v->get_string());
}

std::size_t chars(std::string_view text) { return text::decode_utf8(text).size(); }

// The result points into `approvals` and is valid only as long as that value lives. Malformed
// entries are skipped, and of two entries with the same id the first one wins.
const bj::object* waiting_request(const bj::value& approvals, const std::string& id) {
  const auto* arr = approvals.if_array();
  if (!arr) return nullptr;
  for (const auto& a : *arr) {
    const auto* o = a.if_object();
    const auto* v = o ? o->if_contains("id") : nullptr;
    if (v && v->is_string() && v->get_string() == id) return o;
  }
  return nullptr;
}

}  // namespace

void check_sign_approval_body(const http::SignApprovalBody& body) {
  if (body.decision != "approve" && body.decision != "deny")
    throw ApiError::bad_request("decision must be \"approve\" or \"deny\"");
  // Exactly twelve lowercase hex digits: "0123456789ab" passes, "0123456789AB" does not.
  bool hex = body.approval_id.size() == 12;
  for (char c : body.approval_id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) throw ApiError::bad_request("that is not an approval id");
}

// An answer that is not an array, or entries without a string `device_id`, count as not naming
// `self` and end in the refusal.
void check_listed_as_approver(const bj::value& approvers, const std::string& self) {
  if (const auto* arr = approvers.if_array()) {
    for (const auto& a : *arr) {
      const auto* o = a.if_object();
      const auto* d = o ? o->if_contains("device_id") : nullptr;
      if (d && d->is_string() && d->get_string() == self) return;
    }
  }
  throw ApiError::forbidden(
      "that computer does not know this one as an approver (it approved a different device into the account)");
}

std::string display_name(const bj::value& info) {
  const auto* o = info.if_object();
  const auto* h = o ? o->if_contains("hostname") : nullptr;
  return h && h->is_string() ? text::escape_untrusted(h->get_string()) : std::string("that computer");
}

ApprovalSignature plan_approval_signature(const http::SignApprovalBody& body, const std::string& self,
                                          const std::string& shown, const bj::value& approvals, std::int64_t now_s) {
  const bool approve = body.decision == "approve";
  const bj::object* request = waiting_request(approvals, body.approval_id);
  if (!request) throw ApiError::not_found("that request is no longer waiting for an answer");
  // The texts stay unescaped because the hash below covers them as received; escaping is done only
  // for the prompt. A missing member stops a denial as well as an approval.
  const std::string caller_key = pending_request_text(*request, "caller_key");
  const std::string who = pending_request_text(*request, "caller");
  const std::string scope = pending_request_text(*request, "scope");
  const std::string endpoint = pending_request_text(*request, "endpoint");
  const std::string summary = pending_request_text(*request, "summary");
  const std::string detail = pending_request_text(*request, "detail");
  const std::string expires_at = pending_request_text(*request, "expires_at");
  if (summary == kSealedSummary) throw ApiError::forbidden("that computer has not let this one read its requests");
  auto parsed = audit::parse_rfc3339(expires_at);
  if (!parsed.time) throw ApiError::unavailable("that request has no usable expiry");
  // Fractions are cut off and `<=` refuses the expiry second itself: an expiry at 100.9 becomes
  // 100 and is already over when now_s is 100.
  const std::int64_t expires = std::chrono::floor<std::chrono::seconds>(parsed.time->time_since_epoch()).count();
  if (expires <= now_s) throw ApiError::not_found("that request has expired");
  const std::string requester_kind = pending_request_text(*request, "requester_kind");
  std::optional<std::string> requester_device;
  if (const auto* d = request->if_contains("requester_device"); d && d->is_string())
    requester_device = std::string(d->get_string());

  ApprovalSignature out;
  // A denial skips the self-answer and length checks and leaves `prompt` empty.
  if (approve) {
    if (auto refused = approvals::self_answer_refusal(requester_kind, requester_device, endpoint, self))
      throw ApiError::forbidden(fmt::format("{} (on {})", *refused, shown));
    const std::string_view detail_t = text::trim_white_space(detail);
    // Compared without surrounding blanks, so a detail that only repeats the summary is neither
    // measured nor shown a second time.
    const bool detail_differs = detail_t != text::trim_white_space(summary);
    if (chars(summary) > kMaxSummary || chars(endpoint) > kMaxEndpoint ||
        (chars(detail) > kMaxDetail && detail_differs)) {
      // Refused instead of shortened: the signature covers the whole texts, so the person must be
      // able to see all of them.
      throw ApiError::forbidden(fmt::format(
          "this request has more text than a confirmation prompt can show in full, so it is not signed from here; "
          "read it and decide it on {} itself",
          shown));
    }
    const std::string details =
        detail_t.empty() || !detail_differs ? std::string() : ". Details: " + text::escape_untrusted(detail);
    out.prompt = fmt::format("approve on {}: {} asks to {} ({} {}){}. This answers only this one request", shown,
                             text::escape_untrusted(who), text::escape_untrusted(summary),
                             text::escape_untrusted(scope), text::escape_untrusted(endpoint), details);
  }
  // The hash ties the signature to the texts read above. The same now_s goes into `ts` and the
  // signed text, so the two agree.
  approvals::V3Binding b{body.device, body.approval_id, caller_key, scope, body.decision, false, expires,
                         approvals::hash_decision_lines(caller_key, who, scope, endpoint, summary, detail)};
  out.ts = now_s;
  out.text = approvals::signed_text_v3(b, now_s);
  out.expires_at = expires_at;
  return out;
}

}  // namespace j8::daemon::account
