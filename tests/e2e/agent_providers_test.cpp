// GET /v1/agents/providers on the real daemon, read with curl: the agents
// it found on its own discovery thread (the real Codex, Claude Code and
// OpenCode command lines, installed by npm, and a fake GitHub CLI), their
// sign-in state read from their own status commands, and the notice of an
// agent installed while the daemon runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

json::object read_providers(std::uint16_t port, const std::string& query = "") {
  auto a = j8::e2e::curl_get(port, "/v1/agents/providers" + query, 80s);
  EXPECT_EQ(a.status, 200) << a.body;
  boost::system::error_code ec;
  auto v = json::parse(a.body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << a.body;
    return {{"checkedAt", nullptr}, {"notices", json::array()}, {"providers", json::array()}, {"tools", json::array()}};
  }
  return v.as_object();
}

const json::object* find(const json::object& answer, std::string_view list, std::string_view id) {
  for (const auto& e : answer.at(list).as_array()) {
    if (e.at("id").as_string() == id) return &e.as_object();
  }
  return nullptr;
}

class AgentProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / ("j8-e2e-providers-" + std::to_string(::getpid()));
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "user");
    port_ = j8::e2e::free_port();
  }
  void TearDown() override { stdfs::remove_all(root_); }
  stdfs::path root_;
  std::uint16_t port_ = 0;
};

TEST_F(AgentProvidersTest, RealAgentsSignedOutAndAFakeToolSignedIn) {
  // The agents as a person's npm prefix in the home holds them.
  const char* peers = std::getenv("J8_AGENT_PEERS");
  stdfs::path prefix = peers ? stdfs::path(peers) : stdfs::path(J8_SOURCE_DIR) / "build/agent-peers";
  ASSERT_TRUE(stdfs::exists(prefix / "bin/claude")) << "run scripts/install-deps --test (" << prefix << ")";
  const stdfs::path user = root_ / "user";
  stdfs::create_directory_symlink(stdfs::canonical(prefix), user / ".npm-global");
  j8::e2e::write_script(user / ".local/bin", "gh",
                        "case \"$1 $2\" in\n"
                        "  '--version ') echo 'gh version 2.88.1 (2026-01-01)';;\n"
                        "  'auth status') echo 'github.com' >&2\n"
                        "    echo '  \xe2\x9c\x93 Logged in to github.com account octo (keyring)' >&2\n"
                        "    echo '  - Token: gho_abcdef' >&2;;\n"
                        "esac\n");

  j8::e2e::Daemon d(root_ / "config", std::to_string(port_));
  d.env["HOME"] = user.string();
  d.env["USER"] = "j8owner";
  // OpenCode's --version alone takes about 5 s of one CPU, which the
  // built-in 8 s do not always cover beside other tests on two cores.
  d.env["J8_TEST_VERSION_PROBE_S"] = "60";
  d.start();
  ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();

  // The first discovery runs on its own thread; reads answer at once meanwhile.
  json::object answer;
  for (int i = 0; i < 600; ++i) {
    answer = read_providers(port_);
    if (!answer.at("checkedAt").is_null()) break;
    d.drain();  // the daemon's log pipe must not fill up
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(answer.at("checkedAt").is_null()) << json::serialize(answer) << d.log();
  const std::string device(answer.at("device").as_string());

  struct Real {
    std::string_view id, kind, version, package, login_command;
  } reals[] = {
      {"claude", "claude", "2.1.328", "@anthropic-ai/claude-code", "claude auth login"},
      {"codex", "codex", "0.169.0", "@openai/codex", "codex login"},
      {"opencode", "acp", "1.18.33", "opencode-ai", "opencode auth login"},
  };
  for (const auto& r : reals) {
    SCOPED_TRACE(r.id);
    const auto* e = find(answer, "providers", r.id);
    ASSERT_TRUE(e) << json::serialize(answer);
    EXPECT_EQ(e->at("kind").as_string(), r.kind);
    EXPECT_EQ(e->at("installed"), true);
    ASSERT_TRUE(e->at("version").is_string()) << json::serialize(*e);
    EXPECT_EQ(e->at("version").as_string(), r.version);
    EXPECT_EQ(e->at("loggedIn"), false) << json::serialize(e->at("login"));
    EXPECT_EQ(e->at("login").at("state"), "signed_out");
    EXPECT_EQ(e->at("note").as_string(),
              "Not signed in. Sign in once in a terminal on this machine: `" + std::string(r.login_command) + "`.");
    const auto& install = e->at("installs").as_array().at(0);
    EXPECT_EQ(install.at("path").as_string(), "~/.npm-global/bin/" + std::string(r.id));
    EXPECT_EQ(install.at("installer"), "npm");
    EXPECT_EQ(install.at("package").as_string(), r.package);
    EXPECT_EQ(e->at("updateCommand").as_string(), "npm install -g " + std::string(r.package) + "@latest");
  }
  EXPECT_EQ(find(answer, "providers", "claude")->at("runnable"), true);

  const auto* gh = find(answer, "tools", "gh");
  ASSERT_TRUE(gh) << json::serialize(answer);
  EXPECT_EQ(gh->at("loggedIn"), true);
  EXPECT_EQ(gh->at("login").at("method"), "keyring");
  EXPECT_EQ(gh->at("version"), "2.88.1");
  // No token text leaves the status command's output.
  EXPECT_EQ(json::serialize(answer).find("gho_"), std::string::npos);

  // An agent installed while the daemon runs: the watched folder's change
  // brings a discovery, and its notice.
  j8::e2e::write_script(user / ".local/bin", "kimi", "echo 'kimi 1.4.0'\n");
  const std::string found = "Found Kimi CLI 1.4.0 on " + device;
  bool noticed = false;
  for (int i = 0; i < 600 && !noticed; ++i) {
    d.drain();
    std::this_thread::sleep_for(200ms);
    auto now = read_providers(port_);
    for (const auto& n : now.at("notices").as_array()) noticed |= n.at("text").as_string() == found;
  }
  EXPECT_TRUE(noticed) << json::serialize(read_providers(port_));

  // A refresh answers after its own run; "yes" is a plain read.
  auto refreshed = read_providers(port_, "?refresh=true");
  EXPECT_TRUE(find(refreshed, "providers", "kimi"));
  EXPECT_EQ(j8::e2e::curl_get(port_, "/v1/agents/providers?refresh=yes", 80s).status, 200);
}

}  // namespace
