// `j8 update --check` against a local HTTPS release server (Python's ssl
// and http.server, a test CA made here): manifests signed by `j8 release`
// are taken; a tampered one, one signed for another kind, an older one and
// one with a plain-http build are refused and recorded; an endless body is
// cut at its cap and, being no security decision, not recorded.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/support/test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using j8::test_files::slurp;

// argv: port, folder, cert, key. /releases/endless/... never ends.
constexpr std::string_view kServer = R"PY(
import http.server, ssl, sys, functools
port, root, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path.startswith("/releases/endless/"):
            self.send_response(200); self.end_headers()
            try:
                while True: self.wfile.write(b"{" * 65536)
            except Exception: return
        return super().do_GET()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(H, directory=root))
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("ready", srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// Each test gets its own folder, CA, HTTPS server and signing key. SetUp builds them, publish() or
// publish_build() puts a signed manifest in the served folder, and j8() runs the program against
// it. The same folder is handed to j8 as XDG_CONFIG_HOME, so its records end up under J8/ beside
// www/ and the keys, and last_refusal() reads them from there.
class UpdateTest : public ::testing::Test {
 protected:
  // The order matters: the server needs the certificate, and the manifest address needs the port
  // the server reports. The key comes last because keygen goes through j8(), which puts port_ in
  // its environment.
  void SetUp() override {
    auto d = dir_.path();
    stdfs::create_directories(d / "www" / "releases");
    // Two steps make the chain: a self-signed CA, then a server certificate signed by it. The
    // subjectAltName extension carries the IP address because clients that check the host match an
    // address against that entry, not against the common name. The commands are joined with &&, so
    // the first failure gives the shell a nonzero status and the assertion below stops the setup.
    auto ok = j8::e2e::run({"sh", "-c",
                            "cd '" + d.string() +
                                "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=j8-test-ca "
                                "-keyout ca.key -out ca.pem 2>/dev/null && "
                                "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr "
                                "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
                                "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                                "-extfile ext -out srv.pem 2>/dev/null"});
    ASSERT_EQ(ok.status.code, 0) << ok.err;
    j8::process::SpawnOptions o;
    // The server takes a port of the kernel's choosing and says which: a
    // port picked here first could be taken by another test before it
    // binds it.
    o.argv = {"/usr/bin/python3", "-c", std::string(kServer), "0", (d / "www").string(),
              (d / "srv.pem").string(), (d / "srv.key").string()};
    // The pipe carries the one line that tells the port; without it there would be no way to learn
    // which one the kernel chose.
    o.out = j8::process::Stdio::Pipe;
    server_ = j8::process::spawn(o);
    std::string ready;
    // Reads one byte at a time up to the newline, the end of the stream or 16 characters. The
    // longest good line, "ready 65535", has 11, so the limit cuts off only unexpected output. If
    // Python dies early the read returns 0 and the check below fails instead of hanging.
    for (char c; ready.size() < 16 && ::read(server_.stdout_fd(), &c, 1) == 1 && c != '\n';) ready += c;
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;
    // "ready " is six characters long, so "ready 40123" gives 40123.
    port_ = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
    auto made = j8({"release", "keygen", "--out", (d / "release.key").string()});
    ASSERT_EQ(made.status.code, 0) << made.err;
    // keygen prints the public key on standard output with a newline at the end. The newline is
    // cut off because the key is passed on as an environment value and as a program argument.
    pub_ = made.out.substr(0, made.out.size() - 1);
  }
  // SIGKILL is needed because serve_forever does not return by itself. The wait afterwards reaps
  // the process, so that it is gone before the served folder is deleted with dir_.
  void TearDown() override {
    server_.kill_group(SIGKILL);
    server_.wait();
  }
  // Runs the program under test with the test CA, the test public key and this test's server. An
  // empty address means the normal manifest; a test passes its own to reach the endless body or to
  // try plain http. The run ends after 60 seconds at the latest.
  j8::process::CaptureResult j8(std::vector<std::string> args, std::string address = {}) {
    args.insert(args.begin(), J8_PROGRAM);
    j8::process::CaptureOptions o;
    // These are changes to the inherited environment, not a whole new one. Tests that run a copied
    // program repeat the list, since this helper starts J8_PROGRAM itself; a variable added here
    // has to be added there too.
    o.env_changes = {{"XDG_CONFIG_HOME", dir_.path().string()},
                     {"ASAN_OPTIONS", "detect_leaks=0"},
                     {"SSL_CERT_FILE", (dir_.path() / "ca.pem").string()},
                     {"J8_RELEASE_TEST_PUBLIC_KEY", pub_},
                     {"J8_UPDATE_MANIFEST_URL",
                      address.empty() ? fmt::format("https://127.0.0.1:{}/releases/manifest.json", port_) : address}};
    o.timeout = 60s;
    return j8::process::run_capture(args, o);
  }
  // Writes and signs a manifest; `tamper` changes it after signing.
  void publish(std::string version, std::string context = "manifest", bool tamper = false,
               std::string url = "https://127.0.0.1/j8", std::string sha = std::string(64, 'a'),
               std::string size = "") {
    // Published an hour ago and valid for 30 days, so that neither date gives j8 a reason to
    // refuse and the field a test changes is what decides.
    auto now = std::chrono::system_clock::now();
    auto m = dir_.path() / "www" / "releases" / "manifest.json";
    // Doubled braces are literal braces for fmt. The last placeholder follows the digest directly:
    // with size "26" it becomes ,"size":26 and with no size it adds nothing, leaving the JSON
    // valid both ways. The temporary stream is closed at the end of the statement, so the signing
    // below reads the complete file.
    std::ofstream(m) << fmt::format(
        R"({{"version":"{}","notes_url":"https://example.invalid/notes","published":"{}","expires":"{}","channel":"stable","assets":{{"x86_64-unknown-linux-gnu":{{"url":"{}","sha256":"{}"{}}}}}}})",
        version, j8::e2e::utc_stamp(now - 1h), j8::e2e::utc_stamp(now + 24h * 30), url, sha, size.empty() ? "" : ",\"size\":" + size);
    // The signature is made over the file on disk and is stored beside it, under names that begin
    // with "manifest.json.". The context is part of what is signed, so a manifest signed as
    // "index" carries a real signature that still must not pass for a manifest. Publishing again
    // overwrites the manifest of the call before.
    auto s = j8({"release", "sign", "--key", (dir_.path() / "release.key").string(), "--context", context, m.string()});
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on with
    // its next line.
    if (!tamper && context == "manifest") ASSERT_EQ(s.status.code, 0) << s.err;
    if (context == "index") ASSERT_EQ(s.status.code, 0) << s.err;
    if (tamper) {
      std::string text = slurp(m);
      // Replaces the first occurrence, which is the value of the version field because that field
      // opens the JSON. 0.2.1 becomes 9.9.9, the same length, so the file stays well formed and
      // just the signature no longer fits.
      text.replace(text.find(version), version.size(), "9.9.9");
      std::ofstream(m) << text;
    }
  }
  // Serves `build` as j8 0.2.0 and publishes its signed manifest (digest and size).
  void publish_build(const std::string& build) {
    // The file name is part of the address published below; both have to change together.
    const auto file = dir_.path() / "www" / "releases" / "j8-0.2.0";
    std::ofstream(file) << build;
    // sha256sum prints the digest and the file name; cut keeps the digest, and pop_back removes
    // the newline that follows it. The digest is taken from the file as served, so it describes
    // the same bytes that j8 downloads.
    std::string sha = j8::e2e::run({"sh", "-c", "sha256sum '" + file.string() + "' | cut -d' ' -f1"}).out;
    sha.pop_back();
    publish("0.2.0", "manifest", false, fmt::format("https://127.0.0.1:{}/releases/j8-0.2.0", port_), sha,
            std::to_string(build.size()));
  }
  // Reads the state file afresh on each call, so a test can compare before and after a run. A
  // missing file and a last_refusal that is absent or not an object both give nullopt. A file that
  // is not valid JSON makes the parse throw and fails the test.
  std::optional<std::string> last_refusal() {
    auto p = dir_.path() / "J8" / "update-state.json";
    if (!stdfs::exists(p)) return std::nullopt;
    auto v = bj::parse(slurp(p));
    if (auto* r = v.as_object().if_contains("last_refusal"); r && r->is_object()) {
      return std::string(r->at("message").as_string());
    }
    return std::nullopt;
  }

  // Declared first and so destroyed last, after server_, which serves files from it.
  j8::fs::test::TempDir dir_;
  // The release server's port, known once SetUp has read its line. Tests with a daemon have a
  // second, separate port for that.
  std::uint16_t port_ = 0;
  j8::process::Child server_;
  std::string pub_;
};

// A test build never passes for a release: `--version` names the key that
// its updates are checked with, beside the version that programs read.
TEST_F(UpdateTest, VersionNamesTheTestReleaseKey) {
  // Works out the fingerprint independently of j8: SHA-256 over the decoded key bytes, not over
  // the base64 text, cut to the first 16 hex digits, which is 8 bytes. The output still ends in a
  // newline, hence the substr(0, 16) below.
  auto fp = j8::e2e::run({"/usr/bin/python3", "-c",
                          "import base64, hashlib, sys; print(hashlib.sha256(base64.b64decode(sys.argv[1])).hexdigest()[:16])",
                          pub_});
  ASSERT_EQ(fp.status.code, 0) << fp.err;
  struct Case {
    // nullopt takes the variable out of the child's environment, which is a different case from a
    // value that is not a key.
    std::optional<std::string> key;
    std::string says;
  };
  const Case cases[] = {
      {pub_, "test build: updates are checked with the test release key from J8_RELEASE_TEST_PUBLIC_KEY (fingerprint " +
                 fp.out.substr(0, 16) + "), not a J8 release key\n"},
      {"not-a-key", "(not a valid key, so every update is refused)"},
      {std::nullopt, "test build: the release key is taken from J8_RELEASE_TEST_PUBLIC_KEY, which is not set, so every "
                     "update is refused\n"},
  };
  for (const auto& c : cases) {
    j8::process::CaptureOptions o;
    o.env_changes = {{"ASAN_OPTIONS", "detect_leaks=0"}, {"J8_RELEASE_TEST_PUBLIC_KEY", c.key}};
    auto r = j8::process::run_capture({J8_PROGRAM, "--version"}, o);
    EXPECT_EQ(r.status.code, 0);
    // Standard output is compared whole and the note about the key is looked for on standard
    // error, so a program that parses the version is not disturbed by it.
    EXPECT_EQ(r.out, "j8 0.1.10-beta\n");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// The steps build on one state file. Accepting 0.2.0 records it as the newest seen on the stable
// channel, and the rollback case further down depends on that record. Moving the steps changes
// what the later ones prove.
TEST_F(UpdateTest, SignedManifestsAreTakenAndEveryRefusalIsRecorded) {
  publish("0.1.10-beta");
  auto same = j8({"update", "--check"});
  ASSERT_EQ(same.status.code, 0) << same.err;
  EXPECT_EQ(same.out, "j8 0.1.10-beta is up to date (latest signed release: 0.1.10-beta).\n");

  publish("0.2.0");
  auto newer = j8({"update", "--check"});
  ASSERT_EQ(newer.status.code, 0) << newer.err;
  EXPECT_EQ(newer.out, "j8 0.2.0 is available (you have 0.1.10-beta). Notes: https://example.invalid/notes\n");
  auto state = bj::parse(slurp(dir_.path() / "J8" / "update-state.json"));
  EXPECT_EQ(state.at("channels").at("stable").at("version"), "0.2.0");
  // Checked before the first bad manifest, so that the refusals found later must come from the
  // loop below.
  EXPECT_EQ(last_refusal(), std::nullopt);

  struct Case {
    std::string version, context;
    bool tamper;
    std::string url, message;
  };
  // The first case breaks the signed text, the second keeps it but is signed for another context.
  // The third is properly signed and even newer than the running 0.1.10-beta; it is refused
  // because 0.1.11 is below the 0.2.0 already recorded.
  for (const auto& c : std::vector<Case>{
           {"0.2.1", "manifest", true, "https://127.0.0.1/j8", "the manifest signature is not valid for the J8 release key"},
           {"0.2.1", "index", false, "https://127.0.0.1/j8", "the manifest signature is not valid for the J8 release key"},
           {"0.1.11", "manifest", false, "https://127.0.0.1/j8", "refusing a rolled-back manifest"}}) {
    publish(c.version, c.context, c.tamper, c.url);
    auto r = j8({"update", "--check"});
    EXPECT_EQ(r.status.code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Stops the test before the next line dereferences an empty optional.
    ASSERT_TRUE(last_refusal()) << c.message;
    EXPECT_NE(last_refusal()->find(c.message), std::string::npos) << *last_refusal();
  }
  // A plain-http build is never signed by `j8 release`; one signed by hand
  // is refused by the client's own reading.
  {
    auto m = dir_.path() / "www" / "releases" / "manifest.json";
    auto now = std::chrono::system_clock::now();
    // Version 0.3.0 lies above the recorded 0.2.0, so the rollback rule does not apply and the
    // http address of the build is what gets refused.
    std::string text = fmt::format(
        R"({{"version":"0.3.0","published":"{}","expires":"{}","channel":"stable","assets":{{"x86_64-unknown-linux-gnu":{{"url":"http://127.0.0.1/j8","sha256":"{}"}}}}}})",
        j8::e2e::utc_stamp(now - 1h), j8::e2e::utc_stamp(now + 24h), std::string(64, 'a'));
    std::ofstream(m) << text;
    // Signs with Ed25519 over the context line "j8-update-manifest-v2" with its newline, followed
    // by the exact bytes of the file. The prefix and the .sig2 name must match what j8 verifies;
    // otherwise the run would stop at the signature and not reach the address check that this
    // block is about.
    auto sig = j8::e2e::run({"/usr/bin/python3", "-c",
                             "import base64,sys,nacl.signing\n"
                             "k=nacl.signing.SigningKey(base64.b64decode(open(sys.argv[1]).read().strip()))\n"
                             "d=open(sys.argv[2],'rb').read()\n"
                             "print(base64.b64encode(k.sign(b'j8-update-manifest-v2\\n'+d).signature).decode())",
                             (dir_.path() / "release.key").string(), m.string()});
    ASSERT_EQ(sig.status.code, 0) << sig.err;
    std::ofstream(m.string() + ".sig2") << sig.out;
    auto r = j8({"update", "--check"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find("asset x86_64-unknown-linux-gnu does not use https"), std::string::npos) << r.err;
    EXPECT_NE(last_refusal()->find("does not use https"), std::string::npos);
  }
  // Transport failures are not security decisions: not recorded.
  std::string before = *last_refusal();
  auto endless = j8({"update", "--check"}, fmt::format("https://127.0.0.1:{}/releases/endless/manifest.json", port_));
  EXPECT_EQ(endless.status.code, 1);
  // 262144 bytes are four of the server's 65536-byte chunks, so the fifth goes over the cap. The
  // server would go on sending, which means j8 itself has to end the transfer; otherwise the run
  // would last until its 60-second timeout.
  EXPECT_NE(endless.err.find("is larger than 262144 bytes"), std::string::npos) << endless.err;
  auto plain = j8({"update", "--check"}, fmt::format("http://127.0.0.1:{}/releases/manifest.json", port_));
  EXPECT_EQ(plain.status.code, 1);
  EXPECT_EQ(last_refusal(), before);

  auto off = j8({"update", "--disable-auto"});
  EXPECT_EQ(off.out, "Automatic updates are now OFF.\n");
  // Matches the text as written, including the space after the colon, so a change in how
  // config.json is formatted fails here too.
  EXPECT_NE(slurp(dir_.path() / "J8" / "config.json").find("\"auto_update\": false"), std::string::npos);
}

TEST_F(UpdateTest, AnAvailableBuildIsDownloadedCheckedAndRenamedOverTheProgramKeepingThePrevious) {
  // A copy of j8 to be replaced, and a new "build" that reports its version.
  auto bin = dir_.path() / "bin";
  stdfs::create_directories(bin);
  // The update replaces the file it runs from. Working on a copy keeps J8_PROGRAM intact for the
  // other tests.
  stdfs::copy_file(J8_PROGRAM, bin / "j8");
  // The size stands in for the old program's content in the checks below. The new build is a
  // 26-byte script, so the two cannot be confused.
  auto old_size = stdfs::file_size(bin / "j8");
  std::string build = "#!/bin/sh\necho \"j8 0.2.0\"\n";
  std::ofstream(dir_.path() / "www" / "releases" / "j8-0.2.0") << build;
  std::string sha = j8::e2e::run({"sh", "-c", "sha256sum '" + (dir_.path() / "www/releases/j8-0.2.0").string() +
                                                  "' | cut -d' ' -f1"})
                        .out;
  sha.pop_back();
  std::string url = fmt::format("https://127.0.0.1:{}/releases/j8-0.2.0", port_);
  // Like j8(), but starts the copy in bin and allows 120 seconds, since these runs download and
  // install a build and do not just check for one.
  auto run_copy = [&](std::vector<std::string> args) {
    j8::process::CaptureOptions o;
    o.env_changes = {{"XDG_CONFIG_HOME", dir_.path().string()},
                     {"ASAN_OPTIONS", "detect_leaks=0"},
                     {"SSL_CERT_FILE", (dir_.path() / "ca.pem").string()},
                     {"J8_RELEASE_TEST_PUBLIC_KEY", pub_},
                     {"J8_UPDATE_MANIFEST_URL", fmt::format("https://127.0.0.1:{}/releases/manifest.json", port_)}};
    o.timeout = 120s;
    args.insert(args.begin(), (bin / "j8").string());
    return j8::process::run_capture(args, o);
  };

  // A build whose digest is not the signed one is discarded; nothing moves.
  publish("0.2.0", "manifest", false, url, std::string(64, 'b'));
  auto wrong = run_copy({"update"});
  EXPECT_EQ(wrong.status.code, 1);
  EXPECT_NE(wrong.err.find("the downloaded file's SHA-256 does not match the signed manifest; discarded"),
            std::string::npos)
      << wrong.err;
  EXPECT_EQ(stdfs::file_size(bin / "j8"), old_size);
  // The partial download must be gone as well, so that the next attempt starts without rejected
  // bytes.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "J8" / "update" / "0.2.0" / "j8.part"));

  // The same version again, now with the right digest and size. It has to install, which shows
  // that the failed attempt did not block 0.2.0.
  publish("0.2.0", "manifest", false, url, sha, std::to_string(build.size()));
  auto r = run_copy({"update"});
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  // The whole output is compared, so the order of the messages counts. The last line appears
  // because this test writes no unit file, unlike the rollback test below.
  EXPECT_EQ(r.out, "j8 0.2.0 is available (you have 0.1.10-beta). Notes: https://example.invalid/notes\n"
                   "Downloading and verifying...\n"
                   "Installed j8 0.2.0 at " + (bin / "j8").string() + ".\n"
                   "The daemon is not installed as a service; restart it yourself to run the new version.\n");
  EXPECT_EQ(slurp(bin / "j8"), build);
  // The replaced program stays beside the new one under this name; the rollback tests start from
  // that same file.
  EXPECT_EQ(stdfs::file_size(bin / ".j8.prev"), old_size);
  EXPECT_EQ(slurp(dir_.path() / "J8" / "update" / "0.2.0" / "j8"), build);
}

// `j8 update` restarts the daemon through its unit; when no daemon answers
// after that, the build it replaced is put back and started again, and the
// new version is kept as failed.
TEST_F(UpdateTest, AnUpdateWhoseDaemonNeverAnswersIsRolledBack) {
  auto bin = dir_.path() / "bin";
  stdfs::create_directories(bin);
  stdfs::copy_file(J8_PROGRAM, bin / "j8");
  const auto old_size = stdfs::file_size(bin / "j8");
  const std::string build = "#!/bin/sh\necho \"j8 0.2.0\"\n";
  publish_build(build);
  stdfs::create_directories(dir_.path() / "systemd" / "user");
  // The unit lies under XDG_CONFIG_HOME/systemd/user and names the copied program. This is what
  // makes the run take the service path with its restart, instead of telling the user to restart
  // the daemon.
  std::ofstream(dir_.path() / "systemd" / "user" / "j8d.service") << "[Service]\nExecStart=\"" << (bin / "j8").string()
                                                                  << "\" daemon\n";
  // Appends its arguments to a file beside the script itself, found through $0, so the test can
  // read back the calls in order.
  j8::e2e::write_script(dir_.path() / "tools", "systemctl", "echo \"$@\" >> \"$(dirname \"$0\")/systemctl.args\"");
  j8::process::CaptureOptions o;
  o.env_changes = {{"XDG_CONFIG_HOME", dir_.path().string()},
                   {"ASAN_OPTIONS", "detect_leaks=0"},
                   {"SSL_CERT_FILE", (dir_.path() / "ca.pem").string()},
                   {"J8_RELEASE_TEST_PUBLIC_KEY", pub_},
                   {"J8_CONNECT_ONLY", "1"},
                   {"J8_DAEMON_PORT", std::to_string(j8::e2e::free_port())},
                   {"PATH", (dir_.path() / "tools").string() + ":/usr/bin:/bin"},
                   {"J8_UPDATE_MANIFEST_URL", fmt::format("https://127.0.0.1:{}/releases/manifest.json", port_)}};
  o.timeout = 180s;
  auto r = j8::process::run_capture({(bin / "j8").string(), "update"}, o);
  EXPECT_EQ(r.status.code, 1) << r.out;
  EXPECT_EQ(r.err, "Error: the daemon did not answer after updating to 0.2.0; the previous build is back at " +
                       (bin / "j8").string() + " and it was started again\n");
  EXPECT_EQ(stdfs::file_size(bin / "j8"), old_size);
  // The previous build was moved back, not copied, so no second copy is left behind.
  EXPECT_FALSE(stdfs::exists(bin / ".j8.prev"));
  // Two restarts are expected: the first starts 0.2.0, the second starts the old build after it
  // was put back. A single line would mean that the restored program was not started again.
  EXPECT_EQ(slurp(dir_.path() / "tools" / "systemctl.args"), "--user restart j8d.service\n--user restart j8d.service\n");
  EXPECT_EQ(bj::parse(slurp(dir_.path() / "J8" / "update-state.json")).at("failed_version"), "0.2.0");
}

// A j8 inside an app bundle is the app's to update: it is never replaced.
TEST_F(UpdateTest, AProgramInsideAnAppBundleIsNotReplaced) {
  // The folder names are all that makes this a bundle; there is no Info.plist and no signature.
  // The location of the running program must be enough for the refusal.
  auto inside = dir_.path() / "J8.app" / "Contents" / "MacOS";
  stdfs::create_directories(inside);
  stdfs::copy_file(J8_PROGRAM, inside / "j8");
  auto size = stdfs::file_size(inside / "j8");
  // Offers a newer version, so that "up to date" cannot be the reason why nothing is replaced.
  publish("0.2.0");
  j8::process::CaptureOptions o;
  o.env_changes = {{"XDG_CONFIG_HOME", dir_.path().string()},
                   {"ASAN_OPTIONS", "detect_leaks=0"},
                   {"SSL_CERT_FILE", (dir_.path() / "ca.pem").string()},
                   {"J8_RELEASE_TEST_PUBLIC_KEY", pub_},
                   {"J8_UPDATE_MANIFEST_URL", fmt::format("https://127.0.0.1:{}/releases/manifest.json", port_)}};
  o.timeout = 60s;
  auto r = j8::process::run_capture({(inside / "j8").string(), "update"}, o);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("this j8 lives inside R8.ara and is covered by its code signature; update J8 itself"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(stdfs::file_size(inside / "j8"), size);
  // Not even the download folder may exist: the refusal has to come before anything is fetched.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "J8" / "update" / "0.2.0"));
}

TEST_F(UpdateTest, AnUnreadableStateFileRefusesUpdatesAndIsLeftAsItIs) {
  publish("0.2.0");
  stdfs::create_directories(dir_.path() / "J8");
  // The JSON lacks its last two braces. What can still be read of it names 0.9.0, above the
  // published 0.2.0; treating the file as empty would forget that and accept an older release.
  std::ofstream(dir_.path() / "J8" / "update-state.json") << R"({"channels":{"stable":{"version":"0.9.0"})";
  auto r = j8({"update", "--check"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("refusing updates: "), std::string::npos) << r.err;
  // The file must be unchanged byte for byte, so the refusal may not be recorded in it either.
  EXPECT_EQ(slurp(dir_.path() / "J8" / "update-state.json"), R"({"channels":{"stable":{"version":"0.9.0"})");
}

TEST_F(UpdateTest, TheDaemonsUpdateRouteChecksWhenDueAndShowsItsStatus) {
  publish("0.2.0");
  // The daemon's own port; port_ remains the release server's. Both appear in addresses below and
  // are easy to mix up.
  auto port = j8::e2e::free_port();
  j8::e2e::Daemon d(dir_.path(), std::to_string(port));
  d.env["SSL_CERT_FILE"] = (dir_.path() / "ca.pem").string();
  d.env["J8_RELEASE_TEST_PUBLIC_KEY"] = pub_;
  d.env["J8_UPDATE_MANIFEST_URL"] = fmt::format("https://127.0.0.1:{}/releases/manifest.json", port_);
  d.start();
  ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();
  EXPECT_EQ(d.log().find("update service: not available"), std::string::npos);
  // -w appends a newline and the HTTP status after the body, which curl_answer separates again.
  // The 40 seconds leave room for the check that this request sets off at the release server.
  auto a = j8::e2e::curl_answer(
      j8::e2e::run({"curl", "-s", "-m", "40", "-w", "\n%{http_code}", fmt::format("http://127.0.0.1:{}/v1/update", port)})
          .out);
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = bj::parse(a.body).as_object();
  EXPECT_EQ(v.at("current"), "0.1.10-beta");
  EXPECT_EQ(v.at("latest"), "0.2.0");
  EXPECT_EQ(v.at("available"), true);
  EXPECT_EQ(v.at("notes_url"), "https://example.invalid/notes");
  EXPECT_TRUE(v.at("checked_at").is_string());
  EXPECT_EQ(v.at("auto_update"), true);
  // Asking for the status may check the manifest but does not fetch the build, whose default
  // address does not lead to the test server's port anyway.
  EXPECT_EQ(v.at("downloaded"), false);
  EXPECT_TRUE(v.at("error").is_null());
}

// A build without a release key says so wherever updates show: the
// daemon's status and doctor, and `j8 update`; it fetches and records nothing.
TEST_F(UpdateTest, ABuildWithoutAReleaseKeySaysEverywhereThatItDoesNotUpdate) {
  publish("0.2.0");
  const std::string off = "this build has no release key, so it does not update itself";
  struct Case {
    std::optional<std::string> key;
    bool auto_update;
    std::string doctor_status, doctor_detail;
  };
  const Case cases[] = {
      {pub_, true, "ok", "automatic updates are on (signed builds only, applied when idle)"},
      {std::nullopt, false, "warn", "automatic updates are off: " + off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key ? "with a key" : "without a key");
    // Removes the state and settings of the round before, so that the round without a key does not
    // find a check made with one.
    stdfs::remove_all(dir_.path() / "J8");
    auto port = j8::e2e::free_port();
    j8::e2e::Daemon d(dir_.path(), std::to_string(port));
    d.env["SSL_CERT_FILE"] = (dir_.path() / "ca.pem").string();
    d.env["J8_RELEASE_TEST_PUBLIC_KEY"] = c.key;
    d.env["J8_UPDATE_MANIFEST_URL"] = fmt::format("https://127.0.0.1:{}/releases/manifest.json", port_);
    d.start();
    ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();
    auto get = [&](std::string path) {
      auto a = j8::e2e::curl_answer(j8::e2e::run({"curl", "-s", "-m", "40", "-w", "\n%{http_code}",
                                                  fmt::format("http://127.0.0.1:{}{}", port, path)})
                                        .out);
      EXPECT_EQ(a.status, 200) << a.body;
      return bj::parse(a.body).as_object();
    };
    auto status = get("/v1/update");
    EXPECT_EQ(status.at("auto_update"), c.auto_update) << status;
    if (c.key) {
      EXPECT_TRUE(status.at("error").is_null()) << status;
    } else {
      // The error is compared whole with the sentence shared by doctor, log and command line; all
      // of them must change together.
      EXPECT_EQ(status.at("error"), bj::value(off)) << status;
    }
    const auto doctor = get("/v1/doctor");
    for (const auto& check : doctor.at("checks").as_array()) {
      if (check.at("id") != "auto_update") continue;
      EXPECT_EQ(check.at("status"), bj::value(c.doctor_status)) << check;
      EXPECT_EQ(check.at("detail"), bj::value(c.doctor_detail)) << check;
    }
    // The rest applies to the build without a key, while its daemon is still running.
    if (c.key) continue;
    EXPECT_TRUE(d.wait_for("automatic updates are off: " + off, 30s)) << d.log();
    j8::process::CaptureOptions o;
    o.env_changes = {{"XDG_CONFIG_HOME", dir_.path().string()},
                     {"ASAN_OPTIONS", "detect_leaks=0"},
                     {"J8_RELEASE_TEST_PUBLIC_KEY", std::nullopt},
                     {"J8_UPDATE_MANIFEST_URL", fmt::format("https://127.0.0.1:{}/releases/manifest.json", port_)}};
    o.timeout = 60s;
    auto update = j8::process::run_capture({J8_PROGRAM, "update", "--check"}, o);
    EXPECT_EQ(update.status.code, 1);
    EXPECT_NE(update.err.find(off), std::string::npos) << update.err;
    // The setting is saved even though it has no effect yet, and the answer says both.
    auto enable = j8::process::run_capture({J8_PROGRAM, "update", "--enable-auto"}, o);
    EXPECT_EQ(enable.out, "Automatic updates are switched on in config.json, but " + off + ".\n");
    // A missing key is not a refused manifest, so the two commands above must leave no refusal
    // behind.
    EXPECT_EQ(last_refusal(), std::nullopt);
  }
}

// The guard of a fresh build: each daemon start of the marked version is
// counted, and the start that would be the fourth records it as failed.
TEST_F(UpdateTest, StartsOfAFreshBuildAreCountedAndTheFourthRecordsItAsFailed) {
  const stdfs::path data = dir_.path() / "J8";
  const stdfs::path marker = data / "update-pending.json";
  struct Case {
    std::string marker;
    std::optional<std::string> after;  // the marker after the start; none: gone
    bool failed;
  };
  // A count of 0 becomes 1 and 2 becomes 3, with the marker kept. At 3 this start is the fourth:
  // the marker goes and the version is recorded as failed. A marker for 0.1.9 does not concern the
  // running 0.1.10-beta, and one without a count cannot be used; both are removed without blaming
  // the build.
  const Case cases[] = {
      {R"({"version":"0.1.10-beta","attempts":0})", R"({"version":"0.1.10-beta","attempts":1})", false},
      {R"({"version":"0.1.10-beta","attempts":2})", R"({"version":"0.1.10-beta","attempts":3})", false},
      {R"({"version":"0.1.10-beta","attempts":3})", std::nullopt, true},
      {R"({"version":"0.1.9","attempts":3})", std::nullopt, false},
      {R"({"version":"0.1.10-beta"})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A failure recorded by an earlier case would otherwise be taken for this one's.
    stdfs::remove(data / "update-state.json");
    stdfs::create_directories(data);
    // Sets 0700 on the folder and 0600 on the marker, so the modes do not depend on the umask
    // under which the test runs.
    stdfs::permissions(data, stdfs::perms::owner_all);
    std::ofstream(marker) << c.marker;
    stdfs::permissions(marker, stdfs::perms::owner_read | stdfs::perms::owner_write);
    {
      // Lives in a block of its own, so the daemon object is gone before the marker and the state
      // are read.
      j8::e2e::Daemon d(dir_.path(), std::to_string(j8::e2e::free_port()));
      d.start();
      ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();
      // The daemon runs from the build folder, where no .j8.prev is expected, so there is nothing
      // to go back to. It reports that and still starts up, which is why the wait above holds for
      // the failing case too.
      const std::string failing = "j8 0.1.10-beta keeps failing and the previous build could not be restored (no "
                                  "previous build at " +
                                  (stdfs::path(J8_PROGRAM).parent_path() / ".j8.prev").string() +
                                  "); run `j8 update` or reinstall";
      // Compares two booleans: the message must be there when the case fails and must be absent
      // when it does not.
      EXPECT_EQ(d.log().find(failing) != std::string::npos, c.failed) << c.marker << "\n" << d.log();
    }
    if (c.after) {
      EXPECT_EQ(slurp(marker), *c.after) << c.marker;
    } else {
      EXPECT_FALSE(stdfs::exists(marker)) << c.marker;
    }
    const bool recorded = stdfs::exists(data / "update-state.json") &&
                          bj::parse(slurp(data / "update-state.json")).at("failed_version") == "0.1.10-beta";
    EXPECT_EQ(recorded, c.failed) << c.marker;
  }
}

// Listens on a port of the kernel's choosing and says which ("ready
// <port>"). Answers every request with 101 and holds the connection until
// the other side closes it: a Z8 Ozez WebSocket in use.
constexpr std::string_view kHoldingApp = R"PY(
import socket, sys, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print("ready", s.getsockname()[1], flush=True)
def serve(c):
    data = b""
    while b"\r\n\r\n" not in data:
        b = c.recv(4096)
        if not b: return
        data += b
    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n\r\n")
    while c.recv(4096): pass
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// argv: daemon port. Opens a WebSocket through /v1/code/, prints the status
// line and holds it until its standard input closes.
constexpr std::string_view kHoldingCaller = R"PY(
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c.sendall(("GET /v1/code/ws HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % sys.argv[1]).encode())
head = b""
while b"\r\n\r\n" not in head:
    b = c.recv(4096)
    if not b: break
    head += b
print(head.split(b"\r\n")[0].decode(), flush=True)
sys.stdin.read()
)PY";

// Returns the text up to the newline, without it, or what arrived before the stream ended or 200
// characters were reached. Reading single bytes leaves later output in the pipe. There is no
// timeout: it blocks while the child stays silent and alive.
std::string first_line(j8::process::Child& c) {
  std::string line;
  for (char ch; line.size() < 200 && ::read(c.stdout_fd(), &ch, 1) == 1 && ch != '\n';) line += ch;
  return line;
}

// The daemon's own install: the check after start finds a newer signed
// build and downloads it, waits while a Z8 Ozez WebSocket is carried, and
// once nothing is in use renames it over the program, marks it fresh and
// exits 75 for the login task to start it.
TEST_F(UpdateTest, TheDaemonInstallsAVerifiedBuildOnceNothingIsInUse) {
  auto bin = dir_.path() / "bin";
  stdfs::create_directories(bin);
  stdfs::copy_file(J8_PROGRAM, bin / "j8");
  const auto old_size = stdfs::file_size(bin / "j8");
  const std::string build = "#!/bin/sh\necho \"j8 0.2.0\"\n";
  publish_build(build);

  j8::process::SpawnOptions ao;
  ao.argv = {"/usr/bin/python3", "-c", std::string(kHoldingApp)};
  ao.out = j8::process::Stdio::Pipe;
  auto app = j8::process::spawn(ao);
  // Ends a child on each way out of the test, including the early return of a failed ASSERT. It
  // keeps a reference, so it must be declared after its child, as is done for both the app and the
  // caller, and is then destroyed first.
  struct Reap {
    j8::process::Child& c;
    ~Reap() {
      c.kill_group(SIGKILL);
      c.wait();
    }
  } reap_app{app};
  const std::string ready = first_line(app);
  ASSERT_TRUE(ready.starts_with("ready ")) << ready;
  const std::string app_port = ready.substr(6);
  stdfs::create_directories(dir_.path() / "J8");
  stdfs::permissions(dir_.path() / "J8", stdfs::perms::owner_all);
  std::ofstream(dir_.path() / "J8" / "code.json") << R"({"enabled":true,"port":)" << app_port << R"(,"token":"t"})";

  const auto port = j8::e2e::free_port();
  j8::e2e::write_script(dir_.path() / "tools", "pkcheck", "exit 0");
  j8::e2e::write_script(dir_.path() / "tools", "systemd-inhibit", "exit 1");
  j8::e2e::Daemon d(dir_.path(), std::to_string(port));
  d.argv = {(bin / "j8").string(), "daemon"};
  d.env["PATH"] = (dir_.path() / "tools").string() + ":/usr/bin:/bin";
  d.env["INVOCATION_ID"] = "e2e";  // as under systemd: the restart is exit status 75
  d.env["SSL_CERT_FILE"] = (dir_.path() / "ca.pem").string();
  d.env["J8_RELEASE_TEST_PUBLIC_KEY"] = pub_;
  // The daemon checks each second (not after the built-in 45 s and six
  // hours) and looks each second whether the machine is idle (not each
  // 30 s); the manifest shows at the address it reads only once the caller
  // holds the machine busy.
  stdfs::create_directories(dir_.path() / "www" / "live");
  d.env["J8_UPDATE_MANIFEST_URL"] = fmt::format("https://127.0.0.1:{}/live/manifest.json", port_);
  d.env["J8_TEST_UPDATE_PAUSE_S"] = "1";
  d.start();
  ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();
  auto policy = j8::e2e::run({"curl", "-s", "-X", "PUT", "-H", "content-type: application/json", "-d",
                              R"({"default":{"run":"allow","files":"allow","files_write":"allow","agents":"allow"}})",
                              fmt::format("http://127.0.0.1:{}/v1/policy", port)});
  ASSERT_EQ(policy.status.code, 0);

  j8::process::SpawnOptions co;
  co.argv = {"/usr/bin/python3", "-c", std::string(kHoldingCaller), std::to_string(port)};
  co.in = j8::process::Stdio::Pipe;
  co.out = j8::process::Stdio::Pipe;
  auto caller = j8::process::spawn(co);
  Reap reap_caller{caller};
  ASSERT_EQ(first_line(caller), "HTTP/1.1 101 Switching Protocols") << d.log();
  // Signatures first, so that a check reads no manifest or the signed pair.
  const auto released = dir_.path() / "www" / "releases", live = dir_.path() / "www" / "live";
  for (const auto& e : stdfs::directory_iterator(released)) {
    const auto name = e.path().filename().string();
    if (!name.starts_with("manifest.json.")) continue;
    // Copied under another name and then renamed in the same folder, which is atomic: a check that
    // runs at this moment finds the complete file or none.
    stdfs::copy_file(e.path(), live / (name + ".new"));
    stdfs::rename(live / (name + ".new"), live / name);
  }
  // The manifest comes last. In the other order a check could fetch it before its signature was
  // there and refuse a good release.
  stdfs::copy_file(released / "manifest.json", live / "manifest.json.new");
  stdfs::rename(live / "manifest.json.new", live / "manifest.json");

  ASSERT_TRUE(d.wait_for("j8 0.2.0 waits until nothing on this machine is in use", 120s)) << d.log();
  // The build is downloaded and waiting, but the running program must not have been touched yet.
  EXPECT_EQ(stdfs::file_size(bin / "j8"), old_size);
  // Ends the caller's sys.stdin.read(), so the script exits and its socket closes. With that the
  // WebSocket ends and nothing keeps the machine busy any more.
  caller.close_stdin();

  auto exit = d.wait_exit(120s);
  ASSERT_TRUE(exit) << d.log();
  EXPECT_EQ(exit->code, 75) << d.log();
  EXPECT_NE(d.log().find("updated j8 to 0.2.0; restarting"), std::string::npos) << d.log();
  EXPECT_EQ(slurp(bin / "j8"), build);
  EXPECT_EQ(stdfs::file_size(bin / ".j8.prev"), old_size);
  // The fresh build starts with a count of 0. This is the marker whose counting the test of the
  // four starts follows.
  EXPECT_EQ(slurp(dir_.path() / "J8" / "update-pending.json"), R"({"version":"0.2.0","attempts":0})");
}

}  // namespace

namespace {

// The daemon of a terminal (no service manager) restarts into what it
// installed, a build that says who started it, not the old program again;
// also when its file was removed while it ran (the kernel then names it
// "<path> (deleted)").
TEST_F(UpdateTest, ADaemonInATerminalRestartsIntoTheBuildItInstalled) {
  // Writes its arguments to "started" when the first one is "daemon". Calls with other arguments,
  // such as a question for the version, leave no such file, so its presence proves a real start.
  const std::string build =
      "#!/bin/sh\n[ \"$1\" = daemon ] && echo \"$@\" > \"$(dirname \"$0\")/started\"\necho \"j8 0.2.0\"\n";
  publish_build(build);
  j8::e2e::write_script(dir_.path() / "tools", "pkcheck", "exit 0");
  j8::e2e::write_script(dir_.path() / "tools", "systemd-inhibit", "exit 1");
  const auto released = dir_.path() / "www" / "releases", live = dir_.path() / "www" / "live";
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "program removed while it runs" : "program in place");
    auto bin = dir_.path() / "bin";
    // Puts the second round back to the beginning: the old program, no manifest in sight, no
    // record of the first update. The signed files in releases are kept and used for both rounds.
    stdfs::remove_all(bin);
    stdfs::remove_all(live);
    stdfs::remove_all(dir_.path() / "J8");
    stdfs::create_directories(bin);
    stdfs::create_directories(live);
    stdfs::copy_file(J8_PROGRAM, bin / "j8");
    j8::e2e::Daemon d(dir_.path(), std::to_string(j8::e2e::free_port()));
    // No INVOCATION_ID is set here, unlike in the test above; that is what separates a terminal
    // from systemd and decides between running the new build and exiting with 75.
    d.argv = {(bin / "j8").string(), "daemon"};
    d.env["PATH"] = (dir_.path() / "tools").string() + ":/usr/bin:/bin";
    d.env["SSL_CERT_FILE"] = (dir_.path() / "ca.pem").string();
    d.env["J8_RELEASE_TEST_PUBLIC_KEY"] = pub_;
    d.env["J8_UPDATE_MANIFEST_URL"] = fmt::format("https://127.0.0.1:{}/live/manifest.json", port_);
    d.env["J8_TEST_UPDATE_PAUSE_S"] = "1";
    d.start();
    ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();
    // Removed after the daemon has reported itself running. Linux keeps the content for the
    // process, but its path now leads nowhere, and the update must still install at the old place.
    if (removed) stdfs::remove(bin / "j8");
    for (const auto& e : stdfs::directory_iterator(released)) {
      const auto name = e.path().filename().string();
      if (name.starts_with("manifest.json.")) stdfs::copy_file(e.path(), live / name);
    }
    stdfs::copy_file(released / "manifest.json", live / "manifest.json.new");
    stdfs::rename(live / "manifest.json.new", live / "manifest.json");
    auto exit = d.wait_exit(120s);
    ASSERT_TRUE(exit) << d.log();
    // The process becomes the new build, a script whose last command is an echo, so its 0 is what
    // the test sees instead of 75.
    EXPECT_EQ(exit->code, 0) << d.log();
    EXPECT_NE(d.log().find("updated j8 to 0.2.0; restarting"), std::string::npos) << d.log();
    EXPECT_EQ(slurp(bin / "j8"), build);
    EXPECT_EQ(slurp(bin / "started"), "daemon\n") << d.log();
    // Taking the kernel's name for the removed program literally would have created this file.
    EXPECT_FALSE(stdfs::exists(bin / "j8 (deleted)"));
  }
}

// The start that finds a fresh build failing for the fourth time puts the
// build before it back and starts that: under systemd by exit status 75,
// in a terminal by running it in place.
TEST_F(UpdateTest, ABuildThatKeepsFailingGivesWayToThePreviousOne) {
  // Unlike the build above it notes its arguments on each call, so the mere existence of "started"
  // shows whether it was run at all.
  const std::string previous =
      "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/started\"\necho \"j8 0.1.9\"\n";
  for (const bool managed : {true, false}) {
    SCOPED_TRACE(managed ? "under systemd" : "in a terminal");
    const stdfs::path data = dir_.path() / "J8", bin = dir_.path() / "bin";
    stdfs::remove_all(bin);
    stdfs::remove(data / "update-state.json");
    stdfs::create_directories(data);
    stdfs::permissions(data, stdfs::perms::owner_all);
    stdfs::create_directories(bin);
    stdfs::copy_file(J8_PROGRAM, bin / "j8");
    j8::e2e::write_script(bin, ".j8.prev", previous);
    // Three starts are already counted, so the one below is the fourth and gives up at once.
    std::ofstream(data / "update-pending.json") << R"({"version":"0.1.10-beta","attempts":3})";
    stdfs::permissions(data / "update-pending.json", stdfs::perms::owner_read | stdfs::perms::owner_write);

    j8::e2e::Daemon d(dir_.path(), std::to_string(j8::e2e::free_port()));
    d.argv = {(bin / "j8").string(), "daemon"};
    if (managed) d.env["INVOCATION_ID"] = "e2e";
    d.start();
    // No wait for the usual ready line: the daemon is expected to give way before it serves
    // anything.
    auto exit = d.wait_exit(60s);
    ASSERT_TRUE(exit) << d.log();
    EXPECT_EQ(exit->code, managed ? 75 : 0) << d.log();
    EXPECT_NE(d.log().find("j8 0.1.10-beta keeps failing; the previous build is back at " + (bin / "j8").string() +
                           " and starts now"),
              std::string::npos)
        << d.log();
    EXPECT_EQ(slurp(bin / "j8"), previous);
    EXPECT_FALSE(stdfs::exists(bin / ".j8.prev"));
    // Under systemd the exit status asks the service manager for the restart, and none is running
    // here, so the previous build is in place but not started. In a terminal it has already run.
    EXPECT_EQ(stdfs::exists(bin / "started"), !managed);
    if (!managed) EXPECT_EQ(slurp(bin / "started"), "daemon\n");
    EXPECT_FALSE(stdfs::exists(data / "update-pending.json"));
    // Recorded in both cases, with the marker gone: the failed version is remembered while the
    // count does not carry over to the restored build.
    EXPECT_EQ(bj::parse(slurp(data / "update-state.json")).at("failed_version"), "0.1.10-beta");
  }
}

}  // namespace
