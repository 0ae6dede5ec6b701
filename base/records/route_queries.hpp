// The query records of the daemon's GET routes (read with read_query,
// query.hpp), and the defaults and limits their routes apply. Every member
// is optional unless it is a plain std::string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"

namespace j8::records {

// ---- answered with the JSON error on a failed read ----

struct AuditQuery {
  // The reader checks only that this is a number that fits; 0 and huge values get through, and the
  // range is applied afterwards by a limit helper.
  std::optional<std::uint64_t> limit;
  // Kept as text, so reading does not check its form; SessionEventsQuery has a "since" that is a
  // number.
  std::optional<std::string> since;
};
struct CapturesQuery {
  // Absent and 0 stay distinct: only an absent limit takes the fallback, while 0 is refused by
  // checked_limit and becomes 1 in clamped_limit.
  std::optional<std::uint64_t> limit;
  std::optional<std::string> kind;
};
struct LatestCaptureQuery {
  std::optional<std::string> kind;
};
struct TerminalQuery {
  // The 16-bit type sets the bound at reading: "cols=65536" fails, "cols=600" reads although it is
  // above kTerminalMaxSize.
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::optional<std::string> shell;
};
struct SessionEventsQuery {
  // A number, so "since=" with nothing after it fails the read instead of counting as absent.
  std::optional<std::uint64_t> since;
};
struct FilePathQuery {
  // A plain string makes the key required: without it the read fails with "missing field `path`".
  // "path=" counts as given and yields an empty string.
  std::string path;
};
struct FilePutQuery {
  std::string path;
  // Absent and 0 remain distinguishable, so the route can tell a put without an offset from one
  // that starts at 0.
  std::optional<std::uint64_t> offset;
};
struct FileStatQuery {
  std::string path;
  // Takes exactly "true" or "false"; a bare "blake3" has an empty value and fails.
  std::optional<bool> blake3;
};
struct PermissionsQuery {
  std::optional<std::string> only;
};
struct ScreenshotQuery {
  // Reading puts no range on this: negative numbers, "inf" and "nan" arrive as floats, so bounds
  // have to be applied before use.
  std::optional<float> scale;
  std::optional<std::uint32_t> display;
  std::optional<std::uint32_t> window;
  std::optional<std::string> format;
  // Three states: absent lets the route pick its default, while "false" is an explicit choice.
  std::optional<bool> labeled;
  std::optional<std::string> agent;
};
struct AxQuery {
  std::optional<std::string> app;
  // Up to 4294967295; a larger number fails the read and is not cut to 32 bits.
  std::optional<std::uint32_t> window;
  std::optional<std::string> agent;
};

// ---- answered with the plain-text 400 on a failed read ----

struct RefreshQuery {  // providers and usage limits
  // Text and not bool, so that "1" and "yes" reach the refresh helpers; as an optional bool,
  // "refresh=1" would fail the whole read.
  std::optional<std::string> refresh;
};
struct UsageAlertsQuery {
  std::optional<std::string> since;
};
struct ImportThreadsQuery {
  std::optional<std::string> source;
  std::optional<std::string> project;
  // Arrives decoded: "q=a+b" is the text "a b", and a literal plus has to be sent as "%2B".
  std::optional<std::string> q;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> include;
  std::optional<std::string> parent;
  std::optional<std::string> cursor;
  // A typed limit among text filters: "limit=abc" fails the read, and none of the other filters
  // are used.
  std::optional<std::uint64_t> limit;
};
struct ImportProjectsQuery {
  std::optional<std::string> q;
};
struct TranscriptQuery {
  std::optional<std::string> cursor;
  // Has its own default and maximum below, both higher than those for the thread list.
  std::optional<std::uint64_t> limit;
};
struct AccountUsageQuery {
  // The same shape as RefreshQuery, but its values go by usage_refresh, which also takes "yes".
  std::optional<std::string> refresh;
};
struct PairPromptQuery {
  // Required, though "client_id=" still passes as an empty string.
  std::string client_id;
};
struct UnpairQuery {
  // Optional, so a request without a name reads fine, and the route has to deal with its absence.
  std::optional<std::string> name;
};
struct UsageSummaryQuery {
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> tz;
  std::optional<std::string> resolution;
  std::optional<std::string> group;
  // Text for usage_refresh: any value other than the listed ones counts as false and is not an
  // error.
  std::optional<std::string> await_refresh;
};
struct UsageThreadsQuery {  // even `limit` is text: the route reads the number out of it
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> project;
  std::optional<std::string> account;
  // Being text, "limit=abc" passes the read and is left to the route, unlike the typed limits
  // above.
  std::optional<std::string> limit;
};

// ---- the routes' defaults and limits ----

inline constexpr std::uint64_t kAuditDefaultLimit = 100;
// Each default has to stay within 1 and its maximum, because checked_limit tests the fallback as
// well: lowering this below 100 would refuse requests that give no limit.
inline constexpr std::uint64_t kAuditMaxLimit = 1000;
inline constexpr std::uint64_t kCapturesDefaultLimit = 50;
inline constexpr std::uint64_t kCapturesMaxLimit = 200;
inline constexpr std::uint16_t kTerminalDefaultCols = 80;
inline constexpr std::uint16_t kTerminalDefaultRows = 24;
inline constexpr std::uint16_t kTerminalMaxSize = 500;
inline constexpr std::uint64_t kImportThreadsDefaultLimit = 50;
inline constexpr std::uint64_t kImportThreadsMaxLimit = 200;
inline constexpr std::uint64_t kTranscriptDefaultLimit = 200;
inline constexpr std::uint64_t kTranscriptMaxLimit = 500;
// The reader leaves scale absent when the key is missing; it does not put this value in.
inline constexpr float kScreenshotDefaultScale = 0.5f;

// A limit refused outside 1..=max: throws ApiError bad_request
// "limit must be 1..=<max>".
std::uint64_t checked_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback, std::uint64_t max);
// A limit taken into 1..=max (0 counts as 1).
std::uint64_t clamped_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback, std::uint64_t max);

