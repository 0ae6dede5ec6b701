// The JSON records the usage tracker keeps in usage.sqlite: an account's
// saved limits, a window's remembered state, a raised alert and a session
// file's read cursor. Written compact with every member (none as null),
// read strictly: a member twice, a wrong type or an unknown enumeration
// value fails the whole record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"
#include "base/records/file_identity.hpp"

namespace j8::daemon::usage {

enum class WindowKind { session, weekly, monthly, other };
enum class WindowStatus { allowed, warning, limited };
enum class AlertKind { approaching, will_run_out, provider_warning, limited, reset };
enum class LimitCheckState { ok, unsupported, probe_failed, signed_out, not_checked };
enum class LimitSource {
  claude_rate_limit_event,
  claude_get_usage,
  codex_rate_limits_read,
  codex_rate_limits_updated,
  codex_session_file
};

struct Window {
  std::string id;
  WindowKind kind = WindowKind::other;
  std::string label;
  double used_pct = 0;
  std::optional<std::int64_t> resets_at_ms;
  std::optional<std::uint64_t> duration_mins;
  std::optional<WindowStatus> status;
};

struct Credits {
  bool has_credits = false;
  std::optional<std::string> balance;
};

struct Link {
  std::string label;
  std::string url;
};

struct TokenUsageSaved {
  std::optional<std::int64_t> lifetime_tokens;
  std::vector<std::pair<std::string, std::int64_t>> daily;
};

struct Saved {
  std::vector<Window> windows;
  std::optional<std::string> plan_raw;
  std::optional<std::string> identity_key;
  std::optional<Credits> credits;
  LimitCheckState state = LimitCheckState::not_checked;
  std::optional<std::string> message;
  std::optional<Link> link;
  std::optional<LimitSource> source;
  std::optional<std::int64_t> observed_at_ms;
  std::optional<std::string> scoped;
  std::optional<TokenUsageSaved> token_usage;
};

struct Memory {
  double used_pct = 0;
  std::optional<WindowStatus> status;
  std::optional<std::int64_t> resets_at_ms;
};

struct UsageAlert {
  std::string id;
  std::string account_id;
  std::string window_id;
  AlertKind kind = AlertKind::approaching;
  std::string at;
  double used_pct = 0;
  std::optional<std::string> resets_at;
  std::optional<std::string> projected_empty_at;
  std::string text;
};

struct UsageCursor {
  records::FileIdentity identity;
  std::uint64_t offset = 0;
  // The reader's own state at `offset`; null reads as none.
  std::optional<boost::json::value> state;
};

}  // namespace j8::daemon::usage

template <>
struct j8::json::Enum<j8::daemon::usage::WindowKind> {
  using E = j8::daemon::usage::WindowKind;
  static constexpr std::string_view name = "WindowKind";
  static constexpr auto values = std::array{spelling(E::session, "session"), spelling(E::weekly, "weekly"),
                                            spelling(E::monthly, "monthly"), spelling(E::other, "other")};
};

template <>
struct j8::json::Enum<j8::daemon::usage::WindowStatus> {
  using E = j8::daemon::usage::WindowStatus;
  static constexpr std::string_view name = "WindowStatus";
  static constexpr auto values =
      std::array{spelling(E::allowed, "allowed"), spelling(E::warning, "warning"), spelling(E::limited, "limited")};
};

template <>
struct j8::json::Enum<j8::daemon::usage::AlertKind> {
  using E = j8::daemon::usage::AlertKind;
  static constexpr std::string_view name = "AlertKind";
  static constexpr auto values =
      std::array{spelling(E::approaching, "approaching"), spelling(E::will_run_out, "will_run_out"),
                 spelling(E::provider_warning, "provider_warning"), spelling(E::limited, "limited"),
                 spelling(E::reset, "reset")};
};

