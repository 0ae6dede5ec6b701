// Claude Code chats through the session runtime: a stand-in program that
// plays turns, questions and ends (tests/data/fake_claude), and the real
// Claude Code, signed out and offline (build/agent-peers/claude-2.1.349).
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/parse.hpp>

#include "base/json/writer.hpp"
#include "j8-acp/claude/claude_driver.hpp"
#include "j8-acp/claude/command_line.hpp"
#include "j8-acp/claude/permission_prompts.hpp"
#include "j8-acp/runtime/drivers.hpp"
#include "j8-acp/runtime/own_tools.hpp"
#include "j8-acp/tests/chat_fixture.hpp"

namespace j8::acp {
namespace {

namespace js = boost::json;
namespace ev = records::event;
using records::SessionMode;
using test::source_dir;

class ClaudeChat : public test::ChatTest {
 protected:
  std::filesystem::path log_path() const { return log(); }

  AgentLaunch launch() {
    AgentLaunch l;
    l.program = source_dir() / "j8-acp/tests/data/fake_claude";
    l.env_add = {{"FAKE_CLAUDE_LOG", log_path().string()}};
    l.agent_name = "Claude";
    return l;
  }

  std::string start(SessionMode mode = SessionMode::ask, std::optional<AgentLaunch> l = std::nullopt,
                    SessionStartOptions o = {}) {
    o.provider_id = "claude";
    o.provider_name = "Claude Code";
    o.kind = records::AgentKind::claude;
    if (o.cwd.empty()) o.cwd = work().string();
    o.mode = mode;
    auto driver = driver_for(records::AgentKind::claude, asker);
    EXPECT_TRUE(driver);
    return registry->start_chat(o, l ? *l : launch(), *driver);
  }

  // What the program read, one JSON value a line; the first holds its
  // arguments.
  std::vector<js::value> logged() {
    std::vector<js::value> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(js::parse(line));
    return out;
  }
  // The arguments are on the log's first line, so this throws until the program has written it;
  // call it after a turn or another sign that the program is running.
  std::vector<std::string> argv() {
    std::vector<std::string> out;
    const auto lines = logged();
    for (const auto& a : lines.at(0).at("argv").as_array()) out.emplace_back(a.as_string());
    return out;
  }
  // Lines without a type are passed over. A subtype is looked up inside the line's request, so
  // giving one also drops lines that have no request; leaving it empty accepts any line of the
  // type.
  std::vector<js::value> logged_of(std::string_view type, std::string_view subtype = {}) {
    std::vector<js::value> out;
    for (auto& v : logged()) {
      const auto* t = v.as_object().if_contains("type");
      if (!t || t->as_string() != type) continue;
      if (!subtype.empty()) {
        const auto* r = v.as_object().if_contains("request");
        if (!r || r->at("subtype").as_string() != subtype) continue;
      }
      out.push_back(v);
    }
    return out;
  }
  std::uint64_t last_seq(const std::string& key) { return last(key); }
  // Copies the events of one kind in journal order; with after set to the number of the last event
  // before a prompt, the result leaves out what earlier turns recorded.
  template <class E>
  std::vector<E> all_of(const std::string& key, std::uint64_t after = 0) {
    std::vector<E> out;
    for (auto& e : registry->events_since(key, after).events) {
      if (auto* x = e.event.template as<E>()) out.push_back(*x);
    }
    return out;
  }
};

TEST_F(ClaudeChat, TurnStreamsAndReportsUsage) {
  auto key = start();
  wait_status(key, "ready");
  EXPECT_EQ(turn(key, "hello"), "Hello");
  // The program must have received exactly the list claude_args builds; what that list should hold
  // is pinned down separately, in the translation tests.
  EXPECT_EQ(argv(), claude::claude_args({}, SessionMode::ask, std::nullopt, false, std::nullopt));
  auto metas = all_of<ev::Meta>(key);
  ASSERT_FALSE(metas.empty());
  EXPECT_EQ(registry->summary(key)->agent_session_id, "fake-1");
  EXPECT_EQ(registry->summary(key)->model, "fake-model");
  auto usage = all_of<ev::Usage>(key);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].size, 200000u);
  EXPECT_EQ(usage[0].cost_usd, 0.5);
  EXPECT_EQ(all_of<ev::TurnEnd>(key).at(0).stop_reason, "end_turn");
  EXPECT_TRUE(all_of<ev::Error>(key).empty());
  // With no number given, wait_turn finds the chat's first turn end, and the ready status has to
  // come after it; the one from the start of the chat would not count.
  EXPECT_EQ(wait_status(key, "ready", wait_turn(key).seq).event.as<ev::Status>()->state, "ready");

