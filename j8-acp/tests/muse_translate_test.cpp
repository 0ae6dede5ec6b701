// What Muse's notifications and approval requests become.
#include <gtest/gtest.h>

#include <regex>

#include "base/json/record.hpp"
#include "j8-acp/muse/muse_translate.hpp"

namespace j8::acp::muse {
namespace {

namespace ev = records::event;

boost::json::value js(std::string_view text) { return json::parse_value(text); }

// Turns events into short strings that can be compared in one go. A "-" stands for an optional
// field that is not set, which keeps it apart from an empty one. Only the first content and the
// first location of a tool are shown.
std::vector<std::string> shown(const std::vector<records::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* x = e.as<ev::Text>()) out.push_back("text " + x->id + " " + x->text);
    if (auto* x = e.as<ev::Thought>()) out.push_back("thought " + x->id + " " + x->text);
    if (auto* x = e.as<ev::Usage>()) {
      // std::to_string prints six decimals, so a cost of 0.5 reads "0.500000".
      out.push_back(fmt::format("usage {}/{} {}", x->used, x->size, x->cost_usd ? std::to_string(*x->cost_usd) : "-"));
    }
    if (auto* x = e.as<ev::Tool>()) {
      std::string s = "tool " + x->id + " [" + x->title.value_or("-") + "] " + x->kind.value_or("-") + " " +
                      x->status.value_or("-");
      if (x->content) {
        const auto& c = x->content->at(0).value;
        if (auto* t = std::get_if<records::content::Text>(&c)) s += " text:" + t->text;
        if (auto* t = std::get_if<records::content::Terminal>(&c)) {
          // The exit code is added only when there is one: "term::0" is empty output with exit
          // code 0.
          s += " term:" + t->output + (t->exit_code ? ":" + std::to_string(*t->exit_code) : "");
        }
      }
      if (x->locations) s += " at:" + x->locations->at(0).path;
      out.push_back(s);
    }
  }
  return out;
}

// One notification and what it must give. An empty list means that it is taken in without any
// event.
struct Step {
  std::string method;  // item/started, item/completed, item/delta or a usage method
  std::string params;
  std::vector<std::string> events;
};

// Chooses the translator by method name. Only item/completed passes true as the last argument;
// started and updated items both count as unfinished. Whatever does not begin with "item/" goes to
// the usage translator, unknown methods included.
std::vector<records::AgentEvent> apply(ItemState& s, const Step& step) {
  auto v = js(step.params);
  if (step.method == "item/delta") return translate_delta(s, v);
  if (step.method.starts_with("item/")) return translate_item(s, v, step.method == "item/completed");
  return translate_usage(s, step.method, v);
}

