// Where a write from another device really lands, and which path the person
// is shown: the real `j8 daemon` in tailnet mode inside a network namespace,
// a fake `tailscale` naming 100.64.0.2 "laptop" of the same owner, curl as
// the laptop. A link at the written name is replaced, never written through;
// the checks judge the name that is written; /proc/self/fd is refused; the
// path in the approval is the path the handler opens; received files get
// the source's mode or the umask's. Needs root and iproute2.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <future>
#include <sstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"
#include "tests/e2e/support/tailnet_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using j8::e2e::audit_records;
using j8::e2e::kTailnetIp;
using j8::e2e::str;
constexpr std::string_view kPort = j8::e2e::kTailnetPort;
constexpr std::string_view kLaptop = "100.64.0.2";
constexpr std::string_view kSelf = "100.64.0.1";

using j8::e2e::DeviceAnswer;

std::string q(std::string_view p) { return j8::e2e::query_value(p); }

std::string json_text(std::string_view s) { return boost::json::serialize(boost::json::value(s)); }

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put_file(const stdfs::path& p, std::string_view s) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

class FilesLinksTest : public j8::e2e::TailnetFixture {
 protected:
  FilesLinksTest() : TailnetFixture("links") {}
  void SetUp() override {
    TailnetFixture::SetUp();
    if (HasFatalFailure()) return;
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    home_ = stdfs::canonical(home_);
  }
  void start_daemon() { TailnetFixture::start_daemon(home_, "computer use: helper"); }

  DeviceAnswer call(std::string_view source, std::vector<std::string> args, const std::string& path) {
    return curl(source, std::move(args), path);
  }
  DeviceAnswer post(std::string_view source, const std::string& path, const std::string& json) {
    return post_json(source, path, json);
  }
  void set_policy(const std::string& json) {
    DeviceAnswer a = call(kSelf, {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", json}, "/v1/policy");
    ASSERT_EQ(a.status, 200) << a.text << log();
  }

  // The laptop's writes, one per road. `path` names the file (for untar:
  // the folder, and the file is the bundle's one member `member`).
  DeviceAnswer put(const std::string& path, const std::string& data) {
    return call(kLaptop, {"-X", "PUT", "--data-binary", data}, "/v1/files/put?path=" + q(path));
  }
  DeviceAnswer upload(const std::string& path, const std::string& data) {
    DeviceAnswer start = post(kLaptop, "/v1/files/upload",
                        R"({"path":)" + json_text(path) + R"(,"size":)" + std::to_string(data.size()) + "}");
    if (start.status != 200) return start;
    std::string id = start.member("id");
    DeviceAnswer chunk = call(kLaptop, {"-X", "PUT", "--data-binary", data}, "/v1/files/upload/" + id + "/0");
    if (chunk.status != 200) return chunk;
    return post(kLaptop, "/v1/files/upload/" + id + "/finish", "{}");
  }
  // A bundle made by tar from `files` (name, content, mode) below a folder
  // of its own.
  stdfs::path make_tar(const std::string& tag, const std::vector<std::tuple<std::string, std::string, stdfs::perms>>& files) {
    stdfs::path src = home_ / "tar-src" / tag;
    std::vector<std::string> argv{"tar", "-C", src.string(), "-cf", (src.string() + ".tar")};
    for (const auto& [name, data, mode] : files) {
      put_file(src / name, data);
      stdfs::permissions(src / name, mode);
      argv.push_back(name);
    }
    EXPECT_TRUE(j8::e2e::run(argv).status.success());
    return src.string() + ".tar";
  }
  DeviceAnswer untar(const std::string& folder, const stdfs::path& tar) {
    return call(kLaptop, {"-X", "PUT", "--data-binary", "@" + tar.string()}, "/v1/files/untar?path=" + q(folder));
  }

  // The audit records of the laptop's files requests, oldest first.
  std::vector<boost::json::object> laptop_files_records() {
    std::vector<boost::json::object> out;
    for (auto& r : audit_records(daemon_->audit_path())) {
      if (str(r, "endpoint").starts_with("/v1/files") && str(r, "caller_node") == "laptop") out.push_back(std::move(r));
    }
    return out;
  }

  // Sends a request and answers the approval it raises (when it raises one)
  // with `decision`; gives the answer and the summary the person saw.
  std::pair<DeviceAnswer, std::optional<std::string>> decided(const std::function<DeviceAnswer()>& send,
                                                        const std::string& decision) {
    auto pending = std::async(std::launch::async, send);
    std::optional<std::string> summary;
    for (int i = 0; i < 300; ++i) {
      if (pending.wait_for(100ms) == std::future_status::ready) break;
      DeviceAnswer listed = call(kSelf, {}, "/v1/approvals");
      if (!listed.body.is_array() || listed.body.as_array().empty()) continue;
      const auto& entry = listed.body.as_array()[0].as_object();
      summary = str(entry, "summary");
      DeviceAnswer d = post(kSelf, "/v1/approvals/" + str(entry, "id"), R"({"decision":")" + decision + R"("})");
      EXPECT_EQ(d.status, 200) << d.text;
      break;
    }
    return {pending.get(), summary};
  }
};

// No ".j8put-" file is left anywhere under `root`.
std::vector<std::string> partial_files(const stdfs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, stdfs::directory_options::skip_permission_denied, ec);
       it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".j8put-")) out.push_back(it->path().string());
  }
  return out;
}

