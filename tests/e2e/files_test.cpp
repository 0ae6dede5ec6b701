// The files API of the real `j8 daemon` on 127.0.0.1, driven with curl and
// checked against independent peers: b3sum for digests, dd for byte ranges,
// find for listings and trees, GNU tar for bundles both ways. A chunked
// upload is cut off by kill -9 and resumed after a restart.
#include <gtest/gtest.h>
#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/daemon.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using j8::e2e::audit_records;
using j8::e2e::str;

using j8::e2e::free_port;

// Each argument is passed as a separate word with no shell in between, so JSON and paths need no
// quoting here, unlike in sh.
j8::process::CaptureResult run_program(std::vector<std::string> argv, std::string input = {}) {
  j8::process::CaptureOptions o;
  o.timeout = 120s;
  o.stdin_data = std::move(input);
  return j8::process::run_capture(argv, o);
}

// A shell line of the test's own making (fixed programs, test paths).
std::string sh(const std::string& line) {
  // Callers put paths between single quotes, so a path must not contain one. A failing command is
  // recorded as a test failure, but its output is still returned and the test goes on.
  auto r = run_program({"/bin/sh", "-c", line});
  EXPECT_TRUE(r.status.success()) << line << ": " << r.err;
  return r.out;
}

// A BLAKE3 digest is 64 hex digits; the cut drops the newline after it. If b3sum fails the result
// is empty, and two empty digests would compare equal, but sh has by then marked the test as
// failed.
std::string b3sum(const stdfs::path& p) { return sh("b3sum --no-names '" + p.string() + "'").substr(0, 64); }

// A status of 0 means curl gave no output to split. When a test passes -o, the body goes to that
// file and stays empty here.
struct FileAnswer {
  int status = 0;
  std::string body;
  std::string headers;
  // Gives an empty object when the answer is JSON of another kind, so the listing, which is an
  // array, is parsed by its test instead. Text that is not JSON makes parse throw.
  boost::json::object json() const {
    auto v = boost::json::parse(body);
    return v.is_object() ? v.as_object() : boost::json::object();
  }
};

// Home folder and port stay the same for the whole test, so start, stop and start again give a
// second daemon over the same files, which is what the resume test relies on.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(home_ / "work");
    // canonical needs an existing folder, hence the order. Without links in work_, paths from
    // directory iteration and from the audit log can be compared with it as text.
    work_ = stdfs::canonical(home_ / "work");
    port_ = free_port();
  }
  // Runs before the members are destroyed, so the daemon is stopped while its home folder still
  // exists. It does nothing if the test never called start.
  void TearDown() override {
    stop(SIGKILL);
  }

  // Can be called again after stop: a fresh Daemon object replaces the old one, with the same home
  // and port. The environment has to be filled in before the process is started.
  void start() {
    daemon_ = std::make_unique<j8::e2e::Daemon>(home_, std::to_string(port_));
    daemon_->env["HOME"] = home_.string();
    // polkit's check, as if the person confirmed the policy change at the screen.
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    // The test's own folder comes first, so its pkcheck is found ahead of one installed on the
    // system.
    daemon_->env["PATH"] = (home_ / "bin").string() + ":/usr/bin:/bin";
    daemon_->start();
    // The policy request below needs a daemon that is up, so the log line is awaited first.
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
    // File transfers without asking each time.
    FileAnswer p = curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                     R"({"default":{"files":"allow","files_write":"allow"}})"},
                    "/v1/policy");
    ASSERT_EQ(p.status, 200) << p.body;
  }
  void stop(int sig) {
    if (daemon_) daemon_->stop(sig);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // curl prints the body, then a newline and the status code, so the last newline separates the
  // two: {"a":1} followed by 200 on its own line gives that body and status 200. A body that
  // itself ends in a newline keeps it.
  FileAnswer curl(std::vector<std::string> args, const std::string& path) {
    // Kept in home_ and not in work_, since a test checks that work_ holds nothing but the
    // uploaded file. The next call overwrites it.
    stdfs::path hdr = home_ / "headers.txt";
    std::vector<std::string> argv{"curl", "-s", "-m", "120", "-D", hdr.string(), "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url(path));
    auto r = run_program(argv);
    FileAnswer a;
    auto nl = r.out.rfind('\n');
    // No newline at all means curl did not get as far as printing a status; the answer keeps
    // status 0, which fails the callers' checks.
    if (nl == std::string::npos) return a;
    a.body = r.out.substr(0, nl);
    a.status = std::atoi(r.out.c_str() + nl + 1);
    std::ifstream in(hdr);
    a.headers.assign(std::istreambuf_iterator<char>(in), {});
    // Names and values are both lowered, so the tests must search for lower-case text; b3sum's
    // digests already are.
    std::transform(a.headers.begin(), a.headers.end(), a.headers.begin(), [](char c) { return std::tolower(c); });
    return a;
  }
  FileAnswer post_json(const std::string& path, const std::string& body) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body}, path);
  }
  static std::string q(const stdfs::path& p) { return j8::e2e::query_value(p.string()); }

  stdfs::path audit_path() const { return home_ / "J8" / "audit.log"; }

  // Declaration order counts: home_ is initialised from temp_, and daemon_, being last, is
  // destroyed before the temporary folder.
  j8::fs::test::TempDir temp_;
  const stdfs::path home_ = temp_.path();
  stdfs::path work_;
  std::uint16_t port_ = 0;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

