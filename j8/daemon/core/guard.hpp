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
#include "j8/daemon/core/caller.hpp"
#include "j8/daemon/core/describe.hpp"
#include "base/http/message.hpp"

namespace j8::daemon::state {
struct DaemonState;
}
namespace j8::daemon::security {
class ProtectedPaths;
}
namespace j8::daemon::files {
struct ResolvedPath;
}

namespace j8::daemon::approvals {
// The audit result of a refusal by kind (the approval gate's own).
std::string_view refusal_tag(ApiErrorKind kind) noexcept;
}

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

// What the approval gate is told about one request.
struct GuardFacts {
  std::string path;
  std::string query;
  std::optional<boost::json::value> body;
  RequestDescription description;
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
// "allow:account-silent", SilentPair. Throws only ClientGone.
boost::asio::awaitable<GuardOutcome> guard_request(std::shared_ptr<state::DaemonState> state, state::Caller caller,
                                                   const http::RouteEntry* route, http::Request& request,
                                                   std::shared_ptr<std::atomic<bool>> approval_flag);

// The file path the route's row names, resolved once (as its handler
// resolves it), with the grant target and the protected-path check made from
// that one result. Nothing for routes without a path or a request without
// one; a path that cannot be resolved gives no grant and no refusal, and its
// failure is the handler's answer.
struct GuardedPath {
  std::shared_ptr<const files::ResolvedPath> resolved;
  std::optional<GrantTarget> grant;
  PathRefusal refusal;
};
boost::asio::awaitable<GuardedPath> guard_path(std::shared_ptr<const security::ProtectedPaths> list,
                                               bool on_this_machine, const http::RouteEntry& route,
                                               std::string_view query, const boost::json::value* body);

std::optional<ReplacementKey> replacement_key(const http::RouteEntry& route, const boost::json::value* body);
using approvals::refusal_tag;

}  // namespace j8::daemon::core