TEST(MuseTranslate, NotificationsInSequence) {
  // Twenty bytes more than a title keeps: the expected title has 80 of them and a notice for the
  // rest.
  const std::string long_cmd(100, 'c');
  // Steps of one run build on each other. Item m was streamed as "He", so its completed text is
  // not shown again, while n had no delta and is shown whole. A reasoning summary joins its
  // non-empty strings with a blank line and skips the 7. A delta for an item not seen before
  // counts as text only if its field is "text".
  const std::vector<std::vector<Step>> runs = {
      {{"item/started", R"({"itemId":"m","kind":"agentMessage"})", {}},
       {"item/delta", R"({"itemId":"m","delta":"He"})", {"text m He"}},
       {"item/completed", R"({"itemId":"m","kind":"agentMessage","text":"Hello"})", {}},
       {"item/completed", R"({"itemId":"n","kind":"agentMessage","text":"Whole"})", {"text n Whole"}},
       {"item/completed", R"({"itemId":"e","kind":"agentMessage","text":""})", {}},
       {"item/completed", R"({"itemId":"r","kind":"reasoning","summary":["a","",7,"b"]})", {"thought r a\n\nb"}},
       {"item/started", R"({"itemId":"r2","kind":"reasoning"})", {}},
       {"item/delta", R"({"itemId":"r2","delta":"why"})", {"thought r2 why"}},
       {"item/completed", R"({"itemId":"r2","kind":"reasoning","summary":["x"]})", {}},
       {"item/delta", R"({"itemId":"u","field":"text","delta":"x"})", {"text u x"}},
       {"item/delta", R"({"itemId":"u2","field":"other","delta":"x"})", {}},
       {"item/delta", R"({"itemId":"u3","field":"text"})", {}},
       {"item/delta", R"({"itemId":"r","delta":1})", {}}},
      {{"item/completed", R"({"itemId":"t","kind":"toolCall","tool":"apply_patch","status":"completed","args":"{\"file_path\":\"src/x.rs\"}"})",
        {"tool t [Edit x.rs] edit completed at:src/x.rs"}},
       {"item/completed", R"({"itemId":"s","kind":"userShell","status":"completed","commandText":")" + long_cmd + R"(","visibleOutput":"out","exitCode":2})",
        {"tool s [Run " + std::string(80, 'c') + "\u2026 [20 more bytes not shown]] execute completed term:out:2"}},
       {"item/updated", R"({"itemId":"l","kind":"toolCall","tool":"list_files","status":"inProgress","visibleOutput":"x"})",
        {"tool l [list files] read in_progress"}},
       {"item/completed", R"({"itemId":"l","kind":"toolCall","tool":"list_files","status":"cancelled","result":{"summary":"two files"}})",
        {"tool l [list files] read failed text:two files"}},
       {"item/completed", R"({"itemId":"f","kind":"toolCall","tool":"web_fetch","failureReason":"offline"})",
        {"tool f [web fetch] fetch pending text:offline"}},
       {"item/completed", R"({"itemId":"b","kind":"toolCall","tool":"bash","args":"not json","visibleOutput":""})",
        {"tool b [Run bash] execute pending"}},
       {"item/completed", R"({"itemId":"b2","kind":"toolCall","tool":"bash","args":"{\"cmd\":\"ls\"}","exitCode":0})",
        {"tool b2 [Run ls] execute pending term::0"}},
       {"item/completed", R"({"itemId":"g","kind":"subagent","objective":"find it","status":"completed","finalSummary":"found"})",
        {"tool g [find it] think completed text:found"}},
       {"item/completed", R"({"itemId":"w","kind":"workflow"})", {"tool w [workflow] think pending"}},
       {"item/completed", R"({"itemId":"x","kind":"other"})", {}}},
      {{"session/tokenUsage", R"({"cumulative":{"totalTokens":5}})", {"usage 5/0 -"}},
       {"session/contextUsage", R"({"usedTokens":10,"windowTokens":1000})", {"usage 10/1000 -"}},
       {"session/tokenUsage", R"({"cumulative":{"cost":{"usd":0.5},"totalTokens":20}})", {"usage 20/1000 0.500000"}},
       {"session/contextUsage", R"({"usedTokens":-1})", {"usage 20/1000 0.500000"}},
       {"session/other", R"({})", {}}},
  };
  for (const auto& run : runs) {
    // Each run starts with a fresh state and shares it between its steps. The usage run depends on
    // that: the window of 1000 from the second step is still there in the third, where used
    // becomes 20, and a negative count changes neither.
    ItemState s;
    for (const auto& step : run) {
      SCOPED_TRACE(step.method + " " + step.params);
      EXPECT_EQ(shown(apply(s, step)), step.events);
    }
  }
}

TEST(MuseTranslate, ToolKindsByName) {
  // Some names fit two kinds: "web_search" and "WebSearch" contain "search" but must become fetch,
  // so the web part has to win. Capital letters make no difference, and a name that fits nothing,
  // like "thinking", is other.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"run_shell", "execute"}, {"Bash", "execute"}, {"exec_command", "execute"}, {"write_file", "edit"},
      {"apply_patch", "edit"},  {"web_search", "fetch"}, {"browse", "fetch"},     {"grep", "search"},
      {"find_files", "search"}, {"read_file", "read"},  {"view", "read"},         {"thinking", "other"},
      {"WebSearch", "fetch"},   {"list_dir", "read"}};
  for (const auto& [name, kind] : cases) EXPECT_EQ(tool_kind_of_name(name), kind) << name;
}