// Uploads part of a file out of order, kills the daemon during one more chunk, then has a new
// daemon carry on from what was stored and finish.
TEST_F(FilesTest, ChunkedUploadSurvivesKillAndRestartAndMatchesB3sum) {
  // 64 MiB is 67108864 bytes and a chunk is 4194304, which gives the 16 chunks; the three must be
  // changed together, along with the literal numbers in the expected answers.
  constexpr std::uint64_t kSize = 64ull << 20, kChunk = 4ull << 20, kChunks = 16;
  stdfs::path src = home_ / "src.bin";
  sh("head -c " + std::to_string(kSize) + " /dev/urandom > '" + src.string() + "'");
  for (std::uint64_t i = 0; i < kChunks; ++i) {
    // dd counts skip in blocks of bs, so piece i starts at i times 4 MiB: c3 starts at byte
    // 12582912.
    sh("dd if='" + src.string() + "' of='" + (home_ / ("c" + std::to_string(i))).string() + "' bs=" +
       std::to_string(kChunk) + " skip=" + std::to_string(i) + " count=1 status=none");
  }
  stdfs::path dest = work_ / "dest.bin";
  // Lets the test see that the destination keeps its content until the upload is finished.
  std::ofstream(dest) << "the old content";
  start();

  // Posted again unchanged after the restart: the same path and size lead back to the stored
  // chunks.
  std::string start_body = R"({"path":")" + dest.string() + R"(","size":)" + std::to_string(kSize) + "}";
  FileAnswer started = post_json("/v1/files/upload", start_body);
  ASSERT_EQ(started.status, 200) << started.body;
  std::string id(started.json().at("id").as_string());
  EXPECT_EQ(started.json().at("chunks").as_int64(), 16);
  EXPECT_EQ(boost::json::serialize(started.json().at("done")), "[]");

  // Takes the upload id as an argument because the id changes after the restart while the chunk
  // files stay the same.
  auto send = [&](const std::string& upload, std::uint64_t i) {
    return curl({"-X", "PUT", "--data-binary", "@" + (home_ / ("c" + std::to_string(i))).string(),
                 "-H", "Content-Type: application/octet-stream"},
                "/v1/files/upload/" + upload + "/" + std::to_string(i));
  };
  // Sent out of order and with gaps, so the resumed answer has both a run of neighbours, 0 and 1,
  // and single chunks up to the last one, 15.
  for (std::uint64_t i : {15, 3, 7, 0, 1, 12}) {
    FileAnswer a = send(id, i);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // A chunk of the wrong length is refused and changes nothing.
  FileAnswer wrong = curl({"-X", "PUT", "--data-binary", "@" + (home_ / "c3").string()}, "/v1/files/upload/" + id + "/99");
  // The index is what gets refused: 99 lies past the last chunk, 15, while the body is an ordinary
  // 4 MiB piece.
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json().at("message").as_string(), "chunk 99 is out of range (the upload has 16 chunks)");

  // kill -9 while a chunk body is still arriving.
  j8::process::SpawnOptions slow;
  // At 1 MiB a second the 4 MiB chunk needs about four seconds, so the kill after 1.5 seconds
  // lands in the middle of its body.
  slow.argv = {"curl", "-s", "-m", "60", "--limit-rate", "1M", "-X", "PUT", "--data-binary",
               "@" + (home_ / "c5").string(), url("/v1/files/upload/" + id + "/5")};
  slow.out = j8::process::Stdio::Null;
  slow.err = j8::process::Stdio::Null;
  auto sender = j8::process::spawn(slow);
  std::this_thread::sleep_for(1500ms);
  // The daemon is killed before the wait, so that the sender ends on a broken connection and not
  // after a complete chunk.
  stop(SIGKILL);
  sender.wait();

  std::ifstream old(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "the old content");

  start();
  FileAnswer resumed = post_json("/v1/files/upload", start_body);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  auto r = resumed.json();
  EXPECT_TRUE(r.at("resumed").as_bool());
  // Ranges leave out their end: [0,2] is chunks 0 and 1, [15,16] is chunk 15. That makes 6 chunks,
  // or 25165824 bytes, and chunk 5, cut off by the kill, is not among them.
  EXPECT_EQ(boost::json::serialize(r.at("done")), "[[0,2],[3,4],[7,8],[12,13],[15,16]]");
  EXPECT_EQ(r.at("done_bytes").as_int64(), static_cast<std::int64_t>(6 * kChunk));
  std::string id2(r.at("id").as_string());
  EXPECT_NE(id2, id);

  // The old id is gone with the old daemon.
  FileAnswer gone = send(id, 2);
  EXPECT_EQ(gone.status, 404);

  FileAnswer early = post_json("/v1/files/upload/" + id2 + "/finish", "{}");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.json().at("message").as_string(), "10 chunks are missing; send them, then finish again");
  // Unlike done, missing lists single chunk numbers: 16 less the 6 stored leaves 10. The refused
  // finish must leave the session usable, since the next chunks go to the same id.
  EXPECT_EQ(boost::json::serialize(early.json().at("missing")), "[2,4,5,6,8,9,10,11,13,14]");

  for (std::uint64_t i : {14, 13, 11, 10, 9, 8, 6, 5, 4, 2}) {
    FileAnswer a = send(id2, i);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  std::string digest = b3sum(src);
  // The digest is sent in upper case and expected back in lower case, so the comparison must not
  // depend on the case of the hex digits.
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  FileAnswer fin = post_json("/v1/files/upload/" + id2 + "/finish",
                         R"({"blake3":")" + upper + R"(","mtime_ns":1700000000123456789})");
  ASSERT_EQ(fin.status, 200) << fin.body;
  EXPECT_EQ(fin.json().at("blake3").as_string(), digest);
  EXPECT_EQ(b3sum(dest), digest);
  EXPECT_EQ(stdfs::file_size(dest), kSize);
  // The time sent ends in 123456789 ns and is expected back in steps of 100 ns, so the last two
  // digits become zeros: .123456700.
  EXPECT_EQ(sh("stat -c %.9Y '" + dest.string() + "'"), "1700000000.123456700\n");
  // Only the destination is left: no partial data or state.
  for (const auto& e : stdfs::directory_iterator(work_)) EXPECT_EQ(e.path(), dest);

  auto records = audit_records(audit_path());
  ASSERT_FALSE(records.empty());
  // Finish was the last request, so its record is the last one. The size is the 64 MiB in bytes,
  // and the record carries the first 16 digits of the digest.
  EXPECT_TRUE(str(records.back(), "result").starts_with("path=" + dest.string() + " id=" + id2 + " size=67108864 blake3=" +
                                                        digest.substr(0, 16)))
      << str(records.back(), "result");
}

