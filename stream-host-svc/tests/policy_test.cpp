/*
 * Pins the pure rules of the stream host with tables of literal inputs and the exact answers
 * wanted. Most tests loop over a local array of cases, flatten the result (an optional failure or
 * a variant) to one string and compare it, so a changed sentence fails as surely as a changed
 * decision. The rules take texts, addresses and durations as arguments, so the tests touch no
 * files, sockets or clocks and share no mutable state; they can run in any order. Failure
 * sentences are spelled out in full here, so rewording one in the policy means editing its row
 * too.
 */
#include "stream-host-svc/policy.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace j8::streamhost {
namespace {

// The access test pairs this with an owner ending in 55 instead of 5. That owner must be refused,
// so the match has to cover the whole SID and not just a prefix.
constexpr std::string_view kServiceSid = "S-1-5-80-1-2-3-4-5";

// Turns "no failure" into the word ok, so a table needs one wanted string for both outcomes.
std::string fail(const Failure& f) { return f.value_or("ok"); }

// An entry is judged by who it names, what rights it gives and which rule applies. Read rights for
// BU pass AdminWritable but fail AdminOnly; deny entries and the audit part after S: do not count
// against the descriptor. A missing, empty or NULL DACL is refused, each with its own sentence.
TEST(StreamHostPolicy, AccessRulesOnSddl) {
  struct Case {
    std::string sddl;
    AccessRule rule;
    // Rights come as letter pairs or hex. 0x1200a9 lacks the bit 0x2, so BU may hold it under
    // AdminWritable, while 0x2 alone is a change right. FRX has an odd letter left over and
    // 0x100000000 needs 33 bits, so both are unparseable. ZZZ held by SY still passes: rights of
    // an accepted holder are not what decides.
    std::string want;
  } cases[] = {
      {"O:BAD:PAI(A;OICI;0x1200a9;;;BU)", AccessRule::AdminWritable, "ok"},
      {"O:BAD:PAI(A;OICI;0x1200a9;;;BU)", AccessRule::AdminOnly, "BU has access (rights 0x1200a9); only SYSTEM and Administrators may"},
      {"O:BAD:(A;;FR;;;BU)", AccessRule::AdminWritable, "ok"},
      {"O:BAD:(A;;FW;;;BU)", AccessRule::AdminWritable, "BU can change it (rights FW)"},
      {"O:BAD:(A;;0x2;;;BU)", AccessRule::AdminWritable, "BU can change it (rights 0x2)"},
      {"O:BAD:(A;OICIIO;FA;;;CO)(A;;FA;;;SY)", AccessRule::AdminOnly, "ok"},
      {"O:BAD:(A;;FA;;;CO)", AccessRule::AdminWritable, "ok"},
      {"O:BAD:(A;;FA;;;CO)", AccessRule::AdminOnly, "CO has access (rights FA); only SYSTEM and Administrators may"},
      {"O:BAD:(D;;FA;;;WD)(A;;FA;;;BA)", AccessRule::AdminOnly, "ok"},
      {"O:BAD:(A;;KA;;;BU)", AccessRule::AdminWritable, "BU can change it (rights KA)"},
      {"O:BAD:(A;;FRX;;;BU)", AccessRule::AdminWritable, "unparseable rights FRX"},
      {"O:BAD:(A;;0x;;;BU)", AccessRule::AdminWritable, "unparseable rights 0x"},
      {"O:BAD:(A;;0x100000000;;;BU)", AccessRule::AdminWritable, "unparseable rights 0x100000000"},
      {"O:BAD:(A;;0x+00000001;;;BU)", AccessRule::AdminWritable, "ok"},
      {"O:S-1-5-80-1-2-3-4-5D:(A;;FA;;;SY)", AccessRule::AdminOrServiceWritable, "ok"},
      {"O:S-1-5-80-1-2-3-4-5D:(A;;FA;;;SY)", AccessRule::AdminWritable, "owned by S-1-5-80-1-2-3-4-5, not SYSTEM or Administrators"},
      {"O:S-1-5-80-1-2-3-4-55D:(A;;FA;;;SY)", AccessRule::AdminOrServiceWritable, "owned by S-1-5-80-1-2-3-4-55, not SYSTEM or Administrators"},
      {"O:BAD:(A;;FA;;;S-1-5-80-1-2-3-4-5)", AccessRule::AdminOrServiceWritable, "ok"},
      {"O:BAD:(A;;FA;;;S-1-5-80-1-2-3-4-5)", AccessRule::AdminWritable, "S-1-5-80-1-2-3-4-5 can change it (rights FA)"},
      {"O:BAD:(A;;ZZZ;;;SY)", AccessRule::AdminOnly, "ok"},
      {"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", AccessRule::AdminOrServiceWritable, "ok"},
      {"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", AccessRule::AdminWritable, "ok"},
      {"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", AccessRule::AdminOnly, "ok"},
      {"D:(A;;FA;;;SY)", AccessRule::AdminOnly, "no owner in the security descriptor"},
      {"O:G:BAD:(A;;FA;;;SY)", AccessRule::AdminOnly, "owned by , not SYSTEM or Administrators"},
      {"O:BUD:(A;;FA;;;SY)", AccessRule::AdminOnly, "owned by BU, not SYSTEM or Administrators"},
      {"O:BA", AccessRule::AdminOnly, "no DACL (everyone would have full access)"},
      {"O:BAD:P", AccessRule::AdminOnly, "empty DACL"},
      {"O:BAD:NO_ACCESS_CONTROL(A;;FA;;;SY)", AccessRule::AdminOnly, "NULL DACL (everyone has full access)"},
      {"O:BAD:(A;;FA;;SY)", AccessRule::AdminOnly, "unparseable ACE (A;;FA;;SY)"},
      {"O:BAD:(A;;FA;;;BA)S:(AU;SA;FA;;;BU)", AccessRule::AdminOnly, "ok"},
  };
  // The SDDL is streamed into the message because the rows have no names; it tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(fail(check_sddl(c.sddl, c.rule, kServiceSid)), c.want) << c.sddl;
}

// Keys and values are compared without regard to case, and an empty value does not count as
// disabled. Commented lines and lines without an equals sign are ignored, and a line with
// non-ASCII letters must not stop the check from reaching the upnp line after it.
TEST(StreamHostPolicy, SunshineConfRules) {
  struct Case {
    std::string text;
    // In the row with two bind_address lines the first is private and the second public, and the
    // text is refused: an acceptable earlier line does not excuse a later one.
    std::string want;
  } cases[] = {
      {"UPnP = Off\n", "ok"},
      {"upnp = no\n", "upnp must be disabled"},
      {"upnp =\n", "upnp must be disabled"},
      {"mdns_publish = 1", "mdns_publish must be disabled"},
      {"address_family = both", "address_family must be ipv4"},
      {"origin_web_ui_allowed = wan", "origin_web_ui_allowed must be pc"},
      {"bind_address = 172.31.255.1", "ok"},
      {"bind_address = 100.127.0.1", "ok"},
      {"Log_Path = C:\\x", "sunshine.conf may not set log_path"},
      {"# Log_Path = C:\\x", "ok"},
      {"no equals sign here", "ok"},
      {"file_state = x", "sunshine.conf may not move the state, credentials or app list elsewhere"},
      {"global_prep_cmd = []", "sunshine.conf may not set global_prep_cmd"},
      {"bind_address = 10.0.0.1\r\nbind_address = 8.8.8.8\r\n", "bind_address must be this machine's tailnet or private LAN address, never 0.0.0.0, loopback or a public address"},
      {"n\xc3\xa4me=\xc3\xa9t\xc3\xa9\nupnp = on", "upnp must be disabled"},
      {"other = anything", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(fail(check_sunshine_conf(c.text)), c.want) << c.text;
  for (std::string bad : {"0.0.0.0", "127.0.0.1", "8.8.8.8", "192.168.001.5", "10.0.0.1 # home", "172.32.0.1", "100.128.0.1"})
    EXPECT_NE(fail(check_sunshine_conf("bind_address = " + bad)), "ok") << bad;
}

TEST(StreamHostPolicy, ConfLinesBindAddressAndPort) {
  // Four lines give two entries. The first splits at its first equals sign, so the value keeps
  // "a=b"; the # line is dropped, "=" gives an entry with an empty key, and "x" has no equals sign
  // and gives none.
  auto entries = parse_conf_lines("  Key = a=b \r\n#c=d\n=\nx");
  // An ASSERT, since the lines below index into the vector and must not run on a shorter one.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "key");
  EXPECT_EQ(entries[0].value, "a=b");
  EXPECT_EQ(entries[1].key, "");

  // The last bind_address wins, here 192.168.1.4. It is usable in Direct mode, which the public
  // first line would not be.
  auto two = "bind_address = 8.8.8.8\nbind_address = 192.168.1.4\n";
  EXPECT_TRUE(conf_bind_address(two, BindMode::Direct).usable);
  EXPECT_FALSE(conf_bind_address(two, BindMode::Tailnet).usable);
  // The address is reported even when the mode makes it unusable, so a caller must look at usable
  // and not just at whether an address is present.
  EXPECT_EQ(conf_bind_address(two, BindMode::Tailnet).address, parse_ipv4("192.168.1.4"));
  EXPECT_FALSE(conf_bind_address("", BindMode::Direct).address);

  // Setting the address removes the old bind_address lines, whatever their case or spacing, and
  // appends one new line at the end. The key bind_addresses and the commented line stay, since
  // neither is that key. Line ends come out as CRLF even when the input had bare LF or no final
  // line end.
  struct SetCase {
    std::string in, want;
  } sets[] = {
      {"a = 1\nBIND_ADDRESS=10.0.0.2", "a = 1\r\nbind_address = 10.0.0.7\r\n"},
      {"", "bind_address = 10.0.0.7\r\n"},
      {"bind_addresses = 1\n  bind_address  = x\n# bind_address = y", "bind_addresses = 1\r\n# bind_address = y\r\nbind_address = 10.0.0.7\r\n"},
  };
  for (const auto& c : sets) EXPECT_EQ(set_conf_bind_address(c.in, *parse_ipv4("10.0.0.7")), c.want);

  // The web port is the configured port plus one. With two port lines the last counts, so 5 then 7
  // gives 8; "abc" or no line at all falls back to 47989 and so to 47990.
  struct PortCase {
    std::string conf;
    std::uint16_t web;
  } ports[] = {{"port = 47989", 47990}, {"port = +100", 101}, {"port = abc", 47990}, {"", 47990}, {"port = 5\nport = 7", 8}};
  for (const auto& c : ports) EXPECT_EQ(host_web_port(c.conf), c.web) << c.conf;

  // Only known settings are reported, so "name" is left out. Keys are lowered before they are
  // stored, which is why port=1 and Port = 2 meet in one entry and the later value 2 stays.
  auto reported = reported_conf_settings("upnp = off\nport=1\nPort = 2\nname = x");
  EXPECT_EQ(reported, (std::map<std::string, std::string>{{"port", "2"}, {"upnp", "off"}}));
}

TEST(StreamHostPolicy, BindModeAndCredentials) {
  // No text at all means the default mode, while an unknown word is an error and does not fall
  // back to that default.
  EXPECT_EQ(std::get<BindMode>(parse_bind_mode(std::nullopt)), BindMode::Tailnet);
  EXPECT_EQ(std::get<BindMode>(parse_bind_mode("  Direct \r\n")), BindMode::Direct);
  EXPECT_EQ(std::get<std::string>(parse_bind_mode("lan")), "bind-mode must be tailnet or direct, not \"lan\"");
  // Fifteen characters and a line end make 16 bytes but are still refused, so the line end does
  // not count towards the length. Sixteen characters without one are enough.
  EXPECT_FALSE(has_broker_credential("123456789012345\n"));
  EXPECT_TRUE(has_broker_credential("1234567890123456"));
  // Username, password and salt are all there and filled. The next row empties just the password
  // and is refused, so a present key is not enough.
  EXPECT_TRUE(has_web_credentials(R"({"username":"a","password":"b","salt":"c"})"));
  EXPECT_FALSE(has_web_credentials(R"({"username":"a","password":"","salt":"c"})"));
  EXPECT_FALSE(has_web_credentials(""));
}

// An app entry may carry a name and an image-path, the latter possibly empty. A name must not be
// empty, and control characters are refused in both fields, including U+0085, which lies above the
// ASCII range.
TEST(StreamHostPolicy, AppsJsonRules) {
  struct Case {
    // In the row with "zz" before "cmd" the failure still names cmd, so the report does not simply
    // name the first odd key. For {"x":1} the foreign key is reported rather than the missing
    // list.
    std::string text, want;
  } cases[] = {
      {R"({"apps":[]})", "ok"},
      {R"({"env":{},"apps":[{"name":"Desktop"}]})", "ok"},
      {R"({"apps":[{"name":"D","image-path":""}]})", "ok"},
      {R"({"apps":[{"name":"D","cmd":"x"}]})", R"(apps.json: "cmd" is not allowed (apps run as SYSTEM; no commands, prep/detached commands, elevation or working directory))"},
      {R"({"apps":[{"name":"D","zz":1,"cmd":"x"}]})", R"(apps.json: "cmd" is not allowed (apps run as SYSTEM; no commands, prep/detached commands, elevation or working directory))"},
      {R"({"apps":[{"name":""}]})", "apps.json: every app needs a plain name"},
      {R"({"apps":[{"name":"a\u0085b"}]})", "apps.json: every app needs a plain name"},
      {R"({"apps":[{"name":"a","image-path":"x\u0001"}]})", "apps.json: bad image-path"},
      {R"({"apps":{}})", R"(apps.json: no "apps" list)"},
      {R"({"env":{"A":"1"},"apps":[]})", R"(apps.json: "env" must be empty)"},
      {R"({"x":1})", R"(apps.json: only "env" and "apps" are allowed at the top level)"},
      {R"([])", "apps.json is not an object"},
      {"{", "apps.json is not valid JSON"},
      {R"({"apps":[1]})", "apps.json: an app is not an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(fail(check_apps_json(c.text)), c.want) << c.text;
}

// The first certificate block is the one decoded; text before it and a second block after it are
// ignored.
TEST(StreamHostPolicy, PemCertificate) {
  // The base64 is joined across its line break before decoding: AAEC gives 0, 1, 2 and Aw== gives
  // 3.
  auto der = pem_certificate_der("x\n-----BEGIN CERTIFICATE-----\nAAEC\nAw==\n-----END CERTIFICATE-----\n"
                                 "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(der);
  EXPECT_EQ(*der, (std::vector<std::uint8_t>{0, 1, 2, 3}));
  // Three ways to get nothing: a character outside the base64 alphabet, a block with no END line,
  // and padding that holds no data.
  EXPECT_FALSE(pem_certificate_der("-----BEGIN CERTIFICATE-----\nAA*C\n-----END CERTIFICATE-----"));
  EXPECT_FALSE(pem_certificate_der("-----BEGIN CERTIFICATE-----\nAAEC\n"));
  EXPECT_FALSE(pem_certificate_der("-----BEGIN CERTIFICATE-----\n==\n-----END CERTIFICATE-----"));
}

// A device name is cleaned of control and invisible characters, trimmed and cut to 48 characters;
// if nothing is left it gets a fixed placeholder.
TEST(StreamHostPolicy, NameCleaningAndHex) {
  struct Case {
    // The order of steps shows in two rows. A zero-width space (U+200B) before 48 letters costs
    // none of them, so removal comes before the cut. With 47 letters and " more", the cut at 48
    // leaves a trailing space, which is trimmed, so 47 remain.
    std::string in, want;
  } cases[] = {
      {"   ", "(unnamed device)"},
      {"\x01\xe2\x80\x8b", "(unnamed device)"},
      {"", "(unnamed device)"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"left\xe2\x80\xaeright", "leftright"},
      {std::string(47, 'b') + " more", std::string(47, 'b')},
      {"\xe2\x80\x8b" + std::string(48, 'c'), std::string(48, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.in), c.want) << c.in;
  // Two digits per byte with the leading zero kept: 0x0f must give 0f, or the text could not be
  // split back into bytes.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0};
  EXPECT_EQ(hex_lower(bytes), "000fa0");
  EXPECT_EQ(hex_lower({}), "");
}

// Keeps order and duplicates as given, which the firewall tests rely on. The parse result is
// dereferenced unchecked, so pass valid addresses only.
std::vector<Ipv4> ips(std::initializer_list<std::string_view> texts) {
  std::vector<Ipv4> out;
  for (auto t : texts) out.push_back(*parse_ipv4(t));
  return out;
}

// Covers the rule list, its netsh arguments, the PowerShell script and the round trip of the
// sources file.
TEST(StreamHostPolicy, FirewallPlanBothModesAndSources) {
  auto bind = *parse_ipv4("192.168.1.2");
  // The sources are out of order and hold .7 twice; the plan sorts them and drops the repeat, so
  // the same set of devices gives the same rule text.
  auto plan = lan_firewall_plan("C:\\J8\\j8-stream-host.exe", bind, ips({"192.168.1.7", "192.168.1.5", "192.168.1.7"}));
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].remote_addresses, "192.168.1.5,192.168.1.7");
  EXPECT_EQ(netsh_add_args(plan[1]),
            (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=V8 Edavid Ariz LAN UDP", "dir=in",
                                      "action=allow", "program=C:\\J8\\j8-stream-host.exe", "protocol=UDP",
                                      "localport=47998-48002", "localip=192.168.1.2", "remoteip=192.168.1.5,192.168.1.7",
                                      "profile=private", "enable=yes"}));
  // With no sources the rule is opened to the local subnet instead of being left without a remote
  // address.
  EXPECT_EQ(lan_firewall_plan("p", bind, {})[0].remote_addresses, "LocalSubnet");
  // The writer keeps order and repeats; sorting and removing duplicates is left to the reader, as
  // the next check shows.
  EXPECT_EQ(firewall_sources_file(ips({"192.168.1.7", "192.168.1.5", "192.168.1.7"})),
            "# roster device addresses allowed to reach the stream ports (written by the V8 Edavid Ariz service)\r\n"
            "192.168.1.7\r\n192.168.1.5\r\n192.168.1.7\r\n");
  // The order is numeric: .9 comes before .10, where sorting the texts would put .10 first.
  EXPECT_EQ(read_firewall_sources(firewall_sources_file(ips({"192.168.1.10", "192.168.1.9", "192.168.1.10"}))),
            ips({"192.168.1.9", "192.168.1.10"}));
  // A public address and a commented one are skipped line by line, without spoiling the private
  // one between them.
  EXPECT_EQ(read_firewall_sources("8.8.8.8\n  10.0.0.4  \r\n# 10.0.0.5\n\n"), ips({"10.0.0.4"}));
  std::string seventy;
  // Written from .70 down to .1 to show that sorting comes before the limit of 64. The last one
  // kept is then .64; cutting first would keep .70 to .7 and end in .70.
  for (int i = 70; i > 0; --i) seventy += fmt::format("10.0.0.{}\n", i);
  auto sixty_four = read_firewall_sources(seventy);
  ASSERT_EQ(sixty_four.size(), 64u);
  EXPECT_EQ(sixty_four.back(), *parse_ipv4("10.0.0.64"));
  // The byte 0xff cannot occur in UTF-8. It empties the whole result, so even the valid first line
  // is not used.
  EXPECT_TRUE(read_firewall_sources("10.0.0.1\n\xff\n").empty());

  // The quote in the path is doubled, as a single-quoted PowerShell string needs. The script
  // removes the group's rules before adding the two new ones, so running it again does not pile up
  // copies.
  EXPECT_EQ(firewall_plan_script("C:\\it's\\j8-stream-host.exe", bind, {}),
            "Get-NetFirewallRule -Group 'V8 Edavid Ariz (LAN)' -ErrorAction SilentlyContinue | Remove-NetFirewallRule\r\n"
            "New-NetFirewallRule -DisplayName 'V8 Edavid Ariz LAN TCP' -Group 'V8 Edavid Ariz (LAN)' -Direction Inbound "
            "-Action Allow -Profile Private -Protocol TCP -LocalPort 47984,47989,48010 -LocalAddress 192.168.1.2 "
            "-RemoteAddress LocalSubnet -Program 'C:\\it''s\\j8-stream-host.exe' -Enabled True\r\n"
            "New-NetFirewallRule -DisplayName 'V8 Edavid Ariz LAN UDP' -Group 'V8 Edavid Ariz (LAN)' -Direction Inbound "
            "-Action Allow -Profile Private -Protocol UDP -LocalPort 47998-48002 -LocalAddress 192.168.1.2 "
            "-RemoteAddress LocalSubnet -Program 'C:\\it''s\\j8-stream-host.exe' -Enabled True\r\n");
}

// An R line holds an interface and its metric, an A line an interface, an address and a prefix
// length. The lowest metric picks the interface, and then exactly one private address must be
// found on it.
TEST(StreamHostPolicy, NetworkListings) {
  struct Case {
    // Metric 25 beats 35, so interface 12 is taken; at 25 each, interface 7 is. Link-local and
    // tailnet addresses are passed over, but a public address refuses the interface even beside a
    // private one. A line with an extra word, a negative metric or the prefix 7 for a 10.x address
    // is not used.
    std::string listing, want;
  } cases[] = {
      {"R 7 35\nR 12 25\nA 7 10.0.0.3 8\nA 12 192.168.1.10 24\n", "192.168.1.10/24"},
      {"R 7 25\nR 12 25\nA 7 10.0.0.3 8\nA 12 192.168.1.10 24\n", "10.0.0.3/8"},
      {"R 3 1\r\nA 3 192.168.1.10 24\r\nA 3 169.254.3.4 16\r\n", "192.168.1.10/24"},
      {"R 3 1\nA 3 192.168.1.10 24\nA 3 192.168.1.11 24\n", "the active interface 3 has several private addresses; refusing to guess"},
      {"R 3 1\nA 3 10.1.2.3 7\n", "the active interface 3 has no private (RFC1918) IPv4 address"},
      {"R 3 1\nA 3 203.0.113.5 24\nA 3 192.168.1.10 24\n", "the active interface 3 has the public address 203.0.113.5; not starting on it"},
      {"R 3 1\nA 3 100.100.1.2 32\nA 3 192.168.1.10 24\n", "192.168.1.10/24"},
      {"R 3 1\nA 4 192.168.1.11 24\nA 3 192.168.1.10 24 x\n", "the active interface 3 has no private (RFC1918) IPv4 address"},
      {"R 3 -1\nA 3 192.168.1.10 24\n", "no default route, so no active network interface to bind to"},
      {"  R   3   +5  \nA 3 192.168.1.10 +24\n", "192.168.1.10/24"},
  };
  for (const auto& c : cases) {
    auto r = pick_lan_address(c.listing);
    // Both outcomes become one string: the failure sentence, or the address with its prefix
    // length.
    std::string got = std::holds_alternative<std::string>(r)
                          ? std::get<std::string>(r)
                          : format_ipv4(std::get<LanAddress>(r).address) + "/" + std::to_string(std::get<LanAddress>(r).prefix);
    EXPECT_EQ(got, c.want) << c.listing;
  }
  EXPECT_EQ(parse_tailnet_ip_output("100.101.102.103\n"), parse_ipv4("100.101.102.103"));
  // Blank and IPv6 lines are skipped on the way to the first IPv4 address.
  EXPECT_EQ(parse_tailnet_ip_output("\nfd7a:115c:a1e0::1\n100.64.0.9\n"), parse_ipv4("100.64.0.9"));
  EXPECT_FALSE(parse_tailnet_ip_output("192.168.1.20\n100.64.0.9\n"));
}

// A request is one JSON object with a known op and just the fields that op allows. The account and
// client ids are needed for a silent pair_begin and refused for one that is not silent.
TEST(StreamHostPolicy, BrokerRequestLines) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"op":"status"})", "ok"},
      {R"({"op":"status","x":1})", "unexpected field"},
      {R"({"op":"STATUS"})", "unknown op"},
      {R"({"op":5})", "no op"},
      {R"([1])", "not an object"},
      {"plain words", "not JSON"},
      {"{\"op\":\"status\",\"x\":\"" + std::string(4075, 'a') + "\"}", "request too long"},
      {R"({"op":"pair_begin","pairing_id":"p1","silent":false,"account_id":"a"})", "account_id and client_id are only for silent"},
      {R"({"op":"pair_begin","pairing_id":"p1","name":7})", "ok"},
      {R"({"op":"pair_begin","pairing_id":"p/1"})", "bad pairing_id"},
      {R"({"op":"pair_begin"})", "no pairing_id"},
      {R"({"op":"pair_begin","pairing_id":"p","name":""})", "bad name"},
      {R"({"op":"pair_begin","pairing_id":"p","silent":"yes"})", "bad silent"},
      {R"({"op":"pair_begin","pairing_id":"p","silent":true,"client_id":"c"})", "no account_id"},
      {R"({"op":"pair_begin","pairing_id":"p","silent":true,"account_id":"a"})", "no client_id"},
      {R"({"op":"pair_begin","pairing_id":"p","silent":true,"account_id":"a b","client_id":"c"})", "bad account_id or client_id"},
      {R"({"op":"pair_finish","token":"0123456789ABCDEF0123456789ABCDEF","pin":"0012"})", "ok"},
      {R"({"op":"pair_finish","token":"0123456789ABCDEF0123456789ABCDEF","pin":"12"})", "pin must be 4 digits"},
      {R"({"op":"pair_finish","token":"0123","pin":"1234"})", "bad token"},
      {R"({"op":"pair_finish","pin":"1234"})", "no token"},
      {R"({"op":"clients_unpair","uuid":"ab-12"})", "ok"},
      {R"({"op":"clients_unpair","uuid":"ab_12"})", "bad uuid"},
      {R"({"op":"stream_flag","account_id":3})", "bad account_id"},
      {R"({"op":"firewall_allow","sources":["172.32.0.1"]})", "sources must be private (RFC1918) addresses"},
      {R"({"op":"firewall_allow","sources":["010.0.0.1"]})", "bad source address"},
      {R"({"op":"firewall_allow","sources":[]})", "sources must hold 1 to 64 addresses"},
      {R"({"op":"firewall_allow","sources":[1]})", "sources must be strings"},
      {R"({"op":"firewall_allow"})", "no sources"},
  };
  for (const auto& c : cases) {
    auto r = parse_broker_request(c.line);
    EXPECT_EQ(std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "ok", c.want) << c.line;
  }
  // The parsed sources come out sorted and without repeats, so later steps can compare lists
  // directly.
  auto fw = std::get<BrokerRequest>(parse_broker_request(R"({"op":"firewall_allow","sources":["192.168.1.20","10.0.0.5","192.168.1.20"]})"));
  EXPECT_EQ(fw.sources, ips({"10.0.0.5", "192.168.1.20"}));
}