template <>
struct j8::json::Enum<j8::daemon::usage::LimitCheckState> {
  using E = j8::daemon::usage::LimitCheckState;
  static constexpr std::string_view name = "LimitCheckState";
  static constexpr auto values =
      std::array{spelling(E::ok, "ok"), spelling(E::unsupported, "unsupported"),
                 spelling(E::probe_failed, "probe_failed"), spelling(E::signed_out, "signed_out"),
                 spelling(E::not_checked, "not_checked")};
};

template <>
struct j8::json::Enum<j8::daemon::usage::LimitSource> {
  using E = j8::daemon::usage::LimitSource;
  static constexpr std::string_view name = "LimitSource";
  static constexpr auto values =
      std::array{spelling(E::claude_rate_limit_event, "claude.rate_limit_event"),
                 spelling(E::claude_get_usage, "claude.get_usage(experimental)"),
                 spelling(E::codex_rate_limits_read, "codex.account/rateLimits/read"),
                 spelling(E::codex_rate_limits_updated, "codex.account/rateLimits/updated"),
                 spelling(E::codex_session_file, "codex.session_file")};
};

template <>
struct j8::json::Record<j8::daemon::usage::Window> {
  using T = j8::daemon::usage::Window;
  static constexpr std::string_view name = "Window";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("kind", &T::kind), field("label", &T::label), field("used_pct", &T::used_pct),
      field("resets_at_ms", &T::resets_at_ms), field("duration_mins", &T::duration_mins),
      field("status", &T::status));
};

template <>
struct j8::json::Record<j8::daemon::usage::Credits> {
  using T = j8::daemon::usage::Credits;
  static constexpr std::string_view name = "Credits";
  static constexpr auto members = std::make_tuple(field("has_credits", &T::has_credits), field("balance", &T::balance));
};

template <>
struct j8::json::Record<j8::daemon::usage::Link> {
  using T = j8::daemon::usage::Link;
  static constexpr std::string_view name = "Link";
  static constexpr auto members = std::make_tuple(field("label", &T::label), field("url", &T::url));
};

template <>
struct j8::json::Record<j8::daemon::usage::TokenUsageSaved> {
  using T = j8::daemon::usage::TokenUsageSaved;
  static constexpr std::string_view name = "TokenUsageSaved";
  static constexpr auto members =
      std::make_tuple(field("lifetime_tokens", &T::lifetime_tokens), field("daily", &T::daily));
};

template <>
struct j8::json::Record<j8::daemon::usage::Saved> {
  using T = j8::daemon::usage::Saved;
  static constexpr std::string_view name = "Saved";
  static constexpr auto members = std::make_tuple(
      field("windows", &T::windows), field("plan_raw", &T::plan_raw), field("identity_key", &T::identity_key),
      field("credits", &T::credits), field("state", &T::state, defaulted), field("message", &T::message),
      field("link", &T::link), field("source", &T::source), field("observed_at_ms", &T::observed_at_ms),
      field("scoped", &T::scoped), field("token_usage", &T::token_usage));
};

template <>
struct j8::json::Record<j8::daemon::usage::Memory> {
  using T = j8::daemon::usage::Memory;
  static constexpr std::string_view name = "Memory";
  static constexpr auto members = std::make_tuple(field("used_pct", &T::used_pct), field("status", &T::status),
                                                  field("resets_at_ms", &T::resets_at_ms));
};

template <>
struct j8::json::Record<j8::daemon::usage::UsageAlert> {
  using T = j8::daemon::usage::UsageAlert;
  static constexpr std::string_view name = "UsageAlert";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("account_id", &T::account_id), field("window_id", &T::window_id),
      field("kind", &T::kind), field("at", &T::at), field("used_pct", &T::used_pct),
      field("resets_at", &T::resets_at), field("projected_empty_at", &T::projected_empty_at), field("text", &T::text));
};

template <>
struct j8::json::Record<j8::daemon::usage::UsageCursor> {
  using T = j8::daemon::usage::UsageCursor;
  static constexpr std::string_view name = "UsageCursor";
  static constexpr auto members =
      std::make_tuple(field("identity", &T::identity), field("offset", &T::offset), field("state", &T::state));
};
