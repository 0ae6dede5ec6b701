#include <gtest/gtest.h>

#include <fstream>

#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/machine/codeproxy_rules.hpp"

namespace j8::daemon::machine {
namespace {

using j8::http::Headers;

std::string reason_of(const std::filesystem::path& p, std::uint16_t daemon_port = 7313) {
  auto r = read_code_config(p, daemon_port);
  if (auto* t = std::get_if<CodeTarget>(&r)) return "ok " + std::to_string(t->port) + " " + t->authorization;
  return std::get<std::string>(r);
}

TEST(CodeProxyRules, CodeJsonIsCheckedStepByStep) {
  fs::test::TempDir dir;
  auto p = dir.path() / "code.json";
  EXPECT_EQ(reason_of(p), p.string() + " does not exist");
  struct Case {
    std::string text;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"port":4000,"token":"t"})", "code.json says enabled: false"},
           {R"({"enabled":true,"port":1023,"token":"t"})", "port 1023 is below 1024"},
           {R"({"enabled":true,"port":7314,"token":"t"})", "port 7314 is j8d's own"},
           {R"({"enabled":true,"port":7313,"token":"t"})", "port 7313 is j8d's own"},
           {R"({"enabled":true,"port":1024,"token":"  abc  "})", "ok 1024 Bearer abc"},
           {R"({"enabled":true,"port":4000,"token":"   "})", "the token in code.json is empty or not a plain token"},
           {R"({"enabled":true,"port":4000,"token":"a b"})", "the token in code.json is empty or not a plain token"},
           {R"({"enabled":true,"port":4000,"token":")" + std::string(4097, 'x') + "\"}",
            "the token in code.json is empty or not a plain token"},
       }) {
    std::ofstream(p) << c.text;
    EXPECT_EQ(reason_of(p), c.reason) << c.text;
  }
  for (std::string bad : {R"({"enabled":true,"port":4000,"token":"t","extra":1})", R"({"enabled":true,"token":"t"})",
                          R"({"enabled":true,"port":4000,"token":"t"} x)"}) {
    std::ofstream(p) << bad;
    EXPECT_TRUE(reason_of(p).starts_with(p.string() + " is not valid: ")) << reason_of(p);
  }
  std::string padded = R"({"enabled":true,"port":4000,"token":"t"})";
  padded += std::string(16384 - padded.size(), ' ');
  std::ofstream(p) << padded;
  EXPECT_EQ(reason_of(p), "ok 4000 Bearer t");
  std::ofstream(p, std::ios::app) << " ";
  EXPECT_EQ(reason_of(p), p.string() + " is not a regular file of a sane size");
  std::ofstream(dir.path() / "real.json") << R"({"enabled":true,"port":4000,"token":"t"})";
  std::filesystem::remove(p);
  std::filesystem::create_symlink(dir.path() / "real.json", p);
  EXPECT_EQ(reason_of(p), p.string() + " is not a regular file of a sane size");
  try {
    load_code_config(p, 7313);
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 503u);
    EXPECT_EQ(e.display(), "Z8 Ozez is not set up for remote use on this machine (install or repair it from the J8 app)");
  }
}

TEST(CodeProxyRules, Paths) {
  struct Case {
    std::string path;
    std::string result;  // rest, or the reason
  };
  for (const auto& c : std::vector<Case>{{"/v1/code", "empty"},
                                         {"/v1/code/", "empty"},
                                         {"/v1/code/x", "/x"},
                                         {"/v1/code/a/", "/a/"},
                                         {"/v1/code/a//b", "empty segment"},
                                         {"/v1/code/a/./b", "dot segment"},
                                         {"/v1/code/..", "dot segment"},
                                         {"/v1/code/a%2Fb", "encoded dot, slash, backslash, NUL or percent"},
                                         {"/v1/code/a%25", "encoded dot, slash, backslash, NUL or percent"},
                                         {"/v1/code/a%20b", "/a%20b"},
                                         {"/v1/code/a\\b", "control, space, backslash or non-ASCII character"},
                                         {"/v1/code/" + std::string(2047, 'a'), "/" + std::string(2047, 'a')},
                                         {"/v1/code/" + std::string(2048, 'a'), "too long"}}) {
    std::string got;
    try {
      got = check_code_path(c.path);
    } catch (const ApiError& e) {
      EXPECT_EQ(e.display(), "that Z8 Ozez path is not allowed (" + c.result + ")") << c.path;
      continue;
    }
    EXPECT_EQ(got, c.result) << c.path;
  }
}

TEST(CodeProxyRules, UpgradesAndHeaders) {
  Headers h;
  h.add("Upgrade", "WebSocket");
  h.add("Connection", "keep-alive, Upgrade");
  EXPECT_TRUE(websocket_upgrade_requested(h));
  Headers other;
  other.add("upgrade", "h2c");
  other.add("connection", "upgrade");
  EXPECT_THROW(websocket_upgrade_requested(other), ApiError);
  Headers alone;
  alone.add("upgrade", "websocket");
  try {
    websocket_upgrade_requested(alone);
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.display(), "an Upgrade header needs Connection: Upgrade");
  }

  Headers in;
  for (auto [n, v] : {std::pair{"Cookie", "a=1"}, {"Origin", "x"}, {"Authorization", "Bearer mine"},
                      {"X-Forwarded-For", "1.2.3.4"}, {"Sec-Fetch-Mode", "cors"}, {"X-J8-Device", "d"},
                      {"Connection", "x-drop"}, {"X-Drop", "1"}, {"Accept", "*/*"}, {"Content-Type", "text/plain"}}) {
    in.add(n, v);
  }
  auto out = forward_request_headers(in, false, 4000, "Bearer t");
  std::vector<std::pair<std::string, std::string>> want = {
      {"Accept", "*/*"}, {"Content-Type", "text/plain"}, {"host", "127.0.0.1:4000"}, {"authorization", "Bearer t"}};
  EXPECT_EQ(out.fields(), want);

  struct Loc {
    std::string in;
    std::optional<std::string> out;
  };
  for (const auto& l : std::vector<Loc>{{"http://127.0.0.1:4000/login", "/v1/code/login"},
                                        {"http://localhost:4000", "/v1/code/"},
                                        {"/app", "/v1/code/app"},
                                        {"http://127.0.0.1:4001/login", std::nullopt},
                                        {"https://example.com/", std::nullopt},
                                        {"//evil/x", std::nullopt},
                                        {"rel/x", std::nullopt}}) {
    Headers a;
    a.add("Location", l.in);
    a.add("Set-Cookie", "s=1");
    a.add("Content-Length", "3");
    auto f = forward_answer_headers(a, false, 4000);
    EXPECT_EQ(f.get("location"), l.out) << l.in;
    EXPECT_EQ(f.get("set-cookie"), std::nullopt);
    EXPECT_EQ(f.get("content-length"), "3");
  }
  Headers cl;
  cl.add("content-length", " +12 ");
  EXPECT_EQ(content_length(cl), 12u);
  Headers bad;
  bad.add("content-length", "1x");
  EXPECT_EQ(content_length(bad), std::nullopt);
}

}  // namespace
}  // namespace j8::daemon::machine