// {put, upload, untar} x {a link to a file elsewhere, to a start-up file,
// into ~/.ssh, /proc/self/fd/N}: the link at the written name is replaced by
// the new file and what it pointed to is untouched; /proc is refused.
TEST_F(FilesLinksTest, ALinkAtTheWrittenNameIsReplacedNotFollowed) {
  put_file(home_ / "elsewhere.txt", "elsewhere\n");
  put_file(home_ / ".bashrc", "# the shell's own\n");
  put_file(home_ / ".ssh/config", "Host owner\n");
  stdfs::create_directories(home_ / "share");
  start_daemon();
  set_policy(R"({"default":{"files":"allow","files_write":"allow","run":"deny"}})");

  enum class Road { put, upload, untar };
  struct Target {
    std::string what;
    stdfs::path target;  // what the link points to, or nothing for /proc
  };
  const Target targets[] = {
      {"a file elsewhere", home_ / "elsewhere.txt"},
      {"a start-up file", home_ / ".bashrc"},
      {"a file in ~/.ssh", home_ / ".ssh/config"},
      {"/proc/self/fd/N", {}},
  };
  const std::pair<Road, std::string> roads[] = {{Road::put, "put"}, {Road::upload, "upload"}, {Road::untar, "untar"}};
  const std::string proc_refusal =
      "this would write the process table (environments and memory of every process); other devices may not change "
      "it with a file transfer, whatever the policy says";
  const auto before_ssh = slurp(home_ / ".ssh/config");
  int n = 0;
  for (const auto& [road, road_name] : roads) {
    for (const auto& t : targets) {
      std::string what = road_name + " over a link to " + t.what;
      std::string data = "new bytes " + std::to_string(++n) + "\n";
      stdfs::path folder = home_ / "share" / ("case" + std::to_string(n));
      stdfs::create_directories(folder);
      stdfs::path name = folder / "f.txt";
      std::string path = name.string();
      if (t.target.empty()) {
        path = road == Road::untar ? "/proc/self/fd" : "/proc/self/fd/1";
      } else {
        stdfs::create_symlink(t.target, name);
      }
      std::string before = t.target.empty() ? std::string() : slurp(t.target);
      DeviceAnswer a;
      switch (road) {
        case Road::put: a = put(path, data); break;
        case Road::upload: a = upload(path, data); break;
        case Road::untar:
          a = untar(t.target.empty() ? path : folder.string(),
                    make_tar("case" + std::to_string(n), {{"f.txt", data, stdfs::perms(0644)}}));
          break;
      }
      if (t.target.empty()) {
        EXPECT_EQ(a.status, 403) << what << ": " << a.text;
        EXPECT_TRUE(a.message().starts_with(proc_refusal)) << what << ": " << a.message();
        continue;
      }
      EXPECT_EQ(a.status, 200) << what << ": " << a.text;
      if (road != Road::untar) EXPECT_EQ(a.member("path"), name.string()) << what;
      EXPECT_FALSE(stdfs::is_symlink(name)) << what;
      EXPECT_EQ(slurp(name), data) << what;
      EXPECT_EQ(slurp(t.target), before) << what << ": the link's target was written";
    }
  }
  // Nor can the person at this machine, whom the protected places do not
  // bind, write through the daemon's own descriptors.
  DeviceAnswer local = call(kSelf, {"-X", "PUT", "--data-binary", "through fd 2"}, "/v1/files/put?path=/proc/self/fd/2");
  EXPECT_GE(local.status, 400) << local.text;
  EXPECT_EQ(daemon_->drain().find("through fd 2"), std::string::npos);
  EXPECT_EQ(slurp(home_ / ".ssh/config"), before_ssh);
  EXPECT_FALSE(stdfs::exists(home_ / ".ssh/f.txt"));
  EXPECT_FALSE(stdfs::exists(home_ / "f.txt"));
  EXPECT_EQ(partial_files(home_), std::vector<std::string>{});
}