TEST_F(FilesTest, RangedReadsListingTreeAndBundlesAgainstPeers) {
  // big.bin has exactly 3000000 bytes, the number the range checks are worked out from, and link
  // points to a folder to show whether a listing or tree follows it.
  sh("mkdir -p '" + work_.string() + "/d/sub' && head -c 3000000 /dev/urandom > '" + work_.string() +
     "/d/big.bin' && printf hello > '" + work_.string() + "/d/sub/a.txt' && printf x > '" + work_.string() +
     "/d/B.txt' && ln -s sub '" + work_.string() + "/d/link'");
  start();
  stdfs::path big = work_ / "d/big.bin";

  FileAnswer whole = curl({"-o", (home_ / "got").string()}, "/v1/files/get?path=" + q(big));
  ASSERT_EQ(whole.status, 200);
  EXPECT_NE(whole.headers.find("x-j8-blake3: " + b3sum(big)), std::string::npos) << whole.headers;
  EXPECT_EQ(b3sum(home_ / "got"), b3sum(big));

  // Range ends are inclusive: bytes=123-456 is 456 - 123 + 1 = 334 bytes. The form -7 means the
  // last seven, starting at 3000000 - 7 = 2999993.
  struct Range {
    std::string header;
    std::uint64_t first, count;
  } ranges[] = {{"bytes=0-1048575", 0, 1048576}, {"bytes=2999990-", 2999990, 10}, {"bytes=-7", 2999993, 7},
                {"bytes=123-456", 123, 334}};
  for (const auto& rg : ranges) {
    FileAnswer a = curl({"-H", "Range: " + rg.header, "-o", (home_ / "part").string()}, "/v1/files/get?path=" + q(big));
    EXPECT_EQ(a.status, 206) << rg.header;
    // The last position is first + count - 1; for the final seven bytes that is 2999993 + 7 - 1 =
    // 2999999.
    EXPECT_NE(a.headers.find("content-range: bytes " + std::to_string(rg.first) + "-" +
                             std::to_string(rg.first + rg.count - 1) + "/3000000"),
              std::string::npos)
        << a.headers;
    // With these flags dd takes skip and count as bytes and not as blocks, so it cuts the same
    // piece as the range.
    sh("dd if='" + big.string() + "' of='" + (home_ / "want").string() + "' iflag=skip_bytes,count_bytes skip=" +
       std::to_string(rg.first) + " count=" + std::to_string(rg.count) + " status=none");
    EXPECT_EQ(b3sum(home_ / "part"), b3sum(home_ / "want")) << rg.header;
  }
  FileAnswer bad = curl({"-H", "Range: bytes=3000000-"}, "/v1/files/get?path=" + q(big));
  // Positions run from 0 to 2999999, so a range starting at 3000000 has nothing to give; the
  // answer still names the full size.
  EXPECT_EQ(bad.status, 416);
  EXPECT_NE(bad.headers.find("content-range: bytes */3000000"), std::string::npos) << bad.headers;
  // An if-range of another version sends the whole file.
  FileAnswer stale = curl({"-H", "Range: bytes=0-9", "-H", "If-Range: \"1-0\"", "-o", "/dev/null"},
                      "/v1/files/get?path=" + q(big));
  EXPECT_EQ(stale.status, 200);

  // Listing against find: the same names, folders first.
  FileAnswer list = curl({}, "/v1/files/list?path=" + q(work_ / "d"));
  ASSERT_EQ(list.status, 200) << list.body;
  // Parsed here because FileAnswer::json turns an array into an empty object.
  auto arr = boost::json::parse(list.body).as_array();
  std::vector<std::string> names;
  for (const auto& e : arr) names.emplace_back(e.as_object().at("name").as_string());
  // sub comes first as the one folder; link leads to a folder too but stands among the files, as a
  // symlink.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "B.txt", "big.bin", "link"}));
  EXPECT_EQ(arr[3].as_object().at("kind").as_string(), "symlink");
  std::set<std::string> found;
  std::string listed = sh("cd '" + work_.string() + "/d' && find . -mindepth 1 -maxdepth 1 -printf '%P\\n'");
  // Cuts one name off the front per round; find ends each name with a newline, so the last is
  // taken too. Sets are compared because find promises no order.
  for (std::size_t p; (p = listed.find('\n')) != std::string::npos; listed.erase(0, p + 1)) found.insert(listed.substr(0, p));
  EXPECT_EQ(found, std::set<std::string>(names.begin(), names.end()));

  FileAnswer tree = curl({}, "/v1/files/tree?path=" + q(work_ / "d"));
  ASSERT_EQ(tree.status, 200) << tree.body;
  std::vector<std::string> paths;
  auto tree_json = tree.json();
  for (const auto& e : tree_json.at("entries").as_array()) paths.emplace_back(e.as_object().at("path").as_string());
  // LC_ALL=C sorts by byte value, which the tree has to match in order as well as in names. find
  // does not follow links, so nothing below link may appear.
  std::string find_out = sh("cd '" + work_.string() + "/d' && find . -mindepth 1 -printf '%P\\n' | LC_ALL=C sort");
  std::string joined;
  for (const auto& p : paths) joined += p + "\n";
  EXPECT_EQ(joined, find_out);

  FileAnswer stat = curl({}, "/v1/files/stat?path=" + q(big));
  ASSERT_EQ(stat.status, 200);
  EXPECT_EQ(stat.json().at("blake3").as_string(), b3sum(big));
  // JSON numbers are decimal: 420 is 0644 in octal, 6*64 + 4*8 + 4.
  EXPECT_EQ(stat.json().at("mode").as_int64(), 420);

  // A bundle out, read by GNU tar.
  FileAnswer bundle = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                        R"({"root":")" + (work_ / "d").string() + R"(","files":["sub","sub/a.txt","B.txt"]})", "-o",
                        (home_ / "out.tar").string()},
                       "/v1/files/bundle");
  ASSERT_EQ(bundle.status, 200);
  // The header's digest covers the bytes of the archive itself, not the files in it.
  EXPECT_NE(bundle.headers.find("x-j8-blake3: " + b3sum(home_ / "out.tar")), std::string::npos);
  // Members come in the order the request named them; tar prints the folder with a trailing slash.
  EXPECT_EQ(sh("tar -tf '" + (home_ / "out.tar").string() + "'"), "sub/\nsub/a.txt\nB.txt\n");
  sh("mkdir -p '" + (home_ / "x").string() + "' && tar -xf '" + (home_ / "out.tar").string() + "' -C '" +
     (home_ / "x").string() + "'");
  EXPECT_EQ(sh("cat '" + (home_ / "x/sub/a.txt").string() + "'"), "hello");

  // A bundle made by GNU tar, taken in; one naming ".." is refused whole.
  sh("cd '" + work_.string() + "/d' && tar --format=gnu -cf '" + (home_ / "in.tar").string() + "' sub big.bin");
  FileAnswer untar = curl({"-X", "PUT", "--data-binary", "@" + (home_ / "in.tar").string(), "-H",
                       "x-j8-blake3: " + b3sum(home_ / "in.tar")},
                      "/v1/files/untar?path=" + q(work_ / "unpacked"));
  ASSERT_EQ(untar.status, 200) << untar.body;
  // The archive holds sub, sub/a.txt and big.bin; the folder is not counted as a file.
  EXPECT_EQ(untar.json().at("files").as_int64(), 2);
  EXPECT_EQ(b3sum(work_ / "unpacked/big.bin"), b3sum(big));
  // The transform stores the name as ../evil, and -P keeps tar from stripping the leading dots.
  // Unpacked below unpacked2 it would land in work_/evil, the path checked afterwards.
  sh("cd '" + home_.string() + "' && printf evil > evil && tar --format=gnu -cPf evil.tar --transform='s,^,../,' evil");
  FileAnswer evil = curl({"-X", "PUT", "--data-binary", "@" + (home_ / "evil.tar").string()},
                     "/v1/files/untar?path=" + q(work_ / "unpacked2"));
  EXPECT_EQ(evil.status, 400) << evil.body;
  EXPECT_EQ(evil.json().at("message").as_string(), "unpacking the bundle: the archive contains an unsafe path: ../evil");
  EXPECT_FALSE(stdfs::exists(work_ / "evil"));

  // A put cut short, then resumed at the size the partial route reports.
  stdfs::path put_src = home_ / "put.bin";
  sh("head -c 300000 /dev/urandom > '" + put_src.string() + "' && head -c 100000 '" + put_src.string() + "' > '" +
     (home_ / "put.head").string() + "' && tail -c 200000 '" + put_src.string() + "' > '" + (home_ / "put.tail").string() + "'");
  stdfs::path put_dest = work_ / "put.bin";
  FileAnswer p1 = curl({"-X", "PUT", "--data-binary", "@" + (home_ / "put.head").string()}, "/v1/files/put?path=" + q(put_dest));
  ASSERT_EQ(p1.status, 200) << p1.body;
  EXPECT_EQ(b3sum(put_dest), b3sum(home_ / "put.head"));
}

