// What Codex's notifications and approval requests become.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/records/agent_session.hpp"
#include "j8-acp/codex/codex_translate.hpp"

namespace j8::acp::codex {
namespace {

namespace ev = records::event;
using namespace std::chrono_literals;

boost::json::value js(std::string_view text) { return json::parse_value(text); }

// The events as short texts, so that a table can name them.
std::vector<std::string> shown(const std::vector<records::AgentEvent>& events) {
  // One text is added per listed kind, in the order of the events. An event of a kind not tested
  // for below adds nothing, so a table row cannot notice it.
  std::vector<std::string> out;
  for (const auto& e : events) {
    // as gives a null pointer when the event is of another kind, so at most one of these branches
    // fires for an event.
    if (auto* x = e.as<ev::Error>()) out.push_back("error " + x->message);
    if (auto* x = e.as<ev::Limited>()) out.push_back("limited " + x->window);
    if (auto* x = e.as<ev::TurnEnd>()) out.push_back("turn_end " + x->stop_reason);
    if (auto* x = e.as<ev::Text>()) out.push_back("text " + x->id + " " + x->text);
    if (auto* x = e.as<ev::Thought>()) out.push_back("thought " + x->id + " " + x->text);
    if (auto* x = e.as<ev::Usage>()) out.push_back("usage " + std::to_string(x->used) + "/" + std::to_string(x->size));
    // A dash stands for an absent optional, which keeps it apart from a title that is present but
    // empty.
    if (auto* x = e.as<ev::Meta>()) out.push_back("meta " + x->title.value_or("-"));
    if (auto* x = e.as<ev::Plan>()) {
      std::string s = "plan";
      // An empty entry list leaves the bare word "plan", and an entry without content shows as "
      // :pending".
      for (auto& p : x->entries) s += " " + p.content + ":" + p.status;
      out.push_back(s);
    }
    if (auto* x = e.as<ev::Tool>()) {
      // Content, input and locations are left out of this text, so the tests further down have to
      // look at those members themselves.
      out.push_back("tool " + x->id + " " + x->title.value_or("-") + " " + x->kind.value_or("-") + " " +
                    x->status.value_or("-"));
    }
  }
  return out;
}

// One notification and the events it must give. The params are JSON text, and an empty events list
// means that the notification is swallowed.
struct Step {
  std::string method;
  std::string params;
  std::vector<std::string> events;
};

// Replays sequences of notifications. The order inside a run matters, because a step's result may
// depend on what earlier steps left in the state.
TEST(CodexTranslate, NotificationsInSequence) {
  // In the first run the failed turn with "inner" repeats the error just shown and so gives its
  // end alone. That end also clears the kept message, and the next failure, "other", is shown
  // before its turn_end.
  const std::vector<std::vector<Step>> runs = {
      // Retried errors say nothing; a wrapped message is unwrapped; the
      // limit follows; a failed turn with the same message adds no error.
      {{"error", R"({"error":{"message":"x"},"willRetry":true})", {}},
       {"error", R"({"error":{"message":"{\"error\":{\"message\":\"inner\"}}","codexErrorInfo":"UsageLimitExceeded"}})",
        {"error inner", "limited usage"}},
       {"turn/completed", R"({"turn":{"status":"failed","error":{"message":"inner"}}})", {"turn_end error"}},
       {"turn/completed", R"({"turn":{"status":"failed","error":{"message":"other"}}})", {"error other", "turn_end error"}}},
      {{"error", R"({"error":{"message":"{\"message\":\"top\"}"}})", {"error top"}},
       {"error", R"({"error":{"message":"You hit your USAGE LIMIT"}})", {"error You hit your USAGE LIMIT", "limited usage"}},
       {"error", R"({})", {"error Codex reported an error."}},
       {"turn/completed", R"({"turn":{"status":"interrupted"}})", {"turn_end cancelled"}},
       {"turn/completed", R"({"turn":{"status":"completed"}})", {"turn_end end_turn"}},
       {"turn/completed", R"(null)", {"turn_end end_turn"}}},
      // Streamed texts are not repeated by the completed item.
      {{"item/agentMessage/delta", R"({"itemId":"m","delta":"He"})", {"text m He"}},
       {"item/completed", R"({"item":{"id":"m","type":"agentMessage","text":"Hello"}})", {}},
       {"item/completed", R"({"item":{"id":"n","type":"agentMessage","text":"Whole"}})", {"text n Whole"}},
       {"item/reasoning/summaryTextDelta", R"({"itemId":"r","delta":"why"})", {"thought r why"}},
       {"item/completed", R"({"item":{"id":"r","type":"reasoning","summary":["a"]}})", {}},
       {"item/completed", R"({"item":{"id":"r2","type":"reasoning","summary":["a",1,"b"]}})", {"thought r2 a\n\nb"}},
       {"item/completed", R"({"item":{"id":"r3","type":"reasoning","summary":[]}})", {}},
       {"item/started", R"({"item":{"id":"p","type":"plan","text":"x"}})", {}},
       {"item/completed", R"({"item":{"id":"p","type":"plan","text":"x"}})", {"text p x"}},
       {"item/completed", R"({"item":{"id":"u","type":"userMessage"}})", {}}},
      {{"turn/plan/updated", R"({"plan":[{"step":"a","status":"completed"},{"step":"b","status":"inProgress"},{"status":7}]})",
        {"plan a:completed b:in_progress :pending"}},
       {"turn/plan/updated", R"({"plan":"no"})", {"plan"}},
       {"thread/name/updated", R"({"threadName":"T"})", {"meta T"}},
       {"thread/name/updated", R"({"name":"N"})", {"meta N"}},
       {"thread/name/updated", R"({})", {"meta -"}},
       {"thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"totalTokens":9},"modelContextWindow":100}})", {"usage 9/100"}},
       {"thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"inputTokens":2,"outputTokens":3}}})", {"usage 5/0"}},
       {"some/thing", R"({})", {}}},
      {{"item/started", R"({"item":{"id":"w","type":"webSearch","query":"cats"}})", {"tool w Search the web for cats fetch in_progress"}},
       {"item/completed", R"({"item":{"id":"f","type":"fileChange","status":"declined","changes":[{"path":"src/a.txt"},{"path":"docs/b.md"},{}]}})",
        {"tool f Edit a.txt, b.md edit failed"}},
       {"item/completed", R"({"item":{"id":"g","type":"fileChange"}})", {"tool g Edit files edit pending"}},
       {"item/started", R"({"item":{"id":"t","type":"mcpToolCall","server":"s","tool":"t","status":"inProgress"}})",
        {"tool t s / t other in_progress"}},
       {"item/started", R"({"item":{"id":"c","type":"commandExecution","command":"ls","status":"inProgress"}})",
        {"tool c Run ls execute in_progress"}},
       {"item/completed", R"({"item":{"id":"c","type":"commandExecution","command":"ls","status":"completed"}})",
        {"tool c Run ls execute completed"}}},
  };
  for (const auto& run : runs) {
    // A fresh state for each run keeps streamed item ids and the last error from leaking into the
    // next one.
    TranslationState s;
    for (const auto& step : run) {
      // The step's method and params are added to a failure message, since the line number alone
      // would not tell which row failed.
      SCOPED_TRACE(step.method + " " + step.params);
      EXPECT_EQ(shown(translate_notification(s, step.method, js(step.params))), step.events);
    }
  }
}

