// The settings snapshot's sentences and key, the URL rules, the writer of
// `enabled`, and the status JSON of a record that never ran.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <boost/json.hpp>

#include "base/device_records/client_state.hpp"
#include "base/fs/state_file.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/connect/settings.hpp"
#include "j8/daemon/connect/status.hpp"
#include "remote/net/z8uze/client.hpp"

namespace j8::daemon::connect {
namespace {

using fs::test::TempDir;

// Goes through write_state_file, so the file gets permissions that open_connect_settings accepts:
// the last row of RefusalSentences opens on a state file made here, while one given mode 0666 is
// refused.
void write(const std::filesystem::path& p, const std::string& text) {
  fs::write_state_file(p, text);
}

// A signed-in state of a fresh device, its server given.
void write_state(const std::filesystem::path& dir, const std::string& server, bool session, bool root) {
  // The URL given to create serves just to obtain a state to edit; server is overwritten before
  // the state is saved. Without a session the device counts as not signed in, and with a session
  // but no root as waiting for approval.
  auto c = z8uze::Client::create("https://account.j8.dev", "pc");
  auto s = c->state();
  s.server = server;
  if (session) s.session = device_records::Session{"acct", "a", 1, "r", 2, "approved", std::nullopt};
  if (root) s.root = "ROOT";
  write(dir / "z8uze-state.json", device_records::state_json(s));
}

// Empty when the settings opened, so a row that wants "" asserts success.
std::string reason(const OrReason<ConnectSettings>& r) {
  auto* s = std::get_if<std::string>(&r);
  return s ? *s : "";
}

TEST(ConnectUrls, HostsAndServiceAddresses) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
    bool service;
    bool loopback;
  } cases[] = {
      {"https://ACCOUNT.J8.DEV/x", "account.j8.dev", true, false},
      {"http://account.j8.dev", "account.j8.dev", false, false},
      {"https://user@account.j8.dev", std::nullopt, false, false},
      {"ws://[::1]:9", "::1", true, true},
      {"wss://relay.j8.dev:", std::nullopt, false, false},
      {"https://relay.j8.dev:123456", std::nullopt, false, false},
      {"https://evil.example", "evil.example", false, false},
      {"http://127.0.0.1:7315", "127.0.0.1", true, true},
      {"ftp://localhost", "localhost", false, true},
      {"https://a b", std::nullopt, false, false},
      {"no-scheme", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
    EXPECT_EQ(is_service_url(c.url), c.service) << c.url;
    EXPECT_EQ(is_loopback_server_url(c.url), c.loopback) << c.url;
  }
  // Both trailing slashes go, not just one. An empty URL stays empty and does not turn into a bare
  // scheme.
  EXPECT_EQ(relay_websocket_url("https://relay.j8.dev//"), "wss://relay.j8.dev");
  EXPECT_EQ(relay_websocket_url("http://x"), "ws://x");
  EXPECT_EQ(relay_websocket_url(""), "");
}

TEST(ConnectSettingsTest, ModeRules) {
  struct Case {
    std::string config;
    std::optional<std::string> server;
    std::string want;  // mode text or the sentence
  } cases[] = {
      {R"({"mode":" Cloud "})", std::nullopt, "cloud"},
      {R"({"mode":""})", std::nullopt, R"(connect.json: mode must be "direct", "cloud" or "both", not "")"},
      {"{}", "http://127.0.0.1:7315/", "direct"},
      {"{}", "http://localhost:7315", "cloud"},
      {R"({"home_port":9000})", "http://127.0.0.1:9000", "direct"},
      {"{}", std::nullopt, "direct"},
  };
  // A new directory for each row keeps one row's state file from deciding the mode of the next.
  for (const auto& c : cases) {
    TempDir d;
    write(d.path() / "connect.json", c.config);
    if (c.server) write_state(d.path(), *c.server, true, true);
    auto m = connect_mode(d.path(), ConnectConfig::load(d.path()));
    // Mode text and error sentence land in one string, so a row that expects a mode but gets a
    // refusal prints the sentence.
    std::string got = std::holds_alternative<ConnectMode>(m) ? std::string(mode_text(std::get<ConnectMode>(m)))
                                                             : std::get<std::string>(m);
    EXPECT_EQ(got, c.want) << c.config;
  }
}

TEST(ConnectSettingsTest, RefusalSentences) {
  // The kill switch row equals the last row in all but the switch, so the switch alone is what
  // refuses it.
  struct Case {
    std::string config;
    int state;  // 0 none, 1 no session, 2 no root, 3 signed in
    std::string server;
    bool kill;
    std::string want;
  } cases[] = {
      {R"({"enabled":false})", 3, "http://127.0.0.1:7315", false,
       "turned off (connect.json; `j8 connect enable` turns it on)"},
      {"{}", 0, "", false, "this device is not enrolled in an J8 account"},
      {"{}", 1, "http://127.0.0.1:7315", false, "this device is not signed in to an J8 account"},
      {"{}", 2, "http://127.0.0.1:7315", false, "this device is waiting for approval in its J8 account"},
      {R"({"mode":"direct"})", 3, "https://account.j8.dev", false,
       "connect.json says \"direct\" (home network only), but this computer's J8 account is a cloud account; set up "
       "Z8 Idadar (`j8 direct init` or join with an j8j3 code) or set \"mode\": \"cloud\""},
      {R"({"mode":"cloud","relay":"https://evil.example"})", 3, "https://account.j8.dev", false,
       "the configured relay or account server is not one of the J8 servers for this environment (production, or "
       "staging with J8_NET_ENV=staging)"},
      {"{}", 3, "http://127.0.0.1:7315", true, std::string(kKillSwitchReason)},
      {"{}", 3, "http://127.0.0.1:7315", false, ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    write(d.path() / "connect.json", c.config);
    // The states build on each other: 1 writes neither session nor root, 2 the session alone, 3
    // both, and 0 leaves the file out altogether.
    if (c.state > 0) write_state(d.path(), c.server, c.state >= 2, c.state >= 3);
    EXPECT_EQ(reason(open_connect_settings(d.path(), c.kill)), c.want) << c.config << " state " << c.state;
  }
}

TEST(ConnectSettingsTest, AStateFileOthersMayWriteIsNotTrusted) {
  TempDir d;
  // Session and root are both present, which leaves the file mode set below as the cause of the
  // refusal.
  write_state(d.path(), "http://127.0.0.1:7315", true, true);
  ::chmod((d.path() / "z8uze-state.json").c_str(), 0666);
  EXPECT_TRUE(reason(open_connect_settings(d.path(), false)).starts_with("the J8 account state file is not trusted ("));
}

TEST(ConnectSettingsTest, TheKeyFollowsWhatTheLayerDependsOn) {
  // Server, secret, session and root are the same in each call, so the config is the intended
  // difference. Each call has its own TempDir, so equal keys also show that the directory's path
  // is not part of the key.
  auto key = [](const std::string& config) {
    TempDir d;
    write(d.path() / "connect.json", config);
    auto c = z8uze::Client::create("https://account.j8.dev", "pc");
    auto s = c->state();
    s.server = "https://account.j8.dev";
    s.ed_secret = "fixed";
    s.session = device_records::Session{"acct", "a", 1, "r", 2, "approved", std::nullopt};
    s.root = "ROOT";
    write(d.path() / "z8uze-state.json", device_records::state_json(s));
    auto r = open_connect_settings(d.path(), false);
    // std::get throws if the settings were refused, so a config passed in here must be one that
    // opens.
    return std::get<ConnectSettings>(r).settings_key;
  };
  // In mode cloud mdns is not part of the key; in mode both it is.
  EXPECT_EQ(key(R"({"mode":"cloud"})"), key(R"({"mode":"cloud","mdns":false})"));
  EXPECT_NE(key(R"({"mode":"both"})"), key(R"({"mode":"both","mdns":false})"));
  // local_port counts even in mode cloud.
  EXPECT_NE(key(R"({"mode":"cloud"})"), key(R"({"mode":"cloud","local_port":7400})"));
}

TEST(ConnectSettingsTest, SwitchingOffKeepsEveryOtherMember) {
  TempDir d;
  write(d.path() / "connect.json",
        R"({"account_server":"https://a.example","enabled":true,"account_rp_id":"rp","local_port":7400})");
  set_connect_enabled(d.path(), false);
  // Read back as raw JSON and not through ConnectConfig, so the check sees what is on disk,
  // whether or not the config type has a place for the member.
  auto v = boost::json::parse(*fs::read_state_file(d.path() / "connect.json")).as_object();
  EXPECT_EQ(v.at("enabled"), false);
  EXPECT_EQ(v.at("account_server"), "https://a.example");
  EXPECT_EQ(v.at("account_rp_id"), "rp");
  EXPECT_EQ(v.at("local_port"), 7400);
  // The fallback is the opposite of the expected value, so a missing enabled fails here instead of
  // passing by default. The check on the empty directory below does the same with false.
  EXPECT_FALSE(ConnectConfig::load(d.path()).enabled.value_or(true));

  TempDir empty;  // no file yet: one is made
  set_connect_enabled(empty.path(), true);
  EXPECT_TRUE(ConnectConfig::load(empty.path()).enabled.value_or(false));
}

TEST(ConnectStatusTest, ANeverRunRecord) {
  TempDir d;
  write(d.path() / "connect.json", R"({"mode":"both"})");
  ConnectRecord r(d.path());
  auto o = connect_status_json(r);
  // Comparing the serialized text pins the order of the members as well as their values, so moving
  // or adding one breaks this. The mode comes from connect.json, as there is no run to supply it.
  EXPECT_EQ(boost::json::serialize(o),
            R"({"enabled":false,"state":"off","detail":"not started","trusted_devices":0,"trust":"none",)"
            R"("network_changes":0,"relay":null,"local_endpoint":null,"mode":"both"})");
  EXPECT_FALSE(r.note_network_change()) << "no run: nothing counted";

  // The file changes under the same record, so the mode is not one kept from construction. A mode
  // that is not valid is reported as an empty string.
  write(d.path() / "connect.json", R"({"mode":"sideways"})");
  // Off because of the kill switch still reports enabled as true, unlike the record above that had
  // not been started.
  r.set_status({ConnectStatus::Kind::off, std::string(kKillSwitchReason)});
  o = connect_status_json(r);
  EXPECT_EQ(o.at("enabled"), true);
  EXPECT_EQ(o.at("mode"), "");
}

TEST(ConnectStatusTest, ARunningLayer) {
  TempDir d;
  ConnectRecord r(d.path());
  auto run = std::make_shared<Running>();
  run->mode = ConnectMode::cloud;
  // Comes back as relay.j8.dev: the status gives the bare host, lowercased and without the scheme.
  run->relay_url = "https://RELAY.j8.dev";
  run->account_id = "acct";
  run->device_id = "dev";
  run->local_endpoint = socket_address_text("127.0.0.1", 7314);
  // The 3 is the generation checked below; the 2 is the session count, which TheDirectObject reads
  // back as sessions.
  run->home = SocketStatus{SocketStatus::Kind::up, 3, 2, {}};
  r.exchange_running(run);
  EXPECT_TRUE(r.note_network_change());
  auto o = connect_status_json(r);
  EXPECT_EQ(o.at("state"), "up");
  EXPECT_EQ(o.at("relay"), "relay.j8.dev");
  EXPECT_EQ(o.at("local_endpoint"), "127.0.0.1:7314");
  EXPECT_EQ(o.at("generation"), 3);
  EXPECT_EQ(o.at("network_changes"), 1);
  // No direct_status callback is set on this record and the run is in cloud mode, so the member is
  // left out and not sent empty.
  EXPECT_FALSE(o.contains("direct"));
  EXPECT_TRUE(o.contains("last_network_change_s_ago"));
}

// The `direct` object: Z8 Idadar's own members first, then the run's LAN
// road fills its places and adds the state and the session count.
TEST(ConnectStatusTest, TheDirectObject) {
  TempDir d;
  ConnectRecord r(d.path());
  // The two empty arrays are placeholders: listening is replaced from run->listening and
  // authenticated_sources from sources_now, each staying at its position in the object.
  r.direct_status = [] {
    return boost::json::object{{"role", "home"},      {"shim", "127.0.0.1:7315"},   {"listening", boost::json::array{}},
                               {"join_open", true},   {"roster_epoch", 4},          {"authenticated_sources", boost::json::array{}},
                               {"mdns", true},        {"roster_max_age_s", 604800}};
  };
  auto run = std::make_shared<Running>();
  run->mode = ConnectMode::direct;
  run->listening = {"192.168.77.1:7316"};
  // Gives state up and sessions 2; the 1 does not appear in the direct object.
  run->lan_home = SocketStatus{SocketStatus::Kind::up, 1, 2, {}};
  run->sources_now = [] { return std::vector<std::string>{"192.168.77.2"}; };
  r.exchange_running(run);
  EXPECT_EQ(boost::json::serialize(connect_status_json(r).at("direct")),
            R"({"role":"home","shim":"127.0.0.1:7315","listening":["192.168.77.1:7316"],"join_open":true,)"
            R"("roster_epoch":4,"authenticated_sources":["192.168.77.2"],"mdns":true,"roster_max_age_s":604800,)"
            R"("state":"up","sessions":2})");
}

}  // namespace
}  // namespace j8::daemon::connect