// Keys are sorted at each depth, also in objects inside an array, which makes the answer text
// predictable byte for byte.
TEST(StreamHostPolicy, BrokerAnswersAreSorted) {
  // The keys are given out of order on purpose, z before a and d before c. The é must come out as
  // its two UTF-8 bytes, not as an escape.
  boost::json::value body = {{"z", 1}, {"a", {{"y", "\xc3\xa9"}, {"b", nullptr}}}, {"m", boost::json::array{boost::json::object{{"d", 1}, {"c", 2}}}}};
  EXPECT_EQ(broker_answer(200, body), "{\"body\":{\"a\":{\"b\":null,\"y\":\"\xc3\xa9\"},\"m\":[{\"c\":2,\"d\":1}],\"z\":1},\"status\":200}");
  EXPECT_EQ(broker_error_answer(400, "no op"), R"({"body":{"error":"no op"},"status":400})");
  // No answer from the host becomes 503 with an error. An answer that is not JSON keeps the host's
  // status, here 404, with a null body.
  EXPECT_EQ(relay_host_answer(std::nullopt), R"({"body":{"error":"the host's web API did not answer"},"status":503})");
  EXPECT_EQ(relay_host_answer(HostAnswer{404, "<html>"}), R"({"body":null,"status":404})");
  // This body is one byte over 2,000,000. The host's 200 is replaced by 502, so the caller does
  // not take a dropped body for success.
  EXPECT_EQ(relay_host_answer(HostAnswer{200, std::string(2'000'001, ' ')}), R"({"body":null,"status":502})");
  EXPECT_EQ(relay_host_answer(HostAnswer{200, R"({"b":1,"a":2})"}), R"({"body":{"a":2,"b":1},"status":200})");
}

}  // namespace
}  // namespace j8::streamhost

