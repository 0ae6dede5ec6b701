// Codex chats through the session runtime: the real app server (offline,
// signed out) for the handshake and the interrupt, and a scripted app
// server for turns, approvals and endings.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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


// Only builds the path. The tests that use it assert first that the file exists, so a missing
// binary fails with the install hint instead of as a chat that never gets ready.
std::filesystem::path real_codex() { return test::source_dir() / "build/agent-peers/codex-0.177.3/bin/codex"; }

// Adds the two ways to launch Codex on top of the shared chat fixture, which supplies the
// registry, the asker, the event helpers and the temporary folders.
class CodexChat : public test::ChatTest {
 protected:
  // Extra entries in env go in after the log path and switch the script's behaviour at startup.
  // What happens in a turn is chosen by the prompt text instead: "run", "edit", "ask", "fail",
  // "hold" and "exit" each lead to a different course.
  AgentLaunch fake(std::vector<std::pair<std::string, std::string>> env = {}) {
    AgentLaunch l;
    l.program = "/usr/bin/python3";
    l.args = {(test::source_dir() / "j8-acp/tests/data/fake_codex.py").string(), "app-server"};
    l.env_add = {{"FAKE_CODEX_LOG", log().string()}};
    for (auto& e : env) l.env_add.push_back(e);
    l.agent_name = "Codex";
    return l;
  }
  // Both home variables point into the test's own data folder, so the run neither depends on nor
  // changes the settings or sign-in of whoever runs it. The folder is created before the launch is
  // handed out.
  AgentLaunch real() {
    std::filesystem::create_directories(data.path() / "home/.codex");
    AgentLaunch l;
    l.program = real_codex();
    l.env_add = {{"HOME", (data.path() / "home").string()}, {"CODEX_HOME", (data.path() / "home/.codex").string()}};
    l.agent_name = "Codex";
    return l;
  }
  // Fixes the agent kind and defaults to a new chat in ask mode. A resume id continues that
  // thread, and fork only makes sense together with one.
  std::string start(AgentLaunch l, records::SessionMode mode = records::SessionMode::ask,
                    std::optional<std::string> resume = std::nullopt, bool fork = false) {
    return start_kind(records::AgentKind::codex, std::move(l), mode, std::move(resume), fork);
  }
};