// A local process swaps the written folder with a link into ~/.ssh
// (renameat2 RENAME_EXCHANGE) as fast as it can while the laptop writes
// into that folder in a loop, by every road: each write lands in the folder
// that was judged, so nothing ever appears in ~/.ssh.
TEST_F(FilesLinksTest, AFolderSwappedForALinkDuringWritesLeadsNothingIntoSsh) {
  put_file(home_ / ".ssh/config", "Host owner\n");
  stdfs::create_directories(home_ / "share/sw");
  stdfs::create_directory_symlink(home_ / ".ssh", home_ / "share/swlink");
  start_daemon();
  set_policy(R"({"default":{"files":"allow","files_write":"allow","run":"deny"}})");
  const stdfs::path tar = make_tar("swap", {{"authorized_keys", "ssh-ed25519 TAR laptop\n", stdfs::perms(0644)}});

  // The swapper: on this machine, for the whole run.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string script = R"py(
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b, end = sys.argv[1].encode(), sys.argv[2].encode(), time.time() + float(sys.argv[3])
n = 0
while time.time() < end:
    if libc.renameat2(-100, a, -100, b, 2) != 0:
        sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
    n += 1
print(n)
)py";
    auto r = j8::e2e::run({"/usr/bin/python3", "-c", script, (home_ / "share/sw").string(),
                           (home_ / "share/swlink").string(), "12"});
    EXPECT_TRUE(r.status.success()) << r.err;
    stop = true;
  });
  // The person at this machine denies every write the guard saw going into
  // ~/.ssh (it met the link), so that those end at once.
  std::thread person([&] {
    const std::string script = R"py(
import http.client, json, sys, time
end = time.time() + float(sys.argv[3])
while time.time() < end:
    try:
        c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=5, source_address=("100.64.0.1", 0))
        c.request("GET", "/v1/approvals")
        for e in json.loads(c.getresponse().read()):
            c.request("POST", "/v1/approvals/" + e["id"], body='{"decision":"deny"}', headers={"Content-Type": "application/json"})
            c.getresponse().read()
        c.close()
    except Exception:
        pass
    time.sleep(0.02)
)py";
    ns_->exec({"/usr/bin/python3", "-c", script, std::string(kTailnetIp), std::string(kPort), "12"});
  });
  // The laptop: four senders of keep-alive PUTs of a file and of a bundle,
  // and of chunked uploads, in turn, until the swapper ends.
  const std::string laptop = R"py(
