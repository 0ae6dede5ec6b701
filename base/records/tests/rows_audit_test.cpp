/*
 * Checks reply rows, price tables and audit records. The rows show which members are null and
 * which are omitted when unset, and how floating point numbers are written. Audit records have a
 * writer of their own, which must match the generic record writer byte for byte; one table changes
 * a sample record in several ways and compares the two. The read table then builds its expected
 * texts by cutting up the text of an empty record.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/records/audit_record.hpp"
#include "base/records/reply_rows.hpp"
#include "base/records/tests/helpers.hpp"

namespace j8::records {
namespace {

using testing::outcome;

TEST(DeviceRow, OptionalMembers) {
  // An unset online state is written as null, but the unset members after source are left out.
  DeviceRow r{"laptop", "laptop", "linux", std::nullopt, "offline", false, false, "tailnet"};
  EXPECT_EQ(json::to_json(r),
            R"({"device":"laptop","name":"laptop","os":"linux","online":null,"route":"offline","bulk_files":false,"is_self":false,"source":"tailnet"})");
  r.online = true;
  // Assigned in a different order from the written one, so the text below shows that the record's
  // own member order decides.
  r.note = "two devices share this name";
  r.device_id = "d1";
  r.tailnet_name = "laptop.tail";
  r.connection = "direct";
  r.ip = "100.64.0.2";
  EXPECT_EQ(json::to_json(std::vector<DeviceRow>{r}),
            R"([{"device":"laptop","name":"laptop","os":"linux","online":true,"route":"offline","bulk_files":false,"is_self":false,"source":"tailnet","ip":"100.64.0.2","connection":"direct","tailnet_name":"laptop.tail","device_id":"d1","note":"two devices share this name"}])");
}

TEST(ApproverView, DeviceIdOnlyWhenPresent) {
  // The two entries differ in whether a device id is set, so one list shows both the omitted and
  // the written form.
  std::vector<ApproverView> list{{"0011223344556677", "AAAA", "phone", "2024-01-01T00:00:00Z", std::nullopt},
                                 {"8899aabbccddeeff", "BBBB", "laptop", "2024-01-02T00:00:00Z", "dev-2"}};
  EXPECT_EQ(json::to_json(list),
            R"([{"fingerprint":"0011223344556677","pubkey":"AAAA","label":"phone","added_at":"2024-01-01T00:00:00Z"},{"fingerprint":"8899aabbccddeeff","pubkey":"BBBB","label":"laptop","added_at":"2024-01-02T00:00:00Z","device_id":"dev-2"}])");
  EXPECT_EQ(json::to_json(std::vector<ApproverView>{}), "[]");
}

TEST(ClipboardContent, Forms) {
  struct Case {
    ClipboardContent c;
    std::string_view out;
  };
  // The truncated flag is written only when true; false is left out like an unset text or image.
  const Case cases[] = {
      {{"empty", std::nullopt, std::nullopt, false}, R"({"kind":"empty"})"},
      {{"text", "hi", std::nullopt, false}, R"({"kind":"text","text":"hi"})"},
      {{"text", "hi", std::nullopt, true}, R"({"kind":"text","text":"hi","truncated":true})"},
      {{"image", std::nullopt, "iVBO", false}, R"({"kind":"image","image_png_b64":"iVBO"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_json(c.c), c.out);
}

TEST(PriceRow, NumbersAndNulls) {
  // Whole numbers in floating point members keep a decimal part, so 3 is written as `3.0`. The
  // enumerator ends in an underscore, but its written name does not.
  PriceRow r{"claude-sonnet", 3, 15, 0.3, 3.75, PriceSource::override_};
  EXPECT_EQ(json::to_json(r),
            R"({"model":"claude-sonnet","input":3.0,"output":15.0,"cache_read":0.3,"cache_write":3.75,"source":"override"})");
  // Infinity and NaN both become null, the same output an absent number would give, so the
  // difference is lost in the text.
  r.input = std::numeric_limits<double>::infinity();
  r.cache_write = std::numeric_limits<double>::quiet_NaN();
  r.source = PriceSource::table;
  EXPECT_EQ(json::to_json(r),
            R"({"model":"claude-sonnet","input":null,"output":15.0,"cache_read":0.3,"cache_write":null,"source":"table"})");
}

TEST(PriceOverrides, PrettyInByteOrder) {
  // Inserted with zeta first; byte order puts the capital A ahead of the small z.
  PriceOverrides o{{"zeta", {1, 2, std::nullopt, std::nullopt}}, {"Alpha", {0.5, 1e21, 0.25, std::nullopt}}};
  EXPECT_EQ(json::to_json_pretty(o),
            "{\n  \"Alpha\": {\n    \"input\": 0.5,\n    \"output\": 1e21,\n    \"cache_read\": 0.25,\n    \"cache_write\": null\n  },\n"
            "  \"zeta\": {\n    \"input\": 1.0,\n    \"output\": 2.0,\n    \"cache_read\": null,\n    \"cache_write\": null\n  }\n}");
  // An empty map stays on one line even in the pretty form.
  EXPECT_EQ(json::to_json_pretty(PriceOverrides{}), "{}");
  // Input and output are required, while the two cache prices may be missing, so an array of two
  // elements is enough.
  EXPECT_EQ(outcome<PriceBody>("[1,2]"), R"({"input":1.0,"output":2.0,"cache_read":null,"cache_write":null})");
  EXPECT_EQ(outcome<PriceBody>(R"({"input":1})"), "error: missing field `output`");
}

// The route is left unset here, so it does not appear in the expected text. A change to any value
// must be made in kSample too, because the two are compared byte for byte.
AuditRecord sample() {
  AuditRecord r;
  r.ts = "2024-05-01T12:00:00.123Z";
  r.caller_ip = "100.64.0.7";
  r.caller_node = "laptop";
  r.caller_user = "ana@example.com";
  r.method = "GET";
  r.endpoint = "/v1/files/list";
  r.scope = "files";
  r.decision = "allow:policy";
  r.args = "path=/tmp";
  r.status = 200;
  r.result = "ok";
  r.duration_ms = 12;
  return r;
}

constexpr std::string_view kSample =
    R"({"ts":"2024-05-01T12:00:00.123Z","caller_ip":"100.64.0.7","caller_node":"laptop","caller_user":"ana@example.com","method":"GET","endpoint":"/v1/files/list","scope":"files","decision":"allow:policy","args":"path=/tmp","status":200,"result":"ok","duration_ms":12})";

TEST(AuditRecord, WriteForms) {
  AuditRecord r = sample();
  EXPECT_EQ(write_audit_record(r), kSample);
  EXPECT_EQ(write_audit_record(read_audit_record(kSample)), kSample);  // byte for byte
  r.route = "direct";
  std::string with_route = write_audit_record(r);
  // A set route follows the duration as the last member.
  EXPECT_TRUE(with_route.ends_with(R"("duration_ms":12,"route":"direct"})")) << with_route;
  // Only three members are set, so the text also pins the defaults: empty strings, status 0 and a
  // duration of 0 rather than null.
  AuditRecord intent;
  intent.decision = kIntentDecision;
  intent.result = kIntentResult;
  intent.caller_ip = "-";
  EXPECT_EQ(write_audit_record(intent),
            R"({"ts":"","caller_ip":"-","caller_node":"","caller_user":"","method":"","endpoint":"","scope":"","decision":"intent","args":"","status":0,"result":"security change about to be made; its outcome is in the request's own record","duration_ms":0})");
  std::vector<AuditRecord> list{sample(), r};
  EXPECT_EQ(write_audit_records(list), "[" + std::string(kSample) + "," + with_route + "]");
  EXPECT_EQ(write_audit_records({}), "[]");
}

// The record's own writer and the generic record writer give the same
// bytes, whatever the members hold.
TEST(AuditRecord, WrittenAsTheRecordWriterWritesIt) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(AuditRecord&);
  };
  const Case cases[] = {
      {"sample", [](AuditRecord&) {}},
      {"no duration", [](AuditRecord& r) { r.duration_ms = std::nullopt; }},
      {"largest numbers", [](AuditRecord& r) {
         // The maximum of each type gives the longest number the writer must handle: 5 digits for
         // the status and 20 for the duration.
         r.status = 65535;
         r.duration_ms = UINT64_MAX;
       }},
      {"route", [](AuditRecord& r) { r.route = "connect"; }},
      {"escapes", [](AuditRecord& r) {
         // Mixes a quote, a backslash, named and unnamed control characters, a slash and a
         // non-ASCII letter, which JSON writers may treat differently.
         r.args = "q=\"a\\b\"\n\t\x01\x1f/é";
         // The length of 10 is given because construction from the bare literal would stop at the
         // embedded zero after three characters.
         r.result = std::string("nul\0inside", 10);
         r.caller_user = "\x7f\b\f\r";
       }},
      {"empty", [](AuditRecord& r) { r = AuditRecord{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh sample in each round, so one change cannot leak into the next case.
    AuditRecord r = sample();
    c.change(r);
    EXPECT_EQ(write_audit_record(r), json::to_json(r));
  }
}

TEST(AuditRecord, ReadTable) {
  struct Case {
    std::string_view in;
    std::string out;
  };
  // The expected texts below depend on exact offsets in this string. The first 8 characters are
  // `{"ts":""`, the first 23 also take in the empty caller_ip, and the last two are the duration's
  // 0 and the closing brace. Reordering or renaming the first members means adjusting those
  // numbers.
  const std::string empty =
      R"({"ts":"","caller_ip":"","caller_node":"","caller_user":"","method":"","endpoint":"","scope":"","decision":"","args":"","status":0,"result":"","duration_ms":0})";
  // Every member has a default, so `{}` and `[]` both give an empty record, and a short array
  // fills only the leading members. Unknown names, including `TS` in capitals, are skipped. A
  // status of 65536 is an integer out of range, but 18446744073709551616 is 2^64, too large for an
  // integer, so it is reported as a floating point number.
  const Case cases[] = {
      {"{}", empty},
      {"[]", empty},
      {R"({"prev":"abc","ts":"t","h":"def"})", R"({"ts":"t")" + empty.substr(8)},
      {R"({"TS":"t"})", empty},
      {R"({"ts":"a","ts":"b"})", "error: duplicate field `ts`"},
      {R"({"status":65536})", "error: invalid value: integer `65536`, expected u16"},
      {R"({"status":"200"})", "error: invalid type: string \"200\", expected u16"},
      {R"({"duration_ms":18446744073709551615,"route":"connect"})",
       empty.substr(0, empty.size() - 2) + R"(18446744073709551615,"route":"connect"})"},
      {R"({"duration_ms":18446744073709551616})", "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"duration_ms":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"(["t","ip"])", R"({"ts":"t","caller_ip":"ip")" + empty.substr(23)},
      {R"({"ts":"t"} x)", "error: trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<AuditRecord>(c.in), c.out) << c.in;
  try {
    // The line break puts the bad value on the second line, where `"ts":` takes five columns and
    // the 1 stands in the sixth. This shows that the position points at the value and not at its
    // name.
    read_audit_record("{\n\"ts\":1}");
    ADD_FAILURE();
  } catch (const json::ReadError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `1`, expected a string at line 2 column 6");
  }
}

}  // namespace
}  // namespace j8::records