// Refresh flags: the providers route takes "1" and "true"; the usage routes
// (limits, account usage, await_refresh) "1", "yes" and "true". Exact.
bool providers_refresh(const std::optional<std::string>& v);
bool usage_refresh(const std::optional<std::string>& v);

}  // namespace j8::records

// Writes the Record specialisation for one query struct. R names the struct inside the argument
// list, and the variadic part lets the commas between fields through. The record's name is the
// struct's own name as text, so renaming the struct changes it. Use it at global scope, after the
// struct, and without a semicolon, as the expansion ends with one.
#define J8_QUERY_RECORD(T, ...)                                             \
  template <>                                                               \
  struct j8::json::Record<j8::records::T> {                                 \
    using R = j8::records::T;                                               \
    static constexpr std::string_view name = #T;                            \
    static constexpr auto members = std::make_tuple(__VA_ARGS__);           \
  };

// No field carries a flag: whether a key may be missing follows from the member's type. read_query
// tracks each field as one bit of a 64-bit mask, so a record can hold at most 64; the longest
// here, ImportThreadsQuery, has 9.
J8_QUERY_RECORD(AuditQuery, field("limit", &R::limit), field("since", &R::since))
J8_QUERY_RECORD(CapturesQuery, field("limit", &R::limit), field("kind", &R::kind))
J8_QUERY_RECORD(LatestCaptureQuery, field("kind", &R::kind))
J8_QUERY_RECORD(TerminalQuery, field("cols", &R::cols), field("rows", &R::rows), field("shell", &R::shell))
J8_QUERY_RECORD(SessionEventsQuery, field("since", &R::since))
J8_QUERY_RECORD(FilePathQuery, field("path", &R::path))
J8_QUERY_RECORD(FilePutQuery, field("path", &R::path), field("offset", &R::offset))
J8_QUERY_RECORD(FileStatQuery, field("path", &R::path), field("blake3", &R::blake3))
J8_QUERY_RECORD(PermissionsQuery, field("only", &R::only))
J8_QUERY_RECORD(ScreenshotQuery, field("scale", &R::scale), field("display", &R::display),
                field("window", &R::window), field("format", &R::format), field("labeled", &R::labeled),
                field("agent", &R::agent))
J8_QUERY_RECORD(AxQuery, field("app", &R::app), field("window", &R::window), field("agent", &R::agent))
J8_QUERY_RECORD(RefreshQuery, field("refresh", &R::refresh))
J8_QUERY_RECORD(UsageAlertsQuery, field("since", &R::since))
J8_QUERY_RECORD(ImportThreadsQuery, field("source", &R::source), field("project", &R::project), field("q", &R::q),
                field("since", &R::since), field("until", &R::until), field("include", &R::include),
                field("parent", &R::parent), field("cursor", &R::cursor), field("limit", &R::limit))
J8_QUERY_RECORD(ImportProjectsQuery, field("q", &R::q))
J8_QUERY_RECORD(TranscriptQuery, field("cursor", &R::cursor), field("limit", &R::limit))
J8_QUERY_RECORD(AccountUsageQuery, field("refresh", &R::refresh))
J8_QUERY_RECORD(PairPromptQuery, field("client_id", &R::client_id))
J8_QUERY_RECORD(UnpairQuery, field("name", &R::name))
J8_QUERY_RECORD(UsageSummaryQuery, field("since", &R::since), field("until", &R::until), field("tz", &R::tz),
                field("resolution", &R::resolution), field("group", &R::group),
                field("await_refresh", &R::await_refresh))
J8_QUERY_RECORD(UsageThreadsQuery, field("since", &R::since), field("until", &R::until),
                field("project", &R::project), field("account", &R::account), field("limit", &R::limit))

#undef J8_QUERY_RECORD
