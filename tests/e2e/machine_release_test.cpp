// `j8 release`: a key made by the real program, manifests signed with and
// without a context, and python3-nacl as the outside judge of the
// signatures; manifests no client would take are never signed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/support/test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using j8::test_files::slurp;

// argv: public key (base64), label ("" for none), file, signature file.
constexpr std::string_view kVerify = R"PY(
import base64, sys, nacl.signing
key = nacl.signing.VerifyKey(base64.b64decode(sys.argv[1]))
label = sys.argv[2].encode().decode("unicode_escape").encode()
data = open(sys.argv[3], "rb").read()
sig = base64.b64decode(open(sys.argv[4]).read().strip())
key.verify(label + data, sig)
print("good")
)PY";

// Runs the real program in a temporary folder, with no daemon involved. Files are made with
// write(), signed through j8() and judged by verify().
class ReleaseTest : public ::testing::Test {
 protected:
  // The sanitizer option matters just in a build with AddressSanitizer, where a leak report at
  // exit would change the exit code and the error text that the tests compare.
  j8::process::CaptureResult j8(std::vector<std::string> args) {
    args.insert(args.begin(), J8_PROGRAM);
    j8::process::CaptureOptions o;
    o.env_changes = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    o.timeout = 30s;
    return j8::process::run_capture(args, o);
  }
  // Valid from now for 30 days, so that the dates are not what a refusal is about. The channel
  // argument is a raw piece of JSON that brings its own trailing comma; passing "" drops the field
  // and leaves the rest well formed. Doubled braces are fmt's way to print one.
  std::string manifest(std::string assets, std::string channel = R"("channel":"stable",)") {
    auto now = std::chrono::system_clock::now();
    return fmt::format(R"({{"version":"0.2.0","published":"{}","expires":"{}",{}"assets":{}}})", j8::e2e::utc_stamp(now),
                       j8::e2e::utc_stamp(now + 24h * 30), channel, assets);
  }
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the path is handed to another program.
  stdfs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name) << text;
    return dir_.path() / name;
  }
  // Gives "good\n" for a signature that holds. For one that does not, nacl raises and the result
  // is Python's traceback, so comparing the whole string tells the two apart.
  std::string verify(const std::string& pub, const std::string& label, const stdfs::path& file, const stdfs::path& sig) {
    auto r = j8::e2e::run({"/usr/bin/python3", "-c", std::string(kVerify), pub, label, file.string(), sig.string()});
    return r.out + r.err;
  }
  j8::fs::test::TempDir dir_;
};

TEST_F(ReleaseTest, SignaturesVerifyUnderTheirLabelsWithTheKeysPublicHalf) {
  // The keys folder does not exist yet; keygen has to create it.
  auto key = dir_.path() / "keys" / "release.key";
  auto made = j8({"release", "keygen", "--out", key.string()});
  ASSERT_EQ(made.status.code, 0) << made.err;
  // Drops the final newline so that the key can be passed as an argument; pubkey prints the same
  // line, newline included.
  std::string pub = made.out.substr(0, made.out.size() - 1);
  EXPECT_EQ(j8({"release", "pubkey", "--key", key.string()}).out, made.out);
  // Exactly 0600: a private key that its group or others could read would fail here.
  EXPECT_EQ(stdfs::status(key).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  // Overwriting would lose the private key for good, and clients that hold its public half would
  // accept no further release.
  auto again = j8({"release", "keygen", "--out", key.string()});
  EXPECT_EQ(again.status.code, 1);
  EXPECT_NE(again.err.find("already exists; refusing to overwrite a private key"), std::string::npos);

  auto m = write("manifest.json",
                 manifest(R"({"x86_64-unknown-linux-gnu":{"url":"https://127.0.0.1/j8","sha256":")" +
                          std::string(64, 'a') + "\"}}"));
  // The signature is printed and also written next to the file as .sig2, and both must be the same
  // text.
  auto v2 = j8({"release", "sign", "--key", key.string(), "--context", "manifest", m.string()});
  ASSERT_EQ(v2.status.code, 0) << v2.err;
  EXPECT_EQ(slurp(m.string() + ".sig2"), v2.out);
  // The label reaches the script as a backslash and an n, which it decodes to a real newline. The
  // signed bytes are therefore the label line followed by the file's bytes.
  EXPECT_EQ(verify(pub, "j8-update-manifest-v2\\n", m, m.string() + ".sig2"), "good\n");
  EXPECT_NE(verify(pub, "j8-release-index-v2\\n", m, m.string() + ".sig2"), "good\n") << "labels keep kinds apart";
  // Ed25519 signatures are deterministic: the same key and message give the same bytes, so signing
  // again changes nothing.
  EXPECT_EQ(j8({"release", "sign", "--key", key.string(), "--context", "manifest", m.string()}).out, v2.out);

  // Without --context the bare file bytes are signed, hence the empty label, and the result goes
  // to .sig, so both kinds can lie beside one manifest.
  auto raw = j8({"release", "sign", "--key", key.string(), m.string()});
  ASSERT_EQ(raw.status.code, 0) << raw.err;
  EXPECT_EQ(verify(pub, "", m, m.string() + ".sig"), "good\n");

  auto index = write("index.json", R"({"files":[]})");
  ASSERT_EQ(j8({"release", "sign", "--key", key.string(), "--context", "index", index.string()}).status.code, 0);
  EXPECT_EQ(verify(pub, "j8-release-index-v2\\n", index, index.string() + ".sig2"), "good\n");

  // One refused file: extra holds the options placed before its path, and message is the part of
  // the error that must appear.
  struct Refusal {
    std::string name, text;
    std::vector<std::string> extra;
    std::string message;
  };
  // The manifests come from the same helper as the good one, each with one thing wrong: no assets,
  // an http URL, no channel. The last row is an index signed without a context.
  for (const auto& r : std::vector<Refusal>{
           {"empty.json", manifest("{}"), {"--context", "manifest"}, "refusing to sign: the manifest lists no assets"},
           {"http.json", manifest(R"({"t":{"url":"http://x/j8","sha256":")" + std::string(64, 'a') + "\"}}"),
            {"--context", "manifest"}, "refusing to sign: not a valid v2 manifest"},
           {"nochannel.json", manifest(R"({"t":{"url":"https://x/j8","sha256":")" + std::string(64, 'a') + "\"}}", ""),
            {"--context", "manifest"}, "refusing to sign: not a valid v2 manifest"},
           // Old clients would take a raw signature of any file as a manifest's.
           {"index-raw.json", R"({"files":[]})", {}, "a signature without --context is only made of a release manifest"}}) {
    auto f = write(r.name, r.text);
    std::vector<std::string> args = {"release", "sign", "--key", key.string()};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    args.push_back(f.string());
    auto out = j8(args);
    EXPECT_EQ(out.status.code, 1) << r.name;
    EXPECT_NE(out.err.find(r.message), std::string::npos) << r.name << out.err;
    // Both names are checked, since a refusal that still left a signature behind would be as bad
    // as signing.
    EXPECT_FALSE(stdfs::exists(f.string() + ".sig2")) << r.name;
    EXPECT_FALSE(stdfs::exists(f.string() + ".sig")) << r.name;
  }
  // The cut keeps the digest and its newline from sha256sum's "digest  name" line, which is the
  // exact output expected of the program.
  EXPECT_EQ(j8({"release", "sha256", index.string()}).out,
            j8::e2e::run({"sh", "-c", "sha256sum '" + index.string() + "' | cut -d' ' -f1"}).out);
}

}  // namespace
