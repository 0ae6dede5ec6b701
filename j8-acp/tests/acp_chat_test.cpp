// Chats through the session runtime with a scripted agent on the real ACP
// SDK's agent side (node and the pinned SDK under build/agent-peers).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "j8-acp/client/acp_driver.hpp"
#include "j8-acp/tests/chat_fixture.hpp"

namespace j8::acp {
namespace {

namespace ev = records::event;
using test::ScriptedAsker;
using namespace std::chrono_literals;

using test::source_dir;

// The SDK file inside the tree that the peer install script fills; SetUp fails with a hint when it
// is absent.
std::filesystem::path sdk_entry() {
  return source_dir() / "build/agent-peers/lib/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js";
}

// Gives each test its own data directory, runtime, registry and scripted asker, with helpers that
// start a chat and wait on its journal. Chats run on the runtime's threads while the test's thread
// polls, so a test first waits for "ready" and then compares events by number. Questions are
// answered from what the test queued with asker->then(); without a queued answer they stay open.
class AcpChat : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program does: a write to an agent that is gone fails, not kills.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(std::filesystem::exists(sdk_entry())) << "the ACP SDK peer is missing: bash scripts/install-deps --test";
    std::filesystem::create_directories(work());
    registry = SessionRegistry::create(data.path(), "box", asker);
  }
  void TearDown() override {
    // Every chat has to be out of the live map before the members go, because a driver still
    // running would use the runtime and the temporary directory. Stopping first makes that wait
    // short even for hung agents.
    registry->stop_all();
    rt.block_on(registry->wait_idle());
  }

  std::filesystem::path work() const { return data.path() / "work"; }

  AgentLaunch launch(std::string scenario = "basic") {
    AgentLaunch l;
    l.program = "node";
    l.args = {(source_dir() / "j8-acp/tests/data/scripted_agent.mjs").string(), std::move(scenario)};
    l.env_add = {{"J8_ACP_SDK", sdk_entry().string()}};
    l.agent_name = "Scripted";
    // This folder lies inside the working folder and is refused all the same, which FileRules
    // relies on for private/notes.txt.
    l.refused_paths = {(work() / "private").string()};
    return l;
  }

  std::string start(records::SessionMode mode = records::SessionMode::ask, std::string scenario = "basic",
                    SessionStartOptions o = {}) {
    // Provider, folder and mode are overwritten; what a test set in o besides, such as resume,
    // model or started_by, is kept.
    o.provider_id = "scripted";
    o.provider_name = "Scripted";
    o.cwd = work().string();
    o.mode = mode;
    return registry->start_chat(o, launch(std::move(scenario)), acp_driver(asker));
  }

  // From 0 on means the whole journal, since numbers begin at 1. It works for ended chats too, as
  // events_since falls back to the stored file.
  std::vector<records::Stamped> events(const std::string& key) { return registry->events_since(key, 0).events; }

  // Waits (up to 30 s) for an event that fits, after number `after`.
  records::Stamped wait_for(const std::string& key, std::function<bool(const records::AgentEvent&)> fits,
                            std::uint64_t after = 0) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      // Reads through the registry on each round, so the wait also succeeds when the chat ends
      // meanwhile and its events come from the file. The first fitting event above the given
      // number is returned.
      for (auto& e : registry->events_since(key, after).events) {
        if (fits(e.event)) return e;
      }
      std::this_thread::sleep_for(10ms);
    }
    // A timeout marks the test as failed and hands back an empty event; it does not throw.
    ADD_FAILURE() << "no such event in chat " << key;
    return {};
  }
  records::Stamped wait_status(const std::string& key, const std::string& state, std::uint64_t after = 0) {
    return wait_for(key, [&](const auto& e) { return e.template as<ev::Status>() && e.template as<ev::Status>()->state == state; },
                    after);
  }
  records::Stamped wait_turn(const std::string& key, std::uint64_t after = 0) {
    return wait_for(key, [](const auto& e) { return e.template as<ev::TurnEnd>() != nullptr; }, after);
  }
  // A turn: the prompt, then the texts of the reply joined.
  std::string turn(const std::string& key, const std::string& prompt) {
    // Taken before the prompt, so that the end of an earlier turn is not mistaken for this one's.
    // The journal must already hold an event, which callers ensure by waiting for "ready" first.
    const std::uint64_t after = registry->events_since(key, 0).events.back().seq;
    registry->prompt(key, prompt, {});
    wait_turn(key, after);
    std::string out;
    for (auto& e : registry->events_since(key, after).events) {
      // Only text events are joined: thoughts, plans and tool events of the turn do not show up in
      // the compared string.
      if (auto* t = e.event.as<ev::Text>()) out += t->text;
    }
    return out;
  }
  // Being closed means being out of the live map, which happens after the summary was stored;
  // summary() therefore finds the chat at once afterwards.
  void wait_closed(const std::string& key) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (registry->is_live(key) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(registry->is_live(key));
  }

  // Members are destroyed in reverse order: the registry first, the temporary directory last.
  fs::test::TempDir data;
  async::Runtime rt;
  std::shared_ptr<ScriptedAsker> asker = std::make_shared<ScriptedAsker>();
  std::shared_ptr<SessionRegistry> registry;
};

// Follows one chat through its whole life: ready, a streamed reply, the title taken from the
// prompt, the refusal of a second prompt during a turn, closing, and the refusal of a prompt
// afterwards.
TEST_F(AcpChat, NewChatStreamsATurnAndCloses) {
  auto key = start();
  wait_status(key, "ready");
  EXPECT_EQ(turn(key, "hello there"), "Hello, world");
  auto all = events(key);
  // The chat was named after the prompt; the agent's session and its modes
  // without the ones that skip questions.
  EXPECT_EQ(registry->summary(key)->title, "hello there");
  EXPECT_EQ(registry->summary(key)->agent_session_id, "s-1");
  bool config_seen = false, plan_seen = false, thought_seen = false;
  for (auto& e : all) {
    if (auto* c = e.event.as<ev::Config>()) {
      config_seen = true;
      ASSERT_EQ(c->options.size(), 1u);
      // Two modes are left to choose from, ask and plan; a mode that skips questions would make
      // this three.
      ASSERT_EQ(c->options[0].options.size(), 2u);
      EXPECT_EQ(c->options[0].options[0].value, "ask");
      EXPECT_EQ(c->options[0].options[1].value, "plan");
    }
    plan_seen = plan_seen || (e.event.as<ev::Plan>() && e.event.as<ev::Plan>()->entries[0].priority == "high");
    thought_seen = thought_seen || e.event.as<ev::Thought>();
  }
  EXPECT_TRUE(config_seen);
  EXPECT_TRUE(plan_seen);
  EXPECT_TRUE(thought_seen);
  EXPECT_EQ(wait_turn(key).event.as<ev::TurnEnd>()->stop_reason, "end_turn");

  // A second prompt while the first runs is refused.
  registry->prompt(key, "sleep", {});
  try {
    registry->prompt(key, "again", {});
    ADD_FAILURE();
  } catch (const SessionError& e) {
    EXPECT_EQ(std::string(e.what()), "the agent is still working on the previous message");
  }
  // Closed in the middle of the turn that "sleep" began, so the close must not depend on the agent
  // finishing its work.
  registry->close(key);
  wait_closed(key);
  auto s = registry->summary(key);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->live);
  EXPECT_EQ(s->state, "closed");
  try {
    registry->prompt(key, "late", {});
    ADD_FAILURE();
  } catch (const SessionError& e) {
    // The chat is stored by now, so running() throws the conflict that marks it as not live rather
    // than "no such session".
    EXPECT_TRUE(e.not_live());
  }
}

