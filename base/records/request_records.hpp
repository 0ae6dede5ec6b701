// Small records and enums nested in daemon request bodies and the stored
// records that share them. Enums read a spelling or {"spelling": null} and
// are written as the plain spelling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace j8::records {

// Which earlier conversation an agent session continues. Neither or both
// members are accepted here; the session start requires exactly one.
struct ResumeRef {
  std::optional<std::string> thread_id;
  std::optional<std::string> session_key;
  bool operator==(const ResumeRef&) const = default;
};

inline constexpr std::string_view kResumeNeedsOne = "resume takes exactly one of threadId and sessionKey";
inline constexpr std::string_view kForkNeedsResume = "fork needs resume: say which conversation to continue a copy of";

// The approver key a joining computer offers.
struct ApproverBody {
  std::string pubkey;
  std::string label;
  bool operator==(const ApproverBody&) const = default;
};

enum class TrustLevel { full, ask };
enum class Motion { fast, smooth };
enum class JobTool { claude, codex };
enum class Placement { target, hub };

// One remembered address of direct-addrs.json.
struct RememberedEntry {
  std::string addr;  // dotted IPv4 address, ":" and the port
  std::uint64_t seen = 0;
  bool operator==(const RememberedEntry&) const = default;
};

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::ResumeRef> {
  using T = j8::records::ResumeRef;
  static constexpr std::string_view name = "ResumeRef";
  static constexpr auto members =
      std::make_tuple(field("threadId", &T::thread_id, alias("thread_id"), defaulted, skip_none),
                      field("sessionKey", &T::session_key, alias("session_key"), defaulted, skip_none));
  static constexpr bool deny_unknown = true;
};

template <>
struct j8::json::Record<j8::records::ApproverBody> {
  using T = j8::records::ApproverBody;
  static constexpr std::string_view name = "ApproverBody";
  static constexpr auto members = std::make_tuple(field("pubkey", &T::pubkey), field("label", &T::label));
};

template <>
struct j8::json::Enum<j8::records::TrustLevel> {
  using E = j8::records::TrustLevel;
  static constexpr std::string_view name = "TrustLevel";
  static constexpr auto values = std::array{spelling(E::full, "full"), spelling(E::ask, "ask")};
};

template <>
struct j8::json::Enum<j8::records::Motion> {
  using E = j8::records::Motion;
  static constexpr std::string_view name = "Motion";
  static constexpr auto values = std::array{spelling(E::fast, "fast"), spelling(E::smooth, "smooth")};
};

template <>
struct j8::json::Enum<j8::records::JobTool> {
  using E = j8::records::JobTool;
  static constexpr std::string_view name = "JobTool";
  static constexpr auto values = std::array{spelling(E::claude, "claude"), spelling(E::codex, "codex")};
};

template <>
struct j8::json::Enum<j8::records::Placement> {
  using E = j8::records::Placement;
  static constexpr std::string_view name = "Placement";
  static constexpr auto values = std::array{spelling(E::target, "target"), spelling(E::hub, "hub")};
};

template <>
struct j8::json::Record<j8::records::RememberedEntry> {
  using T = j8::records::RememberedEntry;
  static constexpr std::string_view name = "RememberedEntry";
  static constexpr auto members = std::make_tuple(field("addr", &T::addr), field("seen", &T::seen));
};
