// A running agent program: its own process group, piped standard input,
// output and error. Only one writer at a time reaches standard input (an
// async lock), so protocol lines never interleave. The error output is kept
// (its last 64 KiB) for the report of an unexpected end.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"
#include "base/process/process.hpp"

namespace j8::acp {

inline constexpr std::size_t kAgentLineMax = 33554432;  // longer lines are dropped
inline constexpr std::size_t kStderrKept = 65536;

struct AgentSpawn {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::optional<std::string> path_value;  // PATH for the agent
  std::vector<std::pair<std::string, std::string>> env_add;
  std::vector<std::string> env_remove;
};

class AgentProcess {
 public:
  // Throws process::SpawnError with the text the chat shows.
  static std::shared_ptr<AgentProcess> spawn(const AgentSpawn& spec);
  ~AgentProcess();

  // One line (a line feed is added). False when the agent's input is gone.
  boost::asio::awaitable<bool> write_line(std::string line);
  // The output's lines in order; the channel closes when the output ends.
  // Only the first call gets the lines.
  std::shared_ptr<async::Channel<std::string>> output_lines();
  std::string captured_error_output() const;
  // Ends the whole group (SIGKILL) and reaps the child.
  void kill();
  pid_t pid() const { return pid_; }

 private:
  AgentProcess() = default;
  process::Child child_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  async::Mutex write_lock_;
  mutable std::mutex m_;
  std::string stderr_;
  bool output_taken_ = false;
  bool killed_ = false;
};

// Splits a stream's bytes into lines: a carriage return before the line
// feed goes, bytes that are not UTF-8 are replaced, lines longer than `max`
// are dropped whole.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max = kAgentLineMax) : max_(max) {}
  template <class Fn>
  void feed(std::string_view chunk, Fn&& on_line) {
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!dropping_) {
        if (line_.size() + part.size() > max_) {
          dropping_ = true;
          line_.clear();
        } else {
          line_.append(part);
        }
      }
      if (nl == std::string_view::npos) return;
      if (!dropping_) on_line(finish());
      line_.clear();
      dropping_ = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line when the stream ended without a line feed.
  std::optional<std::string> end();

 private:
  std::string finish();
  std::size_t max_;
  std::string line_;
  bool dropping_ = false;
};

}  // namespace j8::acp
