/*
 * Checks how raw query strings become typed records. Text is first split and percent-decoded into
 * pairs; the typed readers then match names, convert values and refuse repeats or missing members
 * with a QueryError. Limits and refresh flags are interpreted afterwards by separate helpers, so a
 * value can read well and still be refused or adjusted later. The last test follows a QueryError
 * into the text and the ApiError made from it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/records/query.hpp"
#include "base/records/route_queries.hpp"

namespace j8::records {
namespace {

// "ok" or the failure text.
template <class T>
std::string failure(std::string_view raw) {
  // The record itself is discarded; only success or the message matters. Just QueryError is
  // caught, so an exception of another type fails the test instead of passing as a text.
  try {
    read_query<T>(raw);
    return "ok";
  } catch (const QueryError& e) {
    return e.what();
  }
}

struct QueryCase {
  std::string_view raw;
  std::string_view result;
};

TEST(QueryReader, Decoding) {
  // One string covers the splitting rules. The empty piece between the two ampersands yields no
  // pair, a bare name gets an empty value, and only the first equals sign splits, so `k=v=w` gives
  // `v=w`. Broken escapes such as `%zz` and `%4` stay as written, while `%FF` decodes to a byte
  // that is not UTF-8 and becomes U+FFFD.
  auto pairs = decode_query_pairs("q=a+b%20c&&flag&x=%zz%4&%C3%A9=%FF&k=v=w");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"q", "a b c"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"x", "%zz%4"}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"\u00e9", "\ufffd"}));
  EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"k", "v=w"}));
  EXPECT_TRUE(decode_query_pairs("").empty());
}

TEST(QueryReader, AuditAndTerminal) {
  // Conversion sees the decoded value: `+5` arrives as a blank and a 5 and is refused, while
  // `%2B5` arrives as +5 and passes. One leading plus sign is allowed, but digits must follow it.
  // The largest accepted limit is 2^64-1, and one more is reported as too large. Unknown names are
  // ignored, yet a repeated known name is refused.
  const QueryCase cases[] = {
      {"", "ok"},
      {"limit=5&since=2024-01-01T00:00:00Z", "ok"},
      {"limit=", "limit: cannot parse integer from empty string"},
      // "+" is a blank in a query string; an encoded plus sign is allowed.
      {"limit=%2B5", "ok"},
      {"limit=+5", "limit: invalid digit found in string"},
      {"limit=%2B", "limit: invalid digit found in string"},
      {"limit=%2B%2B5", "limit: invalid digit found in string"},
      {"limit=-1", "limit: invalid digit found in string"},
      {"limit=5.0", "limit: invalid digit found in string"},
      {"limit=%205", "limit: invalid digit found in string"},
      {"limit=18446744073709551615", "ok"},
      {"limit=18446744073709551616", "limit: number too large to fit in target type"},
      {"limit=5&limit=6", "duplicate field `limit`"},
      {"Limit=5&foo=bar", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<AuditQuery>(c.raw), c.result) << c.raw;
  EXPECT_EQ(read_query<AuditQuery>("limit=%2B5").limit, 5u);
  // Names are case-sensitive: `Limit` counts as unknown, so the limit stays unset.
  EXPECT_FALSE(read_query<AuditQuery>("Limit=5").limit.has_value());

  // The column count is a 16-bit number, so 65535 is the last value that fits.
  EXPECT_EQ(failure<TerminalQuery>("cols=70000"), "cols: number too large to fit in target type");
  EXPECT_EQ(failure<TerminalQuery>("cols=65535"), "ok");
  // The reader sets no lower bound, so zero columns pass, and `shell=` gives a present but empty
  // string, which differs from an absent one.
  auto t = read_query<TerminalQuery>("cols=0&shell=");
  EXPECT_EQ(t.cols, 0);
  EXPECT_EQ(t.shell, "");
  // The same name has a different type per record: `since` must be a number here, but is plain
  // text for usage alerts, where even an empty value is fine.
  EXPECT_EQ(failure<SessionEventsQuery>("since=abc"), "since: invalid digit found in string");
  EXPECT_EQ(read_query<UsageAlertsQuery>("since=").since, "");
}

TEST(QueryReader, RouteDefaultsAndLimits) {
  // Two policies are at work: checked_limit refuses a value outside its range, while clamped_limit
  // moves it to the nearest bound, so 0 becomes 1 and 9999 becomes 500. Without a value both
  // return the default.
  EXPECT_EQ(checked_limit(std::nullopt, kAuditDefaultLimit, kAuditMaxLimit), 100u);
  EXPECT_EQ(checked_limit(1000, kAuditDefaultLimit, kAuditMaxLimit), 1000u);
  try {
    checked_limit(0, kAuditDefaultLimit, kAuditMaxLimit);
    // Reached only if nothing was thrown; without it a missing refusal would pass unnoticed.
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.audit_text(), "bad_request: limit must be 1..=1000");
  }
  EXPECT_THROW(checked_limit(201, kCapturesDefaultLimit, kCapturesMaxLimit), ApiError);
  EXPECT_EQ(clamped_limit(0, kImportThreadsDefaultLimit, kImportThreadsMaxLimit), 1u);
  EXPECT_EQ(clamped_limit(std::nullopt, kTranscriptDefaultLimit, kTranscriptMaxLimit), 200u);
  EXPECT_EQ(clamped_limit(9999, kTranscriptDefaultLimit, kTranscriptMaxLimit), 500u);

  // A bare `refresh` reads as an empty string, which neither helper takes as a request to refresh.
  auto r = read_query<RefreshQuery>("refresh");
  EXPECT_EQ(r.refresh, "");
  EXPECT_FALSE(providers_refresh(r.refresh));
  EXPECT_FALSE(usage_refresh(r.refresh));
  // The two helpers accept different words: `yes` counts for usage but not for providers, and the
  // usage check is case-sensitive.
  auto yes = read_query<RefreshQuery>("refresh=yes").refresh;
  EXPECT_FALSE(providers_refresh(yes));
  EXPECT_TRUE(usage_refresh(yes));
  EXPECT_FALSE(usage_refresh(read_query<AccountUsageQuery>("refresh=YES").refresh));
  EXPECT_EQ(read_query<ImportProjectsQuery>("q=a+b%20c").q, "a b c");
  // A limit that is no number does not fail the read for this type, unlike the audit limit above.
  EXPECT_EQ(failure<UsageThreadsQuery>("limit=lots"), "ok");
}

TEST(QueryReader, FileScreenAndPairingRecords) {
  // The path is required, and the flag must be spelled exactly `true` or `false`; an empty value
  // is refused too.
  const QueryCase stat_cases[] = {
      {"", "missing field `path`"},
      {"blake3=true", "missing field `path`"},
      {"path=/tmp&blake3=yes", "blake3: provided string was not `true` or `false`"},
      {"path=/tmp&blake3=", "blake3: provided string was not `true` or `false`"},
      {"path=/tmp&blake3=false&other=1", "ok"},
      {"path=/a&path=/b", "duplicate field `path`"},
  };
  for (const auto& c : stat_cases) EXPECT_EQ(failure<FileStatQuery>(c.raw), c.result) << c.raw;
  EXPECT_EQ(failure<FilePathQuery>("path=/a&path=/b"), "duplicate field `path`");
  auto put = read_query<FilePutQuery>("path=%2Ftmp%2Fx");
  EXPECT_EQ(put.path, "/tmp/x");
  EXPECT_FALSE(put.offset.has_value());
  EXPECT_EQ(failure<FilePutQuery>("path=/x&offset=-1"), "offset: invalid digit found in string");
  // Present but empty satisfies a required member; only an absent name is reported as missing.
  EXPECT_EQ(read_query<FilePathQuery>("path=").path, "");
  auto stat = read_query<FileStatQuery>("blake3=true&path=%2Ftmp%2Fa+b&other=x");
  EXPECT_EQ(stat.path, "/tmp/a b");
  EXPECT_EQ(stat.blake3, true);
  // The replacement character U+FFFD is written out here as its three UTF-8 bytes.
  EXPECT_EQ(read_query<FilePathQuery>("path=%FF").path, "\xEF\xBF\xBD");

  // A float needs at least one digit, on either side of the point, so `.5` and `1.` pass but a
  // lone point fails. An exponent needs digits of its own, and hexadecimal is refused. Giving both
  // a display and a window is accepted at this stage.
  const QueryCase shot_cases[] = {
      {"", "ok"},
      {"scale=.5&format=PNG", "ok"},
      {"scale=2", "ok"},
      {"scale=abc", "scale: invalid float literal"},
      {"scale=", "scale: cannot parse float from empty string"},
      {"scale=1.", "ok"},
      {"scale=.", "scale: invalid float literal"},
      {"scale=1e", "scale: invalid float literal"},
      {"scale=0x10", "scale: invalid float literal"},
      {"display=1a", "display: invalid digit found in string"},
      {"display=", "display: cannot parse integer from empty string"},
      {"display=4294967296", "display: number too large to fit in target type"},
      {"display=1&window=2", "ok"},
      {"labeled=1", "labeled: provided string was not `true` or `false`"},
  };
  for (const auto& c : shot_cases) EXPECT_EQ(failure<ScreenshotQuery>(c.raw), c.result) << c.raw;
  // 0.5 and 0.25 are exact in binary, which makes plain equality a sound comparison.
  EXPECT_EQ(read_query<ScreenshotQuery>("scale=.5").scale, 0.5f);
  EXPECT_EQ(read_query<ScreenshotQuery>("scale=%2B2.5e-1").scale, 0.25f);
  // Out-of-range floats are not errors: 1e40 exceeds the float maximum of about 3.4e38 and becomes
  // infinity, and 1e-60 further down rounds to zero. Integers behave differently and are refused
  // when too large.
  EXPECT_TRUE(std::isinf(*read_query<ScreenshotQuery>("scale=1e40").scale));
  EXPECT_TRUE(std::isinf(*read_query<ScreenshotQuery>("scale=-InFiNiTy").scale));
  EXPECT_TRUE(std::isnan(*read_query<ScreenshotQuery>("scale=NaN").scale));
  EXPECT_EQ(*read_query<ScreenshotQuery>("scale=1e-60").scale, 0.0f);

  EXPECT_EQ(failure<PairPromptQuery>(""), "missing field `client_id`");
  EXPECT_EQ(failure<AxQuery>("window=x"), "window: invalid digit found in string");
  EXPECT_EQ(read_query<UnpairQuery>("name=tv+(1234abcd)").name, "tv (1234abcd)");
  EXPECT_EQ(read_query<UsageSummaryQuery>("await_refresh=1&tz=Europe%2FParis").tz, "Europe/Paris");
}

TEST(QueryReader, RefusalForms) {
  try {
    read_query<FileStatQuery>("path=/a&blake3=yes");
    ADD_FAILURE();
  } catch (const QueryError& e) {
    // The member name is available on its own as well as at the front of the message. The refusal
    // text adds one prefix to that message, and the ApiError adds another, so a change to the
    // inner wording shows up in both.
    EXPECT_EQ(e.member(), "blake3");
    EXPECT_EQ(query_refusal_text(e),
              "Failed to deserialize query string: blake3: provided string was not `true` or `false`");
    ApiError api = query_api_error(e);
    EXPECT_EQ(api.status(), 400u);
    EXPECT_EQ(api.display(),
              "invalid query string: Failed to deserialize query string: blake3: provided string was not `true` or "
              "`false`");
  }
}

}  // namespace
}  // namespace j8::records
