/*
 * Checks the on-disk session journal: a SessionJournal is created or opened by key in a temporary
 * folder, events are appended, and the outcome is read back as raw file lines, through
 * replay_since or with read_session_journal. Events get rising numbers from 1, and summary lines
 * stand between them in the same file. Pieces of one message wait unnumbered until another event
 * or flush_pending pushes them out, so a test that ends on text must flush before it looks at the
 * file. close() adds a last "closed" status if none was recorded, which is why some counts are one
 * higher than the events appended.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/tests/temp_dir.hpp"
#include "j8-acp/journal/session_journal.hpp"

namespace j8::acp {
namespace {

namespace ev = records::event;
using records::AgentEvent;

// A chat at its very start. The title, the state and the live flag are the values that later tests
// watch change or stay.
records::SessionSummary new_summary(std::string key) {
  records::SessionSummary s;
  s.key = std::move(key);
  s.provider_id = "scripted";
  s.provider_name = "Scripted";
  s.kind = records::AgentKind::acp;
  s.cwd = "/tmp";
  s.title = "New chat";
  s.created_at = s.updated_at = unix_millis_now();
  s.device = "box";
  s.live = true;
  s.state = "starting";
  return s;
}

// Splits at "\n" only, with the file opened as binary: a "\r" stays in its line, and an unfinished
// last line is returned like the others.
std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns what the command wrote to its standard output. The exit status is dropped, so a command
// that fails shows up as text that does not match.
std::string run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

AgentEvent text(std::string id, std::string t) { return AgentEvent{ev::Text{std::move(id), std::move(t)}}; }
AgentEvent tool(std::string id) {
  ev::Tool t;
  t.id = std::move(id);
  return AgentEvent{std::move(t)};
}

// Takes what is queued now and does not wait for more. Lagged notices are dropped, so the size of
// the result counts only real events.
std::vector<records::Stamped> drain(EventReceiver& r) {
  std::vector<records::Stamped> out;
  while (auto item = r.try_receive()) {
    if (auto* s = std::get_if<records::Stamped>(&*item)) out.push_back(std::move(*s));
  }
  return out;
}

// gtest builds a new fixture for each test, so keys never meet between tests. The folder must stay
// declared after dir: its initializer uses dir.path(), and it is destroyed before the directory
// is.
class Journal : public ::testing::Test {
 protected:
  fs::test::TempDir dir;
  std::shared_ptr<const SessionsFolder> folder = SessionsFolder::open(dir.path() / "acp-sessions");
  std::filesystem::path file(const std::string& key) { return folder->file_path(journal_file_name(key)); }
};

TEST_F(Journal, NewChatMergesAndNumbersAndJqReadsIt) {
  auto j = SessionJournal::create(folder, new_summary("k1"));
  ASSERT_EQ(file_lines(file("k1")).size(), 1u);
  // rfind with position 0 can only match at the very start, so a result of 0 means "begins with".
  // The other tests use the same idiom.
  EXPECT_EQ(file_lines(file("k1"))[0].rfind(R"({"summary":{"key":"k1",)", 0), 0u);

  // Nine appends become six numbers. The three "m1" texts join to "abc" as 1, and the tool is 2.
  // "x" and "y" share the id m2 but differ in kind, so they stay apart as 3 and 4. The users u1
  // and u2 differ in id, while the two u2 parts join to "ab" as 6.
  j.append(text("m1", "a"));
  j.append(text("m1", "b"));
  j.append(text("m1", "c"));
  j.append(tool("c1"));
  j.append(text("m2", "x"));
  j.append(AgentEvent{ev::Thought{"m2", "y"}});
  j.append(AgentEvent{ev::User{"u1", "hi", 1}});
  j.append(AgentEvent{ev::User{"u2", "a", std::nullopt}});
  j.append(AgentEvent{ev::User{"u2", "b", std::nullopt}});
  // The last u2 text is still waiting here. The argument true writes it out whatever its age;
  // without this call the sixth line would be missing.
  j.flush_pending(true);

  // jq reads the journal: one object a line, seq rising from 1.
  EXPECT_EQ(run("jq -c 'select(.seq) | [.seq, .event.t, (.event.text // .event.id)]' " + file("k1").string()),
            "[1,\"text\",\"abc\"]\n[2,\"tool\",\"c1\"]\n[3,\"text\",\"x\"]\n[4,\"thought\",\"y\"]\n"
            "[5,\"user\",\"hi\"]\n[6,\"user\",\"ab\"]\n");
  EXPECT_EQ(j.last_seq(), 6u);
}

TEST_F(Journal, PendingTextWaitsUntilOldEnough) {
  auto j = SessionJournal::create(folder, new_summary("k2"));
  j.append(text("m", "a"));
  // With false, only text older than kPendingAge is written. A number is given when the text
  // leaves the waiting state, so last_seq is still 0.
  j.flush_pending(false);
  EXPECT_EQ(j.last_seq(), 0u);
  std::this_thread::sleep_for(kPendingAge + std::chrono::milliseconds(5));
  j.flush_pending(false);
  EXPECT_EQ(j.last_seq(), 1u);
}

TEST_F(Journal, StoredTextsAreCut) {
  auto j = SessionJournal::create(folder, new_summary("k3"));
  ev::Tool t;
  t.id = "c";
  // Each limit is tried at its edge: 40000 bytes of terminal output pass and 40001 are cut. The
  // third output is also 40001 bytes, but a cut at 40000 would split the two-byte character, so it
  // falls back to 39999 and reports 2 bytes. An image above 2000000 bytes is replaced as a whole
  // by a text, and the two sides of a diff are measured separately.
  t.content = std::vector<records::ToolContent>{
      {records::content::Terminal{std::string(40000, 'a'), 0}},
      {records::content::Terminal{std::string(40001, 'a'), std::nullopt}},
      {records::content::Terminal{std::string(39999, 'a') + "\xc3\xa9", std::nullopt}},
      {records::content::Image{"image/png", std::string(2000001, 'A')}},
      {records::content::Image{"image/png", std::string(2000000, 'A')}},
      {records::content::Diff{"p", std::string(200001, 'o'), std::string(200000, 'n')}},
  };
  j.append(AgentEvent{t});
  auto replay = j.replay_since(0);
  ASSERT_EQ(replay.events.size(), 1u);
  const auto& c = *replay.events[0].event.as<ev::Tool>()->content;
  EXPECT_EQ(std::get<records::content::Terminal>(c[0].value).output.size(), 40000u);
  EXPECT_EQ(std::get<records::content::Terminal>(c[1].value).output,
            std::string(40000, 'a') + "… [1 more bytes not shown]");
  EXPECT_EQ(std::get<records::content::Terminal>(c[2].value).output,
            std::string(39999, 'a') + "… [2 more bytes not shown]");
  EXPECT_EQ(std::get<records::content::Text>(c[3].value).text, kImageTooLarge);
  EXPECT_EQ(std::get<records::content::Image>(c[4].value).data.size(), 2000000u);
  const auto& d = std::get<records::content::Diff>(c[5].value);
  // The notice comes on top of the 200000 bytes that are kept, so a cut text ends up slightly
  // longer than its limit.
  EXPECT_EQ(*d.old_text, std::string(200000, 'o') + "… [1 more bytes not shown]");
  EXPECT_EQ(d.new_text.size(), 200000u);
}

TEST_F(Journal, SummaryFollowsEvents) {
  auto j = SessionJournal::create(folder, new_summary("k4"));
  ev::Meta blank;
  // A title of spaces alone counts as no title. It changes nothing in the summary, so it adds no
  // summary line to the count at the end either.
  blank.title = "   ";
  j.append(AgentEvent{blank});
  EXPECT_EQ(j.summary().title, "New chat");
  ev::Meta m;
  m.title = std::string(121, 't');
  m.agent_session_id = "sess-1";
  m.cwd = "/elsewhere";
  j.append(AgentEvent{m});
  EXPECT_EQ(j.summary().title, std::string(120, 't') + "… [1 more bytes not shown]");
  EXPECT_EQ(j.summary().agent_session_id, "sess-1");
  // Title and session id are taken from a Meta event, but the working folder stays the one the
  // chat was created with.
  EXPECT_EQ(j.summary().cwd, "/tmp");
  j.append(records::status_event("ready"));
  EXPECT_EQ(j.summary().state, "ready");

  // The first call claims the turn and the second is refused while it runs. An Error event leaves
  // the claim in place; only the TurnEnd below releases it.
  ASSERT_TRUE(j.try_begin_turn());
  EXPECT_FALSE(j.try_begin_turn());
  j.append(AgentEvent{ev::Error{"oops", false}});
  EXPECT_TRUE(j.busy());
  j.append(AgentEvent{ev::TurnEnd{"end_turn"}});
  EXPECT_FALSE(j.busy());

  // A summary line only when something but updatedAt changed, and at a turn's end.
  const auto lines = file_lines(file("k4"));
  std::size_t summaries = 0;
  for (const auto& l : lines) summaries += l.rfind("{\"summary\"", 0) == 0;
  EXPECT_EQ(summaries, 4u);  // create, title and session id, ready, turn end
}

TEST_F(Journal, CloseEndsEverything) {
  auto j = SessionJournal::create(folder, new_summary("k5"));
  // Taken before the status is appended, so the "closed" event reaches this receiver live and not
  // as part of the replay.
  auto replay = j.replay_since(0);
  j.append(records::status_event("closed"));
  auto final_summary = j.close();
  EXPECT_FALSE(final_summary.live);
  EXPECT_EQ(final_summary.state, "closed");
  // Text after the close must leave no line, and a second close must add neither a status nor a
  // summary.
  j.append(text("m", "late"));
  j.close();
  const auto lines = file_lines(file("k5"));
  // summary, the one "closed" status, the summary it changed, the forced
  // summary of the close; nothing after
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind(R"({"seq":1,"event":{"t":"status","state":"closed"}})", 0), 0u);
  EXPECT_NE(lines[3].find(R"("live":false)"), std::string::npos);
  EXPECT_EQ(drain(replay.receiver).size(), 1u);
  EXPECT_FALSE(replay.receiver.try_receive());
  // A subscription made after the close is at its end from the start, so its reader does not wait
  // for events that cannot come.
  EXPECT_TRUE(j.replay_since(1).receiver.at_end());
}

TEST_F(Journal, ReadingSkipsWhatDoesNotRead) {
  const std::string summary = records::write_summary_line(new_summary("k6"));
  {
    // The inner block closes the stream, which puts the bytes in the file before it is read. Of
    // the five event lines two count: the repeated number 1 loses to the first one, the line that
    // is not JSON and the cut last line are skipped, and the "\r" before a line end does no harm.
    std::ofstream out(file("k6"), std::ios::binary);
    out << summary << "\n"
        << R"({"seq":1,"event":{"t":"text","id":"a","text":"1"}})" << "\n"
        << R"({"seq":1,"event":{"t":"text","id":"a","text":"again"}})" << "\n"
        << "not json\n"
        << R"({"seq":2,"event":{"t":"text","id":"a","text":"2"}})" << "\r\n"
        << R"({"seq":3,"event":{"t":"te)";
  }
  auto stored = read_session_journal(*folder, "k6");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->events.size(), 2u);
  EXPECT_EQ(stored->events[0].event.as<ev::Text>()->text, "1");
  EXPECT_EQ(stored->last_seq, 2u);

  { std::ofstream(file("k7"), std::ios::binary) << R"({"seq":1,"event":{"t":"meta"}})" << "\n"; }
  // Events without a summary line are not a journal, and a key that points out of the folder is
  // refused even though k6 itself reads well.
  EXPECT_FALSE(read_session_journal(*folder, "k7"));
  EXPECT_FALSE(read_session_journal(*folder, "../k6"));
}

// A daemon killed in the middle of a line: the next run reads the lines
// before the cut, and its own events start on a line of their own.
TEST_F(Journal, WriterKilledMidLine) {
  // The child dies by SIGKILL, so no destructor or buffer flush runs in it. The ten tool lines can
  // be found later only if each append had already handed its line to the system.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto j = SessionJournal::create(folder, new_summary("k8"));
    for (int i = 0; i < 10; ++i) j.append(tool("c" + std::to_string(i)));
    int fd = ::open(file("k8").c_str(), O_WRONLY | O_APPEND);
    const char half[] = R"({"seq":11,"event":{"t":"to)";
    // The size less one leaves out the terminating zero. The exit codes 3 and 2 end the child
    // without a signal, which the check of WIFSIGNALED then reports.
    if (::write(fd, half, sizeof half - 1) < 0) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  auto j = SessionJournal::open(folder, "k8");
  ASSERT_TRUE(j);
  // The half line carried the number 11 but does not count, so the next event takes 11.
  EXPECT_EQ(j->last_seq(), 10u);
  j->append(tool("after"));
  j->close();
  auto stored = read_session_journal(*folder, "k8");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->events.size(), 12u);  // ten, the new one, the status "closed"
  EXPECT_EQ(stored->events[10].seq, 11u);
  EXPECT_EQ(stored->events[10].event.as<ev::Tool>()->id, "after");
}

TEST_F(Journal, CompactionKeepsNumbers) {
  auto j = SessionJournal::create(folder, new_summary("k9"));
  j.set_compaction(4096, 2048);
  // 200 tools and a turn end after every tenth make 220 events, enough to pass the small limits
  // set above.
  for (int i = 0; i < 200; ++i) {
    j.append(tool("call-" + std::to_string(i)));
    if (i % 10 == 9) j.append(AgentEvent{ev::TurnEnd{"end_turn"}});
  }
  const auto lines = file_lines(file("k9"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("{\"summary\"", 0), 0u);
  auto stored = read_session_journal(*folder, "k9");
  ASSERT_TRUE(stored);
  EXPECT_LT(stored->events.size(), 100u);
  EXPECT_EQ(stored->last_seq, 220u);
  // Compaction drops events from the old end only. With fewer than 100 left and the last one at
  // 220, the first kept number is 122 or higher, and no number between them is missing.
  for (std::size_t i = 1; i < stored->events.size(); ++i) {
    EXPECT_EQ(stored->events[i].seq, stored->events[i - 1].seq + 1);
  }
  // The backlog and the feed keep everything.
  EXPECT_EQ(j.replay_since(0).events.size(), 220u);
  j.close();
  auto again = SessionJournal::open(folder, "k9");
  ASSERT_TRUE(again);
  again->append(tool("next"));
  EXPECT_EQ(again->last_seq(), 222u);  // 221 was the status "closed"
  // Only the journal's own file mode: private.
  EXPECT_EQ(std::filesystem::status(file("k9")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(Journal, ReplayReadsOlderEventsFromTheFile) {
  {
    auto j = SessionJournal::create(folder, new_summary("ka"));
    // The journal is closed and opened again below, so the new object can know these events only
    // from the file.
    for (int i = 0; i < 9100; ++i) j.append(tool(std::to_string(i)));
    j.close();
  }
  auto j = SessionJournal::open(folder, "ka");
  ASSERT_TRUE(j);
  auto r = j->replay_since(100);
  ASSERT_EQ(r.events.size(), 9001u);  // 101 .. 9100 and the status "closed"
  EXPECT_EQ(r.events.front().seq, 101u);
  // Asking from the last number replays nothing but still subscribes, so the event appended next
  // arrives at the receiver.
  auto none = j->replay_since(j->last_seq());
  EXPECT_TRUE(none.events.empty());
  j->append(tool("live"));
  auto got = drain(none.receiver);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 9102u);
}

// Replays taken while another thread appends: every subscriber sees each
// number once, with no gap between the replayed and the live events.
TEST_F(Journal, ReplayRacingAppends) {
  auto j = SessionJournal::create(folder, new_summary("kb"));
  constexpr int kEvents = 20000;
  // Set after the last append, so a reader that sees true can take last_seq as final.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kEvents; ++i) j.append(tool(std::to_string(i)));
    done = true;
  });
  int rounds = 0;
  do {
    // Starting at half of the current numbers gives a replayed part to check as well as the change
    // to live events.
    const std::uint64_t since = j.last_seq() / 2;
    auto r = j.replay_since(since);
    std::uint64_t expect = since + 1;
    for (const auto& e : r.events) ASSERT_EQ(e.seq, expect++);
    for (;;) {
      auto item = r.receiver.try_receive();
      if (item) {
        // A subscriber that fell behind is told how many it lost, and the
        // next event is the one after them.
        if (auto* lag = std::get_if<Lagged>(&*item)) {
          // If 50 is expected and 10 were missed, the next event must be 60.
          expect += lag->missed;
          continue;
        }
        ASSERT_EQ(std::get<records::Stamped>(*item).seq, expect++);
        // Ends the round early, so that many subscriptions begin while the writer is still busy.
        if (expect > since + 600) break;
        continue;
      }
      // Reached only with an empty queue. The writer being done is not enough: the last number
      // must have been seen too, since events may have come in after the queue was tried.
      if (done && expect > j.last_seq()) break;
      std::this_thread::yield();
    }
    ++rounds;
  } while (!done || rounds < 3);
  writer.join();
  EXPECT_EQ(j.last_seq(), static_cast<std::uint64_t>(kEvents));
}

TEST_F(Journal, LinksAreNeverFollowed) {
  // A journal replaced by a link to another chat's file does not open or read.
  { auto j = SessionJournal::create(folder, new_summary("kc")); j.close(); }
  std::filesystem::create_symlink(file("kc"), file("kd"));
  // The whole read, the open and the summary-only read must each refuse the link by themselves.
  EXPECT_FALSE(read_session_journal(*folder, "kd"));
  EXPECT_FALSE(SessionJournal::open(folder, "kd"));
  EXPECT_FALSE(read_journal_summary(*folder, "kd"));
  // A new chat never writes through a link planted at its name.
  std::filesystem::create_symlink(dir.path() / "outside", file("ke"));
  // The link's target does not exist, so an open that followed it would create "outside".
  // ADD_FAILURE is reached only if create does not throw.
  try {
    SessionJournal::create(folder, new_summary("ke"));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot store the session: ", 0), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside"));
  // A FIFO in a journal's place does not hold the reader.
  ASSERT_EQ(::mkfifo(file("kf").c_str(), 0600), 0);
  // An ordinary open of a FIFO for reading waits for a writer, and there is none here, so a reader
  // without protection would hang the test.
  EXPECT_FALSE(read_session_journal(*folder, "kf"));
}

}  // namespace
}  // namespace j8::acp
