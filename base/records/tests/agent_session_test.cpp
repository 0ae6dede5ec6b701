/*
 * Checks how the agent-session records are read from JSON and written back, and which message a
 * refused input gives. Most cases are rows of input and expected text that go through one shared
 * helper, which reads each row both from a parsed tree and straight from text, so the two readers
 * are held to the same answers. Members given twice are tested apart from the rows, because a tree
 * can no longer show them. The last test covers single lines of a session file, which hold either
 * a summary or a numbered event and carry no tag to tell them apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/records/agent_session.hpp"

namespace j8::records {
namespace {

// One row of a table. The pointers are not owned, so the strings behind them must outlive the call
// to check_table; literals do, and built strings need a container that stays unchanged.
struct Case {
  const char* input;
  const char* want;  // the text written back, or the failure's message
  // When set, `want` is compared with the failure's message; an empty `want` then accepts any
  // message, which suits rows where only the refusal matters.
  bool fails = false;
};

// Runs each row through both readers of T. A row that should succeed is compared after writing it
// back, so `want` shows the writer's member order and omissions, not the input's. Input that only
// one of the two readers refuses cannot be a row here.
template <class T>
void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the row's input to any failure reported in this pass, since the line number alone would
    // be the same for all rows.
    SCOPED_TRACE(c.input);
    if (c.fails) {
      try {
        // Parsing sits inside the try as well, so a ReadError from parse_value counts as the
        // expected refusal just as one from from_value does.
        auto v = json::from_value<T>(json::parse_value(c.input));
        ADD_FAILURE() << "read: " << json::to_json(v);
      } catch (const json::ReadError& e) {
        // Tests the first character: an empty `want` skips the comparison. The message is compared
        // without its position, which lets one text serve both readers.
        if (*c.want) EXPECT_EQ(e.message(), c.want);
      }
      // From text the same failures hold (positions aside).
      try {
        auto v = json::from_json<T>(c.input);
        ADD_FAILURE() << "read from text: " << json::to_json(v);
      } catch (const json::ReadError& e) {
        if (*c.want) EXPECT_EQ(e.message(), c.want);
      }
    } else {
      EXPECT_EQ(json::to_json(json::from_value<T>(json::parse_value(c.input))), c.want);
      EXPECT_EQ(json::to_json(json::from_json<T>(c.input)), c.want);
    }
  }
}

// Rows for the tagged form: the tag may stand anywhere in an object but is written first, unknown
// members are dropped, and an absent or null optional such as `note` is left out. A present zero
// or empty list is kept, so `images` 0 and `content` [] come back as given.
TEST(AgentEvent, Table) {
  // A tag may also be an index: 3 selects `text`, and 15 is the first value past the fifteen
  // variants. In array form the tag is not counted, and the reported length is the position of the
  // first required member not supplied: ["text","m1"] has its id at 0 and lacks position 1, hence
  // "invalid length 1". The `images` row of 4294967296 is 2^32, one more than 32 unsigned bits
  // hold, while `used` still accepts 2^64 - 1.
  check_table<AgentEvent>({
      {R"({"t":"meta"})", R"({"t":"meta"})"},
      {R"({"id":"m1","text":"Hi","t":"text"})", R"({"t":"text","id":"m1","text":"Hi"})"},
      {R"({"t":"Text","id":"m1","text":"Hi"})", "", true},
      {R"({"t":3,"id":"m1","text":"Hi"})", R"({"t":"text","id":"m1","text":"Hi"})"},
      {R"({"t":15})", "invalid value: integer `15`, expected variant index 0 <= i < 15", true},
      {R"({"t":-1})", "", true},
      {R"({"t":1.5})", "", true},
      {R"({"t":"status","state":"ready","note":null,"extra":1})", R"({"t":"status","state":"ready"})"},
      {R"({"t":"user","id":"u","text":"x"})", R"({"t":"user","id":"u","text":"x"})"},
      {R"({"t":"user","id":"u","text":"x","images":0})", R"({"t":"user","id":"u","text":"x","images":0})"},
      {R"({"t":"user","id":"u","text":"x","images":4294967296})", "", true},
      {R"({"t":"usage","used":1,"size":2,"costUsd":0.5})", R"({"t":"usage","used":1,"size":2,"costUsd":0.5})"},
      {R"({"t":"usage","used":1,"size":2,"costUsd":3})", R"({"t":"usage","used":1,"size":2,"costUsd":3.0})"},
      {R"({"t":"usage","used":-1,"size":2})", "", true},
      {R"({"t":"usage","used":1.5,"size":2})", "", true},
      {R"({"t":"usage","used":"1","size":2})", "", true},
      {R"({"t":"usage","used":18446744073709551615,"size":0})",
       R"({"t":"usage","used":18446744073709551615,"size":0})"},
      {R"({"t":"permission","id":"p1","title":"x"})", "missing field `options`", true},
      {R"({"t":"permission","id":"p1","title":"x","options":[]})",
       R"({"t":"permission","id":"p1","title":"x","options":[]})"},
      {R"({"t":"tool","id":"c","content":[]})", R"({"t":"tool","id":"c","content":[]})"},
      {R"({"t":"tool","id":"c"})", R"({"t":"tool","id":"c"})"},
      {R"({"t":"tool","id":"c","locations":[{"path":"a","line":0}],"content":[{"type":"terminal","output":"o"}]})",
       R"({"t":"tool","id":"c","content":[{"type":"terminal","output":"o"}],"locations":[{"path":"a","line":0}]})"},
      {R"({"t":"error","message":"x"})", R"({"t":"error","message":"x"})"},
      {R"({"t":"error","message":"x","fatal":true})", R"({"t":"error","message":"x","fatal":true})"},
      {R"({"t":"turn_end"})", "missing field `stopReason`", true},
      {R"({"t":"limited","window":"usage"})", R"({"t":"limited","window":"usage"})"},
      {R"({"t":"limited","window":"usage","resetsAt":99})", R"({"t":"limited","window":"usage","resetsAt":99})"},
      {R"(["text","m1","Hi"])", R"({"t":"text","id":"m1","text":"Hi"})"},
      {R"(["text","m1"])", "invalid length 1, expected struct variant AgentEvent::Text with 2 elements", true},
      {R"(["permission","p1"])", "invalid length 2, expected struct variant AgentEvent::Permission with 8 elements",
       true},
      {R"(["plan"])", "invalid length 0, expected struct variant AgentEvent::Plan with 1 element", true},
      {R"(["meta"])", R"({"t":"meta"})"},
      {R"(["text","m1","Hi","extra"])", "", true},
      {R"({"id":"m1"})", "missing field `t`", true},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum AgentEvent", true},
      {R"({"t":"plan","entries":[{"content":"","status":"pending","priority":null}]})",
       R"({"t":"plan","entries":[{"content":"","status":"pending"}]})"},
      {R"({"t":"config","options":[{"id":"model","name":"Model","currentValue":"a","options":[{"value":"a","name":"A"}]}]})",
       R"({"t":"config","options":[{"id":"model","name":"Model","currentValue":"a","options":[{"value":"a","name":"A"}]}]})"},
      {R"({"t":"commands","commands":[{"name":"init","description":null}]})",
       R"({"t":"commands","commands":[{"name":"init"}]})"},
      {R"({"t":"permission_done","id":"p","outcome":"selected","optionId":"allow"})",
       R"({"t":"permission_done","id":"p","outcome":"selected","optionId":"allow"})"},
  });
}

// The tree collapses a member given twice; only the text reader sees it.
TEST(AgentEvent, DuplicatesFromText) {
  // The repeated tag is caught before the variant is known; a repeated `id` is caught afterwards,
  // once the tag has shown that `id` belongs to `text`. That order is why the unknown `x` further
  // down may repeat without failing.
  for (const auto& [input, want] : std::vector<std::pair<const char*, const char*>>{
           {R"({"t":"text","t":"text","id":"a","text":"b"})", "duplicate field `t`"},
           {R"({"t":"text","id":"a","id":"a","text":"b"})", "duplicate field `id`"},
       }) {
    try {
      json::from_json<AgentEvent>(input);
      ADD_FAILURE() << input;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.message(), want);
    }
  }
  // An unknown member given twice is skipped like any other.
  EXPECT_EQ(json::to_json(json::from_json<AgentEvent>(R"({"t":"text","x":1,"x":2,"id":"a","text":"b"})")),
            R"({"t":"text","id":"a","text":"b"})");
}

// JSON has no infinity, so the writer puts null for it, and null reads back as no cost at all. The
// value therefore does not survive a round trip, though the text stays valid JSON. A cost that was
// never set is left out instead of written as null.
TEST(AgentEvent, NonFiniteCostReadsBackAbsent) {
  AgentEvent e{event::Usage{1, 2, std::numeric_limits<double>::infinity()}};
  const std::string text = json::to_json(e);
  EXPECT_EQ(text, R"({"t":"usage","used":1,"size":2,"costUsd":null})");
  EXPECT_FALSE(json::from_json<AgentEvent>(text).as<event::Usage>()->cost_usd);
}

// Shows that optionals differ in how they are written: a diff without `oldText` gets an explicit
// null, whereas a terminal without `exitCode` omits it. An exit code may be negative, but
// 9223372036854775808 is 2^63, one above the signed 64-bit maximum. Image data is kept as plain
// text, so "!!" passes without being decoded.
TEST(ToolContent, Table) {
  check_table<ToolContent>({
      {R"({"type":"terminal","output":"o"})", R"({"type":"terminal","output":"o"})"},
      {R"({"type":"terminal","output":"o","exitCode":null})", R"({"type":"terminal","output":"o"})"},
      {R"({"type":"terminal","output":"o","exitCode":-1})", R"({"type":"terminal","output":"o","exitCode":-1})"},
      {R"({"type":"terminal","output":"o","exitCode":0})", R"({"type":"terminal","output":"o","exitCode":0})"},
      {R"({"type":"terminal","output":"o","exitCode":9223372036854775808})", "", true},
      {R"({"type":"terminal","output":"o","exitCode":"1"})", "", true},
      {R"({"type":"diff","path":"a","newText":"n"})", R"({"type":"diff","path":"a","oldText":null,"newText":"n"})"},
      {R"({"type":"diff","newText":"n"})", "missing field `path`", true},
      {R"({"type":"diff"})", "missing field `path`", true},
      {R"({"type":"Text","text":"x"})",
       "unknown variant `Text`, expected one of `text`, `diff`, `terminal`, `image`", true},
      {R"({"type":"file"})", "unknown variant `file`, expected one of `text`, `diff`, `terminal`, `image`", true},
      {R"({"type":"text"})", "missing field `text`", true},
      {R"({"type":"text","text":"x","path":"p"})", R"({"type":"text","text":"x"})"},
      {R"({"data":"!!","mime":"image/png","type":"image"})", R"({"type":"image","mime":"image/png","data":"!!"})"},
      {R"({"type":"image"})", "missing field `mime`", true},
      {R"({"type":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4", true},
      {R"({"text":"x"})", "missing field `type`", true},
      {R"([])", "missing field `type`", true},
      {R"(["text","x"])", R"({"type":"text","text":"x"})"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum ToolContent", true},
  });
}

// Plain records have no tag, so in array form the members start at position 0. Trailing optionals
// may be left off, as in ["a.txt"] for a Location, but surplus elements are refused.
TEST(OptionRecords, Table) {
  check_table<Location>({
      {R"({"path":"a.txt","line":0})", R"({"path":"a.txt","line":0})"},
      {R"({"path":"a.txt","extra":[1,2]})", R"({"path":"a.txt"})"},
      {R"({"path":"a.txt","line":-1})", "", true},
      {R"({"path":"a.txt","line":2.5})", "", true},
      {R"({"path":"a.txt","line":"3"})", "", true},
      {R"(["a.txt"])", R"({"path":"a.txt"})"},
      {R"([])", "invalid length 0, expected struct Location with 2 elements", true},
      {R"(["a.txt",3,4])", "", true},
  });
  // Three elements fill `id`, `name` and the optional `category`; the required `currentValue` at
  // position 3 is then missing, which gives the reported length 3.
  check_table<ConfigOption>({
      {R"({"id":"m","name":"M","currentValue":"a","options":[]})", R"({"id":"m","name":"M","currentValue":"a","options":[]})"},
      {R"({"id":"m","name":"M","category":null,"currentValue":"a","options":[]})",
       R"({"id":"m","name":"M","currentValue":"a","options":[]})"},
      {R"({"id":"m","name":"M","currentValue":"a"})", "missing field `options`", true},
      {R"(["a","b","c"])", "invalid length 3, expected struct ConfigOption with 5 elements", true},
  });
  check_table<PermissionOption>({
      {R"({"id":"a","name":"Allow"})", "missing field `kind`", true},
  });
  check_table<PromptImage>({
      {R"({"mime":"image/png","data":"AA=="})", R"({"mime":"image/png","data":"AA=="})"},
      {R"({})", "missing field `mime`", true},
  });
  // A duplicate in a plain record is seen from text.
  try {
    // Kept out of the tables because check_table also reads through a tree, where the second
    // `path` would have vanished before the check.
    json::from_json<Location>(R"({"path":"a","path":"b"})");
    ADD_FAILURE();
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.message(), "duplicate field `path`");
  }
}

// Leaves the optional members, `j8Tools`, `startedBy` and `pending` at their defaults. The next
// test spells out the resulting text in full, so a changed value here must be changed there too.
SessionSummary sample_summary() {
  SessionSummary s;
  s.key = "0123456789abcdef";
  s.provider_id = "claude";
  s.provider_name = "Claude Code";
  s.kind = AgentKind::acp;
  s.cwd = "/home/a/p";
  s.title = "New chat";
  s.created_at = 1;
  s.updated_at = 2;
  s.mode = SessionMode::accept_edits;
  s.device = "box";
  s.live = true;
  s.state = "starting";
  return s;
}

// Unlike the events, a summary writes its absent optionals as null, so all 22 members appear. The
// comparison with `s` then shows that those nulls read back as absent.
TEST(SessionSummary, WritesEveryMemberAndReadsBack) {
  const SessionSummary s = sample_summary();
  const std::string text = json::to_json(s);
  EXPECT_EQ(text,
            R"({"key":"0123456789abcdef","providerId":"claude","providerName":"Claude Code","kind":"acp","cwd":"/home/a/p","title":"New chat","createdAt":1,"updatedAt":2,"agentSessionId":null,"model":null,"identity":null,"mode":"acceptEdits","profile":null,"j8Tools":false,"device":"box","live":true,"state":"starting","useDeviceSettings":null,"importedThreadId":null,"forkedFrom":null,"startedBy":"","pending":0})");
  EXPECT_EQ(json::from_json<SessionSummary>(text), s);
}

TEST(SessionSummary, Table) {
  // Has no braces and no `mode`, and leaves out the members that may be absent, so that rows can
  // add them. Since `with` simply joins the pieces, its argument must be empty or start with a
  // comma.
  const std::string base =
      R"("key":"k","providerId":"p","providerName":"P","kind":"codex","cwd":"/","title":"t","createdAt":5,"updatedAt":0,"j8Tools":true,"device":"d","state":"ready")";
  auto with = [&](const std::string& more) { return "{" + base + more + "}"; };
  // The second half of the expected output, from `agentSessionId` on. It starts with a comma and
  // closes the object that `head` opens, so `head + defaults` is the complete text.
  const std::string defaults =
      R"(,"agentSessionId":null,"model":null,"identity":null,"mode":"ask","profile":null,"j8Tools":true,"device":"d","live":false,"state":"ready","useDeviceSettings":null,"importedThreadId":null,"forkedFrom":null,"startedBy":"","pending":0})";
  const std::string head =
      R"({"key":"k","providerId":"p","providerName":"P","kind":"codex","cwd":"/","title":"t","createdAt":5,"updatedAt":0)";
  // These vectors own the strings while rows are collected. Case keeps only pointers, so the rows
  // are built after the last add; a vector that grows may move its strings and leave earlier
  // pointers dangling.
  std::vector<std::string> inputs, wants;
  std::vector<bool> fails;
  auto add = [&](std::string in, std::string want, bool f = false) {
    inputs.push_back(std::move(in));
    wants.push_back(std::move(want));
    fails.push_back(f);
  };
  // A mode string that is not recognised reads as `ask` instead of failing, and case matters, so
  // "ASK" gets there by the same fallback. A missing mode or a number is still an error.
  for (const char* mode : {"bypass", "default", "", "ASK", "ask"}) {
    add(with(std::string(R"(,"mode":")") + mode + "\""), head + defaults);
  }
  // `pendingPermissions` is unknown to a summary and is skipped, so a detail reply made by
  // session_detail_value can also be read as a plain summary.
  add(with(R"(,"mode":"ask","pendingPermissions":[1])"), head + defaults);
  add(with(""), "missing field `mode`", true);
  add(with(R"(,"mode":7)"), "", true);
  // `cwd` and later required members are missing too, yet the expected message is about `kind`: a
  // bad value is reported ahead of members missing after it.
  add(R"({"key":"k","providerId":"p","providerName":"P","kind":"gemini"})",
      "unknown variant `gemini`, expected one of `claude`, `codex`, `acp`, `muse`", true);
  add(R"({"key":"k","providerId":"p","providerName":"P","kind":"Claude"})",
      "unknown variant `Claude`, expected one of `claude`, `codex`, `acp`, `muse`", true);
  // 4294967296 is 2^32, one past the 32-bit unsigned range; the next row tries the other end with
  // -1.
  add(with(R"(,"mode":"ask","pending":4294967296)"), "", true);
  add(with(R"(,"mode":"ask","pending":-1)"), "", true);
  add(R"({"key":"k","providerId":"p","providerName":"P","kind":"acp","cwd":"/","title":"t","createdAt":1.5})", "",
      true);
  // Eight elements fill positions 0 to 7, and positions 8 to 10 are optional, so the first gap
  // that matters is `mode` at 11. The row after it gives 17 elements, up to `state`, and the last
  // five members take their defaults.
  add(R"(["k","p","P","codex","/","t",5,0])", "invalid length 11, expected struct SessionSummary with 22 elements", true);
  add(R"(["k","p","P","codex","/","t",5,0,null,null,null,"ask",null,true,"d",false,"ready"])", head + defaults);
  std::vector<Case> cases;
  for (std::size_t i = 0; i < inputs.size(); ++i) cases.push_back({inputs[i].c_str(), wants[i].c_str(), fails[i]});
  check_table<SessionSummary>(cases);

  try {
    // The base text already holds `j8Tools`, so adding it again makes the duplicate. Only the text
    // reader is used, as a tree would not show it.
    json::from_json<SessionSummary>(with(R"(,"mode":"ask","j8Tools":true)"));
    ADD_FAILURE();
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.message(), "duplicate field `j8Tools`");
  }
}

// A file line is recognised by its shape alone. When neither shape fits, the reader gives one
// general message in place of the inner cause, so an unknown event tag and a missing `event` fail
// alike.
TEST(FileLine, Table) {
  const std::string summary = write_summary_line(sample_summary());
  struct LineCase {
    std::string line;
    int want;  // 0 summary, 1 event, -1 fails with the untagged text, -2 fails otherwise
    // Compared only for event rows; summary and failing rows leave it at 0.
    std::uint64_t seq = 0;
  };
  // The row that cuts the summary's closing brace and appends `seq` and `event` fits both shapes,
  // and the summary must win. A trailing carriage return is accepted as whitespace, but other text
  // after the object is not. Broken JSON, an empty line and arrays nested 200 deep are marked -2,
  // for which the loop checks only that a ReadError is thrown.
  const std::vector<LineCase> cases = {
      {R"({"seq":3,"event":{"t":"text","id":"m1","text":"a"}})", 1, 3},
      {R"({"event":{"t":"text","id":"m1","text":"a"},"seq":3,"x":true})", 1, 3},
      {R"({"seq":3})", -1},
      {R"({"seq":3,"event":{"t":"nope"}})", -1},
      {R"({"seq":-1,"event":{"t":"meta"}})", -1},
      {R"({"seq":"3","event":{"t":"meta"}})", -1},
      {R"({"seq":0,"event":{"t":"meta"}})", 1, 0},
      {summary.substr(0, summary.size() - 1) + R"(,"seq":1,"event":{"t":"meta"}})", 0},
      {summary, 0},
      {R"({"seq":3,"event":{"t":"meta"}})" "\r", 1, 3},
      {R"({"seq":3,"event":{"t":"meta"}} x)", -2},
      {R"([3,{"t":"meta"}])", 1, 3},
      {R"([3])", -1},
      {"", -2},
      {R"({"seq":3,"event":{"t":"meta"})", -2},
      {std::string(200, '[') + std::string(200, ']'), -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      FileLine l = read_file_line(c.line);
      if (c.want == 0) {
        EXPECT_TRUE(std::holds_alternative<SummaryLine>(l));
      } else if (c.want == 1) {
        // ASSERT rather than EXPECT, because std::get on the next line would throw if the line had
        // been read as a summary. A failure here ends the whole test, including the remaining
        // rows.
        ASSERT_TRUE(std::holds_alternative<Stamped>(l));
        EXPECT_EQ(std::get<Stamped>(l).seq, c.seq);
      } else {
        ADD_FAILURE() << "read";
      }
    } catch (const json::ReadError& e) {
      // Any negative `want` allows the error; for 0 or 1 this fails and prints the reader's
      // message.
      EXPECT_LT(c.want, 0) << e.what();
      if (c.want == -1) EXPECT_EQ(e.message(), "data did not match any variant of untagged enum FileLine");
    }
  }
  EXPECT_EQ(write_stamped({7, AgentEvent{event::TurnEnd{"end_turn"}}}),
            R"({"seq":7,"event":{"t":"turn_end","stopReason":"end_turn"}})");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check:
  // the line must open with the `summary` wrapper and have `key` as its first member.
  EXPECT_EQ(summary.rfind(R"({"summary":{"key":)", 0), 0u);
}

}  // namespace
}  // namespace j8::records
