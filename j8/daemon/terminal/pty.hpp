// A shell started in a pseudo-terminal of its own, and the handle through
// which a session drives it. Every failure of the start is an ApiError with
// the text the caller sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/terminal/pump.hpp"

namespace j8::daemon::terminal {

struct TerminalSpec {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;  // used when it names a folder
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// Owned by one session. Dropping it closes both queues and the master side
// and ends the shell's whole session; the threads then end on their own.
class TerminalHandle {
 public:
  TerminalHandle(int master, std::shared_ptr<ShellProcess> shell, std::shared_ptr<ChunkQueue> output,
                 std::shared_ptr<ChunkQueue> input, std::shared_ptr<ExitQueue> exit,
                 std::shared_ptr<DirectOutput> direct);
  ~TerminalHandle();
  TerminalHandle(const TerminalHandle&) = delete;
  TerminalHandle& operator=(const TerminalHandle&) = delete;

  std::uint32_t pid() const;
  ChunkQueue& output() { return *output_; }
  ChunkQueue& input() { return *input_; }
  DirectOutput& direct_output() { return *direct_; }
  // Hands the caller's keystrokes to the shell: written at once while the
  // writer thread has nothing queued (no thread wake-up on the echo's
  // road), else queued for it. False once the input has ended.
  boost::asio::awaitable<bool> send_input(Chunk chunk);
  // The shell's exit code, when it comes within `limit`.
  boost::asio::awaitable<std::optional<std::uint32_t>> exit_code(std::chrono::steady_clock::duration limit);
  // A refusal is only logged.
  void resize(std::uint16_t cols, std::uint16_t rows);
  // Hangs up the shell's session; SIGKILL follows after the grace.
  void kill();

 private:
  std::mutex master_mu_;
  int master_;
  std::shared_ptr<ShellProcess> shell_;
  std::shared_ptr<ChunkQueue> output_;
  std::shared_ptr<ChunkQueue> input_;
  std::shared_ptr<ExitQueue> exit_;
  std::shared_ptr<DirectOutput> direct_;
};

std::unique_ptr<TerminalHandle> start_terminal(const TerminalSpec& spec);

}  // namespace j8::daemon::terminal