TEST_F(CodexChat, RealAppServerOpensAThreadAndAnInterruptEndsTheTurnCancelled) {
  ASSERT_TRUE(std::filesystem::exists(real_codex())) << "the Codex peer is missing: bash scripts/install-deps --test";
  auto key = start(real());
  wait_status(key, "ready");
  auto s = registry->summary(key);
  ASSERT_TRUE(s->agent_session_id);
  EXPECT_FALSE(s->agent_session_id->empty());
  EXPECT_TRUE(s->model);
  // The models the app server lists, offered as the chat's settings.
  auto cfg = wait_for(key, [](const auto& e) { return e.template as<ev::Config>() != nullptr; });
  // An assert, because the next line indexes the first option.
  ASSERT_FALSE(cfg.event.as<ev::Config>()->options.empty());
  EXPECT_EQ(cfg.event.as<ev::Config>()->options[0].id, "model");

  // Offline the turn never gets an answer: Codex retries until interrupted.
  const std::uint64_t after = last(key);
  // The sequence number was taken before this prompt, so the waits below cannot be satisfied by
  // events from the handshake.
  registry->prompt(key, "hello", {});
  wait_status(key, "working", after);
  // One cancel, at once: sent when the turn has its id.
  registry->cancel(key);
  // The deadline turns a turn that never ends into a failed assert below rather than a test that
  // hangs.
  auto until = std::chrono::steady_clock::now() + 60s;
  std::optional<records::Stamped> end;
  while (!end && std::chrono::steady_clock::now() < until) {
    // Each round rereads everything after the mark, so a turn end that lands between two polls is
    // still found.
    for (auto& e : registry->events_since(key, after).events) {
      if (e.event.as<ev::TurnEnd>()) end = e;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(end->event.as<ev::TurnEnd>()->stop_reason, "cancelled");
  // The chat was already "ready" once before the prompt. Waiting from the turn end's own sequence
  // number demands a second "ready" after it.
  wait_status(key, "ready", end->seq);
  // Retried errors are not shown.
  EXPECT_TRUE(errors(key).empty());
  registry->close(key);
  wait_closed(key);
  EXPECT_TRUE(errors(key).empty());
  // "closed" has to be the very last event; anything recorded after it would fail here.
  EXPECT_EQ(events(key).back().event.as<ev::Status>()->state, "closed");
}

TEST_F(CodexChat, RealAppServerRefusesToResumeAThreadItNeverStored) {
  ASSERT_TRUE(std::filesystem::exists(real_codex())) << "the Codex peer is missing: bash scripts/install-deps --test";
  const std::string id = "01a28e21-3264-78a2-9880-7da2f7080978";
  // The third argument makes this a resume. The chat is expected to go straight to closed, so
  // waiting for "ready" would be wrong here.
  auto key = start(real(), records::SessionMode::ask, id);
  wait_closed(key);
  auto errs = errors(key);
  // Two errors in a fixed order: first why the conversation could not be opened, then that the
  // process stopped. Only the start of the second is compared.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0], "Codex could not open that conversation: no rollout found for thread id " + id);
  EXPECT_TRUE(errs[1].starts_with("Codex stopped")) << errs[1];
}

TEST_F(CodexChat, ATurnStreamsOnceAndTheSettingsApplyToTheNextTurn) {
  auto key = start(fake());
  // A prompt while the app server starts waits for the thread.
  registry->prompt(key, "hi", {});
  wait_turn(key);
  // Counting from sequence 0 covers the whole chat. If streamed pieces and the finished message
  // were both shown, this would read "HelloHello".
  EXPECT_EQ(texts_since(key, 0), "Hello");
  EXPECT_EQ(registry->summary(key)->agent_session_id, "th-new");
  EXPECT_EQ(registry->summary(key)->model, "gpt-test");
  auto cfg = wait_for(key, [](const auto& e) { return e.template as<ev::Config>() != nullptr; });
  const auto& opts = cfg.event.as<ev::Config>()->options;
  ASSERT_EQ(opts.size(), 2u);
  ASSERT_EQ(opts[0].options.size(), 1u);  // the hidden model is not offered
  EXPECT_EQ(opts[1].current_value, "medium");

  // These changes come between two turns, so the first turn/start must carry the old model and the
  // second the new one.
  registry->set_config(key, "model", "gpt-other");
  registry->set_config(key, "effort", "high");
  registry->set_config(key, "sandbox", "x");
  // Waiting for the refusal of "sandbox" before comparing makes sure it has been recorded. The
  // exact match then also shows that "model" and "effort" raised no error.
  wait_for(key, [](const auto& e) { return e.template as<ev::Error>() != nullptr; });
  EXPECT_EQ(errors(key), std::vector<std::string>{"Codex sessions cannot change sandbox while they run."});
  turn(key, "again");
  auto starts = sent("turn/start");
  // Exactly two, one for each prompt: changing a setting must not start a turn by itself.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].at("params").at("model").as_string(), "gpt-test");  // the thread's model
  EXPECT_EQ(starts[1].at("params").at("model").as_string(), "gpt-other");
  EXPECT_EQ(starts[1].at("params").at("effort").as_string(), "high");
  EXPECT_EQ(json::write_compact(starts[1].at("params").at("input")),
            R"([{"type":"text","text":"again","text_elements":[]}])");
  // No "jsonrpc" member, ids from 1, "initialized" without params.
  EXPECT_EQ(json::write_compact(sent("initialize")[0]),
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"j8","title":"J8","version":"0.1.0"}}})");
  EXPECT_EQ(json::write_compact(sent("initialized")[0]), R"({"method":"initialized"})");
  auto thread = sent("thread/start")[0];
  // "initialize" took id 1 and "initialized" is a notification without an id, so the next request
  // gets 2.
  EXPECT_EQ(thread.at("id").as_int64(), 2);
  // These two values are what ask mode, the default of start(), asks for when it opens a thread.
  EXPECT_EQ(thread.at("params").at("approvalPolicy").as_string(), "untrusted");
  EXPECT_EQ(thread.at("params").at("sandbox").as_string(), "workspace-write");
  registry->close(key);
  wait_closed(key);
  EXPECT_EQ(errors(key).size(), 1u);  // a close on request adds none
}