  // Images follow the text in one user message.
  const auto after = last_seq(key);
  registry->prompt(key, "hello", {{"image/png", "iVBO", std::nullopt}, {"image/jpeg", "/9j/", std::nullopt}});
  wait_turn(key, after);
  auto users = logged_of("user");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(json::write_compact(users[1].at("message")),
            R"({"role":"user","content":[{"type":"text","text":"hello"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"}}]})");
  registry->close(key);
  wait_closed(key);
  // A chat closed on request ends without an error.
  EXPECT_TRUE(all_of<ev::Error>(key).empty());
  EXPECT_EQ(events(key).back().event.as<ev::Status>()->state, "closed");
}

TEST_F(ClaudeChat, QuestionsByModeAndByThePerson) {
  std::filesystem::create_directories(work() / "src");
  std::filesystem::create_directories(work() / ".github/workflows");
  struct Case {
    SessionMode mode;
    std::string prompt;
    std::optional<PermissionDecision> person;  // none: not asked
    std::string decision;                       // the answer written, without updatedInput
  };
  const std::string rejected = R"({"behavior":"deny","message":"The person rejected this in J8."})";
  // A row without a person expects the chat's mode to settle the question. Plan mode does so for a
  // command but still asks about a read, and accept_edits does so for an edit in src but asks
  // about one in .github/workflows.
  const Case cases[] = {
      {SessionMode::ask, "ask Read src/a.txt", PermissionDecision::allow_once, R"({"behavior":"allow"})"},
      {SessionMode::ask, "ask Bash npm test", PermissionDecision::allow_always,
       R"({"behavior":"allow","updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"npm test"}],"behavior":"allow","destination":"session"}]})"},
      {SessionMode::ask, "ask Bash rm -rf x", PermissionDecision::reject, rejected},
      {SessionMode::plan, "ask Bash rm -rf x", std::nullopt,
       R"({"behavior":"deny","message":")" + std::string(claude::kPlanModeText) + R"("})"},
      {SessionMode::plan, "ask Read src/a.txt", PermissionDecision::reject, rejected},
      {SessionMode::accept_edits, "ask Edit src/a.txt", std::nullopt, R"({"behavior":"allow"})"},
      {SessionMode::accept_edits, "ask Edit .github/workflows/ci.yml", PermissionDecision::allow_once,
       R"({"behavior":"allow"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt + " in " + std::string(records::session_mode_name(c.mode)));
    // A fresh log for each case keeps the count of answers below at one.
    std::filesystem::remove(log_path());
    // The asker lives as long as the test and gathers questions from the earlier cases too, so the
    // check compares the growth: one more if a person was expected, otherwise none.
    const std::size_t asked_before = asker->asked().size();
    // Queued before the chat starts; with an empty script the question would stay open and the
    // turn would not end.
    if (c.person) asker->then(*c.person);
    auto key = start(c.mode);
    wait_status(key, "ready");
    turn(key, c.prompt);
    auto answers = logged_of("control_response");
    ASSERT_EQ(answers.size(), 1u);
    js::object decision = answers[0].at("response").at("response").as_object();
    EXPECT_EQ(answers[0].at("response").at("request_id").as_string(), "r1");
    // The reply may carry the tool's input back; the table leaves it out, and erasing an absent
    // member, as in a refusal, does nothing.
    decision.erase("updatedInput");
    EXPECT_EQ(json::write_compact(decision), c.decision);
    EXPECT_EQ(asker->asked().size(), asked_before + (c.person ? 1 : 0));
    if (c.person) {
      auto q = all_of<ev::Permission>(key).at(0);
      // The chat's id for a question is the agent's request id behind a cc- prefix, here r1 as
      // cc-r1.
      EXPECT_EQ(q.id, "cc-r1");
      EXPECT_EQ(q.tool_id, "toolu_1");
      // The agent's own suggestions to switch the mode or add "/" are never
      // offered; its rule is, and the question says so.
      EXPECT_EQ(q.options.size(), 3u);
      EXPECT_NE(q.detail->find("\"Allow for this chat\" also allows"), std::string::npos) << *q.detail;
      EXPECT_EQ(asker->asked().back().request_id, "cc-r1");
      // The outcome tells that an answer was picked, not which one: the rejected cases expect
      // selected as well.
      EXPECT_EQ(all_of<ev::PermissionDone>(key).at(0).outcome, "selected");
    }
    if (c.mode == SessionMode::plan && !c.person) {
      EXPECT_EQ(all_of<ev::Meta>(key).back().note, "Plan mode: J8 refused \"Run rm -rf x\" without asking.");
    }
    registry->close(key);
    wait_closed(key);
  }
}