// Checks the path of a permission question: the asker's decision becomes one of the agent's own
// options, and the journal records which option was selected.
TEST_F(AcpChat, AskedPermissionAndItsMemory) {
  auto key = start();
  wait_status(key, "ready");
  asker->then(PermissionDecision::allow_once);
  EXPECT_EQ(turn(key, "ask-exec ls -l"), "permission:allow");
  ASSERT_EQ(asker->asked().size(), 1u);
  EXPECT_EQ(asker->asked()[0].title, "Run ls");
  auto done = wait_for(key, [](const auto& e) { return e.template as<ev::PermissionDone>() != nullptr; });
  EXPECT_EQ(done.event.as<ev::PermissionDone>()->outcome, "selected");
  EXPECT_EQ(done.event.as<ev::PermissionDone>()->option_id, "allow");

  // "Always" is remembered for that command only.
  asker->then(PermissionDecision::allow_always);
  EXPECT_EQ(turn(key, "ask-exec git status"), "permission:always");
  // The same command again is answered with plain "allow" from the memory, not with "always", and
  // no answer is queued for it. The count below stays at 2: one question for ls and one for the
  // first git status.
  EXPECT_EQ(turn(key, "ask-exec git status"), "permission:allow");
  EXPECT_EQ(asker->asked().size(), 2u);
  asker->then(PermissionDecision::reject);
  // Another subcommand of the same program is not covered by the remembered "git status", so a
  // third question is asked.
  EXPECT_EQ(turn(key, "ask-exec git push"), "permission:reject");
  EXPECT_EQ(asker->asked().size(), 3u);
}

// An asker that fails must not count as consent: the agent hears "cancelled", the person sees an
// error event, and the chat goes on.
TEST_F(AcpChat, AskerFailureAndLongTitles) {
  auto key = start();
  wait_status(key, "ready");
  asker->fail_next("j8d is stopping");
  EXPECT_EQ(turn(key, "ask-exec ls"), "permission:cancelled");
  auto err = wait_for(key, [](const auto& e) { return e.template as<ev::Error>() != nullptr; });
  EXPECT_EQ(err.event.as<ev::Error>()->message, "J8 could not ask for permission: j8d is stopping");
  // Not fatal, as the next turn on the same chat shows.
  EXPECT_FALSE(err.event.as<ev::Error>()->fatal);
  asker->then(PermissionDecision::reject);
  EXPECT_EQ(turn(key, "ask-exec " + std::string(400, 'x')), "permission:reject");
  const auto asked = asker->asked().back();
  // The title is cut at 300 bytes: "Run " takes 4 and leaves room for 296 of the 400 letters, so
  // 104 are reported as not shown.
  EXPECT_EQ(asked.title, "Run " + std::string(296, 'x') + "… [104 more bytes not shown]");
  // The question lasts five seconds longer than the window for running the command.
  EXPECT_EQ(asked.expires_in, kRunWindow + std::chrono::seconds(5));
}

// Plan mode refuses edits and writes by itself. No answer is queued, and the empty list of
// questions proves that nobody was asked. Reading still works.
TEST_F(AcpChat, PlanModeRefusesWithoutAsking) {
  auto key = start(records::SessionMode::plan);
  wait_status(key, "ready");
  EXPECT_EQ(turn(key, "ask-edit a.txt"), "permission:reject");
  EXPECT_EQ(turn(key, "write a.txt hi"), "write:forbidden: this chat is read-only (plan mode)");
  EXPECT_TRUE(asker->asked().empty());
  // Looks at the disk too, since the refusal text alone would not show that nothing was written.
  EXPECT_FALSE(std::filesystem::exists(work() / "a.txt"));
  std::ofstream(work() / "r.txt") << "one\n";
  EXPECT_EQ(turn(key, "read r.txt"), "read:one\n");
}

// In accept-edits mode ordinary files in the working folder are written without a question, while
// files that run code or configure an agent still need the person.
TEST_F(AcpChat, AcceptEditsOnlyForPlainWorkspaceFiles) {
  auto key = start(records::SessionMode::accept_edits);
  wait_status(key, "ready");
  EXPECT_EQ(turn(key, "write notes.txt hello"), "write:ok");
  EXPECT_EQ(fs::test::read_file(work() / "notes.txt"), "hello");
  EXPECT_EQ(turn(key, "ask-edit notes.txt"), "permission:allow");
  EXPECT_TRUE(asker->asked().empty());
  // What runs code or configures an agent is asked for, even here.
  std::filesystem::create_directories(work() / ".github/workflows");
  // Each rejection is queued just before the turn that uses it. Three are queued and three
  // questions counted, so the two writes to notes.txt asked nothing.
  asker->then(PermissionDecision::reject);
  // The wording "the person did not allow this" shows that a question was asked; a file that J8
  // refuses on its own gives a different text, as FileRules shows.
  EXPECT_EQ(turn(key, "write .github/workflows/ci.yml run: evil"), "write:forbidden: the person did not allow this");
  asker->then(PermissionDecision::reject);
  EXPECT_EQ(turn(key, "write .envrc export X=1"), "write:forbidden: the person did not allow this");
  asker->then(PermissionDecision::reject);
  EXPECT_EQ(turn(key, "ask-edit .mcp.json"), "permission:reject");
  EXPECT_EQ(asker->asked().size(), 3u);
  // The rejected writes must leave no file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(work() / ".envrc"));
  EXPECT_FALSE(std::filesystem::exists(work() / ".github/workflows/ci.yml"));
}

// An allowed edit lets the agent write that file once; not another one.
TEST_F(AcpChat, TicketsAreBoundToTheAllowedCall) {
  // Counts the questions to show how far an allowance reaches: one for the allowed edit, whose
  // write then passes unasked, one for another file, and one for the same file written a second
  // time.
  auto key = start();
  wait_status(key, "ready");
  asker->then(PermissionDecision::allow_once);
  // The agent asks about the edit and then writes within one turn; the write uses up the
  // allowance, so only one question is counted.
  EXPECT_EQ(turn(key, "ask-edit a.txt first"), "permission:allow write:ok");
  EXPECT_EQ(asker->asked().size(), 1u);
  EXPECT_EQ(fs::test::read_file(work() / "a.txt"), "first");
  asker->then(PermissionDecision::reject);
  EXPECT_EQ(turn(key, "write b.txt second"), "write:forbidden: the person did not allow this");
  asker->then(PermissionDecision::reject);
  // The same path as the allowed edit, but the allowance is spent, so this write asks again.
  EXPECT_EQ(turn(key, "write a.txt again"), "write:forbidden: the person did not allow this");
  EXPECT_EQ(asker->asked().size(), 3u);
  EXPECT_EQ(asker->asked()[1].title, "Write b.txt");
  EXPECT_FALSE(std::filesystem::exists(work() / "b.txt"));
}

