// A chat's file-system rules: whether the agent may touch a path at all.
// They keep it inside the chat's working folder and away from credentials,
// J8's own data, start-up folders, shell start-up files, git hooks and
// config, and files that look secret. Read-only once made; checks only read
// metadata. Refusals are texts that begin with the error kind and a colon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text/ascii.hpp"

namespace j8::acp {

class FsRules {
 public:
  // The rules, or "bad_request: the working folder …".
  static std::variant<FsRules, std::string> make(std::string_view folder, const std::vector<std::string>& refused);

  const std::filesystem::path& root() const { return root_; }

  // The resolved path to use for the access (links followed; a new file of
  // a write is its resolved folder joined with its name), or the refusal.
  std::variant<std::filesystem::path, std::string> check_agent_fs_access(std::string_view path, bool write) const;

  // True when the agent may write there and the write touches no agent
  // configuration, nothing that decides which code runs, and no file with
  // more than one name.
  bool is_plain_workspace_write(std::string_view path) const;

 private:
  FsRules(std::filesystem::path root, std::vector<std::filesystem::path> refused)
      : root_(std::move(root)), refused_(std::move(refused)) {}
  std::filesystem::path root_;
  std::vector<std::filesystem::path> refused_;
};

// The number of names of the regular file at `path` (not following a link
// there); 0 when it is no regular file.
std::uint64_t hard_links_of(const std::filesystem::path& path);

// Each path in its canonical form (links resolved); one that cannot be
// resolved stays as it is.
std::vector<std::filesystem::path> canonical_paths(const std::vector<std::string>& paths);

using text::has_component_run;
// The components beyond the rules' refusals that keep a write from being
// plain: agents' settings folders, workflows, editor tasks, hooks, .git.
bool is_plain_write_components(const std::vector<std::string>& parts);

}  // namespace j8::acp