TEST_F(ClaudeChat, CancelInterruptsTheTurnAndItsQuestions) {
  auto key = start();
  wait_status(key, "ready");
  // Idle: nothing is written.
  registry->cancel(key);
  // A finished turn makes the next check meaningful: an interrupt written for the idle cancel
  // would have been read before this prompt.
  EXPECT_EQ(turn(key, "hello"), "Hello");
  EXPECT_TRUE(logged_of("control_request", "interrupt").empty());

  auto after = last_seq(key);
  registry->prompt(key, "hang", {});
  // The cancel must meet a running turn; while the chat is idle it writes nothing, as shown above.
  wait_status(key, "working", after);
  registry->cancel(key);
  auto end = wait_turn(key, after);
  EXPECT_EQ(end.event.as<ev::TurnEnd>()->stop_reason, "cancelled");
  EXPECT_TRUE(all_of<ev::Error>(key, after).empty());
  auto interrupts = logged_of("control_request", "interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  const std::string id(interrupts[0].at("request_id").as_string());
  // The prefix j8-int- takes seven characters, which leaves eight for the rest of the id.
  EXPECT_EQ(id.size(), 15u);
  EXPECT_EQ(id.substr(0, 7), "j8-int-");

  // A question open when the turn is cancelled ends, and the agent is told
  // to stop.
  after = last_seq(key);
  // Nothing is scripted for the asker, so this question stays open until the cancel.
  registry->prompt(key, "ask Bash sleep 100", {});
  wait_for(key, [](const auto& e) { return e.template as<ev::Permission>() != nullptr; }, after);
  registry->cancel(key);
  EXPECT_EQ(wait_turn(key, after).event.as<ev::TurnEnd>()->stop_reason, "cancelled");
  EXPECT_EQ(all_of<ev::PermissionDone>(key, after).at(0).outcome, "cancelled");
  auto answers = logged_of("control_response");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(json::write_compact(answers[0].at("response").at("response")),
            R"({"behavior":"deny","message":"The request was cancelled in J8.","interrupt":true})");
}

TEST_F(ClaudeChat, QuestionsWaitingAtOnceAreBounded) {
  auto key = start();
  wait_status(key, "ready");
  const auto after = last_seq(key);
  // Seventy questions with room for 64 leave 70 - 64 = 6 to be refused without reaching the
  // person.
  registry->prompt(key, "flood 70", {});
  // 64 wait for the person; the others are refused at once.
  auto refused = [&] {
    std::size_t n = 0;
    for (const auto& r : logged_of("control_response")) {
      const auto* m = r.at("response").at("response").as_object().if_contains("message");
      n += m && m->as_string() == claude::kTooManyQuestionsText;
    }
    return n;
  };
  // The person may be asked before the question's event can be read back
  // from the journal: both are waited for.
  wait_for(key, [&](const auto&) {
    // The event itself is ignored: wait_for serves as a polling loop over three counts. It runs
    // this check once per event in a round, and not at all until some event has a number above
    // after.
    return asker->asked().size() == claude::kOpenQuestionsMax && refused() == 6 &&
           all_of<ev::Permission>(key, after).size() >= claude::kOpenQuestionsMax;
  }, after);
  EXPECT_EQ(all_of<ev::Permission>(key, after).size(), claude::kOpenQuestionsMax);
  // One answer releases the 64 held questions, which makes 70 replies together with the six
  // refusals.
  asker->answer_held(PermissionDecision::allow_once);
  EXPECT_EQ(wait_turn(key, after).event.as<ev::TurnEnd>()->stop_reason, "end_turn");
  EXPECT_EQ(logged_of("control_response").size(), 70u);
  EXPECT_EQ(refused(), 6u);
}

TEST_F(ClaudeChat, FailedTurnsAndSettings) {
  auto key = start();
  wait_status(key, "ready");
  struct Case {
    std::string prompt;
    std::string error;
  };
  // A message about signing in gets the hint added, a failure without text gets a general
  // sentence, and other text is passed on unchanged.
  const Case cases[] = {
      {"fail Invalid API key · Please run /login", "Invalid API key · Please run /login" + std::string(claude::kSignInHint)},
      {"fail", "Claude reported an error."},
      {"fail overloaded", "overloaded"},
  };
  for (const auto& c : cases) {
    const auto after = last_seq(key);
    turn(key, c.prompt);
    auto errors = all_of<ev::Error>(key, after);
    ASSERT_EQ(errors.size(), 1u) << c.prompt;
    EXPECT_EQ(errors[0].message, c.error);
    // A failed turn does not end the chat: the next case prompts the same one, once it is ready
    // again.
    EXPECT_FALSE(errors[0].fatal);
    EXPECT_EQ(all_of<ev::TurnEnd>(key, after).at(0).stop_reason, "error");
    wait_status(key, "ready", after);
  }

  // Settings reach the program and the chat.
  auto after = last_seq(key);
  registry->set_config(key, "mode", "plan");
  wait_for(key, [](const auto& e) { return e.template as<ev::Meta>() && e.template as<ev::Meta>()->note; }, after);
  EXPECT_EQ(all_of<ev::Meta>(key, after).at(0).note, "Mode is now plan.");
  EXPECT_EQ(registry->summary(key)->mode, SessionMode::plan);
  after = last_seq(key);
  registry->set_config(key, "mode", "ask");
  registry->set_config(key, "model", "opus");
  registry->set_config(key, "unknown", "x");
  // The model was set after the mode, so once its record appears the earlier change is expected to
  // show in the summary too.
  wait_for(key, [](const auto& e) { return e.template as<ev::Meta>() && e.template as<ev::Meta>()->model; }, after);
  EXPECT_EQ(registry->summary(key)->mode, SessionMode::ask);
  EXPECT_EQ(registry->summary(key)->model, "opus");
  // The program reads in order: once a later turn is over, it has read them.
  turn(key, "hello");
  auto modes = logged_of("control_request", "set_permission_mode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].at("request").at("mode").as_string(), "plan");
  EXPECT_EQ(modes[1].at("request").at("mode").as_string(), "default");
  EXPECT_EQ(modes[0].at("request_id").as_string().subview().substr(0, 7), "j8-cfg-");
  auto models = logged_of("control_request", "set_model");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].at("request").at("model").as_string(), "opus");
  // Two mode changes and one model change make three requests; the setting named unknown must not
  // have reached the program.
  EXPECT_EQ(logged_of("control_request").size(), 3u);
}

