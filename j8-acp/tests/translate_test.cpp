// The agent's JSON pieces as the chat's records, and the session updates
// with the state they change.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/json/record.hpp"
#include "j8-acp/acp/translate.hpp"
#include "j8-acp/client/session_updates.hpp"

namespace j8::acp {
namespace {

namespace ev = records::event;
using boost::json::parse;

// Puts a ";" after each record, the last one too, so a single string comparison checks how many
// pieces came out, in which order and with which fields. An empty list gives "".
std::string json_of(const std::vector<records::ToolContent>& v) {
  std::string out;
  for (const auto& c : v) out += json::to_json(c) + ";";
  return out;
}

TEST(AcpTranslate, ContentText) {
  // An empty `text` means the block yields no text at all, which is a different result from an
  // empty string.
  struct Case {
    const char* block;
    std::optional<std::string> text;
  };
  // Image and audio blocks give a fixed placeholder even when their data is absent. An embedded
  // resource prefers its text and falls back to its uri. A link without a name keeps the space
  // before the bracket, hence " (u)". A text that is not a string, an unknown type and a missing
  // type all give no value.
  const Case cases[] = {
      {R"({"type":"text","text":"hi"})", "hi"},
      {R"({"type":"text","text":3})", std::nullopt},
      {R"({"type":"image","data":"x"})", "[image]"},
      {R"({"type":"audio"})", "[audio]"},
      {R"({"type":"resource","resource":{"text":"body","uri":"file:///a"}})", "body"},
      {R"({"type":"resource","resource":{"uri":"file:///a"}})", "file:///a"},
      {R"({"type":"resource_link","uri":"u"})", " (u)"},
      {R"({"type":"resource_link","name":"a.txt","uri":"file:///a.txt"})", "a.txt (file:///a.txt)"},
      {R"({"type":"video"})", std::nullopt},
      {R"({"text":"no type"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(acp_content_text(parse(c.block)), c.text) << c.block;
}

TEST(AcpTranslate, ToolCallContent) {
  // "t1" starts out owned by another call so that the takeover shows. "t-old" does not appear in
  // the content and has to keep its owner.
  std::map<std::string, std::string> owners{{"t-old", "x"}, {"t1", "earlier"}};
  // Knows "t1" only, so "t2" takes the path of a terminal that cannot be looked up.
  TerminalLookup lookup = [](const std::string& id) -> std::optional<TerminalView> {
    if (id == "t1") return TerminalView{"out", 0};
    return std::nullopt;
  };
  // Nine pieces go in and six come out. The terminal whose id is a number, the video content and
  // the unknown type are dropped without disturbing the order of the others.
  auto got = translate_acp_tool_call(parse(R"([
      {"type":"diff","path":"/w/a","newText":"n"},
      {"type":"diff","path":"/w/b","oldText":"o"},
      {"type":"terminal","terminalId":"t1"},
      {"type":"terminal","terminalId":"t2"},
      {"type":"terminal","terminalId":7},
      {"type":"content","content":{"type":"image","mimeType":"image/png","data":"AA"}},
      {"type":"content","content":{"type":"text","text":"said"}},
      {"type":"content","content":{"type":"video"}},
      {"type":"other"}])"),
                                     owners, "call-1", lookup);
  // The two missing texts of a diff differ: no `oldText` becomes null, no `newText` becomes "".
  // The terminal that was not found still gives a piece, with empty output and no `exitCode`.
  EXPECT_EQ(json_of(got),
            R"({"type":"diff","path":"/w/a","oldText":null,"newText":"n"};)"
            R"({"type":"diff","path":"/w/b","oldText":"o","newText":""};)"
            R"({"type":"terminal","output":"out","exitCode":0};)"
            R"({"type":"terminal","output":""};)"
            R"({"type":"image","mime":"image/png","data":"AA"};)"
            R"({"type":"text","text":"said"};)");
  EXPECT_EQ(owners["t1"], "call-1");
  // Ownership is recorded even though the lookup had nothing for "t2".
  EXPECT_EQ(owners["t2"], "call-1");
  EXPECT_EQ(owners["t-old"], "x");
  // A single object in place of the array gives an empty list, not an error.
  EXPECT_TRUE(translate_acp_tool_call(parse(R"({"type":"diff"})"), owners, "c", lookup).empty());
}

TEST(AcpTranslate, ConfigOptions) {
  // The boolean option and the one without an id are left out. The group "G" is flattened into the
  // list around it, and entries without a value, inside the group or outside it, are dropped.
  auto got = translate_acp_config_option(parse(R"([
      {"id":"flag","type":"boolean","currentValue":"true"},
      {"name":"no id"},
      {"id":"model","category":"model","currentValue":"m1","options":[
        {"value":"m1","name":"M1","description":"fast"},
        {"name":"G","options":[{"value":"a"},{"name":"only a name"}]},
        {"name":"nothing"}]},
      {"id":"effort","type":"select","currentValue":4,"options":"x"}])"));
  ASSERT_EQ(got.size(), 2u);
  // Where a name is missing, the option's id or the choice's value stands in: "model" is named
  // "model" and "a" is named "a".
  EXPECT_EQ(json::to_json(got[0]),
            R"({"id":"model","name":"model","category":"model","currentValue":"m1","options":[)"
            R"({"value":"m1","name":"M1","description":"fast"},{"value":"a","name":"a"}]})");
  // Values of the wrong type do not drop the option: the number 4 becomes "" and the string in
  // place of the list becomes [].
  EXPECT_EQ(json::to_json(got[1]), R"({"id":"effort","name":"effort","currentValue":"","options":[]})");
  EXPECT_TRUE(translate_acp_config_option(parse(R"({"id":"x"})")).empty());

  // There is no option to make when the list holds no mode with an id, or when there is no list at
  // all.
  EXPECT_FALSE(modes_as_config_option(parse(R"({"availableModes":[{"name":"no id"}]})")));
  EXPECT_FALSE(modes_as_config_option(parse(R"({"currentModeId":"a"})")));
  auto modes = modes_as_config_option(parse(R"({"availableModes":[{"id":"a"},{"id":"b","name":"B","description":"d"}]})"));
  ASSERT_TRUE(modes);
  // A mode without a name gets "" here, unlike a config choice, which repeats its value. With no
  // `currentModeId`, the current value is "".
  EXPECT_EQ(json::to_json(*modes),
            R"({"id":"mode","name":"Mode","category":"mode","currentValue":"","options":[)"
            R"({"value":"a","name":""},{"value":"b","name":"B","description":"d"}]})");
}

TEST(AcpTranslate, BypassChoicesHiddenAndNeverPicked) {
  auto mode = [](std::string current) {
    return records::ConfigOption{"mode", "Mode", std::string("mode"), std::move(current),
                                 {{"default", "Default", std::nullopt},
                                  {"acceptEdits", "Accept edits", std::nullopt},
                                  {"bypassPermissions", "Bypass", std::nullopt}}};
  };
  // The current value is itself a bypass choice, so all three stay and the list still contains
  // what is selected.
  std::vector<records::ConfigOption> opts{mode("bypassPermissions")};
  hide_bypass_choices(opts);
  EXPECT_EQ(opts[0].options.size(), 3u);
  // An option that is not a mode keeps everything.
  opts = {mode("default"), records::ConfigOption{"other", "O", std::nullopt, "", {{"yolo", "YOLO", std::nullopt}}}};
  hide_bypass_choices(opts);
  ASSERT_EQ(opts[0].options.size(), 2u);
  EXPECT_EQ(opts[0].options[1].value, "acceptEdits");
  EXPECT_EQ(opts[1].options.size(), 1u);
  // By category alone too.
  opts = {records::ConfigOption{"perm", "P", std::string("mode"), "", {{"x", "Full access", std::nullopt}}}};
  // Neither id nor name says "mode" here; the category is enough. Removing the last choice leaves
  // the option in place with an empty list.
  hide_bypass_choices(opts);
  EXPECT_TRUE(opts[0].options.empty());

  // Either the name or the value is enough to mark a bypass choice: the first has a harmless
  // value, the second an empty name.
  EXPECT_TRUE(is_bypass_choice({"x", "Dont-Ask mode", std::nullopt}));
  EXPECT_TRUE(is_bypass_choice({"dangerous", "", std::nullopt}));
  EXPECT_FALSE(is_bypass_choice({"plan", "Plan", std::nullopt}));

  using M = records::SessionMode;
  struct Case {
    M mode;
    std::vector<records::ConfigValue> choices;
    std::optional<std::string> picked;
  };
  // "Default" matches whatever its case, and "agent/read-only" matches by the part after the
  // slash. "Full access (plan)" contains the wanted word but is a bypass choice, so nothing is
  // picked. Bypass choices are also passed over when they come first in the list, and no match
  // gives no value rather than the first choice.
  const Case cases[] = {
      // An exact word or one after "#" or "/" beats a substring anywhere.
      {M::ask, {{"mode#ask", "Ask", {}}, {"default-mode", "Default", {}}}, "mode#ask"},
      {M::ask, {{"Default", "D", {}}, {"ask", "Ask", {}}}, "Default"},
      {M::plan, {{"agent/read-only", "RO", {}}}, "agent/read-only"},
      {M::plan, {{"x", "Full access (plan)", {}}}, std::nullopt},
      {M::plan, {{"code", "Code", {}}, {"ask", "Ask", {}}, {"architect", "Architect", {}}}, std::nullopt},
      {M::plan, {{"m1", "Planning", {}}}, "m1"},
      {M::accept_edits, {{"bypassPermissions", "Bypass", {}}, {"acceptEdits", "Accept", {}}}, "acceptEdits"},
      {M::accept_edits, {{"yolo-agent", "x", {}}, {"coder", "c", {}}}, "coder"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_agent_mode(c.mode, c.choices), c.picked);
}

TEST(AcpTranslate, PermissionOptionsAndPreviews) {
  // The entry without an `optionId` is dropped, and a missing `kind` is read as "allow_once".
  auto opts = acp_permission_options(parse(R"({"options":[{"optionId":"a","name":"Allow"},{"name":"no id"},
      {"optionId":"r","name":"Reject","kind":"reject_once"}]})"));
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[0].kind, "allow_once");
  EXPECT_EQ(opts[1].kind, "reject_once");
  EXPECT_TRUE(acp_permission_options(parse(R"({"options":{}})")).empty());

  struct Case {
    std::string input;
    std::optional<std::string> summary;
  };
  // An array is joined with spaces and its non-strings are skipped, so [1,2] gives "" and not an
  // empty optional. A number under `cmd` is passed over and `path` is used. `url` wins over
  // `query` although it comes later in the input. At 2001 bytes the text is cut to 2000 and the
  // note counts the 1 left out.
  const Case cases[] = {
      {R"({"command":["git","status",3]})", "git status"},
      {R"({"cmd":5,"path":"x"})", "x"},
      {R"({"pattern":[1,2]})", ""},
      {R"({"query":"q","url":"u"})", "u"},
      {R"({"other":"z"})", std::nullopt},
      {R"("plain")", std::nullopt},
      {R"({"command":")" + std::string(2001, 'a') + R"("})", std::string(2000, 'a') + "… [1 more bytes not shown]"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_input_summary(parse(c.input)), c.summary) << c.input;

  // null has no preview, a string is shown without its quotes, and other JSON is indented by two
  // spaces. The limit here is 6000 bytes, so 7000 leave 1000 for the note.
  EXPECT_EQ(value_preview(parse("null")), std::nullopt);
  EXPECT_EQ(value_preview(parse(R"("ls -l")")), "ls -l");
  EXPECT_EQ(value_preview(parse(R"({"a":[1]})")), "{\n  \"a\": [\n    1\n  ]\n}");
  auto big = value_preview(parse("\"" + std::string(7000, 'b') + "\""));
  EXPECT_EQ(*big, std::string(6000, 'b') + "… [1000 more bytes not shown]");
}

// What the updates make, and the state they leave.
TEST(AcpSessionUpdates, EventsAndState) {
  // The terminal has no exit code yet, so `exitCode` is absent from the tool's JSON below.
  UpdateTranslator t([](const std::string& id) -> std::optional<TerminalView> {
    if (id == "term_1") return TerminalView{"so far", std::nullopt};
    return std::nullopt;
  });
  // Returns the update's single event as JSON, or "" for none. Each call also changes the state of
  // `t`, so the checks below depend on their order.
  auto one = [&](const std::string& u) -> std::string {
    auto evs = t.translate(parse(u));
    EXPECT_LE(evs.size(), 1u);
    return evs.empty() ? "" : json::to_json(evs[0]);
  };
  const std::string chunk = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}})";
  EXPECT_EQ(one(chunk), R"({"t":"text","id":"m1","text":"a"})");
  // A second chunk of the same kind continues the message and keeps "m1"; the thought after it
  // starts "m2".
  EXPECT_EQ(one(chunk), R"({"t":"text","id":"m1","text":"a"})");
  EXPECT_EQ(one(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"h"}})"),
            R"({"t":"thought","id":"m2","text":"h"})");
  // The location without a path is dropped, and `rawInput` becomes indented text in `input`.
  EXPECT_EQ(one(R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"execute","rawInput":{"command":"ls"},
      "content":[{"type":"terminal","terminalId":"term_1"}],"locations":[{"path":"/w/a","line":3},{"line":1}]})"),
            R"({"t":"tool","id":"c1","kind":"execute","content":[{"type":"terminal","output":"so far"}],)"
            R"("locations":[{"path":"/w/a","line":3}],"input":"{\n  \"command\": \"ls\"\n}"})");
  EXPECT_EQ(t.tool_kind("c1"), "execute");
  // The thought and the tool call ended the first message, so the same chunk now opens "m3".
  EXPECT_EQ(one(chunk), R"({"t":"text","id":"m3","text":"a"})");
  EXPECT_EQ(one(R"({"sessionUpdate":"agent_message_chunk","messageId":"abc","content":{"type":"text","text":"b"}})"),
            R"({"t":"text","id":"abc","text":"b"})");
  // A chunk without an id continues the message the agent named itself. That name used up no
  // number, so the next made id is "m4".
  EXPECT_EQ(one(chunk), R"({"t":"text","id":"abc","text":"a"})");
  // An update carries just the fields it was given; the kind is not repeated.
  EXPECT_EQ(one(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})"),
            R"({"t":"tool","id":"c1","status":"completed"})");
  EXPECT_EQ(one(R"({"sessionUpdate":"tool_call","title":"no id"})"), "");
  // The person's own messages only while an earlier session is replayed.
  const std::string user = R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"q"}})";
  EXPECT_EQ(one(user), "");
  t.record_user_chunks(true);
  EXPECT_EQ(one(user), R"({"t":"user","id":"m4","text":"q"})");
  // A cost in another currency is left out. Missing counts, as in the next check, become 0.
  EXPECT_EQ(one(R"({"sessionUpdate":"usage_update","used":5,"size":10,"cost":{"amount":0.5,"currency":"EUR"}})"),
            R"({"t":"usage","used":5,"size":10})");
  EXPECT_EQ(one(R"({"sessionUpdate":"usage_update","cost":{"amount":0.5,"currency":"USD"}})"),
            R"({"t":"usage","used":0,"size":0,"costUsd":0.5})");
  // Settings: a mode update needs a mode option; an empty list changes nothing.
  EXPECT_EQ(one(R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})"), "");
  EXPECT_EQ(one(R"({"sessionUpdate":"config_option_update","configOptions":[]})"), "");
  // "yolo" stays in the list although it is not current: the translator does not hide bypass
  // choices itself.
  EXPECT_EQ(one(R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"mode","currentValue":"a","options":[{"value":"a"},{"value":"yolo"}]}]})"),
            R"({"t":"config","options":[{"id":"mode","name":"mode","currentValue":"a","options":[{"value":"a","name":"a"},{"value":"yolo","name":"yolo"}]}]})");
  // The stored options are sent again as a whole, with only the current value changed.
  EXPECT_EQ(one(R"({"sessionUpdate":"current_mode_update","currentModeId":"yolo"})"),
            R"({"t":"config","options":[{"id":"mode","name":"mode","currentValue":"yolo","options":[{"value":"a","name":"a"},{"value":"yolo","name":"yolo"}]}]})");
  EXPECT_EQ(one(R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init"},{"description":"x"}]})"),
            R"({"t":"commands","commands":[{"name":"init"}]})");
  EXPECT_EQ(one(R"({"sessionUpdate":"session_info_update"})"), R"({"t":"meta"})");
  EXPECT_EQ(one(R"({"sessionUpdate":"something_new"})"), "");
  EXPECT_EQ(one(R"({"sessionUpdate":"plan","entries":[{"content":"x"}]})"),
            R"({"t":"plan","entries":[{"content":"x","status":"pending"}]})");
  // The completed update named no terminal, yet "c1" is still refreshed from the terminal its
  // first update gave.
  auto refreshed = t.refresh_terminal_tools();
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(json::to_json(refreshed[0]), R"({"t":"tool","id":"c1","content":[{"type":"terminal","output":"so far"}]})");
}

}  // namespace
}  // namespace j8::acp
