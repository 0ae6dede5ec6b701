/*
 * Checks the written JSON of session replies, health checks, stream host state and file listings,
 * and how tree entries are read. Records are filled in by position, then compared as whole texts
 * or, for long ones, by fragments. The main point is which unset members become null and which
 * disappear, since this differs from record to record. The tree entry table also covers defaults,
 * required members and the array form.
 */
#include <gtest/gtest.h>

#include "base/records/checks.hpp"
#include "base/records/session_replies.hpp"
#include "base/records/tests/helpers.hpp"
#include "base/records/tree_entry.hpp"

namespace j8::records {
namespace {

TEST(SessionReplies, PendingPermission) {
  // Member names are camelCase in this reply. Unset kind and detail are written as null, and an
  // empty option list is written as `[]`, so the set of members stays the same.
  PendingPermission p{"r1", "a1", "Run ls", std::nullopt, std::nullopt, {}, 1714564800000};
  EXPECT_EQ(json::to_json(p),
            R"({"requestId":"r1","approvalId":"a1","title":"Run ls","kind":null,"detail":null,"options":[],"createdAt":1714564800000})");
  p.kind = "execute";
  p.options = {{"allow", "Allow once", "allow_once"}, {"deny", "Reject", "reject_once"}};
  // Searching for one long fragment checks the neighbouring members and the order of the options
  // without repeating the rest.
  EXPECT_NE(json::to_json(p).find(
                R"("kind":"execute","detail":null,"options":[{"id":"allow","name":"Allow once","kind":"allow_once"},{"id":"deny","name":"Reject","kind":"reject_once"}])"),
            std::string::npos);
}

TEST(SessionReplies, DetailIsFlat) {
  // The object keeps its insertion order when written, so the order of these assignments decides
  // the expected text.
  boost::json::object summary;
  summary["key"] = "k1";
  summary["title"] = "chat";
  summary["pending"] = 0;
  // The permission list is appended after the summary's own members, at the same level, and is
  // present even when empty.
  EXPECT_EQ(json::write_compact(session_detail_value(summary, {})), R"({"key":"k1","title":"chat","pending":0,"pendingPermissions":[]})");
  // The number under `pending` belongs to the summary and is copied as it is: it stays 0 although
  // one permission is listed.
  std::vector<PendingPermission> pending{{"r", "a", "t", std::nullopt, "d", {}, 5}};
  EXPECT_EQ(json::write_compact(session_detail_value(summary, pending)),
            R"({"key":"k1","title":"chat","pending":0,"pendingPermissions":[{"requestId":"r","approvalId":"a","title":"t","kind":null,"detail":"d","options":[],"createdAt":5}]})");
}

TEST(Checks, DoctorAndSelftest) {
  DoctorCheck d{"awake", "Stays awake", CheckStatus::warn, "sleep after 30 min", "j8 awake on"};
  EXPECT_EQ(json::write_compact(json::to_value(d)),
            R"({"id":"awake","label":"Stays awake","status":"warn","detail":"sleep after 30 min","fix":"j8 awake on"})");
  // Unlike the permission reply, fix and data are left out when unset, so this text ends with the
  // duration.
  SelftestCheck s{"net", "Network", SelftestStatus::blocked, "no route", 12, std::nullopt, std::nullopt};
  EXPECT_EQ(json::write_compact(json::to_value(s)),
            R"({"id":"net","name":"Network","status":"blocked","detail":"no route","duration_ms":12})");
  s.fix = "check the cable";
  // The data member holds free-form JSON and is nested as a value, not quoted as a string.
  s.data = boost::json::parse(R"({"hops":[1,2]})");
  EXPECT_EQ(json::write_compact(json::to_value(s)),
            R"({"id":"net","name":"Network","status":"blocked","detail":"no route","duration_ms":12,"fix":"check the cable","data":{"hops":[1,2]}})");
  // The five counts are all different, so two members swapped in the record or its writer would
  // change the text.
  EXPECT_EQ(json::write_compact(json::to_value(SelftestTotals{3, 1, 0, 2, 4})),
            R"({"pass":3,"warn":1,"fail":0,"blocked":2,"skip":4})");
}

TEST(Checks, StreamHostStatus) {
  // A default status shows the two kinds of member: plain booleans start as false, while optional
  // ones start as null. Optional booleans such as min_version_ok therefore have three states.
  EXPECT_EQ(json::to_json(StreamHostStatus{}),
            R"({"installed":false,"running":false,"version":null,"min_version_ok":null,"bound_to_tailnet":null,"bound_to_stream_address":null,"bind_mode":null,"bind_address":null,"web_ui_local_only":null,"upnp_off":null,"paired_clients":null,"note":null,"silent_ready":false,"session_active":null,"streaming_now":null})");
  StreamHostStatus s;
  s.bind_mode = BindMode::direct;
  // A list in an optional member is written as an array once set; before that it is null, not
  // `[]`.
  s.streaming_now = std::vector<std::string>{"DP-1"};
  s.paired_clients = 2;
  const std::string text = json::to_json(s);
  EXPECT_NE(text.find(R"("bind_mode":"direct")"), std::string::npos);
  EXPECT_NE(text.find(R"("paired_clients":2)"), std::string::npos);
  EXPECT_NE(text.find(R"("streaming_now":["DP-1"])"), std::string::npos);
  // The raw string needs a longer delimiter because the client name ends in a parenthesis followed
  // by a quote, which would otherwise close the literal.
  EXPECT_EQ(json::write_compact(json::to_value(StreamClient{"tv (1234abcd)", "u-1", true})),
            R"~({"name":"tv (1234abcd)","uuid":"u-1","enabled":true})~");
}

TEST(Checks, FileEntries) {
  EXPECT_EQ(json::to_json(std::vector<FileEntry>{}), "[]");
  // The second entry has no modification time, which is written as null rather than omitted.
  std::vector<FileEntry> list{{"a.txt", "/tmp/a.txt", "file", 3, "2024-05-01T12:00:00Z"},
                              {"d", "/tmp/d", "dir", 0, std::nullopt}};
  EXPECT_EQ(json::to_json(list),
            R"([{"name":"a.txt","path":"/tmp/a.txt","kind":"file","size":3,"modified":"2024-05-01T12:00:00Z"},{"name":"d","path":"/tmp/d","kind":"dir","size":0,"modified":null}])");
}

TEST(TreeEntry, ReadFromParsedValue) {
  struct Case {
    std::string_view in;
    std::string out;
  };
  // Only path and kind are required; size, modified_ns and mode fall back to 0. An explicit null
  // is not the same as absence: it is refused for size, but accepted for target, which is then
  // left out on writing. An array needs at least the first two elements and may stop after them:
  // `["f","file",7,8]` leaves the mode at 0. A seventh element is refused.
  const Case cases[] = {
      {R"({"path":"a/b","kind":"file","size":3,"modified_ns":5,"mode":420,"target":null,"x":1})",
       R"({"path":"a/b","kind":"file","size":3,"modified_ns":5,"mode":420})"},
      {R"({"kind":"link","path":"l","target":"a/b"})",
       R"({"path":"l","kind":"link","size":0,"modified_ns":0,"mode":0,"target":"a/b"})"},
      {R"(["d","dir"])", R"({"path":"d","kind":"dir","size":0,"modified_ns":0,"mode":0})"},
      {R"(["f","file",7,8])", R"({"path":"f","kind":"file","size":7,"modified_ns":8,"mode":0})"},
      {R"(["f"])", "error: invalid length 1, expected struct TreeEntry with 6 elements"},
      {R"(["f","file",1,2,3,null,9])", "error: invalid length 7, expected fewer elements in array"},
      {R"({"path":"f"})", "error: missing field `kind`"},
      {R"({"kind":"f"})", "error: missing field `path`"},
      {R"({"path":"f","kind":"file","size":null})", "error: invalid type: null, expected u64"},
      {R"({"path":"f","kind":"file","size":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"path":"f","kind":"file","mode":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"path":"f","kind":"file","modified_ns":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::tree_outcome<TreeEntry>(c.in), c.out) << c.in;
  // A parsed tree holds one value per name; a listing read from its text
  // refuses the repeat.
  EXPECT_EQ(testing::outcome<std::vector<TreeEntry>>(R"([{"path":"a","path":"b","kind":"f"}])"),
            "error: duplicate field `path`");
}

}  // namespace
}  // namespace j8::records
