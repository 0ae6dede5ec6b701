// The working folder of a chat. Every file the agent reads or writes through
// J8 is reached one folder at a time, never through a link, and the file
// opened is the one used: a link swapped in after a check cannot redirect
// the access.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fs/fd.hpp"

namespace j8::acp {

inline constexpr std::size_t kAgentFileMax = 8388608;

struct WorkspacePath {
  std::vector<std::string> parts;  // below the root, no "." or ".."
  std::string display;             // the absolute path as text
};

// True when a write there may go without asking in accept-edits mode: not
// in a folder or file that runs code or holds an agent's own settings.
bool is_plain_workspace_write(const std::vector<std::string>& parts);

// Components equal to the pattern at some place, ASCII case ignored.
bool path_has_component_run(const std::vector<std::string>& parts, const std::vector<std::string>& pattern);

class Workspace {
 public:
  // Nothing when the folder does not exist, is not a folder or is a link.
  static std::optional<Workspace> open(const std::filesystem::path& folder);
  const std::filesystem::path& root() const { return root_; }

  // The path (absolute, or relative to the root) inside the folder, or the
  // failure text of the file rules. `write` refuses the repository's own
  // folder ".git".
  std::variant<WorkspacePath, std::string> resolve(std::string_view path, bool write) const;
  // The text, or "io: …", "bad_request: not a file", "forbidden: …".
  std::variant<std::string, std::string> read_text(const WorkspacePath& p) const;
  // Nothing on success, else the failure text.
  std::optional<std::string> write_text(const WorkspacePath& p, std::string_view content) const;

 private:
  Workspace(std::filesystem::path root, fs::Fd fd) : root_(std::move(root)), fd_(std::move(fd)) {}
  std::variant<fs::Fd, std::string> open_at(const WorkspacePath& p, int flags, mode_t mode) const;
  std::filesystem::path root_;
  fs::Fd fd_;
};

// The lines [line, line + limit) of a text (line counts from 1; 0 is 1).
std::string select_lines(std::string_view text, std::optional<std::uint64_t> line, std::optional<std::uint64_t> limit);

}  // namespace j8::acp
