// The files API answering another device: the real `j8 daemon` in tailnet
// mode inside a network namespace (as tailnet_test.cpp builds it), a fake
// `tailscale` naming 100.64.0.2 "laptop" of the same owner. Protected places,
// links into them, ".." and another device's upload are refused with their
// exact messages, one audit record each. Needs root and iproute2.
#include <gtest/gtest.h>
#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"
#include "tests/e2e/support/tailnet_fixture.hpp"

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/process/process.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using j8::e2e::kFakeTailscale;
using j8::e2e::kTailnetIp;
using j8::e2e::Namespace;
constexpr std::string_view kPort = j8::e2e::kTailnetPort;


using j8::e2e::DeviceAnswer;

using j8::e2e::audit_records;
using j8::e2e::str;

// Paths are appended to a query string as they come out of here, so a path that goes into a URL
// must pass through this first; one placed in a JSON body is inserted as it stands.
std::string q(const stdfs::path& p) { return j8::e2e::query_value(p.string()); }

// Lets one test speak as two devices: the source argument of call and post is kSelf for the person
// at this machine and kLaptop for the other device. The daemon is started by each test and not by
// SetUp, so files can be laid out before it runs.
class FilesRemoteTest : public j8::e2e::TailnetFixture {
 protected:
  FilesRemoteTest() : TailnetFixture("files") {}
  void SetUp() override {
    TailnetFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be checked here before home_ is used.
    if (HasFatalFailure()) return;
    // Stands in for polkit's check and reports success, so the policy change can be confirmed with
    // nobody at the screen.
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    // Resolves links in the home path itself, so the one link a request meets is the one the test
    // made. canonical throws on a path that does not exist, so this needs the folder to be there.
    home_ = stdfs::canonical(home_);
  }
  void start_daemon() { TailnetFixture::start_daemon(home_, "computer use: helper"); }

  // args are extra curl options; an empty list sends a plain GET.
  DeviceAnswer call(std::string_view source, std::vector<std::string> args, const std::string& path) {
    return curl(source, std::move(args), path, 30);
  }
  DeviceAnswer post(std::string_view source, const std::string& path, const std::string& json) {
    return post_json(source, path, json);
  }

};

constexpr std::string_view kLaptop = "100.64.0.2";
constexpr std::string_view kSelf = "100.64.0.1";

// The order of requests matters here: the audit records at the end are matched to them by
// position, so a files request added in between shifts the indexes.
TEST_F(FilesRemoteTest, RefusesProtectedPlacesLinksDotDotAndOtherDevicesUploads) {
  stdfs::create_directories(home_ / ".ssh");
  std::ofstream(home_ / ".ssh" / "id_ed25519") << "secret";
  stdfs::create_directories(home_ / "share");
  std::ofstream(home_ / "share" / "ok.txt") << "fine";
  // The link sits in an ordinary folder, so share/keys names nothing protected by its text; the
  // refusal has to come from where the link leads.
  stdfs::create_directory_symlink(home_ / ".ssh", home_ / "share" / "keys");
  start_daemon();

  // The person at this machine lets the laptop read and write files.
  DeviceAnswer policy = call(kSelf, {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                               R"({"default":{"files":"allow","files_write":"allow"}})"},
                       "/v1/policy");
  // With reading and writing both allowed by policy, the 403 answers below cannot be put down to
  // the policy.
  ASSERT_EQ(policy.status, 200) << boost::json::serialize(policy.body) << log();

  DeviceAnswer ok = call(kLaptop, {}, "/v1/files/get?path=" + q(home_ / "share/ok.txt"));
  EXPECT_EQ(ok.status, 200);
  DeviceAnswer list = call(kLaptop, {}, "/v1/files/list?path=" + q(home_ / "share"));
  ASSERT_EQ(list.status, 200) << boost::json::serialize(list.body);
  // Asserted rather than expected, because the next check reads element 0.
  ASSERT_EQ(list.body.as_array().size(), 1u);  // the link into .ssh is hidden
  EXPECT_EQ(list.body.as_array()[0].as_object().at("name").as_string(), "ok.txt");

  // A session the person at this machine started.
  DeviceAnswer mine = post(kSelf, "/v1/files/upload", R"({"path":")" + (home_ / "share/mine.bin").string() + R"(","size":5})");
  ASSERT_EQ(mine.status, 200) << boost::json::serialize(mine.body);
  // The session announces 5 bytes and the laptop later sends exactly five, 12345, as chunk 0, so
  // the length gives no other ground for refusing it.
  std::string mine_id(mine.body.as_object().at("id").as_string());

  const std::string read_suffix = "; other devices may not read it, whatever the policy says";
  // Holds an answer already received: the requests are sent while the array is initialised, and
  // braced initialisers run in order, so the daemon sees them in table order. An empty suffix
  // matches any ending.
  struct Case {
    std::string what;
    DeviceAnswer answer;
    int status;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {"protected file", call(kLaptop, {}, "/v1/files/get?path=" + q(home_ / ".ssh/id_ed25519")), 403,
       "protected path: this is ", read_suffix},
      {"through a link", call(kLaptop, {}, "/v1/files/get?path=" + q(home_ / "share/keys/id_ed25519")), 403,
       "protected path: this is ", read_suffix},
      {"stat through a link", call(kLaptop, {}, "/v1/files/stat?path=" + q(home_ / "share/keys")), 403,
       "protected path: this is ", read_suffix},
      {"write into J8's own files",
       post(kLaptop, "/v1/files/upload", R"({"path":")" + (home_ / "J8/policy.json").string() + R"(","size":3})"),
       403, "this would write ", "other devices may not change it with a file transfer, whatever the policy says "
                                 "(change it on this machine itself)"},
      {"dot dot",
       post(kLaptop, "/v1/files/upload", R"({"path":")" + (home_ / "share/../x").string() + R"(","size":3})"), 400,
       "path must not contain . or .. components", ""},
      {"another device's upload",
       call(kLaptop, {"-X", "PUT", "--data-binary", "12345"}, "/v1/files/upload/" + mine_id + "/0"), 403,
       "this upload session belongs to another device", ""},
  };
  // The text between prefix and suffix is left unchecked; it is printed when a case fails.
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.what << ": " << boost::json::serialize(c.answer.body);
    std::string m = c.answer.message();
    EXPECT_TRUE(m.starts_with(c.prefix) && m.ends_with(c.suffix)) << c.what << ": " << m;
  }
  // Looks at the disk directly: the key is unchanged, and the refused upload left no partial file
  // beside policy.json.
  std::ifstream key_file(home_ / ".ssh" / "id_ed25519");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(key_file)), {}), "secret");
  EXPECT_FALSE(stdfs::exists(home_ / "J8" / "policy.json.j8part"));

  // One audit record per files request, each with its status and message.
  std::vector<boost::json::object> files_records;
  // Drops records of other endpoints, such as the policy change, so the positions below count
  // files requests alone.
  for (auto& r : audit_records(home_ / "J8" / "audit.log")) {
    if (str(r, "endpoint").starts_with("/v1/files")) files_records.push_back(r);
  }
  // The 3 are the allowed get, the list and the start of the person's own upload. With six cases
  // that makes nine records, and cases[0] is found at index 3. The assert also keeps the indexing
  // in range.
  ASSERT_EQ(files_records.size(), 3 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = files_records[3 + i];
    EXPECT_EQ(r.at("status").as_int64(), cases[i].status) << cases[i].what;
    EXPECT_NE(str(r, "result").find(cases[i].prefix), std::string::npos) << str(r, "result");
    EXPECT_EQ(str(r, "caller_node"), "laptop");
  }
}

