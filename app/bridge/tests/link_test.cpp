/*
 * Pins down the checks a daemon request passes before it is sent, with no daemon or peer running.
 * Tables of inputs go through the path check, the translation of a target into a base URL, and the
 * reading of a request from JSON. A helper turns a thrown CommandError into its text, so accepted
 * and refused inputs are compared in the same way, and the exact wording of each refusal is part
 * of what is tested.
 */
#include "app/bridge/link.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace j8::app::bridge {
namespace {

namespace json = boost::json;

// The failure text of `f`, or "" when it did not fail.
template <class F>
std::string failure_of(F&& f) {
  // Only CommandError is turned into text; an exception of another type escapes and fails the
  // calling test.
  try {
    f();
  } catch (const CommandError& e) {
    return e.text();
  }
  return "";
}

TEST(BridgeLink, DaemonPathsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* path;
    bool ok;
  };
  // The path must begin with "/v1/", so a bare "/v1" is refused. An encoded slash may stand in a
  // query, but "..", an encoded dot in either case, an encoded zero byte, "://", a line feed and a
  // backslash are each refused.
  const Case cases[] = {
      {"/v1/", true},
      {"/v1/info", true},
      {"/v1/files/get?path=%2Fhome", true},
      {"/v1/files/get?path=..%2Fx", false},
      {"/v1/x%2E", false},
      {"/v1/x%2e", false},
      {"/v1/x%00", false},
      {"/v2/info", false},
      {"v1/info", false},
      {"/v1", false},
      {"/v1/http://x", false},
      {"/v1/a\nb", false},
      {"/v1/a\\b", false},
  };
  for (const Case& c : cases) {
    std::string got = failure_of([&] { validate_daemon_path(c.path); });
    // The refusal quotes the path as it was given, including the raw line feed of one case.
    EXPECT_EQ(got, c.ok ? "" : std::string("bad_request: invalid daemon path '") + c.path + "'") << c.path;
  }
}

TEST(BridgeLink, TargetsBecomeBaseUrls) {
  forget_link_state();
  // 64 characters is the longest id accepted; the case that appends one more "a" is refused.
  const std::string id64(64, 'a');
  struct Case {
    std::string target;
    std::string url;    // when accepted
    std::string error;  // when refused
  };
  const Case cases[] = {
      {"local", "http://127.0.0.1:7313", ""},
      {"connect:ab-C_9", "http://127.0.0.1:7314/v1/connect/dial/ab-C_9", ""},
      {"connect:" + id64, "http://127.0.0.1:7314/v1/connect/dial/" + id64, ""},
      {"connect:" + id64 + "a", "", "bad_request: that is not an account computer id"},
      {"connect:a.b", "", "bad_request: that is not an account computer id"},
      {"connect:", "", "bad_request: that is not an account computer id"},
      {"connect", "", "bad_request: 'connect' is not an IP address"},
      {"100.101.102.103", "http://100.101.102.103:7313", ""},
      {"fd7a:115c:a1e0::53", "http://[fd7a:115c:a1e0::53]:7313", ""},
      {"[fd7a:115c:a1e0::53]", "", "bad_request: '[fd7a:115c:a1e0::53]' is not an IP address"},
      {"fd7a:115c:a1e0::53%lo", "", "bad_request: 'fd7a:115c:a1e0::53%lo' is not an IP address"},
      {"100.128.0.1", "", "bad_request: 100.128.0.1 is not a tailnet address"},
      {"192.168.1.2", "", "bad_request: 192.168.1.2 is not a tailnet address"},
      {"fd7a:115c:a1e1::1", "", "bad_request: fd7a:115c:a1e1::1 is not a tailnet address"},
      {"desk.tail.ts.net", "", "bad_request: 'desk.tail.ts.net' is not an IP address"},
      {"100.64.0.01", "", "bad_request: '100.64.0.01' is not an IP address"},
  };
  for (const Case& c : cases) {
    // Stays empty when the call throws, so the refused rows also show that no URL came out.
    std::string url;
    std::string got = failure_of([&] { url = daemon_base_url(c.target); });
    EXPECT_EQ(got, c.error) << c.target;
    EXPECT_EQ(url, c.url) << c.target;
  }
  EXPECT_EQ(parse_tailnet_ip("100.100.1.2").address, "100.100.1.2");
  EXPECT_TRUE(parse_tailnet_ip("fd7a:115c:a1e0::1").v6);
}

TEST(BridgeLink, ProxiedRequestsAreReadStrictly) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Unknown fields are ignored, a null body is accepted and a zero timeout is valid, but a missing
  // `ip` or a negative timeout is refused.
  const Case cases[] = {
      {R"({"ip":"local","method":"get","path":"/v1/info","extra":1})", ""},
      {R"({"ip":"local","method":"get","path":"/v1/info","body":null,"timeout_s":0})", ""},
      {R"({"method":"get","path":"/v1/info"})", "bad_request: missing field `ip`"},
      {R"({"ip":"local","method":"get","path":"/v1/info","timeout_s":-1})",
       "bad_request: invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    std::string got = failure_of([&] { (void)read_daemon_req(json::parse(c.json)); });
    EXPECT_EQ(got, c.error) << c.json;
  }
  DaemonReq r = read_daemon_req(json::parse(R"({"ip":"local","method":"get","path":"/v1/info","body":null})"));
  // A null body reads the same as an absent one, and an absent timeout stays unset instead of
  // becoming zero.
  EXPECT_FALSE(r.body);
  EXPECT_FALSE(r.binary);
  EXPECT_FALSE(r.timeout_s);
}

}  // namespace
}  // namespace j8::app::bridge
