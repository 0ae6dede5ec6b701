// Finding a command, the error tail and the output lines of an agent's
// program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/async/runtime.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "j8-acp/proc/agent_process.hpp"

namespace j8::acp {
namespace {

TEST(AgentProcess, ResolveProgram) {
  fs::test::TempDir t;
  const auto a = t.path() / "a", b = t.path() / "b";
  std::filesystem::create_directories(a / "tool.d");
  std::filesystem::create_directories(b / "sub");
  std::ofstream(b / "tool") << "#!/bin/sh\n";
  std::ofstream(a / "other") << "";
  std::ofstream(b / "sub/run") << "";
  std::filesystem::create_symlink(b / "tool", a / "linked");
  const std::string search = a.string() + "::" + b.string();
  struct Case {
    std::string name;
    std::optional<std::string> search;
    std::filesystem::path base;
    std::optional<std::filesystem::path> found;
  };
  const Case cases[] = {
      {"", search, {}, std::nullopt},
      {"tool", search, {}, b / "tool"},           // the empty entry is skipped
      {"other", search, {}, a / "other"},         // the first folder that has it
      {"linked", search, {}, a / "linked"},       // a link to a file counts
      {"tool.d", search, {}, std::nullopt},       // a folder does not
      {"nothing", search, {}, std::nullopt},
      {"sub/run", search, b, b / "sub/run"},      // a path is never searched
      {"sub/run", search, a, std::nullopt},
      {(b / "tool").string(), std::string(""), {}, b / "tool"},
      {(a / "tool").string(), search, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_program(c.name, c.search, c.base), c.found) << c.name;
  EXPECT_EQ(resolve_program("sh", std::nullopt), resolve_program("sh", std::string(std::getenv("PATH"))));
}

TEST(AgentProcess, ErrorTail) {
  StderrTail tail;
  tail.add_line("first \t\r");
  EXPECT_EQ(tail.text(), "first\n");
  for (int i = 0; i < 10000; ++i) tail.add_line("x");
  EXPECT_LE(tail.text().size(), kStderrTailMax);
  EXPECT_GE(tail.text().size(), kStderrTailKept);
  EXPECT_EQ(tail.text().find("first"), std::string::npos);
  EXPECT_EQ(tail.text().substr(tail.text().size() - 4), "x\nx\n");
  // A cut inside a character moves on to the next one.
  StderrTail wide;
  wide.add_line(std::string(500, 'a'));
  std::string euros;
  for (int i = 0; i < 1667; ++i) euros += "\u20ac";
  wide.add_line(euros);
  wide.add_line(std::string(600, 'z'));
  // 6,104 bytes: the cut at 2,104 falls one byte into a euro sign.
  EXPECT_EQ(wide.text(), euros.substr(1605) + "\n" + std::string(600, 'z') + "\n");
}

TEST(AgentProcess, OutputLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"a\r\nb\n"}, {"a", "b"}},
      {{"a\n\nb"}, {"a", "", "b"}},
      {{"a\nc\r"}, {"a", "c\r"}},  // the last line stays as it is
      {{"x", "y\n", "\xff\n"}, {"xy", "\xef\xbf\xbd"}},
      {{"\n"}, {""}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    LineSplitter split;
    std::vector<std::string> got;
    for (const auto& ch : c.chunks) split.feed(ch, [&](std::string l) { got.push_back(std::move(l)); });
    if (auto last = split.end()) got.push_back(*last);
    EXPECT_EQ(got, c.lines);
  }
}

// The reader over a real pipe: a line over 32 MiB is dropped whole and the
// next one arrives; closing the receiving end stops the reader.
TEST(AgentProcess, OutputLinesOverAPipe) {
  async::Runtime rt;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto ch = std::make_shared<async::Channel<std::string>>(0);
  async::spawn(read_agent_output_lines(fds[0], ch));
  std::thread writer([w = fds[1]] {
    std::string big(kAgentLineMax + 1, 'z');
    big += "\nnext\n";
    for (std::string_view rest = big; !rest.empty();) {
      ssize_t n = ::write(w, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(w);
  });
  auto first = rt.block_on(ch->receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "next");
  EXPECT_FALSE(rt.block_on(ch->receive()));
  writer.join();

  ASSERT_EQ(::pipe(fds), 0);
  auto closed = std::make_shared<async::Channel<std::string>>(0);
  closed->close();
  async::Event ended;
  async::spawn([](int fd, std::shared_ptr<async::Channel<std::string>> c, async::Event& e) -> boost::asio::awaitable<void> {
    co_await read_agent_output_lines(fd, c);
    e.set();
  }(fds[0], closed, ended));
  ASSERT_EQ(::write(fds[1], "a\n", 2), 2);
  rt.block_on(ended.wait());
  ::close(fds[1]);
}

}  // namespace
}  // namespace j8::acp