// Approval requests by mode: what the person is asked and what Codex gets.
TEST_F(CodexChat, ApprovalsFollowTheChatsMode) {
  // One row of the table. The person field does double duty: it is the answer to script, and
  // whether it is set says if a question is expected at all.
  struct Case {
    records::SessionMode mode;
    std::string prompt;
    std::optional<PermissionDecision> person;  // none: not asked
    std::string decision;
    std::optional<std::string> note;
  };
  // Ask mode puts both kinds of request to the person, plan mode declines both with a note, and
  // accept_edits lets edits through but still asks about commands.
  const std::vector<Case> cases = {
      {records::SessionMode::ask, "run", PermissionDecision::allow_once, "accept", std::nullopt},
      {records::SessionMode::ask, "run", PermissionDecision::allow_always, "acceptForSession", std::nullopt},
      {records::SessionMode::ask, "edit", PermissionDecision::reject, "decline", std::nullopt},
      {records::SessionMode::plan, "run", std::nullopt, "decline", "Plan mode: J8 refused \"Run ls -la\" without asking."},
      {records::SessionMode::plan, "edit", std::nullopt, "decline", "Plan mode: J8 refused \"Edit files\" without asking."},
      {records::SessionMode::accept_edits, "edit", std::nullopt, "accept", std::nullopt},
      {records::SessionMode::accept_edits, "run", PermissionDecision::reject, "decline", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt + " in mode " + std::string(records::session_mode_name(c.mode)));
    // The asker outlives each case, so its count keeps growing. Comparing with the count before
    // the case gives one more when a person is expected and no change otherwise.
    const std::size_t asked_before = asker->asked().size();
    // The answer must be in place before the turn runs, since turn() returns only when the turn is
    // over.
    if (c.person) asker->then(*c.person);
    auto key = start(fake(), c.mode);
    wait_status(key, "ready");
    // The script echoes the decision it received as the turn's text, so this checks what reached
    // Codex. For example, allow_always must arrive as "acceptForSession".
    EXPECT_EQ(turn(key, c.prompt), "decision: " + c.decision);
    EXPECT_EQ(asker->asked().size(), asked_before + (c.person ? 1 : 0));
    // Stays empty unless a note turns up, so the comparison after the loop also fails when a note
    // appears in a case that expects none.
    std::optional<std::string> note;
    bool question = false;
    for (auto& e : events(key)) {
      if (auto* m = e.event.as<ev::Meta>(); m && m->note) note = m->note;
      if (auto* p = e.event.as<ev::Permission>()) {
        question = true;
        EXPECT_EQ(p->id, c.prompt == "run" ? "cx-12" : "cx-e7");
        if (c.prompt == "edit") {
          ASSERT_TRUE(p->content);  // the stored item's diff
          EXPECT_EQ(std::get<records::content::Diff>((*p->content)[0].value).new_text, "new\n");
        } else {
          // The detail holds the command, a blank line and then the text that came with the
          // request.
          EXPECT_EQ(p->detail, "ls -la\n\nlook around");
        }
      }
    }
    // Checks the recorded events as well as the asker: a request settled by the mode alone must
    // leave no question in the chat.
    EXPECT_EQ(question, c.person.has_value());
    EXPECT_EQ(note, c.note);
    registry->close(key);
    wait_closed(key);
  }
}

TEST_F(CodexChat, QuestionsAreRefusedAndTheChatGoesOn) {
  auto key = start(fake());
  wait_status(key, "ready");
  // -32601 is the JSON-RPC code for "method not found". The script reports it as turn text, which
  // also shows that the turn carried on after the refusal.
  EXPECT_EQ(turn(key, "ask"), "answer: -32601");
  EXPECT_EQ(errors(key), std::vector<std::string>{
                             "Codex asked a question that J8 cannot show yet. Say what it needs in your next message."});
}

