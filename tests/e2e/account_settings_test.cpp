// What a person's own files and lists look like with the real `j8` and
// daemon: devices that fail verification in `j8 account devices`, the modes
// of the data folder after `direct init`, a stalled body to the account
// shim, the approver key file's folder, and a config.json that does not
// read. The account service is the stand-in (--live), which can list
// devices the account never approved.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/e2e/support/account_peers.hpp"

namespace {

using namespace j8::e2e::acct;
namespace fs = std::filesystem;

int mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The umask for the test's children; restored at the end.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A device whose listing does not check out has a mark of its own, never a
// plain row: another name's certificate, an approval from itself, one from
// a key that is no device of the account, and a key rolled back to an older
// sequence than this computer saw.
TEST_F(Account, DevicesThatFailVerificationAreMarked) {
  auto& a = owner();
  // Two computers approved with their pairing codes; the stand-in holds
  // their keys, so it can re-sign what it lists later.
  std::map<std::string, std::string> ids;
  for (const std::string name : {"desk", "tv"}) {
    auto made = service_.control("/test/keyed_device", R"({"name":")" + name + R"("})");
    ids[name] = jq_raw(made, ".id");
    auto approved = a.curl("POST", "/v1/account/pending/" + ids[name] + "/approve",
                           R"({"pairing_code":")" + jq_raw(made, ".pairing_code") + R"("})");
    ASSERT_EQ(status_of(approved), "200") << approved;
  }
  // desk moves to its next key; this computer sees (and keeps) sequence 2.
  service_.control("/test/forge", R"({"kind":"x_seq","id":")" + ids["desk"] + R"(","x_seq":2})");
  auto before = a.j8({"account", "devices", "--json"});
  ASSERT_EQ(before.status.code, 0) << before.err;
  EXPECT_EQ(jq_json(before.out, "[.devices[] | [.name, .trusted]] | sort"), R"([["desk",true],["owner",true],["tv",true]])")
      << before.out;

  struct Forgery {
    std::string name, control;
  } forgeries[] = {
      {"tv-renamed", R"({"kind":"rename","id":")" + ids["tv"] + R"(","name":"tv-renamed"})"},
      {"selfie", R"({"kind":"self_approved","name":"selfie"})"},
      {"orphan", R"({"kind":"unknown_approver","name":"orphan"})"},
      {"desk", R"({"kind":"x_seq","id":")" + ids["desk"] + R"(","x_seq":1})"},
  };
  for (const auto& f : forgeries) service_.control("/test/forge", f.control);

  auto json = a.j8({"account", "devices", "--json"});
  ASSERT_EQ(json.status.code, 0) << json.err;
  auto text = a.j8({"account", "devices"});
  ASSERT_EQ(text.status.code, 0) << text.err;
  for (const auto& f : forgeries) {
    EXPECT_EQ(jq_json(json.out, "[.devices[] | select(.name == \"" + f.name + "\") | [.status, .trusted]]"),
              R"([["approved",false]])")
        << f.name << json.out;
    std::string row;
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(f.name + " ", 0) == 0) row = line;
    EXPECT_TRUE(row.ends_with("  NOT VERIFIED: J8 does not connect to it")) << f.name << "\n" << text.out;
  }
  EXPECT_NE(text.out.find("  this computer, owner\n"), std::string::npos) << text.out;
}

// After `direct init` under a umask that lets others read, every file the
// daemon made in the data folder is the owner's alone: the account store
// holds the token secret.
TEST_F(Account, DataFolderIsOwnerOnlyAfterDirectInit) {
  Umask lets_others_read(022);
  auto& m = computer("mac");
  m.write_connect(R"({"mode":"direct","mdns":false,"account_server":")" + service_.url + R"(","home_port":)" +
                  std::to_string(j8::e2e::free_port()) + R"(,"local_port":)" + std::to_string(j8::e2e::free_port()) +
                  "}");
  fs::permissions(m.data() / "connect.json", fs::perms::owner_read | fs::perms::owner_write);
  m.start_daemon();
  auto made = m.j8({"direct", "init", "--name", "mac"});
  ASSERT_EQ(made.status.code, 0) << made.out << made.err;
  ASSERT_TRUE(fs::exists(m.data() / "home" / "home.db"));

  std::vector<std::string> listing, wide;
  for (const auto& e : fs::recursive_directory_iterator(m.data())) {
    const int mode = mode_of(e.path());
    // Gone since it was listed: a state file's temporary copy, renamed into place.
    if (mode < 0) continue;
    const bool dir = e.is_directory() && !e.is_symlink();
    // Named without asking the file system again: fs::relative looks the
    // path up, and throws when that copy is renamed away in between.
    const std::string line = fmt::format("{:04o} {}", mode, e.path().lexically_relative(m.data()).string());
    listing.push_back(line);
    if (mode & (dir ? 077 : 0177)) wide.push_back(line);
  }
  EXPECT_TRUE(wide.empty()) << "open to others:\n" << fmt::format("{}", fmt::join(wide, "\n")) << "\nall:\n"
                            << fmt::format("{}", fmt::join(listing, "\n"));
  for (const char* name : {"home", "home/home.db", "home/home.db-wal"}) {
    EXPECT_NE(std::find_if(listing.begin(), listing.end(), [&](const std::string& l) { return l.ends_with(name); }),
              listing.end())
        << name << " is not in\n" << fmt::format("{}", fmt::join(listing, "\n"));
  }
  EXPECT_EQ(mode_of(m.data() / "home"), 0700);
  EXPECT_EQ(mode_of(m.data() / "home" / "home.db"), 0600);
}

