// The git repository that holds a folder, found without running git, and
// its remote: a key that stays the same however the remote URL is written,
// and the GitHub repository name. Read through the safe-read rules only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"

namespace j8::agentkit {

inline constexpr std::string_view kGithubHost = "github.com";
inline constexpr std::string_view kAzureDevopsHost = "dev.azure.com";
inline constexpr std::string_view kAzureLegacyDomain = "visualstudio.com";

struct GitRepo {
  enum class Kind { plain, linked_worktree } kind = Kind::plain;
  std::filesystem::path work_tree;
  std::filesystem::path git_dir;  // a worktree's: the common git folder
  bool operator==(const GitRepo&) const = default;
};

struct GitIdentity {
  std::optional<std::string> remote_key;
  std::optional<std::string> repository;
  bool operator==(const GitIdentity&) const = default;
};

// The folder and at most 40 of its ancestors are looked at.
std::optional<GitRepo> find_git_repo(const AgentEnv& env, const std::filesystem::path& folder);
GitIdentity git_identity(const AgentEnv& env, const GitRepo& repo);

// origin, else upstream, else the first other remote's first url.
std::optional<std::string> read_remote_url(std::string_view config_text);
std::string remote_key(std::string_view url);
std::optional<std::string> github_repository(std::string_view url);
std::optional<std::string> azure_remote_key(std::string_view host, const std::vector<std::string>& segments);

}  // namespace j8::agentkit

template <>
struct j8::json::Record<j8::agentkit::GitIdentity> {
  using T = j8::agentkit::GitIdentity;
  static constexpr std::string_view name = "GitIdentity";
  static constexpr auto members =
      std::make_tuple(field("remoteKey", &T::remote_key), field("repository", &T::repository));
};