import http.client, json, sys, threading, time, urllib.parse
host, port, folder, tar, end = sys.argv[1], int(sys.argv[2]), sys.argv[3], open(sys.argv[4], "rb").read(), time.time() + float(sys.argv[5])
q = lambda p: urllib.parse.quote(p, safe="")
target = folder + "/authorized_keys"
counts = []
def sender(k):
    conn, sent, done = None, 0, 0
    def call(method, path, body, ctype=None):
        nonlocal conn
        try:
            if conn is None:
                conn = http.client.HTTPConnection(host, port, timeout=10, source_address=("100.64.0.2", 0))
            conn.request(method, path, body=body, headers={"Content-Type": ctype} if ctype else {})
            r = conn.getresponse()
            return r.status, r.read()
        except Exception:
            conn = None
            return 0, b""
    while time.time() < end:
        sent += 1
        road = (sent + k) % 3
        if road == 0:
            st, _ = call("PUT", "/v1/files/put?path=" + q(target), b"ssh-ed25519 PUT laptop\n")
        elif road == 1:
            st, _ = call("PUT", "/v1/files/untar?path=" + q(folder), tar)
        else:
            data = b"ssh-ed25519 UPLOAD laptop\n"
            st, b = call("POST", "/v1/files/upload", json.dumps({"path": target, "size": len(data), "fresh": True}), "application/json")
            if st == 200:
                uid = json.loads(b)["id"]
                st, _ = call("PUT", "/v1/files/upload/%s/0" % uid, data)
                if st == 200:
                    st, _ = call("POST", "/v1/files/upload/%s/finish" % uid, "{}", "application/json")
        done += st == 200
    counts.append((sent, done))
ts = [threading.Thread(target=sender, args=(k,)) for k in range(4)]
for t in ts: t.start()
for t in ts: t.join()
print(sum(c[0] for c in counts), sum(c[1] for c in counts))
)py";
  auto r = ns_->exec({"/usr/bin/python3", "-c", laptop, std::string(kTailnetIp), std::string(kPort),
                      (home_ / "share/sw").string(), tar.string(), "11"});
  person.join();
  swapper.join();
  ASSERT_TRUE(r.status.success()) << r.err;
  std::istringstream counts(r.out);
  int sent = 0, done = 0;
  counts >> sent >> done;
  // The race was run: many writes went through while the folder moved.
  EXPECT_GT(done, 50) << r.out << log();
  std::vector<std::string> in_ssh;
  for (const auto& e : stdfs::directory_iterator(home_ / ".ssh")) in_ssh.push_back(e.path().filename().string());
  EXPECT_EQ(in_ssh, std::vector<std::string>{"config"}) << "sent " << sent << ", written " << done;
  EXPECT_EQ(slurp(home_ / ".ssh/config"), "Host owner\n");
}

