// The commands an agent runs through J8 ("terminals" without a screen):
// each found on the search path and started as an agent process (its own
// process group), its standard output and error kept together in one
// bounded text (the oldest text goes first), its exit status published
// once by its watcher. A stop ends the group, and the process itself when
// the group has not ended within 2 s. A chat has at most 16; the count and
// the insertion are one step under the lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/async/sync.hpp"
#include "j8-acp/proc/agent_process.hpp"

namespace j8::acp {

inline constexpr std::size_t kMaxTerminals = 16;
inline constexpr std::size_t kTerminalOutputDefault = 1048576;
inline constexpr std::size_t kTerminalOutputMin = 1024;
inline constexpr auto kTerminalStopGrace = std::chrono::seconds(2);

struct TerminalExit {
  std::optional<std::int64_t> code;
  std::optional<std::string> signal;  // "SIGKILL"
};

struct TerminalSnapshot {
  std::string output;
  bool truncated = false;
  std::optional<TerminalExit> exit;
};

// Unasked, an agent's command gets only these of its own variables.
bool is_allowed_command_variable(std::string_view name);
// PATH, BASH_ENV, NODE_OPTIONS, LD_*, DYLD_*: never set.
bool is_refused_command_variable(std::string_view name);

class AgentTerminalTable {
 public:
  struct Spec {
    std::string command;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> path_value;  // the PATH of the request's environment
    std::size_t output_limit = kTerminalOutputDefault;
    std::optional<std::string> chat;  // the chat's key, for the process mark
  };
  ~AgentTerminalTable();

  // Holds one of the 16 places until create or give_back; false when full.
  bool reserve();
  void give_back();
  // Starts the command in a reserved place: its id, or the failure text.
  std::variant<std::string, std::string> create(const Spec& spec);
  std::optional<TerminalSnapshot> snapshot(const std::string& id) const;
  // Waits for the end of the command; nothing for an unknown id.
  boost::asio::awaitable<std::optional<TerminalExit>> wait_for_exit(const std::string& id);
  // Stops the command, keeping the terminal; later stops change nothing.
  bool kill(const std::string& id);
  void release(const std::string& id);
  // The chat's end: every command's group ended at once, the table empty.
  void close_all();

  struct Entry;

 private:
  mutable std::mutex m_;
  std::size_t reserved_ = 0;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

boost::json::object terminal_output_answer(const TerminalSnapshot& s);

}  // namespace j8::acp