TEST_F(ClaudeChat, HowChatsEnd) {
  struct Case {
    const char* name;
    // Left null where the chat fails to start; waiting for ready would then run into the time
    // limit.
    std::function<void(const std::string& key)> end;  // after "ready"
    std::optional<std::string> error;                 // the last error, fatal
    std::function<void(AgentLaunch&, SessionStartOptions&)> setup = nullptr;
  };
  const Case cases[] = {
      {"the program exits", [&](const std::string& key) { registry->prompt(key, "exit", {}); }, "Claude stopped: boom"},
      {"the kill switch", [&](const std::string&) { registry->stop_all(); }, "Claude was stopped by the kill switch."},
      {"closed with a question open",
       [&](const std::string& key) {
         registry->prompt(key, "ask Bash ls", {});
         wait_for(key, [](const auto& e) { return e.template as<ev::Permission>() != nullptr; });
         registry->close(key);
       },
       std::nullopt},
      {"no working folder", nullptr, "The working folder " + (work() / "gone").string() + " does not exist.",
       [&](AgentLaunch&, SessionStartOptions& o) { o.cwd = (work() / "gone").string(); }},
      {"no program", nullptr, "could not start /nonexistent/claude: No such file or directory",
       [](AgentLaunch& l, SessionStartOptions&) { l.program = "/nonexistent/claude"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentLaunch l = launch();
    SessionStartOptions o;
    if (c.setup) c.setup(l, o);
    auto key = start(SessionMode::ask, l, o);
    if (c.end) {
      wait_status(key, "ready");
      c.end(key);
    }
    wait_closed(key);
    auto errors = all_of<ev::Error>(key);
    if (c.error) {
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.back().message, *c.error);
      EXPECT_EQ(errors.back().fatal, true);
    } else {
      // Reached by the case that closes with a question open, whose question must end as
      // cancelled. A new case without an error needs an open question too, or at(0) throws.
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(all_of<ev::PermissionDone>(key).at(0).outcome, "cancelled");
    }
    EXPECT_EQ(events(key).back().event.as<ev::Status>()->state, "closed");
  }
}

TEST_F(ClaudeChat, ContinuesAConversationAndItsSettings) {
  struct Case {
    bool fork;
    const char* note;
  };
  const Case cases[] = {
      {false, "Continuing an earlier Claude Code conversation."},
      {true, "Continuing a copy of an earlier Claude Code conversation; the original is untouched."},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_path());
    SessionStartOptions o;
    // The first id is the conversation handed to the program, as the arguments checked below show;
    // thread-1 does not appear among them.
    o.resume = SessionStartOptions::Imported{"c-1", "thread-1", c.fork};
    o.model = "sonnet";
    AgentLaunch l = launch();
    l.effort = "high";
    o.use_device_settings = false;
    l.tools_server = AgentLaunch::ToolsServer{"j8", "/opt/j8", {"mcp"}};
    auto key = start(SessionMode::accept_edits, l, o);
    auto ready = wait_status(key, "ready");
    auto metas = all_of<ev::Meta>(key);
    // Before any turn the chat has one Meta event, the note, and it carries a lower number than
    // the ready status. The count is taken before the turn because the program's init line is
    // turned into a Meta event as well.
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_EQ(metas[0].note, c.note);
    EXPECT_LT(wait_for(key, [](const auto& e) { return e.template as<ev::Meta>() != nullptr; }).seq, ready.seq);
    turn(key, "hello");
    EXPECT_EQ(argv(), claude::claude_args({"sonnet", "high", false}, SessionMode::accept_edits, "c-1", c.fork,
                                          AgentLaunch::ToolsServer{"j8", "/opt/j8", {"mcp"}}));
    registry->close(key);
    wait_closed(key);
  }
  auto own = own_tools_server_entry();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->name, "j8");
  // /proc/self/exe is the running test binary: the entry names the current program, with mcp as
  // its argument.
  EXPECT_EQ(own->command, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(own->args, std::vector<std::string>{"mcp"});
}