namespace j8::streamhost {
namespace {

// Each row starts from facts that would be accepted and changes what it tests, so the wanted
// sentence points to one rule.
TEST(StreamHostPolicy, SilentPairingRules) {
  InterfaceAddress lan{parse_ipv4("192.168.1.10"), {}, 24};
  InterfaceAddress loop{parse_ipv4("127.0.0.1"), {}, 8};
  // A 32-bit prefix leaves no room for another host, so a peer on the same subnet could not exist.
  InterfaceAddress lan32{parse_ipv4("192.168.1.10"), {}, 32};
  // The defaults describe an accepted pairing. Designated initialisers must follow the order of
  // these members.
  struct Case {
    std::string peer;
    std::string bind = "192.168.1.10";
    std::vector<InterfaceAddress> own = {};
    std::string flag = "acct";
    std::string want = "ok";
  } cases[] = {
      {.peer = "192.168.1.20"},
      {.peer = "192.168.1.20:51234"},
      {.peer = "[::ffff:192.168.1.20]"},
      {.peer = "[::ffff:192.168.1.20]:80"},
      {.peer = "192.168.2.20", .want = "peer address is not on the bind address's subnet"},
      {.peer = "192.168.1.255", .want = "peer address is the subnet's network or broadcast address"},
      {.peer = "192.168.1.0", .want = "peer address is the subnet's network or broadcast address"},
      {.peer = "192.168.1.10", .want = "peer address is one of this computer's own addresses"},
      {.peer = "fe80::1", .want = "peer address is not IPv4"},
      {.peer = "127.0.0.1", .want = "peer address is one of this computer's own addresses"},
      {.peer = "127.0.0.2", .want = "peer address is loopback, link-local or not a unicast address"},
      {.peer = "192.168.1.20", .bind = "100.64.0.7", .want = "peer or bind address is not private"},
      {.peer = "192.168.1.20", .own = {lan32}, .want = "bind address has an unusable prefix length"},
      {.peer = "192.168.1.20", .bind = "192.168.1.11", .want = "the bind address is not on any interface of this computer"},
      {.peer = "", .want = "peer address is empty or unparseable"},
      {.peer = "not an address", .want = "peer address is empty or unparseable"},
      {.peer = "192.168.1.20", .flag = "Acct", .want = "flag/account/client mismatch"},
  };
  for (auto& c : cases) {
    // An empty own list in a row stands for the usual two interfaces, so a row cannot express a
    // computer with none.
    SilentPairingFacts f{"acct", "u1", "u1", c.peer, c.flag, parse_ipv4(c.bind),
                         c.own.empty() ? std::vector<InterfaceAddress>{lan, loop} : c.own};
    EXPECT_EQ(silent_pairing_refusal(f).value_or("ok"), c.want) << c.peer;
  }
  SilentPairingFacts no_bind{"acct", "u1", "u1", "192.168.1.20", "acct", std::nullopt, std::vector<InterfaceAddress>{lan}};
  EXPECT_EQ(silent_pairing_refusal(no_bind).value_or("ok"), "no bind address known");
  // The four bytes are read low byte first and reduced modulo 10000, padded to four digits: 7
  // gives 0007, where the other byte order would give 0512. All ones is 4294967295, which gives
  // 7295.
  const std::uint8_t low[4] = {7, 0, 0, 0}, high[4] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(confirmation_code(std::span<const std::uint8_t, 4>(low)), "0007");
  EXPECT_EQ(confirmation_code(std::span<const std::uint8_t, 4>(high)), "7295");
}

}  // namespace
}  // namespace j8::streamhost

