// The home's coordination server behind the daemon's HTTP server on
// 127.0.0.1, asked with curl and signed requests: a device list answer
// carries the owner's statement of that list, which the account client's
// own check accepts; every other answer passes unchanged.
#include "j8/daemon/connect/home_request.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/process/process.hpp"
#include "base/http/server.hpp"
#include "remote/net/j8home/direct/home.hpp"
#include "remote/net/j8home/tests/home_fixture.hpp"
#include "remote/net/z8uze/trust.hpp"

namespace j8::daemon::connect {
namespace {

namespace json = boost::json;
using home::testing::Account;
using home::testing::TempDir;
using home::testing::TestDevice;

// Status 0 means that curl's output held no status line.
struct Answer {
  int status = 0;
  std::string body;
};

// curl with the headers of a request signed as `d` (none when unsigned).
Answer curl(std::uint16_t port, const home::HomeRequest* signed_request, const std::string& target) {
  // The -w format adds a newline and the status code after the body, so the output for an empty
  // object is {} and then 200 on a line of its own. The whole request may take 20 seconds at most.
  std::vector<std::string> argv{"curl", "-s", "-m", "20", "-w", "\n%{http_code}"};
  if (signed_request) {
    // All four fields are dereferenced, so the request must come from sign, which fills them.
    argv.insert(argv.end(), {"-H", "authorization: " + *signed_request->authorization, "-H",
                             "x-j8-device: " + *signed_request->device, "-H",
                             "x-j8-ts: " + *signed_request->timestamp, "-H", "x-j8-sig: " + *signed_request->signature});
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  auto out = process::run_capture(argv, {}).out;
  // Splitting at the last newline keeps any newlines inside the body.
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
}

TEST(HomeRequest, TheDeviceListCarriesTheOwnersStatement) {
  TempDir dir;
  Account account;
  account.create(dir.path() / "home");
  TestDevice phone("Phone");
  ASSERT_EQ(account.join(phone).status, 201);
  ASSERT_EQ(account.approve(phone).status, 200);
  auto home = home::direct::home_account(account.store, {account.owner.ed, {}, 1});
  ASSERT_NE(home, nullptr);

  async::Runtime rt;
  // The handler holds its own reference to the home, which thus lives as long as the handler does.
  http::Server server(rt.executor(), [home](http::Request& r) { return serve_home_request(home, "127.0.0.1", r); });
  const auto port = server.listen("127.0.0.1", 0);
  async::spawn(rt.executor(), server.run());

  // The statement field says whether the answer must carry the owner's statement. Only the full
  // list does, for owner and member alike; the single device and the 401 do not.
  struct Case {
    const char* name;
    const TestDevice* by;  // none: unsigned
    std::string target;
    int status;
    bool statement;
  };
  const Case cases[] = {
      {"the owner's list", &account.owner, "/v1/devices", 200, true},
      {"a member's list", &phone, "/v1/devices", 200, true},
      {"the own device passes unchanged", &phone, "/v1/devices/self", 200, false},
      {"a refusal passes unchanged", nullptr, "/v1/devices", 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<home::HomeRequest> signed_request;
    // The signature is made for the same method and target that curl then sends, with an empty
    // body.
    if (c.by) signed_request = c.by->sign("GET", c.target, "", account.id);
    auto a = curl(port, signed_request ? &*signed_request : nullptr, c.target);
    ASSERT_EQ(a.status, c.status) << a.body;
    auto body = json::parse(a.body).as_object();
    EXPECT_EQ(body.contains("roster_statement"), c.statement) << a.body;
    if (!c.statement) continue;
    EXPECT_EQ(body.at("self"), c.by->id.c_str());
    // What a member does with it: the list checks against the owner's key.
    auto s = device_records::read_roster_statement(body.at("roster_statement"));
    auto list = device_records::read_device_list(body);
    std::vector<device_records::Device> signed_devices;
    // The check is given only approved and revoked devices, so entries with another status are
    // left out first. Two remain here, the owner and the phone.
    for (const auto& d : list.devices) {
      if (d.status == "approved" || d.status == "revoked") signed_devices.push_back(d);
    }
    EXPECT_EQ(signed_devices.size(), 2u);
    // Fresh pins, so the verdict rests on the owner's id, the statement and the list, not on
    // anything learned earlier.
    z8uze::Pins pins;
    auto refused = z8uze::verify_roster_statement_list(s, account.owner.id, 0, list.delegations, signed_devices, pins);
    // An empty result means accepted; otherwise it holds the reason for the refusal.
    EXPECT_FALSE(refused.has_value()) << refused->message();
    EXPECT_EQ(s.epoch, home->epoch());
  }
  server.stop();
}

}  // namespace
}  // namespace j8::daemon::connect
