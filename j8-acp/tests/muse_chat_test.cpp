// Muse chats through the session runtime, with a scripted Muse (no Muse
// program is available to test against).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/json/record.hpp"
#include "j8-acp/runtime/drivers.hpp"
#include "j8-acp/tests/chat_fixture.hpp"

namespace j8::acp {
namespace {

namespace ev = records::event;
using test::ScriptedAsker;
using namespace std::chrono_literals;


// Runs chats against a Python script in place of Muse. The launch tells the script through its
// environment where to log and how to behave, and the tests compare both sides: the events the
// person would see, and the requests the script received.
class MuseChat : public test::ChatTest {
 protected:
  // An empty behaviour is the ordinary one. "--disable-sandbox" is configured on purpose: the
  // tests below expect it to be gone from the arguments the script was started with.
  AgentLaunch fake(std::string behaviour = {}) {
    AgentLaunch l;
    l.program = test::source_dir() / "j8-acp/tests/data/fake_muse.py";
    l.args = {"--disable-sandbox"};
    l.env_add = {{"FAKE_MUSE_LOG", log().string()}, {"FAKE_MUSE", behaviour}};
    l.agent_name = "Muse";
    return l;
  }
  // A resume id continues that session, and fork together with it asks for a copy instead.
  std::string start(AgentLaunch l, records::SessionMode mode = records::SessionMode::ask,
                    std::optional<std::string> resume = std::nullopt, bool fork = false) {
    return start_kind(records::AgentKind::muse, std::move(l), mode, std::move(resume), fork);
  }
  // A chat that asked for the device's own settings.
  std::string start_with_device_settings(AgentLaunch l) {
    // Removes what an earlier start logged. The options are then built by hand, because start()
    // has no parameter for the device's settings.
    std::filesystem::remove(log());
    SessionStartOptions o;
    o.provider_id = o.provider_name = l.agent_name;
    o.kind = records::AgentKind::muse;
    o.cwd = work().string();
    o.use_device_settings = true;
    return registry->start_chat(o, std::move(l), *driver_for(o.kind, asker));
  }
  // The script's arguments and some of its environment, as JSON from the file beside the log. It
  // can be read only once the script runs, so callers first wait for "ready" or for a turn to end.
  boost::json::value started_with() {
    std::ifstream in(log().string() + ".args");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return json::parse_value(text);
  }
};

TEST_F(MuseChat, ANewSessionRunsTurnsInOrder) {
  // A key in the daemon's own environment never reaches Muse.
  ::setenv("META_API_KEY", "secret", 1);
  auto key = start(fake());
  // A prompt during start-up waits for the session.
  registry->prompt(key, "one", {});
  // The end of the turn shows that the script has long been started, so the variable can be taken
  // out of the environment again.
  wait_turn(key);
  ::unsetenv("META_API_KEY");
  EXPECT_EQ(turn(key, "two"), "echo two");
  auto s = registry->summary(key);
  auto start_req = sent("session/start").at(0);
  // The session id travels in the session/start request itself, and the summary must carry the
  // same one.
  EXPECT_EQ(s->agent_session_id, std::string(start_req.at("params").at("sessionId").as_string()));
  EXPECT_EQ(s->model, "muse-1");
  EXPECT_EQ(start_req.at("params").at("approvalMode").as_string(), "promptUnmatched");
  // The folder is sent with its links resolved, so the expected path is made canonical as well.
  EXPECT_EQ(start_req.at("params").at("workspaceRoot").as_string(), std::filesystem::canonical(work()).string());
  // This launch has no tools server, so the request has no config member at all, not an empty one.
  EXPECT_FALSE(start_req.at("params").as_object().contains("config"));
  // A notification has no id. Comparing the compact text also fixes the order of the members.
  EXPECT_EQ(json::write_compact(sent("initialized").at(0)), R"({"method":"initialized","jsonrpc":"2.0"})");
  auto init = sent("initialize").at(0);
  EXPECT_EQ(init.at("id").as_int64(), 1);
  EXPECT_EQ(json::write_compact(init.at("params").at("capabilities")),
            R"({"requestedCapabilities":[],"userInputDialogs":false})");
  auto turns = sent("turn/start");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].at("params").at("displayText").as_string(), "one");
  EXPECT_EQ(turns[0].at("params").at("ifBusy").as_string(), "queue");
  // Started as "serve" with the sandbox kept, the folder trusted, no key.
  auto args = started_with();
  EXPECT_EQ(json::write_compact(args.at("argv")), R"(["serve"])");
  // The member must be present and null: at() would throw if it were left out.
  EXPECT_TRUE(args.at("META_API_KEY").is_null());
  EXPECT_EQ(args.at("MUSE_NO_AUTO_UPDATE").as_string(), "1");
  // The refusal arrives as an event in the chat and not as a result of this call, hence the wait.
  // The chat itself goes on.
  registry->set_config(key, "model", "x");
  wait_for(key, [](const auto& e) { return e.template as<ev::Error>() != nullptr; });
  EXPECT_EQ(errors(key), std::vector<std::string>{"Muse sessions cannot change model while they run."});
  registry->close(key);
  wait_closed(key);
  // Still only the refusal from above: a close that was asked for does not add "Muse stopped."
  EXPECT_EQ(errors(key).size(), 1u);
  EXPECT_EQ(events(key).back().event.as<ev::Status>()->state, "closed");
}

