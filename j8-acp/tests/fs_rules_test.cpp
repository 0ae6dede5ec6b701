// The file rules on a real folder: what is refused, what is plain.
#include <gtest/gtest.h>

#include <fstream>

#include "base/fs/tests/temp_dir.hpp"
#include "j8-acp/fsrules/fs_rules.hpp"

namespace j8::acp {
namespace {

TEST(FsRules, Checks) {
  fs::test::TempDir t;
  // The rules answer with resolved paths. The root is resolved as well, or the expected texts
  // would differ where the temp folder lies behind a link.
  const auto root = std::filesystem::canonical(t.path());
  const std::string w = root.string();
  std::filesystem::create_directories(root / "src");
  std::filesystem::create_directories(root / "x/AppData/Roaming/J8");
  std::ofstream(root / "x/AppData/Roaming/J8/policy.json") << "{}";
  std::ofstream(root / "src/main.c") << "";
  for (const char* d : {".git/hooks", ".git/info", ".github/workflows", ".vscode", ".claude", ".husky"}) {
    std::filesystem::create_directories(root / d);
  }
  std::ofstream(root / "notes.md") << "";
  // The trailing slash must not show up in later messages. The two protected folders do not exist
  // yet, and make still accepts them.
  auto made = FsRules::make(w + "/", {w + "/src/gen", "/no/such/place"});
  // Index 0 holds the rules and index 1 the refusal text, so std::get below needs this to hold.
  ASSERT_EQ(made.index(), 0u);
  const auto& rules = std::get<FsRules>(made);
  struct Case {
    std::string path;
    bool write;
    std::string result;  // the resolved path, or the refusal
  };
  // Names are compared without regard to case, as .Bashrc shows. A name like secret_token is
  // refused bare or with .pem, but passes with the source ending .ts. The length 4 is needed
  // because the literal would otherwise end at its zero byte.
  const Case cases[] = {
      {"rel/a", false, "bad_request: paths must be absolute"},
      {std::string("/a\0b", 4), false, "bad_request: bad path"},
      {w + "/src/../notes.md", false, "forbidden: paths with .. are not allowed"},
      {w + "/src/main.c", false, w + "/src/main.c"},
      {w + "/src/new.c", true, w + "/src/new.c"},
      {w + "/src/new.c", false, "not_found: " + w + "/src/new.c does not exist"},
      {w + "/gone/new.c", true, "not_found: the folder " + w + "/gone does not exist"},
      {"/etc/hostname", false, "forbidden: /etc/hostname is outside this chat's working folder (" + w + ")"},
      {w + "/x/AppData/Roaming/J8/policy.json", false,
       "forbidden: J8 does not let agents read " + w + "/x/AppData/Roaming/J8/policy.json"},
      {w + "/.Bashrc", true, "forbidden: J8 does not let agents change " + w + "/.Bashrc"},
      {w + "/.git/hooks/pre-commit", true, "forbidden: J8 does not let agents change " + w + "/.git/hooks/pre-commit"},
      {w + "/.env.production", true, "forbidden: J8 does not let agents change " + w + "/.env.production"},
      {w + "/.credentials.md", true, "forbidden: J8 does not let agents change " + w + "/.credentials.md"},
      {w + "/secret_token.ts", true, w + "/secret_token.ts"},
      {w + "/secret_token.pem", true, "forbidden: J8 does not let agents change " + w + "/secret_token.pem"},
      {w + "/secret_token", true, "forbidden: J8 does not let agents change " + w + "/secret_token"},
      {w + "/src/gen/out.c", true, "not_found: the folder " + w + "/src/gen does not exist"},
  };
  for (const auto& c : cases) {
    auto r = rules.check_agent_fs_access(c.path, c.write);
    // Path and refusal are reduced to one string, so a single column can hold either.
    const std::string got = r.index() == 0 ? std::get<0>(r).string() : std::get<1>(r);
    EXPECT_EQ(got, c.result) << c.path;
  }
  // The same write gave not_found while the folder was missing. Now that it exists, the protection
  // given to make takes effect, so the missing folder is reported first.
  std::filesystem::create_directories(root / "src/gen");
  EXPECT_EQ(std::get<1>(rules.check_agent_fs_access(w + "/src/gen/out.c", true)),
            "forbidden: J8 does not let agents change " + w + "/src/gen/out.c");

  // Each of these passes the rules, and is asked for even in accept-edits.
  for (const char* p : {"/.github/workflows/ci.yml", "/.vscode/settings.json", "/.claude/settings.json", "/.mcp.json",
                        "/.git/info/exclude", "/.husky/pre-push", "/.envrc"}) {
    // Passing the access check and being plain are separate answers, and a caller needs both
    // before it writes without asking.
    EXPECT_EQ(rules.check_agent_fs_access(w + p, true).index(), 0u) << p;
    EXPECT_FALSE(rules.is_plain_workspace_write(w + p)) << p;
  }
  EXPECT_TRUE(rules.is_plain_workspace_write(w + "/src/main.c"));
  // Inside .vscode it depends on the file: settings.json above is not plain, but extensions.json
  // is.
  EXPECT_TRUE(rules.is_plain_workspace_write(w + "/.vscode/extensions.json"));

  std::ofstream(root / "file") << "";
  EXPECT_EQ(std::get<std::string>(FsRules::make(w + "/file", {})), "bad_request: the working folder is not a folder");
  // The end of this text is the system's own wording for a missing path, so the test relies on a
  // platform that words it this way.
  EXPECT_EQ(std::get<std::string>(FsRules::make(w + "/none", {})),
            "bad_request: the working folder " + w + "/none cannot be used: No such file or directory");
}

}  // namespace
}  // namespace j8::acp