// Looks at the state rather than at the events, for the two members that outlive a single
// notification.
TEST(CodexTranslate, TurnStartedKeepsTheTurnIdAndErrorsTheLastMessage) {
  TranslationState s;
  translate_notification(s, "turn/started", js(R"({"turn":{"id":"t1"}})"));
  // A turn without an id must not wipe the id already held, so "t1" is still there afterwards.
  translate_notification(s, "turn/started", js(R"({"turn":{}})"));
  EXPECT_EQ(s.turn_id, "t1");
  // An error that will be retried is not recorded. If it were, a later final error with the same
  // text could be taken for one already shown.
  translate_notification(s, "error", js(R"({"error":{"message":"a"},"willRetry":true})"));
  EXPECT_EQ(s.last_error, "");
  translate_notification(s, "error", js(R"({"error":{"message":"a"}})"));
  EXPECT_EQ(s.last_error, "a");
  // The end of the turn clears the message, so the same error in a later turn is reported again.
  translate_notification(s, "turn/completed", js(R"({"turn":{"status":"failed"}})"));
  EXPECT_EQ(s.last_error, "");
}

// Drives command output through a clock that the test sets by hand, so the throttle is checked
// without sleeping.
TEST(CodexTranslate, CommandOutputIsThrottledAndKeptWithinItsCut) {
  TranslationState s;
  auto t0 = Clock::now();
  auto at = t0;
  // The lambda holds at by reference, so assigning to at moves the translator's clock. Both live
  // in this scope together with s.
  s.now = [&] { return at; };
  auto delta = [&](std::string d) {
    // The text is pasted into the JSON unescaped, so d must not hold quotes, backslashes or line
    // breaks.
    auto events = translate_notification(s, "item/commandExecution/outputDelta",
                                         js(R"({"itemId":"c","delta":")" + d + R"("})"));
    // A dash means that the throttle held the event back. The text was still gathered.
    if (events.empty()) return std::string("-");
    // This is the whole output gathered so far, not the piece that just came in.
    return std::get<records::content::Terminal>((*events[0].as<ev::Tool>()->content)[0].value).output;
  };
  EXPECT_EQ(delta("a"), "a");
  // 100 ms after the first event is too soon for another, while 300 ms is enough. The "b" held
  // back here therefore appears in "abc" along with the "c".
  at = t0 + 100ms;
  EXPECT_EQ(delta("b"), "-");
  at = t0 + 300ms;
  EXPECT_EQ(delta("c"), "abc");
  // A completed item without its own output takes the gathered one.
  auto done = translate_item(s, js(R"({"id":"c","type":"commandExecution","command":"x","exitCode":2})"), true);
  const auto& term = std::get<records::content::Terminal>((*done[0].as<ev::Tool>()->content)[0].value);
  EXPECT_EQ(term.output, "abc");
  EXPECT_EQ(term.exit_code, 2);
  // Completion drops the gathered output, so the next delta for the same id starts from empty.
  EXPECT_EQ(s.outputs.size(), 0u);
  // A long output keeps its first 30,000 bytes and counts the rest.
  at = t0 + 1s;
  // Two pieces of 20,000 bytes make 40,000. The first 30,000 are shown and the other 10,000 are
  // counted in the notice.
  std::string big(20000, 'x');
  delta(big);
  // The clock moves on between the pieces. Otherwise the second event would be held back and out
  // would be "-".
  at = t0 + 2s;
  std::string out = delta(big);
  EXPECT_EQ(out, std::string(30000, 'x') + "\u2026 [10000 more bytes not shown]");
  // The limit applies to the text held in the state too, not just to what is shown, so a talkative
  // command cannot grow it past kOutputCut.
  EXPECT_LE(s.outputs.find("c")->text.size(), kOutputCut);
}