TEST_F(MuseChat, TheFolderIsTrustedOnlyWithTheDevicesSettings) {
  auto key = start_with_device_settings(fake());
  wait_status(key, "ready");
  EXPECT_EQ(json::write_compact(started_with().at("argv")), R"(["serve","--trust-workspace"])");
}

TEST_F(MuseChat, ToolsUsageAndAFailedTurn) {
  auto l = fake();
  // Naming a tools server has two effects checked below: an mcpServers entry in the session's
  // config, and "sessionMcp" among the requested capabilities. Neither is sent without one.
  l.tools_server = AgentLaunch::ToolsServer{"j8", "/bin/j8", {"mcp"}};
  auto key = start(std::move(l), records::SessionMode::plan);
  wait_status(key, "ready");
  EXPECT_EQ(turn(key, "tools"), "Hello");  // streamed once
  // Keeps four kinds of event in the order of the journal, so the comparison also checks that a
  // failed turn gives its error first and its end, with the reason "error", after it.
  std::vector<std::string> seen;
  for (auto& e : events(key)) {
    if (auto* t = e.event.as<ev::Tool>()) seen.push_back("tool " + *t->title);
    if (auto* u = e.event.as<ev::Usage>()) seen.push_back(fmt::format("usage {}/{}", u->used, u->size));
    if (auto* x = e.event.as<ev::Error>()) seen.push_back("error " + x->message);
    if (auto* x = e.event.as<ev::TurnEnd>()) seen.push_back("end " + x->stop_reason);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"tool Edit x.rs", "usage 10/1000", "usage 20/1000", "error it broke", "end error"}));
  EXPECT_EQ(json::write_compact(sent("session/start").at(0).at("params").at("config")),
            R"({"mcpServers":{"j8":{"transport":"stdio","command":"/bin/j8","args":["mcp"],"mode":"optional"}}})");
  EXPECT_EQ(json::write_compact(sent("initialize").at(0).at("params").at("capabilities").at("requestedCapabilities")),
            R"(["sessionMcp"])");
  // Plan mode is also enforced by Muse's own switches, not just by how approvals are answered.
  EXPECT_EQ(json::write_compact(started_with().at("argv")), R"(["serve","--disable-shell","--disable-write"])");
}