namespace j8::streamhost {
namespace {

// devicename is preferred over name. If it is present with the wrong type, the result is the
// placeholder and not the other name. Entries that are not objects are skipped, and ids must match
// in case, so P1 is not p1.
TEST(StreamHostPolicy, HostPairingAnswer) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"pairings":[{"id":"p1","devicename":"A","name":"B","uniqueid":"u","address":"x"}]})", "A|u|x"},
      {R"({"pairings":[{"id":"p1","name":"B"}]})", "B||"},
      {R"({"pairings":[{"id":"p1","devicename":7,"name":"B"}]})", "(unnamed device)||"},
      {R"({"pairings":[1,{"id":"P1"},{"id":"p1","name":"C"}]})", "C||"},
      {R"({"pairings":[]})", "not found"},
      {R"({"pairings":{}})", "not found"},
      {R"([1])", "not found"},
      {"<html>", "not JSON"},
  };
  for (const auto& c : cases) {
    // A body that is not JSON is told apart from one that parses but lacks the pairing, even when
    // its shape is wrong.
    auto r = find_host_pairing(c.body, "p1");
    std::string got = r.index() == 0 ? std::get<0>(r).device_name + "|" + std::get<0>(r).unique_id + "|" + std::get<0>(r).raw_address
                      : std::get<1>(r) == HostPairingLookup::NotJson ? "not JSON"
                                                                      : "not found";
    EXPECT_EQ(got, c.want) << c.body;
  }
}

}  // namespace
}  // namespace j8::streamhost