// Sends more distinct ids than the state may remember. The three notifications per round fill the
// changes, the streamed ids and the outputs.
TEST(CodexTranslate, ChatMemoriesAreBounded) {
  TranslationState s;
  // The count also has to reach kOutputsKept, or the outputs could not be found full below.
  for (std::size_t i = 0; i < kItemsKept + 10; ++i) {
    const std::string id = "i" + std::to_string(i);
    translate_notification(s, "item/started", js(R"({"item":{"id":")" + id + R"(","type":"fileChange","changes":[{"path":"p"}]}})"));
    translate_notification(s, "item/agentMessage/delta", js(R"({"itemId":")" + id + R"(","delta":"x"})"));
    translate_notification(s, "item/commandExecution/outputDelta", js(R"({"itemId":")" + id + R"(","delta":"x"})"));
  }
  EXPECT_EQ(s.item_changes.size(), kItemsKept);
  EXPECT_EQ(s.outputs.size(), kOutputsKept);
  EXPECT_LE(s.streamed.size(), kStreamedKept);
  // The newest are kept, the oldest went.
  EXPECT_EQ(item_changed_paths(s, "i" + std::to_string(kItemsKept + 9)), std::vector<std::string>{"p"});
  // A forgotten id gives an empty list, not an error.
  EXPECT_TRUE(item_changed_paths(s, "i0").empty());
}

