// DaemonClient: one target daemon (this machine's, a tailnet device's, or an
// account device behind this machine's dial endpoint), the request
// operations on it, and the failures they give: ApiFailure for a refusal, a
// one-sentence j8::Error for a transport failure, a decoding failure.
// A plain value; copy it freely and use it from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/crypto/ed25519.hpp"
#include "base/error/error.hpp"

namespace j8::platform {
enum class TailnetConnection : std::uint8_t;
}

namespace j8::client {

class TransportError;
enum class TransportKind : std::uint8_t;

// The one-sentence failure of a request that got no complete answer, with
// the kind of the transport failure under it (a time-out, no connection).
class TransportFailure : public j8::Error {
 public:
  TransportFailure(std::string text, TransportKind kind, bool gate_refused = false)
      : j8::Error(std::move(text)), kind_(kind), gate_refused_(gate_refused) {}
  TransportKind kind() const { return kind_; }
  // This process's loopback gate refused the program listening on the port
  // (it runs as another account); the text is the gate's reason.
  bool gate_refused() const { return gate_refused_; }

 private:
  TransportKind kind_;
  bool gate_refused_ = false;
};

struct ViaTailnet {
  bool operator==(const ViaTailnet&) const = default;
};
struct ViaLocal {
  bool operator==(const ViaLocal&) const = default;
};
struct ViaDial {
  std::string device_id;
  bool operator==(const ViaDial&) const = default;
};
using Via = std::variant<ViaTailnet, ViaLocal, ViaDial>;

using Query = std::vector<std::pair<std::string, std::string>>;
using Limit = std::chrono::milliseconds;

// What a command that needs this computer's daemon says when none runs.
inline constexpr std::string_view kNotRunningHere = "J8 is not running on this computer (start it, then try again)";

inline constexpr Limit kShortLimit{15'000};
inline constexpr Limit kInfoLimit{30'000};
inline constexpr Limit kConfirmLimit{150'000};

// A daemon answer outside 200-299. what() is the text form
// "<url> refused (<code>): <message> (HTTP <status>)".
class ApiFailure : public j8::Error {
 public:
  ApiFailure(std::string url, std::string code, std::string message, std::optional<boost::json::value> extra,
             unsigned status);
  const std::string& url() const { return url_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<boost::json::value>& extra() const { return extra_; }
  unsigned status() const { return status_; }
  // ApiFailure { status: .., code: "..", message: "..", extra: .. }
  std::string diagnostic() const;

 private:
  std::string url_, code_, message_;
  std::optional<boost::json::value> extra_;
  unsigned status_;
};

// The ApiFailure for an answer with `status` and `body` at `url`.
ApiFailure api_failure_of(std::string url, unsigned status, std::string_view body);

// Form encoding of one value: letters, digits and *-._ stay, a blank is
// "+", every other byte %XX.
std::string form_encode(std::string_view text);
std::string form_query(const Query& q);
// A device id as one path segment: the URL-safe Base64 alphabet stays and
// every other byte is %XX, so "..", "/", "?" and "#" cannot leave the dial
// path.
std::string dial_segment(std::string_view device_id);

// The port of this machine's daemon: J8_DAEMON_PORT when it is 1-65535
// (a leading "+" allowed), else 7313.
std::uint16_t daemon_port();
// This machine's display name: the host name cut at its first ".",
// lower-cased, reduced to [a-z0-9_-], "-" trimmed; "this-machine" if empty.
std::string local_node_name();
// J8_CONNECT_ONLY (1/on/yes/true) or `connect_only` in config.json.
bool connect_only_configured();

struct DaemonClient {
  std::string name;
  Via via;
  std::string ip;  // dotted decimal
  std::uint16_t port = 0;
  // How Tailscale said it reached a tailnet device when the name was
  // resolved; none when it was not asked or did not say.
  std::optional<platform::TailnetConnection> path_when_resolved;

  // Without a device: local(); with one: route choice to it.
  static boost::asio::awaitable<DaemonClient> connect(std::optional<std::string> device);
  // This machine's daemon: its tailnet address unless connect-only (or no
  // address can be found), else 127.0.0.1; proves this process's account
  // first. Never fails.
  static boost::asio::awaitable<DaemonClient> local();
  // The loopback target alone, without Tailscale or proof.
  static DaemonClient local_target();
  static DaemonClient tailnet(std::string name, std::string ip, std::uint16_t port);

  bool is_tailnet() const { return std::holds_alternative<ViaTailnet>(via); }
  bool is_dial() const { return std::holds_alternative<ViaDial>(via); }

  // The request URL of `path` (which begins with "/") at the daemon's own
  // address; the loopback gate that carries a local request is not in it.
  std::string url(std::string_view path) const;

  boost::asio::awaitable<boost::json::value> get_json(std::string path, Query query, Limit limit) const;
  boost::asio::awaitable<boost::json::value> send_json(std::string method, std::string path,
                                                       boost::json::value body, Limit limit) const;
  boost::asio::awaitable<boost::json::value> del(std::string path, Limit limit) const;

  // The sentence for a failed request (a j8::Error, never an ApiFailure).
  TransportFailure explain_error(const TransportError& e) const;

  // Proves this process's account to the daemon on `port` once per process;
  // ignores every failure.
  boost::asio::awaitable<void> prove_identity() const;

  // "<note>: confirm it on <name>'s screen (...). Waiting..." on a terminal
  // standard error; nothing for a dial target.
  void note_local_prompt(std::string_view note) const;

  // ---- named operations ----
  boost::asio::awaitable<boost::json::value> info() const;  // also remembers the peer
  boost::asio::awaitable<boost::json::value> set_kill_switch(bool engaged) const;
  boost::asio::awaitable<boost::json::value> set_policy(boost::json::value policy) const;
  boost::asio::awaitable<boost::json::value> decide_approval(std::string id, bool approve, bool remember) const;
  boost::asio::awaitable<boost::json::value> decide_approval_signed(std::string id, bool approve, bool remember,
                                                                    crypto::Ed25519KeyPair key) const;
  boost::asio::awaitable<boost::json::value> cancel_join(std::string id) const;
  boost::asio::awaitable<boost::json::value> run(std::string cmd, std::vector<std::string> args,
                                                 std::optional<std::string> cwd,
                                                 std::optional<std::uint64_t> timeout_s,
                                                 std::map<std::string, std::string> env) const;
};

// The time limit of DaemonClient::run: the approval wait plus min(t, 3600)
// + 30 s, or plus 90 s without a time limit.
Limit run_limit(std::optional<std::uint64_t> timeout_s);

// Pieces of the signed decision, exposed for tests and the daemon's check.
std::string request_digest(std::string_view caller, std::string_view scope, std::string_view endpoint,
                           std::string_view summary);
std::string approval_signed_text(std::string_view ip, std::string_view id, bool approve, bool remember,
                                 std::int64_t ts, std::string_view digest);
std::string approver_sign(const crypto::Ed25519KeyPair& key, std::string_view text);  // standard base64
// The approver key file: trimmed standard base64 of a 32-byte seed.
crypto::Ed25519KeyPair sign_with_key_file(const std::string& path);

}  // namespace j8::client