TEST(MuseTranslate, ItemMemoriesAreBounded) {
  ItemState s;
  // Each round adds an item kind and then marks the item as streamed. The second check needs
  // kStreamedKept to be at most kItemKindsKept + 100, or the loop would end before that memory is
  // full.
  for (std::size_t i = 0; i < kItemKindsKept + 100; ++i) {
    const std::string id = "i" + std::to_string(i);
    translate_item(s, js(R"({"itemId":")" + id + R"(","kind":"agentMessage"})"), false);
    translate_delta(s, js(R"({"itemId":")" + id + R"(","delta":"x"})"));
  }
  // The size must equal the limit: the memory fills up completely and then stays there while new
  // items come in.
  EXPECT_EQ(s.item_kinds.size(), kItemKindsKept);
  EXPECT_EQ(s.streamed_items.size(), kStreamedKept);
}

TEST(MuseTranslate, Arguments) {
  using V = std::vector<std::string>;
  struct Case {
    V configured;
    bool read_only, trust;
    V args;
  };
  // Arguments up to "serve" are kept in front, and "--disable-sandbox" is dropped. Without a
  // "serve" it is put first, so "--x" becomes an option after it. In the last case both flags are
  // set and read_only wins: the folder is not trusted.
  const std::vector<Case> cases = {
      {{"A", "B", "serve", "--disable-sandbox"}, false, true, {"A", "B", "serve", "--trust-workspace"}},
      {{"--x", "--disable-sandbox"}, false, false, {"serve", "--x"}},
      {{}, true, true, {"serve", "--disable-shell", "--disable-write"}},
  };
  for (const auto& c : cases) EXPECT_EQ(muse_args(c.configured, c.read_only, c.trust), c.args);
}

TEST(MuseTranslate, CommandIdsAreVersion7) {
  // The third group must begin with the version digit 7 and the fourth with 8, 9, a or b, the
  // variant bits of a UUID.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = new_command_id(), b = new_command_id();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  // Two ids made one after the other can share a millisecond, so the time part alone must not
  // decide them.
  EXPECT_NE(a, b);
}