// Runs a table of reads and writes in one accept-edits chat. That mode lets plain files through
// unasked, so each refusal comes from a file rule and not from the person.
TEST_F(AcpChat, FileRules) {
  std::filesystem::create_directories(data.path() / "secret");
  std::ofstream(data.path() / "secret/key") << "s3cret";
  // One link leads straight to a file outside the working folder and one to a directory outside
  // it, so both the last part of a path and the parts before it are tested.
  std::filesystem::create_symlink(data.path() / "secret/key", work() / "link");
  std::filesystem::create_symlink(data.path() / "secret", work() / "dirlink");
  std::filesystem::create_directories(work() / ".git/hooks");
  std::filesystem::create_directories(work() / "sub");
  // The unusual capitals check that protected names are matched whatever their case, as with
  // .Bashrc below.
  std::filesystem::create_directories(work() / ".SSH");
  std::filesystem::create_directories(work() / "private");
  std::ofstream(work() / "lines.txt") << "a\nb\n";
  std::ofstream(work() / ".git/config") << "[core]\n";
  std::ofstream(work() / ".SSH/config") << "Host x\n";
  std::ofstream(work() / ".env.local") << "KEY=1\n";
  std::ofstream(work() / "private/notes.txt") << "mine\n";
  // This link stays inside the folder: reading through it is allowed, writing through it is not.
  std::filesystem::create_symlink(work() / "lines.txt", work() / "inlink");
  // The messages name resolved paths, so the expected texts need canonical ones as well; the
  // temporary directory may itself be reached through a link.
  const std::string w = std::filesystem::canonical(work()).string();
  const std::string outside = std::filesystem::canonical(data.path() / "secret/key").string() +
                              " is outside this chat's working folder (" + w + ")";
  auto key = start(records::SessionMode::accept_edits);
  wait_status(key, "ready");
  struct Case {
    std::string prompt, said;
  };
  // The cases share one chat and run in order on the same files. The checks after the loop confirm
  // that the refused writes changed nothing.
  const Case cases[] = {
      {"read link", "read:forbidden: " + outside},
      {"read dirlink/key", "read:forbidden: " + outside},
      {"read ../secret/key", "read:forbidden: paths with .. are not allowed"},
      {"read rel:lines.txt", "read:bad_request: paths must be absolute"},
      {"read " + (work() / "lines.txt").string(), "read:a\nb\n"},
      // A link to a file inside the folder reads that file.
      {"read inlink", "read:a\nb\n"},
      {"read sub", "read:bad_request: not a file"},
      {"read gone.txt", "read:not_found: " + w + "/gone.txt does not exist"},
      {"read .git/config", "read:[core]\n"},
      {"read .SSH/config", "read:forbidden: J8 does not let agents read " + w + "/.SSH/config"},
      {"read .env.local", "read:forbidden: J8 does not let agents read " + w + "/.env.local"},
      {"read private/notes.txt", "read:forbidden: J8 does not let agents read " + w + "/private/notes.txt"},
      {"write link x", "write:forbidden: " + outside},
      {"write inlink x", "write:forbidden: J8 does not write through links"},
      {"write .git/hooks/pre-commit x", "write:forbidden: J8 does not let agents change " + w + "/.git/hooks/pre-commit"},
      {"write .git/config x", "write:forbidden: J8 does not let agents change " + w + "/.git/config"},
      {"write .Bashrc x", "write:forbidden: J8 does not let agents change " + w + "/.Bashrc"},
      {"write server.pem x", "write:forbidden: J8 does not let agents change " + w + "/server.pem"},
      {"write missing/x.txt x", "write:not_found: the folder " + w + "/missing does not exist"},
      // A secret-looking name of a source file is fine.
      {"write secrets.ts x", "write:ok"},
  };
  // The prompt is added to a failure's output, because the line number is the same for each case.
  for (const auto& c : cases) EXPECT_EQ(turn(key, c.prompt), c.said) << c.prompt;
  // No case may have fallen back to a question: each one was either allowed or refused outright.
  EXPECT_TRUE(asker->asked().empty());
  EXPECT_EQ(fs::test::read_file(data.path() / "secret/key"), "s3cret");
  EXPECT_EQ(fs::test::read_file(work() / "lines.txt"), "a\nb\n");
  EXPECT_EQ(fs::test::read_file(work() / ".git/config"), "[core]\n");
  EXPECT_FALSE(std::filesystem::exists(work() / ".git/hooks/pre-commit"));
  EXPECT_FALSE(std::filesystem::exists(work() / ".Bashrc"));
  // 8 MiB each way.
  EXPECT_EQ(turn(key, "write-big big.txt 8388608"), "write:ok");
  // 8388608 is 8 times 1024 times 1024, so the limit itself is still allowed and one byte more is
  // refused.
  EXPECT_EQ(std::filesystem::file_size(work() / "big.txt"), 8388608u);
  EXPECT_EQ(turn(key, "write-big big.txt 8388609"), "write:forbidden: more than 8 MiB");
  // The size is unchanged after the refused write, so the limit is checked before the old file is
  // touched.
  EXPECT_EQ(std::filesystem::file_size(work() / "big.txt"), 8388608u);
  // Grows the file by one byte from outside the chat, since the agent cannot write one that large,
  // to test the same limit for reading.
  std::filesystem::resize_file(work() / "big.txt", 8388609);
  EXPECT_EQ(turn(key, "read big.txt"), "read:forbidden: the file is larger than 8 MiB");
}

// A working folder that cannot be used starts no agent.
TEST_F(AcpChat, WorkingFolderThatIsAFile) {
  // A file where a folder is needed is the simplest path that exists and still cannot serve as
  // working folder.
  std::ofstream(data.path() / "plain") << "x";
  SessionStartOptions o;
  o.provider_id = "scripted";
  o.cwd = (data.path() / "plain").string();
  // start_chat still returns a key: the folder is checked once the driver runs, so the failure
  // arrives as an error event in the journal and the chat ends.
  auto key = registry->start_chat(o, launch(), acp_driver(asker));
  auto err = wait_for(key, [](const auto& e) { return e.template as<ev::Error>() != nullptr; });
  EXPECT_EQ(err.event.as<ev::Error>()->message, "The working folder " + o.cwd + " does not exist.");
  wait_closed(key);
}