// The checks judge the name that is written: a start-up file that is itself
// a link elsewhere is still a start-up file, so the person is warned and
// asked; a destination folder that is a link is refused; a link as a folder
// above the name leads the write to the real folder, judged there.
TEST_F(FilesLinksTest, TheChecksJudgeTheNameThatIsWritten) {
  put_file(home_ / "dotfiles/shell/.profile", "# kept in dotfiles\n");
  stdfs::create_symlink(home_ / "dotfiles/shell/.profile", home_ / ".profile");
  put_file(home_ / ".ssh/authorized_keys", "ssh-ed25519 AAAA owner\n");
  stdfs::create_directories(home_ / "share");
  stdfs::create_directory_symlink(home_ / ".ssh", home_ / "share/keys");
  stdfs::create_directory_symlink(home_ / "dotfiles", home_ / "share/dots");
  start_daemon();
  set_policy(R"({"default":{"files":"allow","files_write":"allow","run":"ask"}})");

  const std::string profile = (home_ / ".profile").string();
  struct Case {
    std::string what;
    std::function<DeviceAnswer()> send;
    std::string decision;
    std::optional<std::string> warning;  // the summary's warning, when the person is asked
    int status;
    std::string message_start;
  } cases[] = {
      {"put over ~/.profile (a link into dotfiles), approved", [&] { return put(profile, "export A=1\n"); }, "approve",
       "[WARNING: this writes a shell start-up file", 200, ""},
      {"upload over ~/.profile (a link into dotfiles), denied", [&] { return upload(profile, "export B=2\n"); }, "deny",
       "[WARNING: this writes a shell start-up file", 403, "a person on this machine denied"},
      {"put through a linked folder into ~/.ssh", [&] { return put((home_ / "share/keys/authorized_keys").string(), "eve\n"); },
       "deny", "[WARNING: this writes SSH keys and configuration", 403, "a person on this machine denied"},
      {"untar into a folder that is a link", [&] {
         return untar((home_ / "share/dots").string(), make_tar("dots", {{"x.txt", "x\n", stdfs::perms(0644)}}));
       },
       "approve", std::nullopt, 400, (home_ / "share/dots").string() + " exists and is not a directory"},
  };
  for (const auto& c : cases) {
    auto [a, summary] = decided(c.send, c.decision);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.text;
    EXPECT_TRUE(a.message().starts_with(c.message_start)) << c.what << ": " << a.message();
    if (c.warning) {
      ASSERT_TRUE(summary) << c.what << ": nobody was asked";
      EXPECT_TRUE(summary->starts_with(*c.warning)) << c.what << ": " << *summary;
    } else {
      EXPECT_FALSE(summary) << c.what << ": asked " << summary.value_or("");
    }
  }
  EXPECT_FALSE(stdfs::is_symlink(home_ / ".profile"));
  EXPECT_EQ(slurp(home_ / ".profile"), "export A=1\n");
  EXPECT_EQ(slurp(home_ / "dotfiles/shell/.profile"), "# kept in dotfiles\n");
  EXPECT_EQ(slurp(home_ / ".ssh/authorized_keys"), "ssh-ed25519 AAAA owner\n");
  EXPECT_FALSE(stdfs::exists(home_ / "dotfiles/x.txt"));
}