// Splits a unified diff into the text before and the text after. Context lines go to both sides,
// "-" lines to the old one and "+" lines to the new one, while headers are dropped.
TEST(CodexTranslate, Diffs) {
  struct Case {
    std::string change;
    // No value means that there is no old text to compare with, whereas "" is an old side that
    // came out empty.
    std::optional<std::string> old_text;
    std::string new_text;
  };
  // In the second case the hunks "-x" and "-y +z" are parted by an ellipsis line on both sides,
  // though the new side has nothing before it. The final "+z" has no line break, so none is added.
  // A diff without hunks is taken whole as the new text.
  const std::vector<Case> cases = {
      {R"({"path":"a","diff":"--- a\n+++ b\n@@ -1 +1 @@\n a\n-b\n+c\n"})", "a\nb\n", "a\nc\n"},
      {R"({"path":"a","diff":"@@ -1 +1 @@\n-x\n@@ -9 +9 @@\n-y\n+z"})", "x\n\u2026\ny\n", "\u2026\nz"},
      {R"({"path":"a","diff":"@@ -0,0 +1 @@\n+x\n@@ -9 +9 @@\n+z\n"})", "", "x\nz\n"},
      {R"({"path":"a","diff":"@@ @@\n a\n \n+b\n"})", "a\n\n", "a\n\nb\n"},
      {R"({"path":"a","kind":{"type":"add"},"diff":"whole file"})", std::nullopt, "whole file"},
      {R"({"path":"a","kind":{"type":"delete"},"diff":"@@ @@\n-gone\n"})", "gone\n", ""},
      {R"({"diff":"no hunks"})", std::nullopt, "no hunks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    TranslationState s;
    // The case becomes the single entry of changes, so the first content of the first event is its
    // diff.
    auto events = translate_item(s, js(R"({"id":"f","type":"fileChange","changes":[)" + c.change + "]}"), true);
    const auto& d = std::get<records::content::Diff>((*events[0].as<ev::Tool>()->content)[0].value);
    EXPECT_EQ(d.old_text, c.old_text);
    EXPECT_EQ(d.new_text, c.new_text);
  }
}

// Checks the tool members that the short texts above leave out, for commands and for MCP calls.
TEST(CodexTranslate, ItemsWithTheirMembers) {
  TranslationState s;
  auto cmd = translate_item(s, js(R"({"id":"c","type":"commandExecution","command":")" + std::string(100, 'a') +
                                  R"(","cwd":"/w","aggregatedOutput":"out","exitCode":1.5})"),
                            true);
  const auto& t = *cmd[0].as<ev::Tool>();
  // The title is cut after 80 of the command's 100 bytes and counts the other 20. The input
  // further down keeps the command whole.
  EXPECT_EQ(*t.title, "Run " + std::string(80, 'a') + "\u2026 [20 more bytes not shown]");
  EXPECT_EQ(t.locations->at(0).path, "/w");
  EXPECT_EQ(t.input, std::string(100, 'a'));
  const auto& term = std::get<records::content::Terminal>(t.content->at(0).value);
  EXPECT_EQ(term.output, "out");
  // An exit code of 1.5 is not an integer, so it is dropped instead of rounded.
  EXPECT_FALSE(term.exit_code);

  auto mcp = translate_item(s, js(R"({"id":"m","type":"mcpToolCall","server":"s","tool":"t","arguments":{"a":1},"error":{"e":2}})"), true);
  EXPECT_EQ(mcp[0].as<ev::Tool>()->input, "{\n  \"a\": 1\n}");
  // An error is written compactly, unlike arguments and results, which are indented.
  EXPECT_EQ(std::get<records::content::Text>(mcp[0].as<ev::Tool>()->content->at(0).value).text, R"({"e":2})");
  auto mcp2 = translate_item(s, js(R"({"id":"m","type":"mcpToolCall","result":[1]})"), true);
  EXPECT_EQ(std::get<records::content::Text>(mcp2[0].as<ev::Tool>()->content->at(0).value).text, "[\n  1\n]");
  // With false, for an item that has merely started, the result is not turned into content even
  // though it is present.
  EXPECT_FALSE(translate_item(s, js(R"({"id":"m","type":"mcpToolCall","result":[1]})"), false)[0].as<ev::Tool>()->content);
  EXPECT_TRUE(translate_item(s, js("null"), true).empty());
}