// The file is checked again after the person allowed the write: a link put
// in its place meanwhile is not written through.
TEST_F(AcpChat, LinkSwappedWhileThePersonDecides) {
  std::ofstream(data.path() / "outside.txt") << "keep";
  std::ofstream(work() / "x.txt") << "old";
  auto key = start();
  wait_status(key, "ready");
  const auto after = events(key).back().seq;
  registry->prompt(key, "write x.txt new", {});
  // The permission event proves that the file has been checked once and the question is open; only
  // then is x.txt swapped for a link that leads outside.
  wait_for(key, [](const auto& e) { return e.template as<ev::Permission>() != nullptr; }, after);
  std::filesystem::remove(work() / "x.txt");
  std::filesystem::create_symlink(data.path() / "outside.txt", work() / "x.txt");
  // The person allows the write, so the refusal below can come only from the second check.
  asker->answer_held(PermissionDecision::allow_once);
  wait_turn(key, after);
  // Joined by hand, as turn() would have waited for the end of the turn before the link could be
  // swapped.
  std::string said;
  for (auto& e : registry->events_since(key, after).events) {
    if (auto* t = e.event.as<ev::Text>()) said += t->text;
  }
  EXPECT_EQ(said, "write:forbidden: " + std::filesystem::canonical(data.path() / "outside.txt").string() +
                      " is outside this chat's working folder (" + std::filesystem::canonical(work()).string() + ")");
  EXPECT_EQ(fs::test::read_file(data.path() / "outside.txt"), "keep");
}

// Cancelling a turn has to settle its open question too: the journal shows both as cancelled, and
// no pending permission is left in detail().
TEST_F(AcpChat, CancelEndsOpenQuestions) {
  auto key = start();
  wait_status(key, "ready");
  // No answer is queued, so the question is still open when the cancel comes.
  registry->prompt(key, "ask-exec make", {});
  wait_for(key, [](const auto& e) { return e.template as<ev::Permission>() != nullptr; });
  EXPECT_EQ(registry->detail(key).second.size(), 1u);
  registry->cancel(key);
  auto end = wait_turn(key);
  EXPECT_EQ(end.event.as<ev::TurnEnd>()->stop_reason, "cancelled");
  auto done = wait_for(key, [](const auto& e) { return e.template as<ev::PermissionDone>() != nullptr; });
  EXPECT_EQ(done.event.as<ev::PermissionDone>()->outcome, "cancelled");
  EXPECT_TRUE(registry->detail(key).second.empty());
}

// Takes one chat through being continued, opened twice, forked, and opened for another provider.
// Each resume needs the chat closed first, because start_journal refuses a live one.
TEST_F(AcpChat, LoadAndForkAStoredChat) {
  auto key = start();
  wait_status(key, "ready");
  EXPECT_EQ(turn(key, "first question"), "Hello, world");
  registry->close(key);
  wait_closed(key);
  // The last number of the first run; what comes above it belongs to the continued run.
  const std::uint64_t last = events(key).back().seq;

  SessionStartOptions again;
  again.resume = SessionStartOptions::StoredChat{key, false};
  again.started_by = "again";
  // Continuing gives back the same key, as the run appends to the same journal.
  EXPECT_EQ(start(records::SessionMode::ask, "basic", again), key);
  // The agent replays its history when it loads the session. The event above the old last number
  // shows that the replay was appended and that the numbering went on instead of starting again.
  auto replayed = wait_for(key, [](const auto& e) { return e.template as<ev::User>() && e.template as<ev::User>()->text == "earlier question"; }, last);
  EXPECT_GT(replayed.seq, last);
  // Without the lower bound the "ready" of the first run would match at once.
  wait_status(key, "ready", last);
  EXPECT_TRUE(registry->summary(key)->live);
  // The new run's settings are recorded.
  EXPECT_EQ(registry->summary(key)->started_by, "again");
  try {
    start(records::SessionMode::ask, "basic", again);
    ADD_FAILURE();
  } catch (const SessionError& e) {
    // The chat is live at this point, so the check in start_journal refuses it before anything is
    // written to its journal.
    EXPECT_EQ(std::string(e.what()), "that session is already open");
  }
  registry->close(key);
  wait_closed(key);

  SessionStartOptions fork;
  fork.resume = SessionStartOptions::StoredChat{key, true};
  auto copy = start(records::SessionMode::ask, "basic", fork);
  // A fork is a chat of its own with a new key; the title comes from the source and not from the
  // options.
  EXPECT_NE(copy, key);
  wait_status(copy, "ready");
  auto s = registry->summary(copy);
  EXPECT_EQ(s->forked_from, key);
  EXPECT_EQ(s->title, "first question");
  auto copied = events(copy);
  // The copied events are numbered afresh from 1.
  EXPECT_EQ(copied.front().seq, 1u);
  bool question = false;
  for (const auto& e : copied) {
    // What lies before the first status event was copied from the source. A status at number 1
    // would not end the loop but fail the check below, as none may be copied.
    if (e.seq > 1 && e.event.as<ev::Status>()) break;  // the copy's own run begins
    EXPECT_FALSE(e.event.as<ev::Status>() || e.event.as<ev::Permission>());
    if (auto* m = e.event.as<ev::Meta>()) EXPECT_FALSE(m->agent_session_id);
    question = question || (e.event.as<ev::User>() && e.event.as<ev::User>()->text == "first question");
  }
  EXPECT_TRUE(question);

  SessionStartOptions other;
  other.provider_id = "someone-else";
  // The chat is closed here, so the live check passes and the comparison of providers is what
  // refuses it.
  other.resume = SessionStartOptions::StoredChat{key, false};
  other.cwd = work().string();
  try {
    registry->start_chat(other, launch(), acp_driver(asker));
    ADD_FAILURE();
  } catch (const SessionError& e) {
    EXPECT_EQ(std::string(e.what()), "a session continues with the agent it started with");
  }
}

// An agent that can resume and fork: a continued chat resumes the agent's
// session, a fork of it forks the agent's session.
TEST_F(AcpChat, ResumeAndForkOnTheAgentsSide) {
  // In this scenario the agent reports its own session and how it came to it, which shows what J8
  // passed on: nothing for a new chat, the stored id for a continued one, and a fork of that id
  // for a copy.
  auto key = start(records::SessionMode::ask, "caps");
  wait_status(key, "ready");
  EXPECT_EQ(turn(key, "which"), "session:s-1 resumed:");
  registry->close(key);
  wait_closed(key);
  SessionStartOptions again;
  again.resume = SessionStartOptions::StoredChat{key, false};
  start(records::SessionMode::ask, "caps", again);
  const auto after = events(key).back().seq;
  // Events are returned only above the given number. One less lets the event numbered after count
  // as well, should "ready" already be the last one.
  wait_status(key, "ready", after - 1);
  EXPECT_EQ(turn(key, "which"), "session:s-1 resumed:s-1");
  registry->close(key);
  wait_closed(key);
  SessionStartOptions fork;
  fork.resume = SessionStartOptions::StoredChat{key, true};
  auto copy = start(records::SessionMode::ask, "caps", fork);
  wait_status(copy, "ready");
  // The copy ends up with the new id that the agent gave, not with the source's s-1.
  EXPECT_EQ(registry->summary(copy)->agent_session_id, "s-1-fork");
  EXPECT_EQ(turn(copy, "which"), "session:s-1-fork resumed:fork of s-1");
}