// Outside the namespace, hence the qualified names. A failed start waits the current delay and
// then doubles it; a quick exit of the host doubles first and waits the doubled time. Both stop at
// 60000, so 32000 goes to 60000 and not 64000.
TEST(StreamHostPolicy, RestartDelays) {
  using std::chrono::milliseconds;
  using j8::streamhost::PassEnd;
  // All four numbers are milliseconds: the delay before, how long the host ran, the wait now and
  // the delay kept for next time. Failed checks and a missing console wait a fixed time and leave
  // the delay as it was; a session change, a panic or a run of more than 30 s sets it back to
  // 2000.
  struct Case {
    PassEnd end;
    long delay, ran, wait, next;
  } cases[] = {
      {PassEnd::ChecksFailed, 8000, 0, 10000, 8000},
      {PassEnd::NoConsole, 8000, 0, 2000, 8000},
      {PassEnd::StartFailed, 2000, 0, 2000, 4000},
      {PassEnd::StartFailed, 32000, 0, 32000, 60000},
      {PassEnd::StartFailed, 60000, 0, 60000, 60000},
      {PassEnd::HostEnded, 2000, 1000, 4000, 4000},
      {PassEnd::HostEnded, 32000, 29999, 60000, 60000},
      {PassEnd::HostEnded, 16000, 30000, 32000, 32000},  // exactly 30 s is a quick exit
      {PassEnd::HostEnded, 60000, 30001, 2000, 2000},
      {PassEnd::SessionChanged, 60000, 0, 1000, 2000},
      {PassEnd::Panicked, 16000, 0, 5000, 2000},
  };
  for (const auto& c : cases) {
    // The current delay is passed in and the next one handed back, so the caller must carry
    // next_delay into its next call or the doubling is lost.
    auto b = j8::streamhost::backoff_after(c.end, milliseconds(c.delay), milliseconds(c.ran));
    EXPECT_EQ(b.wait.count(), c.wait) << static_cast<int>(c.end) << " " << c.delay << " " << c.ran;
    EXPECT_EQ(b.next_delay.count(), c.next) << static_cast<int>(c.end) << " " << c.delay << " " << c.ran;
  }
}