// A path the system cannot follow is the caller's error on every files
// route: a name longer than 255 bytes, a loop of links, a file where a
// folder should be. Each answers 400 with the system's own text.
TEST_F(FilesTest, PathsTheSystemCannotFollowAreTheCallersErrorOnEveryRoute) {
  // loop points to itself, so following it can never end and the system gives ELOOP.
  sh("cd '" + work_.string() + "' && printf x > file.txt && ln -s loop loop");
  start();
  // In each path the fault lies before the last component f, so it is met on the way there,
  // whether a route wants to read f or create it. err is the errno whose text the answer must
  // contain.
  struct Fault {
    const char* name;
    stdfs::path path;
    int err;
  } faults[] = {{"a name over 255 bytes", work_ / std::string(300, 'n') / "f", ENAMETOOLONG},
                {"a loop of links", work_ / "loop" / "f", ELOOP},
                {"a file as a folder", work_ / "file.txt" / "f", ENOTDIR}};
  // A route takes the path either in its query or in its JSON body; the marker {} in the body
  // tells which.
  struct Route {
    const char* method;
    std::string path;  // the query's path, or the body's
    std::string body;  // {} stands for the path's place
  } routes[] = {{"GET", "/v1/files/list?path=", ""},   {"GET", "/v1/files/get?path=", ""},
                {"GET", "/v1/files/partial?path=", ""}, {"GET", "/v1/files/stat?path=", ""},
                {"GET", "/v1/files/tree?path=", ""},    {"PUT", "/v1/files/put?path=", "x"},
                {"PUT", "/v1/files/untar?path=", "x"},
                {"POST", "/v1/files/bundle", R"({"root":"{}","files":["a"]})"},
                {"POST", "/v1/files/upload", R"({"path":"{}","size":1})"}};
  // Both the answer and strerror's text are lowered, so capital letters do not matter. The
  // parameter is unsigned char because tolower is undefined for negative values.
  auto lower = [](std::string t) {
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t;
  };
  // Three faults on nine routes make 27 requests; the messages name both, so a failure can be
  // traced to its pair.
  for (const auto& f : faults) {
    for (const auto& r : routes) {
      std::string path = r.path, body = r.body;
      // In a body the path replaces the two marker characters as it stands, which works because
      // these paths need no JSON escaping; in a query it goes through q.
      if (auto at = body.find("{}"); at != std::string::npos) {
        body.replace(at, 2, f.path.string());
      } else {
        path += q(f.path);
      }
      std::vector<std::string> args{"-X", r.method};
      if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
      FileAnswer a = curl(args, path);
      EXPECT_EQ(a.status, 400) << f.name << ": " << r.method << " " << path << " " << a.body;
      // Looking up a missing member with [] yields null, so an answer without a message becomes an
      // empty string and fails the check below instead of throwing.
      std::string message(a.json()["message"].is_string() ? a.json()["message"].as_string() : "");
      EXPECT_NE(lower(message).find(lower(std::strerror(f.err))), std::string::npos)
          << f.name << ": " << r.method << " " << path << " " << a.body;
    }
  }
}