// Bypass modes are refused by the registry before the driver hears of them, while a change to plan
// takes effect in the chat and stays in force whatever mode the agent claims.
TEST_F(AcpChat, SettingsAndBypassRefused) {
  auto key = start();
  wait_status(key, "ready");
  try {
    // Written in capitals to show that the comparison ignores case.
    registry->set_config(key, "mode", "YOLO");
    ADD_FAILURE();
  } catch (const SessionError& e) {
    EXPECT_EQ(std::string(e.what()), "J8 has no mode that skips permission questions (bypass, yolo, full access...)");
  }
  registry->set_config(key, "mode", "plan");
  // set_config only queues the change for the driver, so the summary shows it a little later and
  // has to be polled.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (registry->summary(key)->mode != records::SessionMode::plan && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(registry->summary(key)->mode, records::SessionMode::plan);
  EXPECT_EQ(turn(key, "write a.txt x"), "write:forbidden: this chat is read-only (plan mode)");
  // The agent switching itself to a mode that skips questions shows as it
  // is, and J8 keeps its own plan rules.
  const auto before = events(key).back().seq;
  turn(key, "switch-mode yolo");
  auto config = wait_for(key, [](const auto& e) { return e.template as<ev::Config>() != nullptr; }, before);
  EXPECT_EQ(config.event.as<ev::Config>()->options[0].current_value, "yolo");
  // The agent now says "yolo", yet the write is refused as before: the chat's own mode decides,
  // not the agent's.
  EXPECT_EQ(turn(key, "write a.txt x"), "write:forbidden: this chat is read-only (plan mode)");
}

// The agent's settings follow the chat: its mode fitted to the chat's mode
// at the start, the model asked for, and the person's changes mapped to the
// agent's own values; choices that skip questions are neither offered nor
// sent.
TEST_F(AcpChat, AgentSettingsFollowTheChat) {
  // Copies the Config out of the event, since the stamped event it lives in is gone at the end of
  // the statement.
  auto config_after = [&](const std::string& key, std::uint64_t after) {
    return *wait_for(key, [](const auto& e) { return e.template as<ev::Config>() != nullptr; }, after).event.template as<ev::Config>();
  };
  auto note_after = [&](const std::string& key, std::uint64_t after) {
    auto m = wait_for(key, [](const auto& e) { return e.template as<ev::Meta>() && e.template as<ev::Meta>()->note; }, after);
    return *m.event.as<ev::Meta>()->note;
  };
  SessionStartOptions o;
  o.model = "opus";
  auto key = start(records::SessionMode::plan, "options", o);
  wait_status(key, "ready");
  // The agent lists the settings it was sent: the mode first, then the model, and nothing besides
  // at the start.
  EXPECT_EQ(turn(key, "settings"), "settings:mode:plan,model:opus");
  auto config = config_after(key, 0);
  ASSERT_EQ(config.options.size(), 3u);
  EXPECT_EQ(config.options[0].current_value, "plan");
  // Two modes remain to choose from; those that skip questions have been taken out of the agent's
  // list.
  ASSERT_EQ(config.options[0].options.size(), 2u);
  EXPECT_EQ(config.options[0].options[1].value, "plan");
  EXPECT_EQ(config.options[1].current_value, "opus");
  auto model = wait_for(key, [](const auto& e) { return e.template as<ev::Meta>() && e.template as<ev::Meta>()->model; });
  EXPECT_EQ(model.event.as<ev::Meta>()->model, "Opus");

  // The person's changes: "ask" is the agent's "default"; a refused one is
  // shown; a bypass value never reaches the agent.
  std::uint64_t before = events(key).back().seq;
  registry->set_config(key, "mode", "ask");
  // The agent's options show its own name, "default", while the chat's summary keeps J8's "ask".
  EXPECT_EQ(config_after(key, before).options[0].current_value, "default");
  EXPECT_EQ(registry->summary(key)->mode, records::SessionMode::ask);
  before = events(key).back().seq;
  registry->set_config(key, "effort", "high");
  auto err = wait_for(key, [](const auto& e) { return e.template as<ev::Error>() != nullptr; }, before);
  // An agent's refusal of a setting is reported in the chat; the turn further down shows that the
  // chat goes on.
  EXPECT_EQ(err.event.as<ev::Error>()->message, "Could not change effort: bad value");
  before = events(key).back().seq;
  registry->set_config(key, "mode", "acceptEdits");
  EXPECT_EQ(note_after(key, before), "This agent has no mode that matches; J8 enforces it for files and commands.");
  // J8 takes on the mode although the agent has no counterpart to it, since J8 enforces it for
  // files and commands itself.
  EXPECT_EQ(registry->summary(key)->mode, records::SessionMode::accept_edits);
  // Against the first list only mode:default is new. The refused effort and the mode without a
  // match have left no entry.
  EXPECT_EQ(turn(key, "settings"), "settings:mode:plan,model:opus,mode:default");
  registry->close(key);
  wait_closed(key);

  // An ask chat on the same agent sends nothing for its mode; an agent with
  // only modes and none for accept-edits gets a note and nothing sent.
  auto asking = start(records::SessionMode::ask, "options");
  wait_status(asking, "ready");
  EXPECT_EQ(turn(asking, "settings"), "settings:");
  auto editing = start(records::SessionMode::accept_edits);
  wait_status(editing, "ready");
  EXPECT_EQ(note_after(editing, 0),
            "This agent has no mode that matches your choice; J8 still enforces it for files and commands.");
  EXPECT_EQ(turn(editing, "settings"), "settings:");
  auto planning = start(records::SessionMode::plan);
  wait_status(planning, "ready");
  // This agent has modes instead of config options, so the choice reaches it as "mode=plan" and
  // not as "mode:plan".
  EXPECT_EQ(turn(planning, "settings"), "settings:mode=plan");
}

// A hung agent: Close is honoured while "initialize" waits, and the wait
// ends by itself after 20 s.
TEST_F(AcpChat, HungAgentDoesNotHoldTheChat) {
  // The agent stays silent, so this chat never becomes ready; "starting" is the last state to wait
  // for before closing it.
  auto key = start(records::SessionMode::ask, "hang");
  wait_status(key, "starting");
  registry->close(key);
  wait_closed(key);
  auto late = start(records::SessionMode::ask, "hang");
  // wait_for's 30 seconds leave room for the 20 that the driver waits for an answer.
  auto err = wait_for(late, [](const auto& e) { return e.template as<ev::Error>() != nullptr; });
  EXPECT_EQ(err.event.as<ev::Error>()->message, "Scripted did not answer \"initialize\" within 20 seconds.");
  // Fatal, unlike a failed question: without an answer to "initialize" the chat cannot run and
  // ends.
  EXPECT_EQ(err.event.as<ev::Error>()->fatal, true);
  wait_closed(late);
}

// One chat is in the middle of a turn and the other is idle, and both must report the stop and end
// as closed.
TEST_F(AcpChat, KillSwitchStopsEveryChat) {
  auto a = start();
  auto b = start();
  wait_status(a, "ready");
  wait_status(b, "ready");
  registry->prompt(a, "sleep", {});
  // Waits until the turn has really begun, so that the kill switch meets a busy agent.
  wait_status(a, "working");
  registry->stop_all();
  for (const auto& key : {a, b}) {
    // The event is found whether the chat is still live or already stored, so the order of the two
    // waits does not matter.
    auto err = wait_for(key, [](const auto& e) { return e.template as<ev::Error>() != nullptr; });
    EXPECT_EQ(err.event.as<ev::Error>()->message, "The agent was stopped by the kill switch.");
    wait_closed(key);
    EXPECT_EQ(registry->summary(key)->state, "closed");
  }
}

