/*
 * Judges a request from the page by path, method and body, then refuses it, asks the person, or
 * sends it as it is. judge_daemon_call has no side effects; daemon_call acts on its outcome and
 * passes the request on to daemon_request. The judgement reads method and body the way
 * daemon_request will send them, so the two must change together.
 */
#include "app/bridge/daemon.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>

#include "app/bridge/confirm.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"

namespace j8::app::bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::uint64_t kMaxTimeoutS = 600;
constexpr std::size_t kPreviewBytes = 900;

// `raw` wins over `body`, as it does in daemon_request. Raw text that is no JSON gives no body, so
// member_is is false for it.
std::optional<json::value> judged_body(const DaemonReq& req) {
  if (req.raw) {
    boost::system::error_code ec;
    json::value v = json::parse(*req.raw, ec);
    if (ec) return std::nullopt;
    return v;
  }
  return req.body;
}

bool member_is(const std::optional<json::value>& body, std::string_view key, const json::value& want) {
  const json::object* o = body ? body->if_object() : nullptr;
  const json::value* v = o ? o->if_contains(key) : nullptr;
  return v && *v == want;
}

}  // namespace

PolicyOutcome judge_daemon_call(const DaemonReq& req) {
  std::string_view path = req.path;
  // Drops the query, so "/v1/policy?x=1" is judged as "/v1/policy".
  path = path.substr(0, path.find('?'));
  std::string method = req.method;
  // daemon_request sends the method in capitals too, so "put" has to meet the rows for "PUT".
  for (char& c : method) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  std::optional<json::value> body = judged_body(req);
  using K = PolicyOutcome::Kind;

  if (path.starts_with("/v1/approvers") && method != "GET") return {K::refuse, "register or remove approver keys", ""};
  if (path == "/v1/kill" && method == "POST" && member_is(body, "engaged", json::value(false)))
    return {K::confirm, "turn off the kill switch",
            "Commands, mouse and keyboard control, file changes and AI agents work again there."};
  // Applies to reads as well, unlike the approvers row. "/v1/accounts/import" does not match this
  // prefix and needs its own row below.
  if (path == "/v1/account" || path.starts_with("/v1/account/")) return {K::refuse, "change the J8 account", ""};
  if (path == "/v1/policy" && method == "PUT") {
    std::string preview = body ? text::truncate_with_note(j8::json::write_compact(*body), kPreviewBytes) : "";
    return {K::confirm, "change what other devices may do", "The settings J8 Remote will send:\n" + preview};
  }
  if (path == "/v1/accounts/import") return {K::refuse, "write an account into the keyring", ""};
  // Just an exact "deny" gets past this row; a missing or unreadable body counts as an approval.
  if (path.starts_with("/v1/approvals/") && method == "POST" && !member_is(body, "decision", json::value("deny")))
    return {K::refuse, "approve a request", ""};
  return {};
}

asio::awaitable<json::value> daemon_call(AppContext& app, LinkClient* client, DaemonReq req) {
  PolicyOutcome policy = judge_daemon_call(req);
  // Thrown before the target is named or contacted.
  if (policy.kind == PolicyOutcome::Kind::refuse)
    throw CommandError("forbidden", "J8 Remote does not do this from the screen (" + policy.action + ")");
  if (policy.kind == PolicyOutcome::Kind::confirm) {
    auto naming = computer_label(req.ip, false);
    std::string computer = co_await std::move(naming);
    std::string message = "Allow J8 Remote to " + policy.action + " on " + computer + "?";
    if (!policy.details.empty()) message += "\n\n" + policy.details;
    auto asking = confirm_action(app, "Confirm change", std::move(message), "Allow");
    if (!co_await std::move(asking)) throw CommandError("cancelled", "not confirmed");
  }
  // Runs after the dialog, so the time spent deciding is not counted. A limit of 5000 becomes 600,
  // an absent one the default, and 0 stays 0, which daemon_request reports as a timeout.
  req.timeout_s = std::min(req.timeout_s.value_or(kDefaultTimeoutS), kMaxTimeoutS);
  auto sending = daemon_request(client, std::move(req));
  DaemonReply reply = co_await std::move(sending);
  co_return to_json(reply);
}

}  // namespace j8::app::bridge
