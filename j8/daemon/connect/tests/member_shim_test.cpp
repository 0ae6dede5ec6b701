// A member's shim in front of a recording home-network road: what leaves
// this computer for the owner's, and how the owner's answers and the road's
// failures come back to the account client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/json/parse.hpp>

#include "base/async/runtime.hpp"
#include "base/device_records/client_state.hpp"
#include "base/fs/state_file.hpp"
#include "j8/daemon/connect/shim.hpp"
#include "remote/net/z8uze/client.hpp"

namespace j8::daemon::connect {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace stdfs = std::filesystem;

struct Seen {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  LanTarget to;
};

class RecordingLinks : public LanLinks {
 public:
  http::Response answer;
  std::vector<Seen> seen;
  asio::awaitable<http::Response> exchange(const LanTarget& target, http::Request& request,
                                           std::chrono::milliseconds) override {
    auto body = co_await request.read_body(1 << 20);
    seen.push_back({request.method_name, request.target, std::string(body), request.headers.fields(), target});
    co_return answer;
  }
};

http::Response answer(unsigned status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class MemberShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("J8_ACCOUNT_KEYS", "file", 1);
    dir_ = stdfs::temp_directory_path() / ("j8-member-shim-" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    stdfs::permissions(dir_, stdfs::perms::owner_all);
    auto fresh = z8uze::Client::create("http://127.0.0.1:7315", "laptop");
    auto state = fresh->state();
    state.session = device_records::Session{"acct1", "tok", 0, "ref", 0, "approved", std::nullopt};
    j8::fs::write_state_file(dir_ / z8uze::kStateFileName, device_records::state_json(state));
    owner_ = z8uze::DeviceKeys::generate();
    write_direct_bootstrap(dir_, Bootstrap{owner_->device_id(), owner_->x_pub_b64(), {"192.168.1.2:7317"}});
    links_ = std::make_shared<RecordingLinks>();
    MemberShim::Options o;
    o.data_dir = dir_;
    o.links = [l = links_] { return l; };
    shim_ = std::make_unique<MemberShim>(std::move(o));
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  http::Response serve(std::string method, std::string target, http::Headers headers = {}, std::string body = {}) {
    http::Request r;
    r.method = http::method_from_text(method);
    r.method_name = method;
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.set_body(std::move(body));
    async::Runtime rt;
    return rt.block_on(shim_->serve(r));
  }

  stdfs::path dir_;
  std::optional<z8uze::DeviceKeys> owner_;
  std::shared_ptr<RecordingLinks> links_;
  std::unique_ptr<MemberShim> shim_;
};

TEST_F(MemberShimTest, OnlyTheSignedFieldsLeaveThisComputer) {
  links_->answer = answer(200, R"({"ok":true})");
  http::Headers h;
  for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"host", "127.0.0.1:7315"}, {"authorization", "Bearer one"}, {"authorization", "Bearer two"},
           {"cookie", "session=1"},    {"user-agent", "curl"},          {"x-j8-device", "dev"},
           {"x-j8-ts", "1"},           {"x-j8-sig", "sig"},             {"content-type", "application/json"},
           {"x-forwarded-for", "10.0.0.9"}}) {
    h.add(k, v);
  }
  auto r = serve("POST", "/v1/devices/self/wg?x=1", h, R"({"k":1})");
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(links_->seen.size(), 1u);
  const auto& s = links_->seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/v1/direct/home/v1/devices/self/wg?x=1");
  EXPECT_EQ(s.body, R"({"k":1})");
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(s.headers, (H{{"authorization", "Bearer one"},
                          {"x-j8-device", "dev"},
                          {"x-j8-ts", "1"},
                          {"x-j8-sig", "sig"},
                          {"content-type", "application/json"}}));
  // The owner from the join, at its session port rather than its join port.
  EXPECT_EQ(s.to.device_id, owner_->device_id());
  EXPECT_EQ(s.to.x_public, owner_->x_public());
  ASSERT_EQ(s.to.addresses.size(), 1u);
  EXPECT_EQ(s.to.addresses[0].first.to_string(), "192.168.1.2");
  EXPECT_EQ(s.to.addresses[0].second, kDefaultDirectPort);
}

TEST_F(MemberShimTest, AnswersAndFailuresOfTheRoad) {
  struct Case {
    std::string method, path;
    http::Response road;
    unsigned status;
    std::string body;  // exact, or the `message` when `error` is set
    std::string error;
  } cases[] = {
      {"GET", "/v1/devices/self", answer(404, R"({"error":"no_such_device"})"), 404, R"({"error":"no_such_device"})", ""},
      {"POST", "/v1/auth/logout", answer(401, R"({"error":"stale_timestamp"})"), 401, R"({"error":"stale_timestamp"})",
       ""},
      {"POST", "/v1/auth/logout", answer(503, R"({"error":"unavailable","message":"AbCdEfGh: timed out"})"), 502,
       "the owner's computer did not answer: AbCdEfGh: timed out", "bad_gateway"},
      {"GET", "/v1/devices", answer(503, R"({"error":"unavailable","message":"AbCdEfGh: timed out"})"), 503,
       "the owner's computer is not reachable and no device list is cached yet", "home_unreachable"},
  };
  for (const auto& c : cases) {
    SetUp();
    links_->answer = c.road;
    auto r = serve(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    auto type = r.headers.get("content-type");
    EXPECT_EQ(type.value_or(""), "application/json");
    if (c.error.empty()) {
      EXPECT_EQ(r.body, c.body);
    } else {
      auto v = bj::parse(r.body).as_object();
      EXPECT_EQ(v.at("error"), c.error.c_str());
      EXPECT_EQ(v.at("message"), c.body.c_str());
    }
    TearDown();
  }
}

// After the owner did not answer, device lists come from the cache without
// another attempt for a while; other calls still try.
TEST_F(MemberShimTest, AfterNoAnswerTheListWaitsOtherCallsTry) {
  links_->answer = answer(503, R"({"error":"unavailable","message":"no session"})");
  EXPECT_EQ(serve("GET", "/v1/devices").status, 503u);
  EXPECT_EQ(serve("GET", "/v1/devices").status, 503u);
  EXPECT_EQ(links_->seen.size(), 1u);
  EXPECT_EQ(serve("POST", "/v1/auth/refresh").status, 502u);
  EXPECT_EQ(links_->seen.size(), 2u);
}

}  // namespace
}  // namespace j8::daemon::connect
