// The last step before a route's handler: reads the body within the route's
// limit, describes the request, works out what an approval would cover and
// asks the approval gate. Writes no audit record; the calling gate does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/error/error.hpp"
#include "base/http/message.hpp"
#include "j8/daemon/road/approval_answer.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/road/road_state.hpp"
#include "j8/daemon/http/route_table.hpp"

namespace j8::daemon::core {

inline constexpr std::uint64_t kConnectBodyCap = 1'048'576;
inline constexpr std::string_view kConnectBulkMessage =
    "Needs a direct connection (same network or R8 Eru direct): R8 Aririre carries control traffic and files up to "
    "1 MB only";

enum class GrantKind : std::uint8_t { read = 0, write = 1, extract = 2, upload = 3 };
struct GrantTarget {
  GrantKind kind = GrantKind::read;
  std::string text;  // a resolved path, an upload id, or "\0observe" / "\0j8-code-proxy"
  bool operator==(const GrantTarget&) const = default;
};
struct ReplacementKey {
  std::string route;
  std::optional<std::string> replaces;
  std::optional<std::string> mode;
  bool operator==(const ReplacementKey&) const = default;
};
struct PathRefusal {
  std::uint8_t kind = 0;  // 0 none, 1/2 write refusals, 3 read refusal
  std::string reason;
};
// Put on the request when the gate let a stream pairing through silently.
struct SilentPair {};

// The words shown to the person who approves a request: a short summary and
// a full text, both escaped.
struct RequestDescription {
  std::string summary;
  std::string full;
};

// The route's file path as the guard resolved it: the text shown for it, the
// grant and the refusal made from that one result, and the step that leaves
// the resolved path on the request for its handler. `resolved` is false for
// routes without a path or a request without one.
struct RoadPath {
  bool resolved = false;
  std::optional<std::string> shown;
  std::optional<GrantTarget> grant;
  PathRefusal refusal;
  std::function<void(http::Request&)> hand_over;
};

// What the approval gate is told about one request.
struct GuardFacts {
  std::string path;
  std::string query;
  std::optional<boost::json::value> body;
  // The request's description, made when the gate asks for it (may be
  // empty: then the description is empty).
  std::function<RequestDescription()> describe;
  std::optional<GrantTarget> grant;
  std::optional<ReplacementKey> replacement;
  PathRefusal path_refusal;
  bool engaging = false;
  std::optional<std::string> client_id;
  std::optional<std::string> sensitive_change;
  // Set by the approvals layer when the request goes to a person.
  std::shared_ptr<std::atomic<bool>> approval_flag;
  // Completes when the client is seen to go away (empty when it cannot be).
  std::function<boost::asio::awaitable<void>()> client_gone;
};

struct GuardAllowed {
  std::string decision;
};
struct GuardRefused {
  std::string tag;
  ApiError error;
};
using GuardOutcome = std::variant<GuardAllowed, GuardRefused>;

// The client went away while its body was being read.
struct ClientGone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// On allow the request carries its body again, the Caller and, for
// "allow:account-silent", SilentPair. Throws only ClientGone. The state and
// the caller (moved onto the request on allow) are the awaiting caller's and
// outlive the wait.
boost::asio::awaitable<GuardOutcome> guard_request(const std::shared_ptr<state::RoadState>& state, state::Caller&& caller,
                                                   const http::RouteEntry* route, http::Request& request,
                                                   std::shared_ptr<std::atomic<bool>> approval_flag);

std::optional<ReplacementKey> replacement_key(const http::RouteEntry& route, const boost::json::value* body);
using approvals::refusal_tag;

}  // namespace j8::daemon::core
