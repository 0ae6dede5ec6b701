/*
 * Checks which reason secret_file_reason gives for a path, or that it gives none, from one table
 * of paths. The paths are plain text: the test creates nothing on disk. The rows show that letter
 * case and the kind of slash don't matter, and that a credential directory counts by itself as
 * well as for what lies in it.
 */
#include "remote/shared/j8-agentkit/src/secret_names.hpp"

#include <gtest/gtest.h>

namespace j8::agentkit {
namespace {

TEST(SecretFileReason, Table) {
  struct Case {
    std::string_view path;
    // Empty when no rule applies. The folder can decide: config.json is an agent login store under
    // .copilot but has no reason under project.
    std::optional<std::string_view> reason;
  } cases[] = {
      {"C:/Users/a/.SSH/known_hosts", "credential directory"},
      {"/home/a/.ssh/known_hosts", "credential directory"},
      {"C:\\Users\\a\\.ssh\\config", "credential directory"},
      {"C:/Users/a/.ssh", "credential directory"},
      {"C:/Users/a/.ssh/_", "credential directory"},
      {"C:/Users/a/.config/gh/hosts.yml", "credential directory"},
      {"/home/a/.config/gh", "credential directory"},
      {"C:/Users/a/AppData/Roaming/GitHub CLI/hosts.yml", "credential file name"},
      {"C:/Users/a/.claude/.credentials.json", "credential file prefix"},
      {"/home/a/credentials.json", "secret-looking file name"},
      {"/home/a/.aws2/credentials", "credential file name"},
      {"/home/a/.codex/auth.json", "credential file name"},
      {"/home/a/id_rsa.pub", "credential file prefix"},
      {"/home/a/server.PEM", "key or certificate file"},
      {"/home/a/tokenizer.json", "secret-looking file name"},
      {"/home/a/.env", "credential file name"},
      {"/home/a/.env.local", "credential file prefix"},
      {"/home/a/authors.txt", "credential file prefix"},
      {"C:/Users/a/.copilot/config.json", "agent login store"},
      {"/home/a/.config/github-copilot/x/apps.json", "agent login store"},
      {"C:/Users/a/project/config.json", std::nullopt},
      {"/home/a/.claude/settings.json", std::nullopt},
      {"/home/a/key", std::nullopt},
      {"/home/a/.gnupg", "credential directory"},
      {"/home/a/x/../.kube/config", "credential directory"},
      {"C:/", std::nullopt},
      {"/", std::nullopt},
      {"\\\\?\\C:\\Users\\a\\.docker\\config.json", "credential directory"},
      {"/home/a/API_KEY.txt", "secret-looking file name"},
      {"/home/a/.PASSWORD-STORE/x", "credential directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Compares the exact reason, so it also fixes which rule answers: `.env` gives the file name
    // reason, `.env.local` the prefix one.
    EXPECT_EQ(secret_file_reason(c.path), c.reason);
  }
}

}  // namespace
}  // namespace j8::agentkit