// An agent cannot make a chat hold more than 64 waiting requests.
TEST_F(AcpChat, WaitingRequestsAreCapped) {
  auto key = start();
  wait_status(key, "ready");
  const auto after = events(key).back().seq;
  // Sends 70 requests that nobody answers: 64 stay open as questions and the 6 beyond the cap are
  // refused at once.
  registry->prompt(key, "flood 70", {});
  // Reads what the agent has said so far without waiting for the turn to end, because the turn is
  // held open by the waiting requests.
  auto said = [&] {
    std::string text;
    for (auto& e : registry->events_since(key, after).events) {
      if (auto* t = e.event.as<ev::Text>()) text += t->text;
    }
    return text;
  };
  const std::string refused = "refused refused refused refused refused refused ";
  auto until = std::chrono::steady_clock::now() + 30s;
  // Both conditions are needed: the questions and the refusals arrive independently, and
  // cancelling before all of them are in would change the counts.
  while ((registry->detail(key).second.size() < kMaxJobs || said() != refused) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(registry->detail(key).second.size(), kMaxJobs);
  // Cancelling settles the 64 open questions, which lets the turn end and the agent report its 6
  // "busy" answers.
  registry->cancel(key);
  wait_turn(key, after);
  EXPECT_EQ(said(), refused + "busy:6");
}

TEST_F(AcpChat, SignInIsLeftToTheAgent) {
  // The names in the message are those the agent offers for signing in. J8 only passes them on and
  // ends the chat.
  auto key = start(records::SessionMode::ask, "signin");
  auto err = wait_for(key, [](const auto& e) { return e.template as<ev::Error>() != nullptr; });
  EXPECT_EQ(err.event.as<ev::Error>()->message,
            "The agent needs you to sign in first (Log in with Google, Use an API key). Sign in with the agent's own "
            "command on this machine, then start the session again. J8 never handles the login itself.");
  wait_closed(key);
}

// The real Gemini CLI, signed out and offline: its four ways to sign in
// are named, and the chat ends.
TEST_F(AcpChat, GeminiSignedOutNamesItsWaysToSignIn) {
  const auto gemini = source_dir() / "build/agent-peers/bin/gemini";
  ASSERT_TRUE(std::filesystem::exists(gemini)) << "the Gemini CLI peer is missing: bash scripts/install-deps --test";
  std::filesystem::create_directories(data.path() / "home");
  AgentLaunch l;
  l.program = gemini;
  l.args = {"--acp"};
  // An empty home of its own keeps a sign-in stored on the test machine out of the way. The two
  // key variables are removed below for the same reason, since an agent inherits the environment.
  l.env_add = {{"HOME", (data.path() / "home").string()}};
  l.agent_name = "Gemini";
  SessionStartOptions o;
  o.provider_id = "gemini";
  o.cwd = work().string();
  ::unsetenv("GEMINI_API_KEY");
  ::unsetenv("GOOGLE_API_KEY");
  auto key = registry->start_chat(o, l, acp_driver(asker));
  auto err = wait_for(key, [](const auto& e) { return e.template as<ev::Error>() != nullptr; });
  EXPECT_EQ(err.event.as<ev::Error>()->message,
            "The agent needs you to sign in first (Log in with Google, Gemini API key, Vertex AI, AI API Gateway). Sign "
            "in with the agent's own command on this machine, then start the session again. J8 never handles the "
            "login itself.");
  EXPECT_EQ(err.event.as<ev::Error>()->fatal, true);
  wait_closed(key);
}

// Twelve threads start chats at once for eight places. The count and the reservation happen under
// one lock, so exactly eight get through and four are refused, however the threads interleave.
TEST_F(AcpChat, AtMostEightOpenChats) {
  std::vector<std::thread> starters;
  std::atomic<int> started{0}, refused{0};
  for (int i = 0; i < 12; ++i) {
    starters.emplace_back([&] {
      try {
        // The silent agent keeps its place for the 20 seconds of the start timeout, so no place
        // becomes free while the other threads are still trying.
        start(records::SessionMode::ask, "hang");
        ++started;
      } catch (const SessionError& e) {
        EXPECT_EQ(std::string(e.what()), "8 agent sessions are already open on this machine; close one first");
        ++refused;
      }
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(started, 8);
  EXPECT_EQ(refused, 4);
}

// An agent that exits in the middle of a turn ends the chat with a fatal error.
TEST_F(AcpChat, AgentThatExitsIsReported) {
  auto key = start();
  wait_status(key, "ready");
  registry->prompt(key, "exit", {});
  auto err = wait_for(key, [](const auto& e) { return e.template as<ev::Error>() != nullptr; });
  // Only the beginning is compared, because the agent's last error lines may follow it.
  EXPECT_EQ(err.event.as<ev::Error>()->message.rfind("The agent stopped: the agent ended the connection", 0), 0u);
  EXPECT_EQ(err.event.as<ev::Error>()->fatal, true);
  wait_closed(key);
}

// The agent's own environment: the launch's pairs, with colour and
// terminal control off whatever the launch says; its last error lines are
// the end's report.
TEST_F(AcpChat, AgentEnvironmentAndErrorTail) {
  ::setenv("J8_ACP_TEST_REMOVED", "inherited", 1);
  // TERM and NO_COLOR are given values here that must lose against J8's own, while the variable J8
  // has no rule for arrives as given.
  auto l = launch();
  l.env_add.push_back({"TERM", "xterm-256color"});
  l.env_add.push_back({"NO_COLOR", "0"});
  l.env_add.push_back({"J8_ACP_TEST_SET", "given"});
  SessionStartOptions o;
  o.provider_id = "scripted";
  o.cwd = work().string();
  auto key = registry->start_chat(o, l, acp_driver(asker));
  wait_status(key, "ready");
  // The fourth variable was set in this process and not in the launch; it shows that the agent
  // also inherits the daemon's environment.
  EXPECT_EQ(turn(key, "env TERM NO_COLOR J8_ACP_TEST_SET J8_ACP_TEST_REMOVED"),
            "TERM=dumb NO_COLOR=1 J8_ACP_TEST_SET=given J8_ACP_TEST_REMOVED=inherited");
  registry->prompt(key, "stderr 10000", {});
  auto err = wait_for(key, [](const auto& e) { return e.template as<ev::Error>() != nullptr; });
  const std::string& m = err.event.as<ev::Error>()->message;
  // The start of the kept error lines, at most 400 bytes of them, and how
  // much more there was.
  const std::string head = "The agent stopped: the agent ended the connection ";
  ASSERT_EQ(m.rfind(head, 0), 0u) << m;
  // The note begins with an ellipsis and a bracket; what stands between the head and that point is
  // the part of the error lines that was kept.
  const auto note = m.find("\u2026 [");
  ASSERT_NE(note, std::string::npos) << m;
  EXPECT_LE(note - head.size(), 400u);
  EXPECT_TRUE(m.ends_with(" more bytes not shown]")) << m;
  wait_closed(key);
  ::unsetenv("J8_ACP_TEST_REMOVED");

  auto gone = launch();
  gone.program = "/nonexistent/agent";
  // A program that does not exist is not an exception from start_chat either: the key comes back,
  // the driver's error becomes a fatal event and the chat closes.
  auto missing = registry->start_chat(o, gone, acp_driver(asker));
  auto failed = wait_for(missing, [](const auto& e) { return e.template as<ev::Error>() != nullptr; });
  EXPECT_EQ(failed.event.as<ev::Error>()->message, "could not start /nonexistent/agent: No such file or directory");
  wait_closed(missing);
}

// The agent a crashed daemon left for one of its chats is ended by the
// next daemon's registry, once asked; one whose starter still runs
// (a chat of this daemon, started meanwhile) is not.
TEST(AcpRestart, EndsTheAgentsOfAnEarlierDaemon) {
  fs::test::TempDir data;
  const std::string key = "0123456789abcdef";
  std::filesystem::create_directories(data.path() / "acp-sessions");
  // The file only has to exist: the scan takes a marked process for a leftover of this folder when
  // a journal with its key is there.
  std::ofstream(data.path() / "acp-sessions" / (key + ".jsonl")) << "";
  auto agent = [&](bool started_here) {
    process::SpawnOptions o;
    o.argv = {"sleep", "60"};
    o.env_changes[std::string(kChatMarkerName)] = key;
    // A starter that no longer runs, or this process.
    if (started_here) o.end_with_us = true;
    else o.env_changes["J8_STARTED_BY"] = "999999999:1";
    return process::spawn(o);
  };
  auto left = agent(false);
  auto ours = agent(true);
  {
    auto registry = SessionRegistry::create(data.path(), "box", std::make_shared<ScriptedAsker>());
    registry->end_leftovers();
    // The second call finds the thread already there and returns.
    registry->end_leftovers();
  }
  auto ended = left.wait();
  // The process would otherwise sleep for 60 seconds and exit without a signal, so SIGKILL shows
  // that it was ended by the scan.
  EXPECT_EQ(ended.signal, SIGKILL) << ended.describe();
  EXPECT_FALSE(ours.try_wait()) << "the agent of a chat whose starter runs was ended";
  ::kill(-ours.pid(), SIGKILL);
  ours.wait();
}

// A daemon that died with a chat open: the next one shows it closed and
// ends its journal properly.
TEST(AcpRestart, RepairsAStartingJournal) {
  fs::test::TempDir data;
  async::Runtime rt;
  auto folder = SessionsFolder::open(data.path() / "acp-sessions");
  records::SessionSummary s;
  s.key = "0123456789abcdef";
  s.provider_id = "scripted";
  s.provider_name = "Scripted";
  s.kind = records::AgentKind::acp;
  s.cwd = "/";
  s.title = "t";
  s.device = "box";
  // These two fields are what the load of the index looks at to find a chat that was cut off.
  s.live = true;
  s.state = "starting";
  {
    auto j = SessionJournal::create(folder, s);
    j.append(records::AgentEvent{ev::Text{"m", "partial"}});
    // Writes the event out now, as the journal object is dropped without a close and no flushing
    // loop runs in this test.
    j.flush_pending(true);
  }  // dropped without close, as a killed daemon leaves it
  auto registry = SessionRegistry::create(data.path(), "box", std::make_shared<ScriptedAsker>());
  // The first call that needs the index loads it, and the loading repairs the journal.
  auto list = registry->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].live);
  EXPECT_EQ(list[0].state, "closed");
  // Read from the file again to show that the repair reached the disk and not just the list in
  // memory.
  auto stored = read_session_journal(*folder, s.key);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->summary.live);
  EXPECT_EQ(stored->events.back().event.as<ev::Status>()->state, "closed");
  // The partial text is event 1 and the "closed" status that the repair appended is event 2.
  EXPECT_EQ(stored->events.back().seq, 2u);
}

}  // namespace
}  // namespace j8::acp