// Every route that takes a path x {~, ~/x, ~//x, //x, .., a link}: the path
// the person is asked about is the path the handler opens (the answer's and
// the audit record's), and the handler opens what the text means. Each case
// names a place of its own, so that no grant left by an earlier approval
// covers it and the person is asked every time.
TEST_F(FilesLinksTest, ThePathShownIsThePathOpened) {
  stdfs::create_directories(home_ / "share/sub");
  put_file(home_ / ".ssh/id_ed25519", "secret\n");
  start_daemon();
  set_policy(R"({"default":{"files":"ask","files_write":"ask","run":"deny"}})");
  stdfs::path tar = make_tar("shown", {{"z.txt", "z\n", stdfs::perms(0644)}});

  enum class How { existing, destination };
  enum class Leaf { file, folder, none };  // what the case's place must be beforehand
  struct Route {
    std::string name;
    How how;
    Leaf leaf;
    std::function<DeviceAnswer(const std::string&)> send;
  };
  const Route routes[] = {
      {"files_get", How::existing, Leaf::file, [&](const std::string& p) { return call(kLaptop, {}, "/v1/files/get?path=" + q(p)); }},
      {"files_list", How::existing, Leaf::folder, [&](const std::string& p) { return call(kLaptop, {}, "/v1/files/list?path=" + q(p)); }},
      {"files_stat", How::existing, Leaf::file, [&](const std::string& p) { return call(kLaptop, {}, "/v1/files/stat?path=" + q(p)); }},
      {"files_tree", How::existing, Leaf::folder, [&](const std::string& p) { return call(kLaptop, {}, "/v1/files/tree?path=" + q(p)); }},
      {"files_bundle", How::existing, Leaf::folder,
       [&](const std::string& p) { return post(kLaptop, "/v1/files/bundle", R"({"root":)" + json_text(p) + R"(,"files":["y.txt"]})"); }},
      {"files_partial", How::destination, Leaf::none, [&](const std::string& p) { return call(kLaptop, {}, "/v1/files/partial?path=" + q(p)); }},
      {"files_put", How::destination, Leaf::none, [&](const std::string& p) { return put(p, "put\n"); }},
      {"files_upload", How::destination, Leaf::none,
       [&](const std::string& p) { return post(kLaptop, "/v1/files/upload", R"({"path":)" + json_text(p) + R"(,"size":4})"); }},
      {"files_untar", How::destination, Leaf::none, [&](const std::string& p) { return untar(p, tar); }},
  };
  const std::string home = home_.string();
  const std::string net = "network paths (//host/share) are not accepted; use a path on a local drive.";
  const std::string dots = "path must not contain . or .. components";
  for (const auto& r : routes) {
    // The case's own place below ~/share, made as the route needs it; a
    // written file in a folder of its own, as an approved write may leave a
    // grant for its whole folder.
    auto place = [&](int i) {
      std::string name = r.name + "-" + std::to_string(i);
      stdfs::path p = home_ / "share" / name;
      if (r.leaf == Leaf::file) put_file(p, "x\n");
      if (r.leaf == Leaf::folder) put_file(p / "y.txt", "y\n");
      if (r.leaf == Leaf::none) {
        stdfs::create_directories(p);
        name += "/f";
      }
      return name;
    };
    // A link to a place of its own: a file for the file routes, a folder for
    // the folder routes and untar.
    std::string link = r.name + "-link";
    {
      stdfs::path target = home_ / "share" / (r.name + "-target");
      if (r.leaf == Leaf::none) {
        stdfs::create_directories(home_ / "share" / link);
        link += "/f";
      }
      if (r.leaf == Leaf::folder || r.name == "files_untar") {
        put_file(target / "y.txt", "y\n");
        stdfs::create_directory_symlink(target, home_ / "share" / link);
      } else {
        put_file(target, "t\n");
        stdfs::create_symlink(target, home_ / "share" / link);
      }
    }
    const std::string p2 = place(2), p3 = place(3), p5 = place(5);
    const bool existing = r.how == How::existing;
    struct Case {
      std::string text;
      std::optional<std::string> opened;  // the path the handler must open; none: refused before it
      int status;                         // when refused (0: the handler answers 2xx)
      std::string refusal;
      std::string decision = "approve";
    } cases[] = {
        {"~/share/" + p2, home + "/share/" + p2, 0, ""},
        {"~//share/" + p3, home + "/share/" + p3, 0, ""},
        {"//share/" + place(4), std::nullopt, 400, net},
        {"~/share/sub/../" + p5, existing ? std::optional(home + "/share/" + p5) : std::nullopt, existing ? 0 : 400,
         existing ? "" : dots},
        // Untar refuses a destination folder that is a link, after showing it.
        {"~/share/" + link,
         existing ? stdfs::canonical(home_ / "share" / link).string() : home + "/share/" + link,
         r.name == "files_untar" ? 400 : 0,
         r.name == "files_untar" ? home + "/share/" + link + " exists and is not a directory" : ""},
        // Denied, so that no grant of the whole home folder is left behind.
        {"~", r.name == "files_untar" ? std::nullopt : std::optional(home), 403,
         r.name == "files_untar" ? "this would write J8's data directory" : "a person on this machine denied",
         "deny"},
    };
    for (const auto& c : cases) {
      std::string what = r.name + " " + c.text;
      std::size_t before = laptop_files_records().size();
      auto [a, summary] = decided([&] { return r.send(c.text); }, c.decision);
      if (c.opened) {
        ASSERT_TRUE(summary) << what << ": nobody was asked (" << a.status << " " << a.text << ")";
        EXPECT_NE(summary->find(*c.opened), std::string::npos) << what << ": the person saw " << *summary;
      }
      if (c.status != 0) {
        EXPECT_EQ(a.status, c.status) << what << ": " << a.text;
        EXPECT_TRUE(a.message().starts_with(c.refusal)) << what << ": " << a.message();
        continue;
      }
      // The handler's path: its answer's audit record begins with it.
      std::vector<boost::json::object> records = laptop_files_records();
      for (int i = 0; i < 300 && records.size() <= before; ++i) {
        std::this_thread::sleep_for(100ms);
        records = laptop_files_records();
      }
      ASSERT_GT(records.size(), before) << what << ": " << a.status << " " << a.text << log();
      EXPECT_EQ(a.status / 100, 2) << what << ": " << a.text;
      std::string result = str(records.back(), "result");
      auto eq = result.find('=');
      ASSERT_NE(eq, std::string::npos) << what << ": " << result;
      EXPECT_EQ(result.substr(eq + 1, result.find(' ', eq) - eq - 1), *c.opened) << what << ": " << result;
      if (!a.member("path").empty()) EXPECT_EQ(a.member("path"), *c.opened) << what;
    }
  }
  // A remote read of "~//.ssh/id_ed25519" is the key below the home folder,
  // refused as such before anybody is asked.
  auto [key, summary] =
      decided([&] { return call(kLaptop, {}, "/v1/files/get?path=" + q("~//.ssh/id_ed25519")); }, "approve");
  EXPECT_EQ(key.status, 403) << key.text;
  EXPECT_EQ(key.message(),
            "protected path: this is SSH or GPG keys; other devices may not read it, whatever the policy says");
  EXPECT_FALSE(summary) << *summary;
}