TEST(MuseTranslate, ApprovalQuestions) {
  // Six choices of which three are offered. "odd" is an unknown decision and the second "approved"
  // has no choiceId, so both are skipped. The abort is kept for cancelling, and the amendment with
  // session scope becomes a lasting permission.
  const std::string choices =
      R"("availableChoices":[{"decision":"approved","choiceId":"y","label":"Yes"},{"decision":"denied","choiceId":"n","label":"No"},
         {"decision":"abort","choiceId":"z","label":"Stop"},{"decision":"odd","choiceId":"o"},{"decision":"approved"},
         {"decision":"approvedPolicyAmendment","choiceId":"p","scope":"session","label":"Rule"}])";
  struct Case {
    std::string params;  // without the choices
    std::string title, kind;
    std::optional<std::string> detail;
  };
  const std::string cmd(100, 'c');
  // A file access counts as an edit if either the access or the tool name says write, so "Read" by
  // write_file is shown as "Write x.txt". A long command is cut at 80 bytes in the title but stays
  // whole in the detail. A subject that is not an object is treated like a missing one, and the
  // tool name is used.
  const std::vector<Case> cases = {
      {R"("subject":{"kind":"fileAccess","access":"Read","path":"/w/x.txt"},"toolName":"write_file")", "Write x.txt", "edit", "/w/x.txt"},
      {R"("subject":{"kind":"fileAccess","access":"ReadWrite","path":"/w/x.txt"},"toolName":"cat")", "Write x.txt", "edit", "/w/x.txt"},
      {R"("subject":{"kind":"fileAccess","access":"Read","path":"/w/x.txt"})", "Read x.txt", "read", "/w/x.txt"},
      {R"("subject":{"kind":"fileAccess"})", "Read ", "read", ""},
      {R"("subject":{"kind":"network","host":"example.org"})", "Connect to example.org", "fetch", "example.org"},
      {R"("subject":{"kind":"shell","command":")" + cmd + R"("})", "Run " + std::string(80, 'c') + "\u2026 [20 more bytes not shown]",
       "execute", cmd},
      {R"("toolName":"thinker","rawArgs":"{}")", "Use thinker", "other", "{}"},
      {R"("subject":7)", "Use ", "other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto q = approval_question(js(R"({"approvalId":"a","itemId":"t",)" + c.params + "," + choices + "}"));
    ASSERT_TRUE(q);
    // The question's id is the approval's id behind "mu-".
    EXPECT_EQ(q->question.id, "mu-a");
    EXPECT_EQ(q->question.tool_id, "t");
    EXPECT_EQ(q->question.title, c.title);
    EXPECT_EQ(q->question.kind, c.kind);
    EXPECT_EQ(q->question.detail, c.detail);
    // One reject shown (the first), the abort choice kept apart.
    std::vector<std::string> shown_ids;
    for (auto& o : q->question.options) shown_ids.push_back(o.id + ":" + o.kind);
    EXPECT_EQ(shown_ids, (std::vector<std::string>{"y:allow_once", "n:reject_once", "p:allow_always"}));
    // The abort choice is stored under kAbortKey by its id, so a cancel can find it. Its own id is
    // still in the map with its kind, although it is not offered.
    EXPECT_EQ(q->option_kinds.at(std::string(kAbortKey)), "z");
    EXPECT_EQ(q->option_kinds.at("z"), "reject_once");
  }
  // No question is made without an approval id that is a string, or without at least one usable
  // choice. A scope of "repo" does not make a choice usable, and an object in place of the list
  // holds none.
  for (auto bad : {R"({})", R"({"approvalId":1,"availableChoices":[{"decision":"approved","choiceId":"y"}]})",
                   R"({"approvalId":"a","availableChoices":[{"decision":"approvedPolicyAmendment","choiceId":"p","scope":"repo"}]})",
                   R"({"approvalId":"a","availableChoices":{}})"}) {
    EXPECT_FALSE(approval_question(js(bad))) << bad;
  }
  auto no_abort = approval_question(js(R"({"approvalId":"a","availableChoices":[{"decision":"approved","choiceId":"y"}]})"));
  // The key is there even without an abort choice, with an empty id, so a lookup with at() does
  // not throw and the caller has to expect the empty value.
  EXPECT_EQ(no_abort->option_kinds.at(std::string(kAbortKey)), "");
  auto d = decide_params("s", "a", js(R"({"r":1})"), "y");
  // The first 72 characters end right after the choice id; what follows them is not compared.
  EXPECT_EQ(json::write_compact(d).substr(0, 72), R"({"sessionId":"s","approvalId":"a","requirementId":{"r":1},"choiceId":"y")");
}

TEST(MuseTranslate, History) {
  ItemState s;
  auto events = history_events(s, js(R"([{"kind":"userMessage","itemId":"u1","displayText":"shown","text":"raw"},
      {"kind":"userMessage","text":"plain"},{"kind":"userMessage"},{"itemId":"m","kind":"agentMessage","text":"answer"}])"));
  // Four entries give three events: displayText wins over text, and a user message with neither is
  // left out. One without an itemId gets an id made up of "u" and six hex digits.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].as<ev::User>()->id, "u1");
  EXPECT_EQ(events[0].as<ev::User>()->text, "shown");
  EXPECT_TRUE(std::regex_match(events[1].as<ev::User>()->id, std::regex("u[0-9a-f]{6}")));
  EXPECT_EQ(events[2].as<ev::Text>()->text, "answer");
  // Anything but a list counts as an empty history and not as an error.
  EXPECT_TRUE(history_events(s, js("{}")).empty());
}

}  // namespace
}  // namespace j8::acp::muse