TEST_F(CodexChat, AFailedTurnShowsItsErrorOnceAndTheLimit) {
  auto key = start(fake());
  wait_status(key, "ready");
  const std::uint64_t after = last(key);
  turn(key, "fail");
  // The exact list catches a repeat: the same failure reported twice would give two entries.
  EXPECT_EQ(errors(key), std::vector<std::string>{"You've hit your usage limit."});
  bool limited = false;
  std::string reason;
  // Looks only at events after the mark, so both the limit and the stop reason belong to the
  // failed turn.
  for (auto& e : registry->events_since(key, after).events) {
    limited = limited || e.event.as<ev::Limited>();
    if (auto* t = e.event.as<ev::TurnEnd>()) reason = t->stop_reason;
  }
  EXPECT_TRUE(limited);
  EXPECT_EQ(reason, "error");
}

TEST_F(CodexChat, CancelWhileAskingAnswersCancelAndInterruptsTheTurn) {
  auto key = start(fake());
  wait_status(key, "ready");
  const std::uint64_t after = last(key);
  registry->prompt(key, "run", {});
  // Cancelling only once the question is recorded makes sure the cancel meets a pending approval
  // and not a turn that has yet to ask.
  wait_for(key, [](const auto& e) { return e.template as<ev::Permission>() != nullptr; }, after);
  registry->cancel(key);
  auto done = wait_for(key, [](const auto& e) { return e.template as<ev::PermissionDone>() != nullptr; }, after);
  EXPECT_EQ(done.event.as<ev::PermissionDone>()->outcome, "cancelled");
  wait_turn(key, after);
  // Codex gets "cancel" here, which differs from the "decline" sent when a person rejects.
  EXPECT_EQ(texts_since(key, after), "decision: cancel");
  // "hold" ends only through the interrupt.
  const std::uint64_t second = last(key);
  registry->prompt(key, "hold", {});
  wait_status(key, "working", second);
  // The turn's id comes with its answer; until then a cancel sends nothing.
  const std::size_t interrupts = sent("turn/interrupt").size();
  auto until = std::chrono::steady_clock::now() + 30s;
  // The first half may already have logged an interrupt, so the loop waits for the count to grow
  // rather than to be non-zero. Repeating the cancel is harmless before the id is known.
  while (sent("turn/interrupt").size() == interrupts && std::chrono::steady_clock::now() < until) {
    registry->cancel(key);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(wait_turn(key, second).event.as<ev::TurnEnd>()->stop_reason, "cancelled");
  auto interrupt = sent("turn/interrupt").back();
  // The interrupt has to name both the thread and the running turn, which is why it cannot go out
  // earlier.
  EXPECT_EQ(json::write_compact(interrupt.at("params")), R"({"threadId":"th-new","turnId":"t-1"})");
}

TEST_F(CodexChat, ACancelledPromptThatNeverRanLeavesTheChatFree) {
  // With this setting the script holds back the thread until a file named like the log plus ".go"
  // exists, which keeps the chat in its starting phase for as long as the test needs.
  auto key = start(fake({{"FAKE_CODEX_THREAD", "wait"}}));
  registry->prompt(key, "first", {});  // waits for the thread
  // The predicate ignores the event and looks at the requests sent, so the cancel falls between
  // thread/start and its answer.
  wait_for(key, [&](const auto&) { return !sent("thread/start").empty(); });
  registry->cancel(key);
  // The prompt still gets a turn end although Codex never saw it; otherwise the chat would stay
  // busy.
  EXPECT_EQ(wait_turn(key).event.as<ev::TurnEnd>()->stop_reason, "cancelled");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // wait begins.
  std::ofstream(log().string() + ".go") << "go";
  wait_status(key, "ready");
  EXPECT_EQ(turn(key, "second"), "Hello");
  // One request, carrying "second", shows that the cancelled prompt was dropped and not sent late
  // once the thread opened.
  ASSERT_EQ(sent("turn/start").size(), 1u);
  EXPECT_EQ(sent("turn/start")[0].at("params").at("input").at(0).at("text").as_string(), "second");
}

TEST_F(CodexChat, AResumedThreadReplaysItsHistoryInOrder) {
  for (bool fork : {false, true}) {
    SCOPED_TRACE(fork ? "fork" : "resume");
    auto key = start(fake(), records::SessionMode::ask, "th-old", fork);
    wait_status(key, "ready");
    // Flattens the events into plain strings in recorded order. A Meta event with both an id and a
    // note yields two entries, the id first.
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
    const std::vector<std::string> want = {
        "starting",
        fork ? "meta th-old-copy" : "meta th-old",
        fork ? "Continuing a copy of an earlier Codex conversation; the original is untouched."
             : "Continuing an earlier Codex conversation.",
        "user earlier",
        "text earlier answer",
        "ready"};
    // Compares only the tail, the six entries from "starting" to "ready", so the replayed history
    // must sit between the note and "ready" with nothing in between.
    EXPECT_EQ(std::vector<std::string>(seen.end() - want.size(), seen.end()), want);
    auto req = sent(fork ? "thread/fork" : "thread/resume");
    ASSERT_FALSE(req.empty());
    // Even for a fork the request names the original thread; the copy's id, "th-old-copy", comes
    // back from the app server.
    EXPECT_EQ(req.back().at("params").at("threadId").as_string(), "th-old");
    registry->close(key);
    wait_closed(key);
  }
}

// How a chat ends, and what it tells.
TEST_F(CodexChat, EndingsAreTold) {
  {
    auto key = start(fake());
    wait_status(key, "ready");
    registry->prompt(key, "exit", {});
    wait_closed(key);
    // The process ends in the middle of a turn, yet the chat shows a single error for it.
    EXPECT_EQ(errors(key), std::vector<std::string>{"Codex stopped: boom"});
  }
  {
    // A close while the person is asked: the question ends first, and no
    // answer reaches Codex.
    auto key = start(fake());
    wait_status(key, "ready");
    registry->prompt(key, "run", {});
    wait_for(key, [](const auto& e) { return e.template as<ev::Permission>() != nullptr; });
    registry->close(key);
    wait_closed(key);
    auto all = events(key);
    // Guards the index below: the last event is the closing one, and the one before it must settle
    // the question.
    ASSERT_GE(all.size(), 2u);
    ASSERT_TRUE(all[all.size() - 2].event.as<ev::PermissionDone>());
    EXPECT_EQ(all[all.size() - 2].event.as<ev::PermissionDone>()->outcome, "cancelled");
    EXPECT_TRUE(errors(key).empty());
    // Reads the raw log because a decision travels in a reply. The chat in the block before this
    // one raises no approval, so the whole log must be free of decisions.
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) EXPECT_EQ(line.find("\"decision\""), std::string::npos) << line;
  }
  {
    auto key = start(fake());
    wait_status(key, "ready");
    // Unlike a close on request, which adds no error, this ending must explain itself with exactly
    // one.
    registry->stop_all();
    wait_closed(key);
    EXPECT_EQ(errors(key), std::vector<std::string>{"Codex was stopped by the kill switch."});
  }
  {
    auto l = fake({{"FAKE_CODEX_INIT", "silent"}});
    auto key = start(std::move(l));
    // "ready" never comes here, since the script leaves "initialize" unanswered, so "starting" is
    // the state to wait for.
    wait_status(key, "starting");
    registry->close(key);  // while waiting for "initialize"
    wait_closed(key);
    EXPECT_TRUE(errors(key).empty());
  }
  {
    // The folder must be gone before the chat starts; the error then names the path, and no
    // "ready" is expected.
    std::filesystem::remove_all(work());
    auto key = start(fake());
    wait_closed(key);
    EXPECT_EQ(errors(key), std::vector<std::string>{"The working folder " + work().string() + " does not exist."});
    // Puts the folder back as the fixture had it.
    std::filesystem::create_directories(work());
  }
}

}  // namespace
}  // namespace j8::acp