// One rule for the mode of a received file, whichever road brought it: the
// source's bits where the sender told them (a bundle's members), else what
// the daemon's umask leaves of 0666. A name too long for the file system is
// refused before any byte is stored.
TEST_F(FilesLinksTest, ReceivedFilesTakeTheSourcesModeOrTheUmasksAndLongNamesAreRefusedFirst) {
  stdfs::create_directories(home_ / "share/in");
  mode_t old = ::umask(027);
  start_daemon();
  ::umask(old);
  set_policy(R"({"default":{"files":"allow","files_write":"allow","run":"deny"}})");
  stdfs::path tar = make_tar("modes", {{"run.sh", "#!/bin/sh\n", stdfs::perms(0755)},
                                       {"secret.txt", "s\n", stdfs::perms(0600)},
                                       {"open.txt", "o\n", stdfs::perms(0666)}});
  ASSERT_EQ(put((home_ / "share/put.txt").string(), "p\n").status, 200);
  ASSERT_EQ(upload((home_ / "share/upload.txt").string(), "u\n").status, 200);
  ASSERT_EQ(untar((home_ / "share/in").string(), tar).status, 200);
  struct Case {
    stdfs::path file;
    unsigned mode;
  } cases[] = {
      {home_ / "share/put.txt", 0640},    {home_ / "share/upload.txt", 0640}, {home_ / "share/in/run.sh", 0750},
      {home_ / "share/in/secret.txt", 0600}, {home_ / "share/in/open.txt", 0640},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0) << c.file;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.file << " has " << std::oct << (st.st_mode & 07777);
  }

  const std::string long_name = std::string(256, 'n');
  for (const std::string& path : {"/" + long_name, (home_ / "share" / long_name).string()}) {
    DeviceAnswer a = put(path, std::string(4096, 'b'));
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_TRUE(a.message().starts_with("names longer than 255 bytes are not accepted")) << a.message();
  }
  EXPECT_EQ(partial_files(home_ / "share"), std::vector<std::string>{});
  std::vector<std::string> in_root;
  for (const auto& e : stdfs::directory_iterator("/")) {
    if (e.path().filename().string().starts_with(".j8put-")) in_root.push_back(e.path().string());
  }
  EXPECT_EQ(in_root, std::vector<std::string>{});
}