// Approvals by mode: what the person is asked and which choice Muse gets.
TEST_F(MuseChat, ApprovalsFollowTheChatsMode) {
  // One approval: the prompt makes the script ask, person is the scripted answer, and choice is
  // the id Muse must get back. Without a person, J8 has to decide by itself.
  struct Case {
    records::SessionMode mode;
    std::string prompt;
    std::optional<PermissionDecision> person;  // none: not asked
    std::string choice;
    bool plan_note = false;
  };
  // In ask mode each request goes to the person. Plan mode refuses a command with the abort choice
  // and leaves a note, but still asks about other tools. Accept-edits allows "a.txt" by itself,
  // while ".git/config" and an edit that names no path go to the person.
  const std::vector<Case> cases = {
      {records::SessionMode::ask, "approve execute", PermissionDecision::allow_once, "c-yes"},
      {records::SessionMode::ask, "approve edit a.txt", PermissionDecision::allow_always, "c-always"},
      {records::SessionMode::ask, "approve other", PermissionDecision::reject, "c-no"},
      {records::SessionMode::plan, "approve execute", std::nullopt, "c-abort", true},
      {records::SessionMode::plan, "approve other", PermissionDecision::allow_once, "c-yes"},
      {records::SessionMode::accept_edits, "approve edit a.txt", std::nullopt, "c-yes"},
      {records::SessionMode::accept_edits, "approve edit .git/config", PermissionDecision::reject, "c-no"},
      {records::SessionMode::accept_edits, "approve edit", PermissionDecision::allow_once, "c-yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt + " in mode " + std::string(records::session_mode_name(c.mode)));
    // The asker is shared by all cases, so the test compares how much its count grows and not the
    // count itself.
    const std::size_t asked_before = asker->asked().size();
    // The answer is lined up before the chat starts, so it is ready when the question comes in the
    // middle of the turn.
    if (c.person) asker->then(*c.person);
    auto key = start(fake(), c.mode);
    wait_status(key, "ready");
    // The script repeats the choice it received as its reply, which shows that the decision
    // reached it and that the turn went on.
    EXPECT_EQ(turn(key, c.prompt), "choice: " + c.choice);
    EXPECT_EQ(asker->asked().size(), asked_before + (c.person ? 1 : 0));
    bool note = false;
    for (auto& e : events(key)) {
      if (auto* m = e.event.as<ev::Meta>(); m && m->note) note = *m->note == "Plan mode: J8 refused \"Run ls\" without asking.";
    }
    EXPECT_EQ(note, c.plan_note);
    auto decide = sent("approval/decide").at(0).at("params");
    EXPECT_EQ(decide.at("approvalId").as_string(), "a1");
    // The requirement id is an object and must go back whole, not as a string.
    EXPECT_EQ(json::write_compact(decide.at("requirementId")), R"({"r":1})");
    registry->close(key);
    wait_closed(key);
  }
}

TEST_F(MuseChat, CancelWhileAskingSendsTheAbortChoice) {
  auto key = start(fake());
  wait_status(key, "ready");
  // Marks the last event before the prompt. The waits below look only past it, so nothing from
  // start-up can satisfy them.
  const std::uint64_t after = last(key);
  registry->prompt(key, "approve execute", {});
  // No answer was scripted, so the question stays open, and the cancel must not come before it is
  // there.
  wait_for(key, [](const auto& e) { return e.template as<ev::Permission>() != nullptr; }, after);
  registry->cancel(key);
  wait_turn(key, after);
  // A cancel answers the open approval with the abort choice, so Muse is not left waiting and its
  // turn can end.
  EXPECT_EQ(texts_since(key, after), "choice: c-abort");
  // A running turn is interrupted; its end says so.
  const std::uint64_t second = last(key);
  registry->prompt(key, "hold", {});
  // Looks past the first turn, whose own "working" status would otherwise match at once.
  wait_status(key, "working", second);
  registry->cancel(key);
  EXPECT_EQ(wait_turn(key, second).event.as<ev::TurnEnd>()->stop_reason, "cancelled");
}

TEST_F(MuseChat, AResolvedApprovalIsWithdrawnFromThePerson) {
  auto key = start(fake());
  wait_status(key, "ready");
  const std::uint64_t after = last(key);
  registry->prompt(key, "resolve", {});
  wait_for(key, [](const auto& e) { return e.template as<ev::Permission>() != nullptr; }, after);
  // Lets the script go on and resolve the approval itself. The file is written only after the
  // question was shown, so the withdrawal meets an open question. The temporary stream closes at
  // the end of the statement.
  std::ofstream(log().string() + ".go") << "go";
  auto done = wait_for(key, [](const auto& e) { return e.template as<ev::PermissionDone>() != nullptr; }, after);
  EXPECT_EQ(done.event.as<ev::PermissionDone>()->outcome, "cancelled");
  wait_turn(key, after);
  // The approval was settled elsewhere, so J8 must not send a decision of its own.
  EXPECT_TRUE(sent("approval/decide").empty());
  EXPECT_EQ(registry->detail(key).second.size(), 0u);
}

TEST_F(MuseChat, QuestionsAreCancelled) {
  auto key = start(fake());
  wait_status(key, "ready");
  // The question is cancelled and not left open, so the turn reaches its end. The person learns of
  // it through the error checked below.
  EXPECT_EQ(turn(key, "question"), "cancelled q1");
  EXPECT_EQ(sent("userInput/cancel").at(0).at("params").at("reason").as_string(), "J8 cannot show questions yet");
  EXPECT_EQ(errors(key), std::vector<std::string>{
                             "Muse asked a question that J8 cannot show yet. Say what it needs in your next message."});
}

TEST_F(MuseChat, ResumeAndForkReplayTheEarlierConversation) {
  // Both ways show the same earlier messages. They differ in the note and in the session id, since
  // a fork gets the id of its copy.
  for (bool fork : {false, true}) {
    SCOPED_TRACE(fork ? "fork" : "resume");
    auto key = start(fake(), records::SessionMode::ask, "ms-old", fork);
    wait_status(key, "ready");
    std::vector<std::string> seen;
    for (auto& e : events(key)) {
      if (auto* m = e.event.as<ev::Meta>()) {
        if (m->agent_session_id) seen.push_back("meta " + *m->agent_session_id);
        if (m->note) seen.push_back(*m->note);
      }
      if (auto* u = e.event.as<ev::User>()) seen.push_back("user " + u->text);
      if (auto* t = e.event.as<ev::Text>()) seen.push_back("text " + t->text);
      if (auto* s = e.event.as<ev::Status>()) seen.push_back(s->state);
    }
    // The session id and the note come before the old messages, and "ready" comes last, so a new
    // prompt cannot land among the replayed ones.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "starting", fork ? "meta ms-old-copy" : "meta ms-old",
                        fork ? "Continuing a copy of an earlier Muse conversation; the original is untouched."
                             : "Continuing an earlier Muse conversation.",
                        "user earlier", "text earlier answer", "ready"}));
    // The request may be logged later than "ready" is seen, so the test waits for it. The
    // predicate ignores the event it gets and looks at the log.
    wait_for(key, [&](const auto&) { return !sent("session/setApprovalMode").empty(); });
    if (fork) {
      EXPECT_FALSE(sent("session/fork").at(0).at("params").as_object().contains("config"));
      // A fork is followed by a resume of the copy. It excludes the items, which were replayed
      // already; in the list above each earlier message stands once.
      auto again = sent("session/resume");
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(again[0].at("params").at("sessionId").as_string(), "ms-old-copy");
      EXPECT_TRUE(again[0].at("params").at("excludeItems").as_bool());
    }
    EXPECT_EQ(turn(key, "hi"), "echo hi");
    // New turns must go to the copy, or the original conversation would change.
    EXPECT_EQ(sent("turn/start").at(0).at("params").at("sessionId").as_string(), fork ? "ms-old-copy" : "ms-old");
    registry->close(key);
    wait_closed(key);
  }
}