namespace j8::acp {
namespace {

// Adds commands run through the agent's terminals to the chat fixture. The reply sums up the exit
// status, the length of the output, whether it was cut, the output itself, and what the agent
// hears when it uses the terminal afterwards.
class AcpTerminals : public AcpChat {
 protected:
  std::string run(const std::string& key, const std::string& spec) { return turn(key, "termjson " + spec); }
};

// A command needs the person's consent, and consent given to the agent's own question covers just
// the command it named. The growing count of questions shows which runs asked.
TEST_F(AcpTerminals, RunAskedAndBoundToTheAllowedCommand) {
  auto key = start();
  wait_status(key, "ready");
  asker->then(PermissionDecision::allow_once);
  // The output "hi" and its line end make the 3 bytes. The last part shows that the terminal's id
  // is unknown once it is released.
  EXPECT_EQ(run(key, R"({"command":"echo","args":["hi"]})"),
            "exit:0 len:3 trunc:false out:hi\n after:not_found: no such terminal");
  ASSERT_EQ(asker->asked().size(), 1u);
  EXPECT_EQ(asker->asked()[0].title, "Run echo hi");
  // The agent's own question allowed "echo two": that command runs unasked,
  // another does not.
  asker->then(PermissionDecision::allow_once);
  EXPECT_EQ(turn(key, R"(ask-termjson {"command":"echo","args":["two"]})"),
            "exit:0 len:4 trunc:false out:two\n after:not_found: no such terminal");
  // One more question for two steps, the agent's question and the run, so the run itself did not
  // ask.
  EXPECT_EQ(asker->asked().size(), 2u);
  asker->then(PermissionDecision::reject);
  EXPECT_EQ(run(key, R"({"command":"echo","args":["three"]})"), "error:forbidden: the person did not allow this");
  EXPECT_EQ(asker->asked().size(), 3u);
  asker->then(PermissionDecision::allow_once);
  EXPECT_EQ(run(key, R"({"command":"no-such-program-j8"})"),
            "error:not_found: no-such-program-j8 was not found on this device");
}

// A command's environment has colour and terminal control off; its exit
// status is absent while it runs.
TEST_F(AcpTerminals, EnvironmentAndExitStatus) {
  auto key = start();
  wait_status(key, "ready");
  asker->then(PermissionDecision::allow_once);
  // The short sleep keeps the command running while the agent peeks, which must show no exit
  // status yet. TERM was asked for as xterm but comes out as dumb; "dumb" and "1" with their line
  // ends make 7 bytes.
  EXPECT_EQ(run(key, R"({"command":"sh","args":["-c","sleep 0.3; printenv TERM NO_COLOR"],"env":[{"name":"TERM","value":"xterm"}],"peek":true})"),
            "peek:running exit:0 len:7 trunc:false out:dumb\n1\n after:not_found: no such terminal");
  asker->then(PermissionDecision::allow_once);
  EXPECT_EQ(run(key, R"({"command":"sh","args":["-c","exit 7"]})"),
            "exit:7 len:0 trunc:false out: after:not_found: no such terminal");
  // A tool call that shows a terminal follows its output to the end.
  asker->then(PermissionDecision::allow_once);
  const auto after = events(key).back().seq;
  EXPECT_EQ(run(key, R"({"command":"sh","args":["-c","echo shown; exit 3"],"show":true})"),
            "exit:3 len:6 trunc:false out:shown\n after:not_found: no such terminal");
  // Each update of the tool call carries the output so far, so the last one is kept and compared.
  // Updates without content are passed over.
  std::optional<records::content::Terminal> last;
  for (auto& e : registry->events_since(key, after).events) {
    auto* t = e.event.as<ev::Tool>();
    if (!t || t->id != "t-show" || !t->content || t->content->empty()) continue;
    if (auto* term = std::get_if<records::content::Terminal>(&t->content->front().value)) last = *term;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->output, "shown\n");
  EXPECT_EQ(last->exit_code, 3);
}

// Plan mode refuses the command without asking; the empty list of questions shows it.
TEST_F(AcpTerminals, PlanModeRefusesCommands) {
  auto key = start(records::SessionMode::plan);
  wait_status(key, "ready");
  EXPECT_EQ(run(key, R"({"command":"echo","args":["hi"]})"), "error:forbidden: this chat is read-only (plan mode)");
  EXPECT_TRUE(asker->asked().empty());
}

// Variables fall into three groups: some are refused outright, those on the allow list pass, and
// the others make J8 ask again even when the command itself was allowed.
TEST_F(AcpTerminals, VariablesBeyondTheAllowListAreAlwaysAsked) {
  auto key = start();
  wait_status(key, "ready");
  // The odd spelling shows that the name is matched whatever its case, as does the lower-case path
  // below. Neither run asks anything, which the count of 2 further down confirms.
  EXPECT_EQ(run(key, R"({"command":"true","env":[{"name":"Ld_Preload","value":"x.so"}]})"),
            "error:forbidden: J8 does not set Ld_Preload for commands");
  EXPECT_EQ(run(key, R"({"command":"true","env":[{"name":"path","value":"/tmp"}]})"),
            "error:forbidden: J8 does not set path for commands");
  // An allowed command with its own code-running variable asks again, and
  // names the variable.
  asker->then(PermissionDecision::allow_once);
  // Two answers are queued: the first allows the agent's own question, the second rejects the one
  // J8 adds because of the variable.
  asker->then(PermissionDecision::reject);
  EXPECT_EQ(turn(key, R"(ask-termjson {"command":"git","args":["fetch"],"env":[{"name":"GIT_SSH_COMMAND","value":"touch pwned"}]})"),
            "error:forbidden: the person did not allow this");
  ASSERT_EQ(asker->asked().size(), 2u);
  // The person has to see which variable is the reason, so its name must stand in the question's
  // detail.
  EXPECT_NE(asker->asked()[1].detail->find("GIT_SSH_COMMAND"), std::string::npos);
  // Allow-listed ones pass under the allowance.
  asker->then(PermissionDecision::allow_once);
  EXPECT_EQ(turn(key, R"(ask-termjson {"command":"printenv","args":["CI"],"env":[{"name":"CI","value":"1"}]})"),
            "exit:0 len:2 trunc:false out:1\n after:not_found: no such terminal");
  EXPECT_EQ(asker->asked().size(), 3u);
}

TEST_F(AcpTerminals, AtMostSixteenAndOutputKeptWithinItsLimit) {
  auto key = start();
  wait_status(key, "ready");
  // Exactly as many answers as there may be terminals. The seventeenth is refused before any
  // question, which is why the count stays at 16.
  for (int i = 0; i < 16; ++i) asker->then(PermissionDecision::allow_once);
  EXPECT_EQ(run(key, R"({"command":"true","count":17})"),
            "made:16 error:busy: too many terminals are open in this chat");
  EXPECT_EQ(asker->asked().size(), 16u);
  registry->close(key);
  wait_closed(key);

  // A released place is taken again.
  auto again = start();
  wait_status(again, "ready");
  // One answer more than before, for the terminal that takes the released place.
  for (int i = 0; i < 17; ++i) asker->then(PermissionDecision::allow_once);
  EXPECT_EQ(run(again, R"({"command":"true","count":17,"swap":true})"),
            "made:16 error:busy: too many terminals are open in this chat");
  registry->close(again);
  wait_closed(again);

  auto other = start();
  wait_status(other, "ready");
  asker->then(PermissionDecision::allow_once);
  // The agent asked for 10 bytes, but J8 keeps at least 1024, so 1024 of the 2000 are left and the
  // output is marked as cut.
  EXPECT_EQ(run(other, R"({"command":"sh","args":["-c","head -c 2000 /dev/zero | tr '\\0' a"],"outputByteLimit":10})"),
            "exit:0 len:1024 trunc:true out:" + std::string(1024, 'a') + " after:not_found: no such terminal");
  // A limit above 1 MiB is 1 MiB; the most recent bytes stay.
  asker->then(PermissionDecision::allow_once);
  // Of 2000000 bytes the last 1048576 are kept: all 1000000 b and the 48576 a before them.
  EXPECT_EQ(run(other, R"({"command":"sh","args":["-c","head -c 1000000 /dev/zero | tr '\\0' a; head -c 1000000 /dev/zero | tr '\\0' b"],"outputByteLimit":5000000,"brief":true})"),
            "exit:0 len:1048576 trunc:true out:a=48576 b=1000000 ends:b after:not_found: no such terminal");
}

// The kill switch ends the chat's commands with its agent.
TEST_F(AcpTerminals, KillSwitchEndsCommands) {
  auto key = start();
  wait_status(key, "ready");
  asker->then(PermissionDecision::allow_once);
  const auto after = events(key).back().seq;
  // The shell writes its own process id and then becomes sleep through exec, so the number in the
  // file stays that of the running command.
  registry->prompt(key, R"(termjson {"command":"sh","args":["-c","echo $$ > cmd.pid; exec sleep 300"]})", {});
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(work() / "cmd.pid") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // The shell creates the file before it writes the number, so the file may exist while still
  // empty; the pause lets the number arrive.
  std::this_thread::sleep_for(100ms);
  pid_t pid = 0;
  std::ifstream(work() / "cmd.pid") >> pid;
  ASSERT_GT(pid, 0);
  registry->stop_all();
  wait_for(key, [](const auto& e) { return e.template as<ev::Error>() != nullptr; }, after);
  // Signal 0 sends nothing and only tells whether the process still exists. The process may take a
  // moment to vanish, hence the wait.
  until = std::chrono::steady_clock::now() + 10s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0);
}

// The shell puts a sleep in the background and waits for it. Killing the shell alone would leave
// that sleep running, so its end proves that the whole process group got the signal.
TEST_F(AcpTerminals, KillEndsTheWholeGroup) {
  auto key = start();
  wait_status(key, "ready");
  const auto pidfile = work() / "grandchild.pid";
  asker->then(PermissionDecision::allow_once);
  // The shell's $! is the id of the background process, so the file names the grandchild and not
  // the shell.
  const std::string out = run(key, R"({"command":"sh","args":["-c","sleep 300 & echo $! > grandchild.pid; wait"],"kill":true})");
  // Compares only the beginning, since the command's end by the signal is what matters here.
  EXPECT_EQ(out.rfind("exit:SIGKILL", 0), 0u) << out;
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (::kill(grandchild, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(grandchild, 0), 0);
}

}  // namespace
}  // namespace j8::acp