// A write into a place that makes code run later (~/.ssh) is shown to the
// person with a warning; once approved, the handler writes it. Denied, nothing
// is written.
TEST_F(FilesRemoteTest, ApprovedWriteIntoSshProceedsAndADeniedOneWritesNothing) {
  stdfs::create_directories(home_ / ".ssh");
  stdfs::create_directories(home_ / "src");
  std::ofstream(home_ / "src" / "config") << "Host laptop\n";
  // -C makes tar store the bare name config, so unpacking into .ssh gives .ssh/config and not a
  // longer path.
  ASSERT_TRUE(j8::e2e::run({"tar", "-C", (home_ / "src").string(), "-cf", (home_ / "in.tar").string(), "config"}).status.success());
  start_daemon();
  DeviceAnswer policy = call(kSelf, {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                               R"({"default":{"files":"allow","files_write":"ask","run":"ask"}})"},
                       "/v1/policy");
  ASSERT_EQ(policy.status, 200) << boost::json::serialize(policy.body) << log();

  const std::string keys = (home_ / ".ssh/authorized_keys").string();
  // The entries depend on their order: the denied put expects the key that the first, approved put
  // wrote, which shows that the denial left the file as it was.
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string path;
    std::string decision;
    int status;
    stdfs::path written;
    std::string content;
  } cases[] = {
      {"put approved", {"-X", "PUT", "--data-binary", "ssh-ed25519 AAAA laptop"}, "/v1/files/put?path=" + q(keys),
       "approve", 200, keys, "ssh-ed25519 AAAA laptop"},
      {"bundle approved", {"-X", "PUT", "--data-binary", "@" + (home_ / "in.tar").string()},
       "/v1/files/untar?path=" + q(home_ / ".ssh"), "approve", 200, home_ / ".ssh/config", "Host laptop\n"},
      {"put denied", {"-X", "PUT", "--data-binary", "ssh-ed25519 BBBB eve"}, "/v1/files/put?path=" + q(keys), "deny",
       403, keys, "ssh-ed25519 AAAA laptop"},
  };
  for (const auto& c : cases) {
    // The write is not answered until somebody decides, so it runs on its own thread while this
    // one plays the person. If an assertion leaves the loop early, the future's destructor still
    // waits for the request to end.
    auto pending = std::async(std::launch::async, [&] { return call(kLaptop, c.args, c.path); });
    std::string id;
    // Polls every 100 ms up to 200 times, so at least 20 seconds pass before it gives up; it stops
    // at the first id.
    for (int i = 0; i < 200 && id.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      DeviceAnswer listed = call(kSelf, {}, "/v1/approvals");
      // The list may still be empty when the write has not arrived yet. Entry 0 is the right one
      // because each case is decided and answered before the next begins.
      if (listed.body.is_array() && !listed.body.as_array().empty()) {
        const auto& entry = listed.body.as_array()[0].as_object();
        EXPECT_NE(str(entry, "summary").find("[WARNING: this writes SSH keys and configuration"), std::string::npos)
            << c.what << ": " << str(entry, "summary");
        id = str(entry, "id");
      }
    }
    ASSERT_FALSE(id.empty()) << c.what << "\n" << log();
    DeviceAnswer decided = post(kSelf, "/v1/approvals/" + id, R"({"decision":")" + c.decision + R"("})");
    EXPECT_EQ(decided.status, 200) << c.what << ": " << boost::json::serialize(decided.body);
    // Must come after the decision: waiting first would block on a request that nobody has
    // approved or denied.
    DeviceAnswer a = pending.get();
    EXPECT_EQ(a.status, c.status) << c.what << ": " << boost::json::serialize(a.body);
    std::ifstream f(c.written);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), c.content) << c.what;
  }
}

}  // namespace
