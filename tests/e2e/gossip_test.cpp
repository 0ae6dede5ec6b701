// The roster gossip route of the real daemon: bound and reached through the
// request gate, it answers only devices of the account that come over a
// stream; a program on this machine is refused, with its audit record, and
// the kill switch closes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using j8::e2e::str;

using j8::e2e::CurlAnswer;

// Posts nothing by itself: `extra` supplies the method, headers and body, so an empty `extra`
// makes a plain GET, which is how the wrong-method case gets its 405.
CurlAnswer curl(const j8::e2e::Daemon& d, std::vector<std::string> extra) {
  // The status code is printed on a line of its own after the body, as in `{"message":"..."}`
  // followed by 403, so that curl_answer can tell the two apart; -m 20 keeps a hung request from
  // stalling the test.
  std::vector<std::string> argv{"curl", "-s", "-m", "20", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + d.port() + "/v1/direct/gossip");
  auto r = j8::e2e::run(argv);
  return j8::e2e::curl_answer(r.out);
}

TEST(GossipRouteE2E, OnlyDevicesOfTheAccountOverAStreamMayPost) {
  // The process id keeps simultaneous runs apart; a folder left under a reused id is cleared
  // first.
  auto home = stdfs::temp_directory_path() / ("j8-e2e-gossip-" + std::to_string(::getpid()));
  stdfs::remove_all(home);
  stdfs::create_directories(home / "J8");
  stdfs::permissions(home / "J8", stdfs::perms::owner_all);
  {
    j8::e2e::Daemon d(home, std::to_string(j8::e2e::free_port()));
    d.start();
    ASSERT_TRUE(d.wait_for("listening on http://")) << d.log();
    const std::vector<std::string> post = {"-X", "POST", "-H", "content-type: application/json", "--data",
                                           R"({"statement":null})"};
    struct Case {
      const char* name;
      std::vector<std::string> args;
      bool kill;
      int status;
      const char* message;
    };
    // The kill switch case must stay last: no case turns the switch off again, so it would still
    // be on for those after it.
    const Case cases[] = {
        {"a program on this machine", post, false, 403, "this device is not allowed to use this machine"},
        {"the wrong method", {}, false, 405, "method not allowed for this endpoint"},
        {"the kill switch", post, true, 423, nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.kill) {
        d.drain();
        j8::process::CaptureOptions o;
        o.timeout = std::chrono::seconds(120);
        // The command must share the daemon's config home, runtime folder and port, or it would
        // act on another installation.
        o.env_changes = {{"XDG_CONFIG_HOME", home.string()}, {"J8_DAEMON_PORT", d.port()},
                         {"XDG_RUNTIME_DIR", d.runtime_dir().string()}, {"PATH", "/usr/bin:/bin"},
                         {"J8_NO_NOTIFY", "1"}, {"J8_LOG", std::nullopt}};
        auto r = j8::process::run_capture({J8_PROGRAM, "kill", "on"}, o);
        ASSERT_EQ(r.status.code, 0) << r.err;
      }
      auto a = curl(d, c.args);
      EXPECT_EQ(a.status, c.status) << a.body << d.drain();
      // A null message means that only the status is checked, and the body need not be JSON.
      if (c.message) EXPECT_EQ(str(json::parse(a.body).as_object(), "message"), c.message) << a.body;
    }
    bool audited = false;
    // Endpoint and status must match in the same record, so the 405 and 423 answers cannot satisfy
    // this.
    for (const auto& r : j8::e2e::audit_records(d.audit_path())) {
      if (str(r, "endpoint") == "/v1/direct/gossip" && r.at("status").to_number<int>() == 403) audited = true;
    }
    EXPECT_TRUE(audited) << "the refusal has its audit record";
  }
  // The inner block has ended the daemon's lifetime by now, so its home is removed only after its
  // destructor has run.
  stdfs::remove_all(home);
}

}  // namespace