TEST(CodexTranslate, ApprovalRequests) {
  TranslationState s;
  // Translating the item first stores its changes. An approval request names just the item id, so
  // its content has to come from this store.
  translate_item(s, js(R"({"id":"f","type":"fileChange","changes":[{"path":"/w/a","diff":"new"}]})"), false);
  struct Case {
    std::string method, params;
    std::string title;
    std::optional<std::string> detail;
    bool content;
  };
  // Item "f" is known and brings content, while "x" is not and brings none. Without a reason or a
  // root, a file request has no detail at all, but a command request without members has an empty
  // one.
  const std::vector<Case> cases = {
      {"item/commandExecution/requestApproval", R"({"command":"ls","reason":"why","itemId":"c"})", "Run ls", "ls\n\nwhy", false},
      {"item/commandExecution/requestApproval", R"({})", "Run ", "", false},
      {"item/fileChange/requestApproval", R"({"itemId":"f"})", "Edit files", std::nullopt, true},
      {"item/fileChange/requestApproval", R"({"itemId":"x","grantRoot":"/r"})", "Edit files",
       "Writes under /r for the rest of the chat.", false},
      {"item/fileChange/requestApproval", R"({"grantRoot":"/r","reason":"because"})", "Edit files",
       "because\nWrites under /r for the rest of the chat.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto p = translate_request(s, c.method, js(c.params), "12");
    ASSERT_TRUE(p);
    // The request id "12" gets a prefix, which makes "cx-12".
    EXPECT_EQ(p->id, "cx-12");
    EXPECT_EQ(p->title, c.title);
    EXPECT_EQ(p->detail, c.detail);
    EXPECT_EQ(p->content.has_value(), c.content);
    ASSERT_EQ(p->options.size(), 3u);
    EXPECT_EQ(p->options[1].id, "acceptForSession");
  }
  // A method that is not an approval gives no value, so the caller must test the result before
  // using it.
  EXPECT_FALSE(translate_request(s, "item/tool/requestUserInput", js("{}"), "1"));
  EXPECT_EQ(item_changed_paths(s, "f"), std::vector<std::string>{"/w/a"});
}

TEST(CodexTranslate, SmallRoutines) {
  EXPECT_EQ(unwrap_error_message("plain"), "plain");
  EXPECT_EQ(unwrap_error_message(R"({"error":{"message":"in"}})"), "in");
  EXPECT_EQ(unwrap_error_message(R"({"message":"top"})"), "top");
  // Valid JSON without a message in it stays as the text that came in.
  EXPECT_EQ(unwrap_error_message(R"([1])"), "[1]");
  EXPECT_EQ(id_text_of(js("7")), "7");
  EXPECT_EQ(id_text_of(js(R"("abc")")), "abc");
  // No choice at all means "cancel", while an unknown option id means "decline", so an unexpected
  // answer cannot approve anything.
  for (auto [in, out] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"accept", "accept"}, {"acceptForSession", "acceptForSession"}, {std::nullopt, "cancel"}, {"other", "decline"}}) {
    EXPECT_EQ(decision_for(in).at("decision").as_string(), out);
  }
  // An empty model list gives no event rather than a setting without choices.
  EXPECT_FALSE(model_config_event(js(R"({"data":[]})"), std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace j8::acp::codex