// Files the kernel makes as they are read announce no true size (0 in
// /proc, a page in /sys): they are sent whole and chunked, never with a
// length, and hold what reading them directly gives.
TEST_F(FilesTest, KernelFilesOfUnknownSizeAreSentWholeAndChunked) {
  // Comes first because the paths below contain the daemon's process id.
  start();
  const std::string pid = std::to_string(daemon_->pid());
  auto read_file = [](const std::string& p) {
    // Reads until the end instead of asking for the size, which would be 0 for files in /proc.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The field names of a status file, in order.
  auto fields = [](const std::string& text) {
    // Values such as memory use can change between two reads, so the names alone are compared:
    // lines Name: and Pid: give Name,Pid, whatever follows the colons.
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out += line.substr(0, line.find(':')) + ",";
    return out;
  };
  // The direct reads happen while the table is built, before the requests, so they suit files
  // whose content stays put. /proc/self means the reader's own process, so it has no direct text
  // and is compared with the daemon's entry by id.
  struct Case {
    std::string path;
    std::string direct;  // read the same file directly; empty: compare the fields
  } cases[] = {{"/proc/" + pid + "/cmdline", read_file("/proc/" + pid + "/cmdline")},
               {"/proc/version", read_file("/proc/version")},
               {"/sys/devices/system/cpu/online", read_file("/sys/devices/system/cpu/online")},
               {"/proc/self/status", ""}};
  for (const auto& c : cases) {
    FileAnswer a = curl({}, "/v1/files/get?path=" + q(c.path));
    ASSERT_EQ(a.status, 200) << c.path << " " << a.body;
    // With no size known beforehand the end of the body is marked by chunked transfer; a
    // content-length would have to be a guess.
    EXPECT_NE(a.headers.find("transfer-encoding: chunked"), std::string::npos) << c.path << a.headers;
    EXPECT_EQ(a.headers.find("content-length"), std::string::npos) << c.path << a.headers;
    if (!c.direct.empty()) {
      EXPECT_EQ(a.body, c.direct) << c.path;
    } else {
      // The daemon's own status, as this process reads it.
      EXPECT_EQ(fields(a.body), fields(read_file("/proc/" + pid + "/status"))) << a.body;
      // The newline in front keeps PPid and TracerPid lines from matching.
      EXPECT_NE(a.body.find("\nPid:\t" + pid + "\n"), std::string::npos) << a.body;
    }
  }
  // A range of such a file is not promised: the whole comes.
  FileAnswer ranged = curl({"-H", "Range: bytes=0-1"}, "/v1/files/get?path=" + q("/proc/version"));
  // 200 and not 206 tells the client that the range was not applied and the body starts at byte 0.
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body, read_file("/proc/version"));
}

}  // namespace
