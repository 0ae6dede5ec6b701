// Reply records that report checks and states of a machine (doctor,
// self-test, streaming host, paired stream clients) and one folder-listing
// entry. Writers only; the values are the owning subsystems'.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"

namespace j8::records {

// Each enumerator also needs its JSON text in the Enum specialization further down; the two lists
// are kept in step by hand.
enum class CheckStatus { ok, warn, fail, unknown };

struct DoctorCheck {
  std::string id;
  std::string label;
  // A check whose producer never sets a status reports unknown rather than a false ok.
  CheckStatus status = CheckStatus::unknown;
  std::string detail;
  // A plain string, so unlike SelftestCheck::fix it is written even when there is nothing to
  // suggest, as "".
  std::string fix;
};

// Not interchangeable with CheckStatus: success is spelled pass here, not ok, and there is no
// unknown.
enum class SelftestStatus { pass, warn, fail, blocked, skip };

struct SelftestCheck {
  std::string id;
  std::string name;
  // The default is a success, so the producer must set the status of every check that did not
  // pass.
  SelftestStatus status = SelftestStatus::pass;
  std::string detail;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> fix;          // left out when absent
  std::optional<boost::json::value> data;  // left out when absent
};

// One counter per SelftestStatus value, under the same names. Nothing here derives them from a
// list of checks, so whoever fills the list must count too: two passes and one skip give pass 2,
// skip 1 and 0 for the rest.
struct SelftestTotals {
  std::uint32_t pass = 0;
  std::uint32_t warn = 0;
  std::uint32_t fail = 0;
  std::uint32_t blocked = 0;
  std::uint32_t skip = 0;
};

enum class BindMode { tailnet, direct };

// The plain bools always carry an answer. The optional members have a third state, none, which is
// distinct from false, zero or an empty text and must not be collapsed into them.
struct StreamHostStatus {
  bool installed = false;
  bool running = false;
  std::optional<std::string> version;
  std::optional<bool> min_version_ok;
  std::optional<bool> bound_to_tailnet;
  std::optional<bool> bound_to_stream_address;
  std::optional<BindMode> bind_mode;
  std::optional<std::string> bind_address;
  std::optional<bool> web_ui_local_only;
  std::optional<bool> upnp_off;
  // Zero says that no client is paired; none says that the count is not known.
  std::optional<std::uint32_t> paired_clients;
  std::optional<std::string> note;
  bool silent_ready = false;
  std::optional<bool> session_active;
  // An empty list and none differ as well: the first is written as [], the second as null.
  std::optional<std::vector<std::string>> streaming_now;
};

struct StreamClient {
  std::string name;
  std::string uuid;
  bool enabled = false;
};

// The same members in the same order as ListEntry in files.hpp, so a change to one of the two
// makes their JSON differ.
struct FileEntry {
  std::string name;
  std::string path;
  std::string kind;
  std::uint64_t size = 0;
  std::optional<std::string> modified;
};

}  // namespace j8::records

template <>
struct j8::json::Enum<j8::records::CheckStatus> {
  using E = j8::records::CheckStatus;
  static constexpr std::string_view name = "CheckStatus";
  // The literals are what readers of the JSON see. Renaming an enumerator leaves the output alone;
  // changing a literal changes the format.
  static constexpr auto values = std::array{spelling(E::ok, "ok"), spelling(E::warn, "warn"),
                                            spelling(E::fail, "fail"), spelling(E::unknown, "unknown")};
};

template <>
struct j8::json::Record<j8::records::DoctorCheck> {
  using T = j8::records::DoctorCheck;
  static constexpr std::string_view name = "DoctorCheck";
  // Members are written in the order of this tuple, not in that of the struct. A member added to
  // the struct alone never reaches the output.
  static constexpr auto members = std::make_tuple(field("id", &T::id), field("label", &T::label),
                                                  field("status", &T::status), field("detail", &T::detail),
                                                  field("fix", &T::fix));
};

template <>
struct j8::json::Enum<j8::records::SelftestStatus> {
  using E = j8::records::SelftestStatus;
  static constexpr std::string_view name = "SelftestStatus";
  static constexpr auto values = std::array{spelling(E::pass, "pass"), spelling(E::warn, "warn"),
                                            spelling(E::fail, "fail"), spelling(E::blocked, "blocked"),
                                            spelling(E::skip, "skip")};
};

template <>
struct j8::json::Record<j8::records::SelftestCheck> {
  using T = j8::records::SelftestCheck;
  static constexpr std::string_view name = "SelftestCheck";
  // Only fix and data carry skip_none. A check with neither ends after "duration_ms", with no null
  // in their place; one with just a fix has "fix" as its last member.
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("status", &T::status), field("detail", &T::detail),
      field("duration_ms", &T::duration_ms), field("fix", &T::fix, skip_none), field("data", &T::data, skip_none));
};

template <>
struct j8::json::Record<j8::records::SelftestTotals> {
  using T = j8::records::SelftestTotals;
  static constexpr std::string_view name = "SelftestTotals";
  static constexpr auto members = std::make_tuple(field("pass", &T::pass), field("warn", &T::warn),
                                                  field("fail", &T::fail), field("blocked", &T::blocked),
                                                  field("skip", &T::skip));
};

template <>
struct j8::json::Enum<j8::records::BindMode> {
  using E = j8::records::BindMode;
  static constexpr std::string_view name = "BindMode";
  static constexpr auto values = std::array{spelling(E::tailnet, "tailnet"), spelling(E::direct, "direct")};
};

template <>
struct j8::json::Record<j8::records::StreamHostStatus> {
  using T = j8::records::StreamHostStatus;
  static constexpr std::string_view name = "StreamHostStatus";
  // No member has skip_none here, so the object has the same keys whatever is known: a host
  // without a known version still gets "version":null. Adding skip_none to one would turn its null
  // into a missing key for readers.
  static constexpr auto members = std::make_tuple(
      field("installed", &T::installed), field("running", &T::running), field("version", &T::version),
      field("min_version_ok", &T::min_version_ok), field("bound_to_tailnet", &T::bound_to_tailnet),
      field("bound_to_stream_address", &T::bound_to_stream_address), field("bind_mode", &T::bind_mode),
      field("bind_address", &T::bind_address), field("web_ui_local_only", &T::web_ui_local_only),
      field("upnp_off", &T::upnp_off), field("paired_clients", &T::paired_clients), field("note", &T::note),
      field("silent_ready", &T::silent_ready), field("session_active", &T::session_active),
      field("streaming_now", &T::streaming_now));
};

template <>
struct j8::json::Record<j8::records::StreamClient> {
  using T = j8::records::StreamClient;
  static constexpr std::string_view name = "StreamClient";
  static constexpr auto members =
      std::make_tuple(field("name", &T::name), field("uuid", &T::uuid), field("enabled", &T::enabled));
};

template <>
struct j8::json::Record<j8::records::FileEntry> {
  using T = j8::records::FileEntry;
  static constexpr std::string_view name = "FileEntry";
  static constexpr auto members = std::make_tuple(field("name", &T::name), field("path", &T::path),
                                                  field("kind", &T::kind), field("size", &T::size),
                                                  field("modified", &T::modified));
};
