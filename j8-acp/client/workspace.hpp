// The working folder of a chat. Every file the agent reads or writes through
// J8 passes the chat's file rules, and the path they grant is then reached
// one folder at a time, never through a link: the file opened is the one
// checked, and a link swapped in after the check makes the access fail.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fs/fd.hpp"
#include "j8-acp/fsrules/fs_rules.hpp"

namespace j8::acp {

inline constexpr std::size_t kAgentFileMax = 8388608;

struct WorkspacePath {
  std::vector<std::string> parts;  // below the root, no "." or ".."
  std::string display;             // the absolute path as text
};

class Workspace {
 public:
  // The rules' failure text when the folder cannot be used.
  static std::variant<Workspace, std::string> open(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& refused);
  const std::filesystem::path& root() const { return rules_.root(); }
  const FsRules& rules() const { return rules_; }

  // The path as the file rules grant it, or their refusal; a write to a
  // link is refused.
  std::variant<WorkspacePath, std::string> resolve(std::string_view path, bool write) const;
  bool is_plain_write(std::string_view path) const { return rules_.is_plain_workspace_write(path); }
  // The text, or "io: …", "bad_request: not a file", "forbidden: …".
  std::variant<std::string, std::string> read_text(const WorkspacePath& p) const;
  // Replaces the file by a new one of that name (its mode kept), so that
  // no other name of the old file changes. Nothing on success, else the
  // failure text.
  std::optional<std::string> write_text(const WorkspacePath& p, std::string_view content) const;

 private:
  Workspace(FsRules rules, fs::Fd fd) : rules_(std::move(rules)), fd_(std::move(fd)) {}
  std::filesystem::path full_path(const WorkspacePath& p) const;
  std::variant<fs::Fd, std::string> open_at(const WorkspacePath& p, int flags, mode_t mode) const;
  FsRules rules_;
  fs::Fd fd_;
};

// The lines [line, line + limit) of a text (line counts from 1; 0 is 1).
std::string select_lines(std::string_view text, std::optional<std::uint64_t> line, std::optional<std::uint64_t> limit);

}  // namespace j8::acp