// A body that never completes is a time-out of the account server, not a
// body too large: the shim of the owner's computer answers 408 after its
// 15 seconds, while a declared oversize is still refused at once.
TEST_F(Account, StalledBodyToTheHomeIsATimeout) {
  auto& m = computer("mac");
  const std::string shim = std::to_string(j8::e2e::free_port());
  m.write_connect(R"({"mode":"direct","mdns":false,"account_server":")" + service_.url + R"(","home_port":)" + shim +
                  R"(,"local_port":)" + std::to_string(j8::e2e::free_port()) + "}");
  m.start_daemon();
  ASSERT_EQ(m.j8({"direct", "init", "--name", "mac"}).status.code, 0);
  // Python's raw socket: the head, one byte of the 100 promised, then
  // nothing; the answer's status line and body.
  const std::string peer = R"py(
import json, socket, sys
port, length, sent = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode()
s = socket.create_connection(("127.0.0.1", port))
s.sendall(("POST /v1/join/redeem HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
           "Content-Length: %s\r\n\r\n" % (port, length)).encode() + sent)
s.settimeout(90)
data = b""
while b"\r\n\r\n" not in data:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
head, _, body = data.partition(b"\r\n\r\n")
length = 0
for line in head.split(b"\r\n")[1:]:
    k, _, v = line.partition(b":")
    if k.strip().lower() == b"content-length":
        length = int(v)
while len(body) < length:
    chunk = s.recv(65536)
    if not chunk:
        break
    body += chunk
print(head.split(b"\r\n")[0].decode())
print(json.loads(body)["error"])
)py";
  struct Case {
    std::string length, sent, want;
  } cases[] = {
      {"100", "{", "HTTP/1.1 408 Request Timeout\nrequest_timeout\n"},
      {"16385", "", "HTTP/1.1 413 Payload Too Large\ntoo_large\n"},
  };
  for (const auto& c : cases) {
    auto r = run({"/usr/bin/python3", "-c", peer, shim, c.length, c.sent});
    EXPECT_EQ(r.out, c.want) << c.length << " " << r.err << m.log();
  }
}

// The key file is all that `approver keygen` writes: a shared folder keeps
// its mode (and sticky bit), and a folder that is not there is not made.
TEST_F(Account, ApproverKeygenWritesOnlyTheKeyFile) {
  auto& a = computer("keys");
  const fs::path shared = root_ / "shared", plain = root_ / "plain", missing = root_ / "missing";
  fs::create_directories(shared);
  fs::create_directories(plain);
  fs::permissions(shared, fs::perms(01777));
  fs::permissions(plain, fs::perms(0755));
  struct Case {
    fs::path folder;
    int folder_mode;
  } cases[] = {{shared, 01777}, {plain, 0755}};
  for (const auto& c : cases) {
    auto made = a.j8({"approver", "keygen", "--out", (c.folder / "k").string()});
    ASSERT_EQ(made.status.code, 0) << made.err;
    EXPECT_EQ(mode_of(c.folder), c.folder_mode) << c.folder;
    EXPECT_EQ(mode_of(c.folder / "k"), 0600) << c.folder;
    EXPECT_EQ(read_all(c.folder / "k").size(), 45u);
    auto again = a.j8({"approver", "keygen", "--out", (c.folder / "k").string()});
    EXPECT_EQ(again.err, "Error: " + (c.folder / "k").string() + " already exists; refusing to overwrite a private key\n");
  }
  auto refused = a.j8({"approver", "keygen", "--out", (missing / "k").string()});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.err, "Error: cannot write " + (missing / "k").string() + ": " + missing.string() +
                             " does not exist (make the folder first, or choose another --out)\n");
  EXPECT_FALSE(fs::exists(missing));
}

// A config.json that does not read is moved aside with a warning that says
// where; the next change starts from the defaults and never overwrites the
// person's copy, nor an earlier one.
TEST_F(Account, UnreadableConfigIsSetAsideAndKept) {
  auto& a = computer("cfg");
  const auto file = a.data() / "config.json";
  const std::string first = R"({"cursor_color":"3B82F6","auto_update":false)";
  std::ofstream(file) << first;
  auto changed = a.j8({"cursor-color", "00aaff"});
  ASSERT_EQ(changed.status.code, 0) << changed.err;
  EXPECT_EQ(changed.err.rfind("Warning: " + file.string() + " could not be read (", 0), 0u) << changed.err;
  EXPECT_NE(changed.err.find("it was moved to " + file.string() + ".corrupt and J8 uses the default settings. Set "
                             "yours again (for example `j8 cursor-color`), copying them from that file.\n"),
            std::string::npos)
      << changed.err;
  EXPECT_EQ(read_all(a.data() / "config.json.corrupt"), first);
  EXPECT_EQ(jq_json(read_all(file), "[.cursor_color, .auto_update]"), R"(["00AAFF",true])");
  auto shown = a.j8({"cursor-color"});
  EXPECT_EQ(shown.out, "Agent cursor color: #00AAFF (your color).\n");
  EXPECT_EQ(shown.err, "");

  std::ofstream(file, std::ios::trunc) << "[1]";
  auto second = a.j8({"cursor-color", "default"});
  ASSERT_EQ(second.status.code, 0) << second.err;
  EXPECT_NE(second.err.find(file.string() + ".corrupt.1"), std::string::npos) << second.err;
  EXPECT_EQ(read_all(a.data() / "config.json.corrupt"), first);
  EXPECT_EQ(read_all(a.data() / "config.json.corrupt.1"), "[1]");
}

}  // namespace
