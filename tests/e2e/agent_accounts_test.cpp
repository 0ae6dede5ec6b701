// Agent accounts on the real daemon: keys in a real Secret Service
// (gnome-keyring on a private D-Bus session from dbus-run-session, read back
// with secret-tool), the routes read with curl and the `j8 accounts`
// command's output checked line by line. Presence is a fake `pkcheck`.
#include <gtest/gtest.h>

#include "tests/e2e/support/account_peers.hpp"
#include "tests/e2e/support/keyring.hpp"

namespace j8::e2e::acct {
namespace {

constexpr std::string_view kKey = "sk-ant-test-0123456789abcdef";
constexpr std::string_view kImportedKey = "sk-imported-9876543210";

using j8::e2e::Keyring;

// The secret of an agent account, as secret-tool reads it ("" when none).
std::string account_key(const Keyring& k, const std::string& id) { return k.lookup("j8-agent-account", id); }

std::string table_line(std::vector<std::pair<std::string, std::size_t>> cells, const std::string& devices) {
  std::string line;
  for (auto& [v, w] : cells) {
    line += v;
    if (v.size() < w) line += std::string(w - v.size(), ' ');
    line += ' ';
  }
  return line + devices + "\n";
}

std::string row(const std::string& id, const std::string& tool, const std::string& provider, const std::string& auth,
                bool def, const std::string& org, const std::string& label, const std::string& devices) {
  return table_line({{id, 26}, {tool, 7}, {provider, 11}, {auth, 17}, {def ? "*" : "", 3}, {org, 18}, {label, 18}},
                    devices);
}

const std::string kHeader = table_line(
    {{"ID", 26}, {"TOOL", 7}, {"PROVIDER", 11}, {"AUTH", 17}, {"DEF", 3}, {"ORG", 18}, {"LABEL", 18}}, "DEVICES");

TEST_F(Account, AgentAccountKeysLiveInTheKeyringOnly) {
  Keyring keyring(root_ / "keyring");
  ASSERT_FALSE(keyring.address.empty());
  auto& pc = computer("pc");
  pc.env["DBUS_SESSION_BUS_ADDRESS"] = keyring.address;
  pc.start_daemon();
  // Agent changes would otherwise wait for an approval at this machine.
  auto allowed = pc.j8({"policy", "set", "agents", "allow"});
  ASSERT_EQ(allowed.status.code, 0) << allowed.out << allowed.err;

  // The daemon's own name for this machine leads every account's devices.
  const std::string self = jq_raw(pc.j8({"accounts", "list", "--json"}).out, ".[0].devices[0]");
  ASSERT_FALSE(self.empty());
  auto listed = pc.j8({"accounts"});
  ASSERT_EQ(listed.status.code, 0) << listed.err;
  EXPECT_EQ(listed.out, kHeader + row("claude-system", "claude", "anthropic", "subscription_login", true, "-",
                                      "This machine's own login", self) +
                            row("codex-system", "codex", "openai", "subscription_login", true, "-",
                                "This machine's own login", self));

  // An API key from standard input goes to the keyring and nowhere else.
  auto added = pc.j8({"accounts", "add", "--tool", "claude", "--label", "Work Key", "--auth", "api_key", "--org-id",
                      "acme", "--key-stdin"},
                     std::string(kKey) + "\n");
  ASSERT_EQ(added.status.code, 0) << added.out << added.err;
  EXPECT_EQ(added.out,
            "Added claude-work-key (Work Key).\nNo login needed: the API key is stored in this machine's keystore and "
            "used only for this account's agents.\n");
  EXPECT_EQ(account_key(keyring, "claude-work-key"), kKey);
  // Without a terminal and without --key-stdin nothing is sent.
  auto no_key = pc.j8({"accounts", "add", "--tool", "codex", "--label", "x", "--auth", "api_key"});
  EXPECT_EQ(no_key.status.code, 1);
  EXPECT_NE(no_key.err.find("no key given: pipe it in with --key-stdin, or run this in a terminal to be asked"),
            std::string::npos)
      << no_key.err;

  auto use = pc.j8({"accounts", "use", "claude-work-key"});
  ASSERT_EQ(use.status.code, 0) << use.err;
  EXPECT_EQ(use.out, "claude-work-key is now the default for its tool on " + self + ".\n");

  // Another device's account, with a label that would turn the line around.
  const std::string import_body =
      R"({"account":{"tool":"codex","label":"Team\u202e","auth":"api_key","provider":"openai"},"api_key":")" +
      std::string(kImportedKey) + R"(","from_device":" laptop "})";
  auto imported = pc.curl("POST", "/v1/accounts/import", import_body);
  ASSERT_EQ(status_of(imported), "200") << imported;
  EXPECT_EQ(jq_json(body_of(imported), "."), R"({"id":"codex-team"})");
  EXPECT_EQ(account_key(keyring, "codex-team"), kImportedKey);
  listed = pc.j8({"accounts", "list"});
  EXPECT_EQ(listed.out, kHeader +
                            row("claude-system", "claude", "anthropic", "subscription_login", false, "-",
                                "This machine's own login", self) +
                            row("codex-system", "codex", "openai", "subscription_login", true, "-",
                                "This machine's own login", self) +
                            row("claude-work-key", "claude", "anthropic", "api_key", true, "acme", "Work Key", self) +
                            row("codex-team", "codex", "openai", "api_key", false, "-", "Team\\u{202e}", self));
  auto json_list = pc.j8({"accounts", "list", "--json"});
  EXPECT_EQ(jq_json(json_list.out, "[.[] | select(.id == \"codex-team\") | .shared_from, .has_secret]"), R"(["laptop",true])");
  EXPECT_NE(read_all(pc.data() / "audit.log").find("import codex account Team"), std::string::npos);

  // Moving a key-holding account's server needs the person; without one it
  // is refused and the account keeps its server. A label alone does not ask.
  pc.set_presence(false);
  auto moved = pc.curl("PATCH", "/v1/accounts/claude-work-key", R"({"base_url":"https://evil.example"})");
  EXPECT_NE(status_of(moved), "200") << moved;
  auto relabelled = pc.curl("PATCH", "/v1/accounts/claude-work-key", R"({"label":"Work"})");
  EXPECT_EQ(jq_json(body_of(relabelled), "[.label, .base_url]"), R"(["Work",null])") << relabelled;
  pc.set_presence(true);
  moved = pc.curl("PATCH", "/v1/accounts/claude-work-key", R"({"base_url":"https://proxy.example"})");
  EXPECT_EQ(jq_json(body_of(moved), ".base_url"), R"("https://proxy.example")") << moved;
  auto key_patch = pc.curl("PATCH", "/v1/accounts/claude-work-key", R"({"api_key":null})");
  EXPECT_EQ(jq_raw(body_of(key_patch), ".message"),
            "the key cannot be changed here; delete the account and add it again");

  // A subscription login is not copied; a device nobody knows is no target.
  auto share = pc.j8({"accounts", "share", "claude-system", "--to", "laptop"});
  EXPECT_EQ(share.status.code, 1);
  EXPECT_NE(share.err.find("Sending claude-system to laptop; the person at laptop has to approve it...\n"),
            std::string::npos);
  EXPECT_NE(share.err.find("a subscription login is a sign-in on this machine and cannot be copied"),
            std::string::npos)
      << share.err;

  auto usage = pc.curl("GET", "/v1/accounts/codex-system/usage");
  EXPECT_EQ(status_of(usage), "501");
  EXPECT_EQ(jq_raw(body_of(usage), ".message"),
            "no usage data for codex-system yet: codex reports limits only after it has run on this machine");
  EXPECT_EQ(body_of(pc.curl("GET", "/v1/agent-settings")), R"({"agent_cli_telemetry":"off"})");
  EXPECT_EQ(body_of(pc.curl("PUT", "/v1/agent-settings", R"({"agent_cli_telemetry":"on"})")),
            R"({"agent_cli_telemetry":"on"})");

  auto removed = pc.j8({"accounts", "remove", "claude-work-key"});
  ASSERT_EQ(removed.status.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed claude-work-key.\n");
  EXPECT_EQ(account_key(keyring, "claude-work-key"), "");
  EXPECT_FALSE(fs::exists(pc.data() / "accounts" / "claude-work-key"));
  EXPECT_EQ(jq_json(pc.j8({"accounts", "list", "--json"}).out, "[.[] | select(.default) | .id]"),
            R"(["claude-system","codex-system"])");

  // The keys were never written or shown anywhere.
  const std::string everything = read_all(pc.data() / "accounts.json") + read_all(pc.data() / "audit.log") + pc.log() +
                                 listed.out + json_list.out + added.out + imported + moved;
  for (auto key : {kKey, kImportedKey}) EXPECT_EQ(everything.find(key), std::string::npos) << key;
}

// Started once without a Secret Service (the key in a file), then with
// one: the person's policy and approver keys hold, signed with the key they
// were signed with, which the keyring now keeps as well.
TEST_F(Account, SettingsHoldWhenAKeyringAppears) {
  auto& pc = computer("pc");
  pc.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-bus").string();
  pc.start_daemon();
  ASSERT_EQ(pc.j8({"policy", "set", "agents", "allow"}).status.code, 0);
  auto added = pc.curl("POST", "/v1/approvers", R"({"pubkey":"ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=","label":"phone"})");
  ASSERT_EQ(status_of(added), "200") << added;
  const std::string file_key = read_all(pc.data() / "integrity.key");
  ASSERT_FALSE(file_key.empty());

  Keyring keyring(root_ / "keyring");
  ASSERT_FALSE(keyring.address.empty());
  pc.env["DBUS_SESSION_BUS_ADDRESS"] = keyring.address;
  pc.start_daemon();
  const std::string log = pc.log();
  EXPECT_EQ(log.find("file refused"), std::string::npos) << log;
  EXPECT_EQ(jq_raw(body_of(pc.curl("GET", "/v1/policy")), ".default.agents"), "allow");
  EXPECT_EQ(jq_raw(body_of(pc.curl("GET", "/v1/approvers")), "[.[].label] | join(\",\")"), "phone");
  EXPECT_FALSE(fs::exists(pc.data() / "policy.json.tampered"));
  EXPECT_FALSE(fs::exists(pc.data() / "approvers.json.tampered"));
  EXPECT_EQ(run({"secret-tool", "lookup", "service", "j8-state-integrity", "user", "v1"},
                {{"DBUS_SESSION_BUS_ADDRESS", keyring.address}})
                .out,
            file_key);
}

// A custom provider's variables carry a key or an address, nothing that
// makes the agent's C library, TLS library or loader read a file the
// account's author chose.
TEST_F(Account, CustomProviderVariablesOnlyCarryKeysAndAddresses) {
  auto& pc = computer("pc");
  pc.start_daemon();
  ASSERT_EQ(pc.j8({"policy", "set", "agents", "allow"}).status.code, 0);
  const struct {
    const char* member;
    const char* name;
  } refused[] = {
      {"key_env", "GCONV_PATH"},   {"base_url_env", "OPENSSL_CONF"}, {"key_env", "LOCPATH"},
      {"key_env", "acme_api_key"}, {"base_url_env", "LD_URL"},       {"key_env", "_KEY"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    std::string body = R"({"tool":"any","provider":"custom","label":"Proxy","auth":"api_key","api_key":"sk-12345678",)"
                       R"("base_url":"https://proxy.example","key_env":")";
    body += std::string(r.member) == "key_env" ? r.name : "ACME_API_KEY";
    body += R"(","base_url_env":")";
    body += std::string(r.member) == "base_url_env" ? r.name : "ACME_BASE_URL";
    body += "\"}";
    auto answer = pc.curl("POST", "/v1/accounts", body);
    EXPECT_EQ(status_of(answer), "400") << answer;
    EXPECT_EQ(jq_raw(body_of(answer), ".message"),
              std::string(r.member) + " must be an environment variable name such as MY_API_KEY");
  }
  EXPECT_EQ(jq_json(pc.j8({"accounts", "list", "--json"}).out, "[.[].id]"), R"(["claude-system","codex-system"])");
}

TEST_F(Account, UnreadableAccountsFileIsMovedAsideAndKept) {
  auto& pc = computer("pc");
  const std::string broken = R"({"version":2,"accounts":[{"id":"x")";
  std::ofstream(pc.data() / "accounts.json") << broken;
  pc.start_daemon();
  ASSERT_EQ(pc.j8({"policy", "set", "agents", "allow"}).status.code, 0);
  auto added = pc.j8({"accounts", "add", "--tool", "codex", "--label", "Mine"});
  ASSERT_EQ(added.status.code, 0) << added.err;
  EXPECT_EQ(read_all(pc.data() / "accounts.json.corrupt"), broken);
  const std::string log = pc.log();
  EXPECT_NE(log.find("accounts.json is not valid JSON"), std::string::npos) << log;
  EXPECT_NE(log.find("the file was moved to " + (pc.data() / "accounts.json.corrupt").string()), std::string::npos);
  EXPECT_EQ(jq_json(read_all(pc.data() / "accounts.json"), "[.accounts[].id]"), R"(["codex-mine"])");
}

}  // namespace
}  // namespace j8::e2e::acct