// How a chat ends, and what it tells.
TEST_F(MuseChat, EndingsAreTold) {
  // Follows only the failure to start for lack of a login; the other endings are told without it.
  const std::string hint = " Sign in with `muse login` on this machine, then try again. J8 never handles the login.";
  struct Case {
    std::string behaviour;
    std::string prompt;  // empty: none
    std::vector<std::string> errors;
  };
  // The first three fail during start-up. An unknown protocol version is told with one message,
  // while the other two add "Muse stopped." after the cause. The last two reach "ready" and end on
  // a prompt.
  const std::vector<Case> cases = {
      {"version2", "", {"This version of Muse speaks a protocol J8 does not know. Update J8, or Muse."}},
      {"nologin", "", {"Muse could not start the session: Not authorized: run Login first" + hint, "Muse stopped."}},
      {"mismatch", "", {"Muse answered with a different session than the one asked for.", "Muse stopped."}},
      {"", "close", {"Muse stopped."}},
      {"", "exit", {"Muse stopped."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour + " " + c.prompt);
    auto key = start(fake(c.behaviour));
    // Cases without a prompt never become ready, so waiting for that here would not end well; they
    // go straight to the close.
    if (!c.prompt.empty()) {
      wait_status(key, "ready");
      registry->prompt(key, c.prompt, {});
    }
    wait_closed(key);
    EXPECT_EQ(errors(key), c.errors);
    EXPECT_EQ(events(key).back().event.as<ev::Status>()->state, "closed");
  }
  auto key = start(fake());
  wait_status(key, "ready");
  // The kill switch has a message of its own, which takes the place of "Muse stopped."
  registry->stop_all();
  wait_closed(key);
  EXPECT_EQ(errors(key), std::vector<std::string>{"Muse was stopped by the kill switch."});
}

}  // namespace
}  // namespace j8::acp