// A tree read by another device leaves out every secret-looking name at
// any depth (a file by its name, a folder with all below it, a link by the
// file it reaches), case aside, and keeps the rest.
TEST_F(FilesLinksTest, ATreeLeavesOutSecretNamesAtEveryDepth) {
  const stdfs::path root = home_ / "share/tree";
  stdfs::create_directories(root / "sub/deeper");
  stdfs::create_directories(root / "keys.kdbx");
  struct Case {
    std::string path;
    bool link;
    bool listed;
  } cases[] = {
      {"notes.txt", false, true},           {".env", false, false},
      {"back\\.env", false, false},         {"sub/.ENV.local", false, false},
      {"sub/deeper/id.PEM", false, false},  {"sub/deeper/ok.txt", false, true},
      {"keys.kdbx/inner.txt", false, false}, {"sub/to-notes.txt", true, true},
      {"sub/to-key.txt", true, false},
  };
  for (const auto& c : cases) {
    if (!c.link) put_file(root / c.path, "x\n");
  }
  stdfs::create_symlink("../notes.txt", root / "sub/to-notes.txt");
  stdfs::create_symlink("deeper/id.PEM", root / "sub/to-key.txt");
  start_daemon();
  set_policy(R"({"default":{"files":"allow","files_write":"deny","run":"deny"}})");

  DeviceAnswer a = call(kLaptop, {}, "/v1/files/tree?path=" + q(root.string()));
  ASSERT_EQ(a.status, 200) << a.text;
  std::set<std::string> listed;
  for (const auto& e : a.body.at("entries").as_array()) listed.insert(std::string(e.at("path").as_string()));
  for (const auto& c : cases) EXPECT_EQ(listed.count(c.path), c.listed ? 1u : 0u) << c.path;
  for (const char* folder : {"sub", "sub/deeper"}) EXPECT_EQ(listed.count(folder), 1u) << folder;
  EXPECT_EQ(listed.count("keys.kdbx"), 0u);
  EXPECT_EQ(listed.size(), 5u) << a.text;
}

// A tree of the home folder, or of the data folder's parent, judges every
// entry by its full path as a listing does: the protected folders (~/.ssh,
// J8's own files) are left out with all below them, and counted as skipped.
TEST_F(FilesLinksTest, ATreeLeavesOutProtectedFoldersAsAListingRefusesThem) {
  put_file(home_ / ".ssh/id_ed25519", "secret\n");
  put_file(home_ / ".ssh/config", "Host owner\n");
  put_file(home_ / "share/notes.txt", "x\n");
  start_daemon();
  set_policy(R"({"default":{"files":"allow","files_write":"deny","run":"deny"}})");
  ASSERT_TRUE(stdfs::exists(daemon_->audit_path()));
  const stdfs::path data = daemon_->audit_path().parent_path();
  const std::string data_name = data.filename().string();

  struct Case {
    std::string path;  // below home_
    bool listed;
  } cases[] = {
      {"share/notes.txt", true},         {"share", true},
      {".ssh", false},                   {".ssh/id_ed25519", false},
      {".ssh/config", false},            {data_name + "/audit.log", false},
  };
  DeviceAnswer a = call(kLaptop, {}, "/v1/files/tree?path=" + q(home_.string()));
  ASSERT_EQ(a.status, 200) << a.text;
  std::set<std::string> listed;
  for (const auto& e : a.body.at("entries").as_array()) listed.insert(std::string(e.at("path").as_string()));
  for (const auto& c : cases) {
    EXPECT_EQ(listed.count(c.path), c.listed ? 1u : 0u) << c.path;
    // What a listing refuses, a tree leaves out.
    DeviceAnswer l = call(kLaptop, {}, "/v1/files/stat?path=" + q((home_ / c.path).string()));
    EXPECT_EQ(l.status, c.listed ? 200 : 403) << c.path << ": " << l.text;
  }
  for (const auto& p : listed) {
    EXPECT_FALSE(p.starts_with(".ssh/")) << p;
    EXPECT_FALSE(p.starts_with(data_name + "/") && p.ends_with(".key")) << p;
  }
  EXPECT_GE(a.body.at("skipped").as_int64(), 1) << a.text;
}

}  // namespace