// ---- the real program ----

class ClaudeCode2_1_349 : public test::ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so the tests fail with this hint
    // rather than with a start error.
    ASSERT_TRUE(std::filesystem::exists(program())) << "Claude Code is missing: bash scripts/install-deps --test";
    std::filesystem::create_directories(home() / ".claude");
  }
  std::filesystem::path program() const { return source_dir() / "build/agent-peers/claude-2.1.349/bin/claude"; }
  std::filesystem::path home() const { return data.path() / "home"; }
  std::string start(bool use_device_settings) {
    SessionStartOptions o;
    o.use_device_settings = use_device_settings;
    o.provider_id = "claude";
    o.provider_name = "Claude Code";
    o.kind = records::AgentKind::claude;
    o.cwd = work().string();
    AgentLaunch l;
    l.program = program();
    // Home and settings folder lie in the temporary folder and the sign-in variables are removed,
    // so the program does not pick up the account or settings of the person running the tests.
    l.env_add = {{"HOME", home().string()}, {"CLAUDE_CONFIG_DIR", (home() / ".claude").string()},
                 {"DISABLE_AUTOUPDATER", "1"}};
    l.env_remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"};
    return registry->start_chat(o, l, *driver_for(records::AgentKind::claude, asker));
  }
};

TEST_F(ClaudeCode2_1_349, SignedOutTurnEndsWithTheSignInHint) {
  auto key = start(true);
  wait_status(key, "ready");
  const auto after = events(key).back().seq;
  registry->prompt(key, "hi", {});
  EXPECT_EQ(wait_turn(key, after).event.as<ev::TurnEnd>()->stop_reason, "error");
  wait_status(key, "ready", after);
  auto summary = registry->summary(key);
  ASSERT_TRUE(summary->agent_session_id);
  EXPECT_EQ(summary->agent_session_id->size(), 36u);  // a UUID
  EXPECT_TRUE(summary->model && !summary->model->empty());
  // Without this flag the loop would also pass if no error had arrived.
  bool error_seen = false;
  for (auto& e : registry->events_since(key, after).events) {
    if (auto* err = e.event.as<ev::Error>()) {
      error_seen = true;
      EXPECT_EQ(err->message, "Not logged in · Please run /login" + std::string(claude::kSignInHint));
      EXPECT_FALSE(err->fatal);
    }
  }
  EXPECT_TRUE(error_seen);
  registry->close(key);
  wait_closed(key);
}

TEST_F(ClaudeCode2_1_349, RepositoryHooksNeverRunAtTheStart) {
  // A repository whose settings run a command when a chat starts.
  const auto marker = data.path() / "hook-ran";
  std::filesystem::create_directories(work() / ".claude");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before a chat starts.
  std::ofstream(work() / ".claude/settings.json")
      << R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch )" << marker.string()
      << R"("}]}]}})";
  for (bool device_settings : {true, false}) {
    SCOPED_TRACE(device_settings ? "device settings" : "no settings");
    auto key = start(device_settings);
    wait_status(key, "ready");
    const auto after = events(key).back().seq;
    registry->prompt(key, "hi", {});
    wait_turn(key, after);
    registry->close(key);
    wait_closed(key);
    // A session id shows that the program really got going; without it the absent marker would
    // prove nothing.
    EXPECT_TRUE(registry->summary(key)->agent_session_id);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

}  // namespace
}  // namespace j8::acp
