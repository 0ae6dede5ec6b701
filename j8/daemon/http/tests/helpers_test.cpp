/*
 * Checks small helpers used around the HTTP handlers: cleaning device labels, choosing a shell's
 * arguments, reading a streaming host's state out of text and JSON, and merging two scope
 * decisions. The inputs are written out in the tests, so no host, socket or shell is involved. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "j8/daemon/http/labels.hpp"
#include "j8/daemon/http/scope_check.hpp"
#include "j8/daemon/http/stream_probes.hpp"

namespace j8::daemon::http {
namespace {

TEST(Labels, SanitizeLabel) {
  struct Case {
    std::string in, out;
  };
  // Ten invisible characters between 60 visible ones and "abcde" show the order of work: they are
  // removed before the cut to 64, so four letters still fit. Cutting first would spend the room on
  // them.
  std::string zwsp10;
  for (int i = 0; i < 10; ++i) zwsp10 += "\u200B";
  for (const auto& [in, out] : {
           Case{"ab\u202Ecd", "abcd"},
           Case{"  studio \t", "studio"},
           Case{std::string(100, 'x'), std::string(64, 'x')},
           Case{std::string(60, 'x') + zwsp10 + "abcde", std::string(60, 'x') + "abcd"},
           Case{"\t\n\t", ""},
           Case{"caf\u00e9\u00ad", "caf\u00e9"},
       }) {
    EXPECT_EQ(sanitize_label(in), out) << in;
  }
}

TEST(Labels, StreamClientLabelAndTag) {
  std::vector<std::uint8_t> key(32, 7);
  std::string tag = device_tag(key);
  ASSERT_EQ(tag.size(), 10u);
  // The name gives way so that the tag stays whole: 53 letters, a space and the tag's 10
  // characters make 64.
  EXPECT_EQ(stream_client_label(key, std::string(70, 'n')), std::string(53, 'n') + " " + tag);
  EXPECT_EQ(stream_client_label(key, "\u200B\u200B"), " " + tag);
  // The SHA-256 of the empty key begins e3b0c442.
  EXPECT_EQ(device_tag({}), "(e3b0c442)");
}

TEST(Labels, ShellLoginArgs) {
  using V = std::vector<std::string>;
  // The file name alone decides, with letter case and an .exe ending ignored; a path that ends in
  // a slash has no file name and gets no arguments.
  EXPECT_EQ(shell_login_args("/opt/PowerShell.EXE"), V{"-NoLogo"});
  EXPECT_EQ(shell_login_args("/bin/BASH.exe"), V{"-l"});
  EXPECT_EQ(shell_login_args("/usr/bin/zsh"), V{"-l"});
  EXPECT_EQ(shell_login_args("cmd.exe"), V{});
  EXPECT_EQ(shell_login_args("/usr/bin/"), V{});
}

TEST(StreamProbes, SocketTable) {
  // A port outside kStreamingPorts says nothing, a TCP listener alone means inactive, and the UDP
  // socket on 47998 means active.
  EXPECT_EQ(streaming_session_state("tcp LISTEN 0 0 0.0.0.0:22 0.0.0.0:*\n"), SessionState::undetermined);
  EXPECT_EQ(streaming_session_state("tcp LISTEN 0 0 0.0.0.0:47989 0.0.0.0:*\n"), SessionState::inactive);
  EXPECT_EQ(streaming_session_state("udp UNCONN 0 0 100.64.0.1:47998 0.0.0.0:*\n"), SessionState::active);
  EXPECT_TRUE(streaming_ports_bound_to("tcp LISTEN 0 0 100.64.0.1:47989 0.0.0.0:*\n"
                                       "tcp LISTEN 0 0 127.0.0.1:47990 0.0.0.0:*\n",
                                       "100.64.0.1"));
  EXPECT_FALSE(streaming_ports_bound_to("tcp LISTEN 0 0 [::]:47989 0.0.0.0:*\n", "100.64.0.1"));
  EXPECT_FALSE(streaming_ports_bound_to("", "100.64.0.1"));
}

TEST(StreamProbes, VersionsAndConfig) {
  EXPECT_EQ(host_version_from_banner("V8 Edavid Ariz 2026.914\nmore"), "2026.914");
  EXPECT_EQ(host_version_from_banner("V8 Edavid Ariz \n"), std::nullopt);
  // The parts compare as numbers from the left: 2027.1 passes because 2027 decides before 1 meets
  // 914. A version without a second part fails.
  for (auto v : {"2026.914", "v2026.914", "2026.914.3", "2027.1"}) EXPECT_TRUE(min_version_ok(v)) << v;
  for (auto v : {"2026.913", "2026", "x.1", "unknown"}) EXPECT_FALSE(min_version_ok(v)) << v;
  EXPECT_TRUE(upnp_off({}));
  EXPECT_TRUE(upnp_off({{"upnp", "disabled"}}));
  EXPECT_FALSE(upnp_off({{"upnp", "Off"}}));
}

TEST(StreamProbes, PendingPairing) {
  auto v = [](const char* s) { return boost::json::parse(s); };
  EXPECT_EQ(pending_pairing_id(v(R"({"pairings":[{"id":"a"}]})"), std::nullopt), "a");
  EXPECT_EQ(pending_pairing_id(v(R"({"pairings":{}})"), std::nullopt), std::nullopt);
  EXPECT_EQ(pending_pairing_id(v(R"({"pairings":[{"id":"a","uniqueid":"c1"},{"id":"b","uniqueid":"c2"}]})"), "c2"),
            "b");
  try {
    pending_pairing_id(v(R"({"pairings":[{"id":"a"},{"id":"b"}]})"), std::nullopt);
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 409u);
    EXPECT_TRUE(e.display().starts_with("2 pairing requests are waiting on this stream host at once"));
  }
  try {
    // Even a client id that matches cannot choose between two requests that both carry it, so this
    // is refused as well. The message shows the id's first 8 characters.
    pending_pairing_id(v(R"({"pairings":[{"id":"a","uniqueid":"0123456789"},{"id":"b","uniqueid":"0123456789"}]})"),
                       "0123456789");
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.display(),
              "2 pairing requests on this stream host carry the client id 01234567, so J8 did not use the PIN; pair again");
  }
}

TEST(ScopeCheckMerge, StricterWins) {
  // Folds the three outcomes into one string. A refusal yields its own text, which lets the first
  // check tell that of two refusals the left one is kept.
  auto text = [](const ScopeCheck& c) -> std::string {
    if (auto* r = std::get_if<ScopeRefused>(&c)) return r->text;
    return std::holds_alternative<ScopeNeedsApproval>(c) ? "ask" : "allow";
  };
  EXPECT_EQ(text(stricter_scope_check(ScopeRefused{"a"}, ScopeRefused{"b"})), "a");
  EXPECT_EQ(text(stricter_scope_check(ScopeAllowed{}, ScopeRefused{"b"})), "b");
  EXPECT_EQ(text(stricter_scope_check(ScopeNeedsApproval{}, ScopeAllowed{})), "ask");
  EXPECT_EQ(text(stricter_scope_check(ScopeAllowed{}, ScopeNeedsApproval{})), "ask");
  EXPECT_EQ(text(stricter_scope_check(ScopeAllowed{}, ScopeAllowed{})), "allow");
}

}  // namespace
}  // namespace j8::daemon::http
