/*
 * Runs the app shell's lookup, parsing and text-building functions against tables of inputs and
 * exact expected results. Most tests loop over rows and print the offending input on a mismatch,
 * so a new case is usually one more row. The asset tests serve from small compressed stores built
 * in memory and from the store embedded in the build. The settings tests work on real files in
 * temporary directories and then load them with the daemon's own readers, so both sides must agree
 * on the format. Many expected strings are user-visible messages or shell lines compared byte for
 * byte, so a change of wording has to be made here too.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "app/core/command.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/cli.hpp"
#include "app/shell/deep_link.hpp"
#include "app/shell/setup.hpp"
#include "app/shell/texts.hpp"
#include "app/shell/window_state.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "j8/client/machine_config.hpp"
#include "j8/daemon/connect/settings.hpp"

namespace j8::app::shell {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using j8::fs::test::TempDir;

// Binary mode keeps line endings as stored, which the exact-text comparisons need. A file that
// cannot be opened gives an empty string and no error.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the code
// under test can read the file at once. Existing content is replaced.
void write_file(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Compresses with the encoder's one-shot call, giving a body in the form that serve_asset has to
// unpack.
std::string brotli(std::string_view data) {
  // BrotliEncoderCompress reads size as the room available and overwrites it with the bytes
  // written. The buffer therefore starts at the worst case, with a little spare, and is cut to the
  // real length afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small store of the shape the generator writes.
struct TestStore {
  std::vector<std::pair<std::string, std::string>> files;  // key, plain bytes
  std::vector<std::string> compressed;
  std::vector<Asset> assets;
  std::vector<std::string> hash_text;
  std::vector<std::string_view> hashes;
  AssetStore store;
  explicit TestStore(std::vector<std::pair<std::string, std::string>> f) : files(std::move(f)) {
    // All bodies are compressed before the first asset is built from them, because a later
    // push_back could move the strings that the assets were made from.
    for (auto& [k, v] : files) compressed.push_back(brotli(v));
    // The third value is the length of the plain bytes, not of the compressed ones.
    for (std::size_t i = 0; i < files.size(); ++i) assets.push_back({files[i].first, compressed[i], files[i].second.size()});
    store.assets = assets;
  }
};

// Covers the order of fallbacks: the exact key, then a page such as /docs.html or
// /guide/index.html for an address without an extension, and finally /index.html, so that in-app
// addresses like /settings load the page.
TEST(AssetLookup, PathsFindTheirAssetOrThePageDocument) {
  TestStore t({{"/index.html", "<p>page</p>"},
               {"/assets/app-1.css", "body{}"},
               {"/assets/app-1.js", "export{}"},
               {"/docs.html", "<p>docs</p>"},
               {"/guide/index.html", "<p>guide</p>"},
               {"/font.woff2", "wOF2"},
               {"/favicon.svg", "<svg/>"}});
  struct Row {
    std::string path, key, type;
  };
  const Row rows[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/computers/abc/files", "/index.html", "text/html"},
      {"/assets/app-1.css", "/assets/app-1.css", "text/css"},
      {"/assets/app-1.js", "/assets/app-1.js", "text/javascript"},
      {"/docs", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/font.woff2", "/font.woff2", "font/woff2"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/Assets/app-1.css", "/index.html", "text/html"},  // keys are compared exactly
      {"assets/app-1.css", "/assets/app-1.css", "text/css"},
  };
  for (const Row& r : rows) {
    auto s = serve_asset(t.store, r.path);
    ASSERT_TRUE(s) << r.path;
    EXPECT_EQ(s->key, r.key) << r.path;
    EXPECT_EQ(s->content_type, r.type) << r.path;
    // Each expected key is one of the files in the store, so the search finds an entry and the
    // iterator can be dereferenced.
    auto it = std::find_if(t.files.begin(), t.files.end(), [&](auto& f) { return f.first == r.key; });
    EXPECT_EQ(s->body, it->second) << r.path;
    // A policy comes with HTML documents and is absent for scripts, styles, fonts and images.
    EXPECT_EQ(s->policy.has_value(), r.key.ends_with(".html")) << r.path;
  }
}

// Separates two outcomes: with no page to fall back on, an unknown path gives an empty result,
// while a body that does not decompress throws.
TEST(AssetLookup, AStoreWithoutThePageAnswersNothingAndADamagedBodyFails) {
  TestStore t({{"/a.js", "1"}, {"/b.js", "2"}});
  EXPECT_FALSE(serve_asset(t.store, "/settings"));
  EXPECT_TRUE(serve_asset(t.store, "/a.js"));
  // Half of a valid stream followed by stray bytes cannot unpack to the declared 10 bytes. It is
  // stored under /index.html so that a request for the root reaches it.
  std::string damaged = t.compressed[0].substr(0, t.compressed[0].size() / 2) + "xyz";
  Asset bad{"/index.html", damaged, 10};
  AssetStore s;
  s.assets = std::span<const Asset>(&bad, 1);
  EXPECT_THROW(serve_asset(s, "/"), j8::Error);
}

// The extracted text has to match the element's content byte for byte, line breaks included,
// because the policy hash is taken over exactly that text.
TEST(AssetPolicy, InlineScriptsAreTheTextBetweenTheTags) {
  struct Row {
    std::string html;
    std::vector<std::string> scripts;
  };
  // A src attribute excludes a script, but data-src does not count as src. Tag names match in
  // either case and must match whole, so <scripts> is passed over, and an element that is never
  // closed yields nothing.
  const Row rows[] = {
      {"<script>a()</script>", {"a()"}},
      {"<script>\n  x = 1;\n</script>", {"\n  x = 1;\n"}},
      {"<script type=\"module\" src=\"./a.js\"></script>", {}},
      {"<SCRIPT type=\"text/javascript\">b</SCRIPT>", {"b"}},
      {"<scripts>no</scripts><script>yes</script>", {"yes"}},
      {"<script data-src=\"x\">c</script>", {"c"}},
      {"<script>one</script><p></p><script>two</script>", {"one", "two"}},
      {"<script>never closed", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(inline_scripts(r.html), r.scripts) << r.html;
}

// The store this build carries: every script it serves, and the page's
// inline script, is listed in the policy by the hash of the served bytes.
TEST(AssetPolicy, TheEmbeddedStoreListsTheHashOfEveryServedScript) {
  const AssetStore& store = embedded_assets();
  auto page = serve_asset(store, "/");
  ASSERT_TRUE(page && page->policy);
  const std::string& csp = *page->policy;
  // The policy is these two fixed pieces with the script hashes between them. Checking the start
  // and the end separately leaves the hashes free to change with the build while the other
  // directives stay pinned.
  const std::string fixed[] = {"default-src 'self'; script-src 'self' ",
                               "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
                               "connect-src 'self' ipc:; object-src 'none'; base-uri 'none'; frame-src 'none'; "
                               "frame-ancestors 'none'; form-action 'none'"};
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // policy begins with this text.
  EXPECT_EQ(csp.rfind(fixed[0], 0), 0u) << csp;
  EXPECT_TRUE(csp.ends_with(fixed[1])) << csp;
  std::size_t scripts = 0;
  for (const Asset& a : store.assets) {
    if (!a.key.ends_with(".js")) continue;
    ++scripts;
    auto s = serve_asset(store, a.key);
    ASSERT_TRUE(s);
    // The hash is taken over the body as served, after decompression, since those are the bytes a
    // browser hashes.
    EXPECT_NE(csp.find(script_hash(s->body)), std::string::npos) << a.key;
  }
  // Without this count, a store with no .js keys would pass the loop above without checking
  // anything.
  EXPECT_GT(scripts, 0u);
  auto inl = inline_scripts(page->body);
  ASSERT_FALSE(inl.empty());
  for (const std::string& s : inl) EXPECT_NE(csp.find(script_hash(s)), std::string::npos);
  // One changed character of the inline script is no longer allowed.
  std::string changed = inl[0];
  // Flipping the lowest bit of the middle byte keeps the length the same, so only the content
  // differs.
  changed[changed.size() / 2] ^= 1;
  EXPECT_EQ(csp.find(script_hash(changed)), std::string::npos);
  // The length is fixed: 32 hash bytes take 44 base64 characters, the prefix sha256- takes 7 and
  // the two quotes 2, which makes 53.
  EXPECT_EQ(script_hash("").size(), 53u);
  // The SHA-256 of abc is a published test value, so this checks the digest and its encoding
  // independently of the embedded store.
  EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

// A link is turned into an in-app target or refused as a whole; there is no partial result. The
// target is rebuilt from the decoded parts, not copied from the link.
TEST(DeepLinks, AcceptedLinksGiveTheirTargetAndTheRestAreIgnored) {
  struct Row {
    std::string link;
    std::optional<std::string> target;
  };
  // Repeated and trailing slashes collapse, and the query, fragment and a numeric port are
  // dropped. An identifier may have 64 characters but not 65. Decoding comes before the character
  // checks: %0A and %C2%85 become control characters and %FF is not valid UTF-8, so all three are
  // refused, while a lone % stays as it is.
  const Row rows[] = {
      {"j8remote://computers", "computers"},
      {"j8stream://computers", "computers"},
      {"j8remote://computers/", "computers"},
      {"j8remote://computers/acct.dev-1", "computers/acct.dev-1"},
      {"j8stream://computers//acct.dev-1//", "computers/acct.dev-1"},
      {"j8remote://computers/this-computer?x=1#f", "computers/this-computer"},
      {"j8remote://computers/a%20b", "computers/a b"},
      {"j8remote://computers/%C3%A9t%C3%A9", "computers/\xc3\xa9t\xc3\xa9"},
      {"J8REMOTE://computers/x", "computers/x"},  // the scheme is case-blind once past the prefix check
      {"j8remote://Computers/x", std::nullopt},
      {"j8remote:computers/x", std::nullopt},
      {"j8remote:/computers/x", std::nullopt},
      {"j8remote://computers/a/b", std::nullopt},
      {"j8remote://computers/" + std::string(64, 'x'), "computers/" + std::string(64, 'x')},
      {"j8remote://computers/" + std::string(65, 'x'), std::nullopt},
      {"j8remote://computers/a%0Ab", std::nullopt},
      {"j8remote://computers/a%C2%85b", std::nullopt},
      {"j8remote://computers/%FF", std::nullopt},
      {"j8remote://computers/%", "computers/%"},
      {"j8remote://other/x", std::nullopt},
      {"https://computers/x", std::nullopt},
      {"j8remote://computers:12/x", "computers/x"},
      {"j8remote://computers:zz/x", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(deep_link_target(r.link), r.target) << r.link;

  struct Prefix {
    std::string arg;
    bool passes;
  };
  const Prefix prefixes[] = {{"j8remote:", true},           {"j8stream:", true},     {"j8stream", false},
                             {"J8REMOTE://computers", false}, {"--hidden", false},   {"j8remote://computers", true},
                             {"xj8remote://computers", false}};
  for (const Prefix& p : prefixes) EXPECT_EQ(looks_like_deep_link(p.arg), p.passes) << p.arg;
}

// The access list: each command's two permissions, and the one grant that
// admits only the main window's top frame on the app's origin.
TEST(Permissions, EachCommandHasItsPairAndOnlyTheMainWindowIsGranted) {
  // The permission name is the command name with underscores turned into hyphens behind allow- or
  // deny-. For example, ws_send gives allow-ws-send.
  const std::pair<std::string_view, std::string_view> listed[] = {
      {"account_call", "allow-account-call"}, {"j8_approver_add", "allow-j8-approver-add"},
      {"j8code_open", "allow-j8code-open"},   {"setup_add_computer_line", "allow-setup-add-computer-line"},
      {"tray_update", "allow-tray-update"},   {"ws_send", "allow-ws-send"},
      {"login_item_set_enabled", "allow-login-item-set-enabled"}};
  for (auto [cmd, perm] : listed) {
    EXPECT_EQ(allow_permission(cmd), perm);
    // Six is the length of allow-, so the rest of the name is reused: allow-ws-send becomes
    // deny-ws-send.
    EXPECT_EQ(deny_permission(cmd), "deny-" + std::string(perm.substr(6)));
  }
  // Pins the size of the command list, so adding or removing a command means changing this number
  // as well.
  ASSERT_EQ(command_names().size(), 54u);
  async::Runtime runtime;
  // The runtime is declared first and so outlives the context that points to it. The other two
  // pointers are null, which works because no dispatch in this test gets as far as running a
  // command.
  AppContext app{&runtime, nullptr, nullptr};
  CommandTable table("j8remote-app://localhost");
  struct Row {
    Caller caller;
    bool admitted;
  };
  // The first row is the one admitted caller. The next four each change a single thing, namely the
  // frame, the window label, the origin or the label's case, so a failure shows which condition
  // was lost.
  const Row rows[] = {
      {{"main", "j8remote-app://localhost", true}, true},
      {{"main", "j8remote-app://localhost", false}, false},
      {{"other", "j8remote-app://localhost", true}, false},
      {{"main", "https://example.com", true}, false},
      {{"Main", "j8remote-app://localhost", true}, false},
  };
  for (std::string_view name : command_names()) {
    for (const Row& r : rows) {
      Outcome got;
      // The callback writes to a local by reference and the result is read on the next line, so
      // the test depends on dispatch answering before it returns.
      table.dispatch(r.caller, name, {}, app, [&](Outcome o) { got = std::move(o); });
      ASSERT_FALSE(got.ok);
      if (r.admitted) {
        // No handlers are registered in this table, so an admitted call is still refused, but with
        // a different message. That message is the proof that the access check was passed.
        EXPECT_EQ(got.error, "unsupported: " + std::string(name) + " is not available in this build");
      } else {
        EXPECT_EQ(got.error, "Command " + std::string(name) + " not allowed by ACL");
      }
    }
  }
  Outcome unknown;
  // The caller is the admitted one, so the refusal comes from the name alone. Names are matched
  // exactly, and a capital T makes this one unknown.
  table.dispatch(rows[0].caller, "Tray_update", {}, app, [&](Outcome o) { unknown = std::move(o); });
  EXPECT_EQ(unknown.error, "command Tray_update not found");
}

// Both lines download the installer, compare its hash and run it only on a match. The expected
// text is complete because users paste it into a shell, where one changed quote or space can alter
// what it does.
TEST(InstallLine, LinesForWindowsAndLinuxWithAndWithoutAJoinCode) {
  const std::string digest(64, 'a');
  // The Linux uninstaller comes first and has a different digest, so a search by system alone
  // would pick the wrong file. The pins say win32 where the function's argument says windows.
  const std::string pins = R"({"version":"1.2.3","assets":[{"file":"u.sh","sha256":")" + std::string(64, 'b') +
                           R"(","os":"linux","kind":"uninstaller"},{"file":"i.ps1","sha256":")" + digest +
                           R"(","os":"win32","kind":"installer"},{"file":"i.sh","sha256":")" + digest +
                           R"(","os":"linux","kind":"installer"}]})";
  const std::string base = "https://dl.example";
  const std::string code = "j8j2.abc-_9";
  struct Row {
    std::string os;
    std::optional<std::string> code;
    std::optional<std::string> line;
  };
  // The join code travels in an environment variable: Windows sets it in the session and removes
  // it in the finally block, while Linux sets it for the sh command alone. The Linux line saves
  // the exit status in s before deleting its folder, so the cleanup does not hide a failed
  // install. An unknown system gives no line, and Windows with a capital W is unknown.
  const Row rows[] = {
      {"windows", std::nullopt,
       "$f=New-TemporaryFile; iwr -UseBasicParsing https://dl.example/v1.2.3/i.ps1 -OutFile $f; if((Get-FileHash "
       "$f).Hash -ne '" + digest + "'){throw 'J8 script did not match'}; try{iex (gc $f -Raw)}finally{Remove-Item $f "
       "-ea 0}"},
      {"windows", code,
       "$f=New-TemporaryFile; iwr -UseBasicParsing https://dl.example/v1.2.3/i.ps1 -OutFile $f; if((Get-FileHash "
       "$f).Hash -ne '" + digest + "'){throw 'J8 script did not match'}; $env:J8_JOIN_CODE='j8j2.abc-_9'; try{iex (gc "
       "$f -Raw)}finally{Remove-Item Env:J8_JOIN_CODE,$f -ea 0}"},
      {"linux", std::nullopt,
       "t=$(mktemp -d) && { curl -fsSLo \"$t/j8i.sh\" https://dl.example/v1.2.3/i.sh && (cd \"$t\" && echo '" + digest +
           "  j8i.sh' | if command -v sha256sum >/dev/null; then sha256sum -c -; else shasum -a 256 -c -; fi >/dev/null) "
           "&& sh \"$t/j8i.sh\"; s=$?; rm -rf \"$t\"; (exit $s); }"},
      {"linux", code,
       "t=$(mktemp -d) && { curl -fsSLo \"$t/j8i.sh\" https://dl.example/v1.2.3/i.sh && (cd \"$t\" && echo '" + digest +
           "  j8i.sh' | if command -v sha256sum >/dev/null; then sha256sum -c -; else shasum -a 256 -c -; fi >/dev/null) "
           "&& J8_JOIN_CODE='j8j2.abc-_9' sh \"$t/j8i.sh\"; s=$?; rm -rf \"$t\"; (exit $s); }"},
      {"macos", std::nullopt, std::nullopt},
      {"Windows", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(add_computer_line(r.os, r.code, pins, base), r.line) << r.os;
  // The length limit depends on the prefix: 500 characters pass after j8j3. here, while 401 after
  // j8j2. are refused below.
  EXPECT_TRUE(add_computer_line("linux", "j8j3." + std::string(500, 'x'), pins, base));

  struct Refusal {
    std::string os;
    std::optional<std::string> code;
    std::string pins;
    std::string text;
  };
  // The order of checks shows in the rows. A bad code is reported even for macos, which would
  // otherwise give no line and no error, and the row with both a slash in the file name and a
  // short digest reports the file name.
  const Refusal refusals[] = {
      {"linux", "j8j2.", pins, "bad_request: that is not a join code"},
      {"linux", "j8j2.a=b", pins, "bad_request: that is not a join code"},
      {"linux", "j8j2.a b", pins, "bad_request: that is not a join code"},
      {"linux", "j8j2." + std::string(401, 'x'), pins, "bad_request: that is not a join code"},
      {"linux", "j8j9.abc", pins, "bad_request: that is not a join code"},
      {"macos", "bad", pins, "bad_request: that is not a join code"},  // the code is checked first
      {"linux", std::nullopt, R"({"assets":[]})", "pins: no version"},
      {"linux", std::nullopt, R"({"version":"1 2","assets":[]})", "pins: no version"},
      {"linux", std::nullopt, R"({"version":"1","assets":[{"file":"a/b","sha256":"x","os":"linux","kind":"installer"}]})",
       "pins: bad file name"},
      {"linux", std::nullopt, R"({"version":"1","assets":[{"file":"a","sha256":"abc","os":"linux","kind":"installer"}]})",
       "pins: bad sha256"},
  };
  for (const Refusal& r : refusals) {
    try {
      add_computer_line(r.os, r.code, r.pins, base);
      // Reached only when nothing was thrown. The expected text is printed to identify the row.
      ADD_FAILURE() << r.text;
    } catch (const CommandError& e) {
      EXPECT_EQ(e.text(), r.text);
    }
  }
  // A parse failure in the pins must also arrive as a CommandError, not as the JSON library's own
  // exception.
  EXPECT_THROW(add_computer_line("linux", std::nullopt, "{", base), CommandError);
  // A valid version with no matching installer is not an error: a missing asset list and an empty
  // one both give no line.
  EXPECT_EQ(add_computer_line("linux", std::nullopt, R"({"version":"1"})", base), std::nullopt);
  EXPECT_EQ(add_computer_line("windows", std::nullopt, R"({"version":"1","assets":[]})", base), std::nullopt);
  // The line this app carries builds.
  EXPECT_TRUE(add_computer_line("linux", std::nullopt, release_pins(), download_base()));
}

// What the set-up writes is what the daemon then reads.
TEST(SettingsEdits, TheDaemonsReadersSeeTheEdits) {
  // An absent text before the edit means the file does not exist; an absent text after it means
  // the exact content is not compared.
  struct Row {
    std::optional<std::string> config, connect;
    std::optional<std::string> config_after, connect_after;  // exact text when given
    bool changed;
    device_records::ConnectMode mode;
  };
  // The second row shows that a repeated run changes nothing. The third already holds the right
  // values in a compact layout and still counts as changed, because the text is rewritten. Other
  // keys survive and come out sorted, a blank file is treated as an empty object, and the mode
  // both is kept while cloud or a non-string becomes direct.
  const Row rows[] = {
      {std::nullopt, std::nullopt, "{\n  \"connect_only\": true\n}\n", "{\n  \"mode\": \"direct\"\n}\n", true,
       device_records::ConnectMode::direct},
      {"{\n  \"connect_only\": true\n}\n", "{\n  \"mode\": \"direct\"\n}\n", std::nullopt, std::nullopt, false,
       device_records::ConnectMode::direct},
      {"{\"connect_only\":true}", "{\"mode\":\"both\"}", "{\n  \"connect_only\": true\n}\n", "{\n  \"mode\": \"both\"\n}\n", true,
       device_records::ConnectMode::both},
      {"{\"zeta\":1,\"auto_update\":false}", "{\"mode\":\"cloud\",\"enabled\":true}",
       "{\n  \"auto_update\": false,\n  \"connect_only\": true,\n  \"zeta\": 1\n}\n",
       "{\n  \"enabled\": true,\n  \"mode\": \"direct\"\n}\n", true, device_records::ConnectMode::direct},
      {"  \n", "{\"mode\":7}", "{\n  \"connect_only\": true\n}\n", "{\n  \"mode\": \"direct\"\n}\n", true,
       device_records::ConnectMode::direct},
  };
  for (const Row& r : rows) {
    TempDir dir;
    stdfs::path data = dir.path() / "J8";
    stdfs::create_directories(data);
    if (r.config) write_file(data / "config.json", *r.config);
    if (r.connect) write_file(data / "connect.json", *r.connect);
    EXPECT_EQ(write_direct_settings(data), r.changed);
    if (r.config_after) EXPECT_EQ(read_file(data / "config.json"), *r.config_after);
    if (r.connect_after) EXPECT_EQ(read_file(data / "connect.json"), *r.connect_after);
    EXPECT_TRUE(client::MachineConfig::load_from(data / "config.json").connect_only);
    auto config = device_records::ConnectConfig::load(data);
    auto mode = daemon::connect::connect_mode(data, config);
    // The result is a variant, with the mode at index 0 and an error text at index 1. The
    // assertion must come first because std::get throws on the wrong alternative.
    ASSERT_EQ(mode.index(), 0u) << std::get<1>(mode);
    EXPECT_EQ(std::get<0>(mode), r.mode);
    // The temporary name carries the process id, and no such file may be left beside the settings.
    EXPECT_FALSE(stdfs::exists(data / ("config.json.new." + std::to_string(::getpid()))));
  }
}

// Refusing has to leave the content as it was, so each case checks both the message and the bytes
// on disk.
TEST(SettingsEdits, FilesItCannotReadAreLeftAlone) {
  struct Row {
    std::string config;
    std::string text;
  };
  // An array is valid JSON but has no place for a key, so it is refused with the same message as
  // text that does not parse.
  const Row rows[] = {
      {"[1,2]", "the existing connect_only settings file is not readable; J8 Remote left it alone"},
      {"not json", "the existing connect_only settings file is not readable; J8 Remote left it alone"},
  };
  for (const Row& r : rows) {
    TempDir dir;
    write_file(dir.path() / "config.json", r.config);
    try {
      update_json_file(dir.path() / "config.json", set_connect_only);
      ADD_FAILURE();
    } catch (const j8::Error& e) {
      EXPECT_EQ(std::string(e.what()), r.text);
    }
    EXPECT_EQ(read_file(dir.path() / "config.json"), r.config);
  }
  TempDir dir;
  write_file(dir.path() / "target.json", "{}");
  // The target holds an empty object, which could be edited without trouble, so the refusal can
  // come only from the link.
  stdfs::create_symlink(dir.path() / "target.json", dir.path() / "config.json");
  try {
    update_json_file(dir.path() / "config.json", set_connect_only);
    ADD_FAILURE();
  } catch (const j8::Error& e) {
    EXPECT_EQ(std::string(e.what()), (dir.path() / "config.json").string() + " is a link; J8 Remote will not write through it");
  }
  EXPECT_EQ(read_file(dir.path() / "target.json"), "{}");
  stdfs::path folder_link = dir.path() / "J8";
  // The folder link points back to the directory that contains it, so no second directory is
  // needed. Settings must not be written through a linked data folder either.
  stdfs::create_directory_symlink(dir.path(), folder_link);
  EXPECT_THROW(write_direct_settings(folder_link), j8::Error);
}

TEST(Tray, LinesAndTooltipFollowTheCounts) {
  struct Row {
    std::uint32_t online, total, approvals;
    std::optional<std::string> streaming;
    std::string computers, approvals_text;
    bool approvals_enabled;
    std::string streaming_text;
    bool stop;
    std::string tooltip;
  };
  // The noun follows the total and not the number online: 0 of 1 computer, but 0 of 0 computers.
  // The streaming text loses its control characters, including DEL and U+0085, and is cut to 120
  // characters. Stop stays enabled when nothing is left of that text, because it depends on
  // whether a stream was reported. The tooltip gains its waiting and streamed parts only when they
  // apply.
  const Row rows[] = {
      {1, 1, 0, std::nullopt, "1 of 1 computer online", "No requests waiting", false,
       "No one is streaming this computer", false, "J8 Remote \u00b7 1 online"},
      {2, 3, 1, "Desk is streaming this computer", "2 of 3 computers online", "1 request waiting for you", true,
       "Desk is streaming this computer", true, "J8 Remote \u00b7 2 online \u00b7 1 waiting \u00b7 being streamed"},
      {0, 0, 5, std::nullopt, "0 of 0 computers online", "5 requests waiting for you", true,
       "No one is streaming this computer", false, "J8 Remote \u00b7 0 online \u00b7 5 waiting"},
      {0, 1, 0, std::string(300, 'a'), "0 of 1 computer online", "No requests waiting", false, std::string(120, 'a'),
       true, "J8 Remote \u00b7 0 online \u00b7 being streamed"},
      {0, 1, 0, "a\tb\nc", "0 of 1 computer online", "No requests waiting", false, "abc", true,
       "J8 Remote \u00b7 0 online \u00b7 being streamed"},
      {0, 1, 0, "\n\t\x7f", "0 of 1 computer online", "No requests waiting", false, "", true,
       "J8 Remote \u00b7 0 online \u00b7 being streamed"},
      {0, 1, 0, "\xc2\x85x", "0 of 1 computer online", "No requests waiting", false, "x", true,
       "J8 Remote \u00b7 0 online \u00b7 being streamed"},
  };
  for (const Row& r : rows) {
    TrayTexts t = tray_texts(r.online, r.total, r.approvals, r.streaming);
    EXPECT_EQ(t.computers, r.computers);
    EXPECT_EQ(t.approvals, r.approvals_text);
    EXPECT_EQ(t.approvals_enabled, r.approvals_enabled);
    EXPECT_EQ(t.streaming, r.streaming_text);
    EXPECT_EQ(t.stop_enabled, r.stop);
    EXPECT_EQ(t.tooltip, r.tooltip);
  }
}

TEST(CliTexts, VersionsSummariesAndJoinedOutput) {
  // The j8 prefix is optional and surrounding blanks are ignored. A leading v, an underscore or a
  // 41-character number makes the whole text unusable, with no attempt to save part of it.
  const std::pair<std::string, std::optional<std::string>> versions[] = {
      {"j8 0.4.1\n", "0.4.1"},           {"j8 1.0.0-rc.1+abc", "1.0.0-rc.1+abc"}, {"j8 v1.0", std::nullopt},
      {"", std::nullopt},                {"j8 1.0_x", std::nullopt},             {"1" + std::string(40, '0'), std::nullopt},
      {"  2026.1  ", "2026.1"},
  };
  for (auto& [text, v] : versions) EXPECT_EQ(parse_cli_version(text), v) << text;
  // The first line that is not blank is used, trimmed of spaces and the carriage return, and cut
  // to 300 characters. Output with nothing visible gives a fixed phrase, so a message is never
  // left empty.
  const std::pair<std::string, std::string> summaries[] = {
      {"", "it failed"},
      {" \n\t\n", "it failed"},
      {"\nexplanation here\nmore", "explanation here"},
      {"  first\r\nsecond", "first"},
      {std::string(500, 'z'), std::string(300, 'z')},
  };
  for (auto& [text, line] : summaries) EXPECT_EQ(summary_line(text), line);
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xc3\xa9";
  // The input is 800 bytes long, and a cut counted in bytes would leave 300 of them.
  EXPECT_EQ(summary_line(accents).size(), 600u);  // 300 characters of two bytes
  // Both parts are trimmed before joining, so there is exactly one newline between them and none
  // when either part is blank.
  const std::tuple<std::string, std::string, std::string> joined[] = {
      {"done", "warn", "done\nwarn"}, {"done\n", "warn\n", "done\nwarn"}, {"out", " \n\n ", "out"},
      {"", "err", "err"},             {"  x  ", "", "x"},
  };
  for (auto& [out, err, text] : joined) EXPECT_EQ(combine_output(out, err), text);
}

TEST(SetupStatus, TheDecisionTableAndTheDaemonsAnswer) {
  using K = DaemonProbe::Kind;
  struct Row {
    K probe;
    bool task_exists, task_running, installed, cli;
    std::string state, action, message;
  };
  // The rows follow the order of precedence. The probe decides first, so another program on the
  // port wins even when every other fact is true. With no answer, a running task means ready, an
  // existing task or an installed copy means stopped, and the bundled program alone means setup is
  // needed. The version appears in the message only when the daemon itself answered.
  const Row rows[] = {
      {K::ours, false, false, false, false, "ready", "none", "J8 is running on this computer (version 1.2)."},
      {K::other, true, true, true, true, "other_app_owns", "none",
       "Something else is using J8's port on this computer, possibly J8 under another account. J8 Remote did not "
       "change anything."},
      {K::no_answer, true, true, false, false, "ready", "none", "J8 is running on this computer."},
      {K::no_answer, true, false, false, true, "stopped", "start", "J8 is installed on this computer but not running."},
      {K::no_answer, false, false, true, false, "stopped", "start", "J8 is installed on this computer but not running."},
      {K::no_answer, false, false, false, true, "needs_setup", "install", "J8 is not set up on this computer yet."},
      {K::no_answer, false, false, false, false, "unsupported", "none",
       "This copy of J8 Remote does not include J8. Install the latest J8 Remote."},
  };
  for (const Row& r : rows) {
    SetupFacts f;
    f.probe.kind = r.probe;
    // The details are filled in for every row, so a null daemon in the result shows that the kind
    // of answer decides and not the presence of data.
    f.probe.info = {"1.2", "host", "linux", true};
    f.task_exists = r.task_exists;
    f.task_running = r.task_running;
    f.installed_found = r.installed;
    f.cli_in_app = r.cli;
    json::object s = build_setup_status(f);
    EXPECT_EQ(s["state"].as_string(), r.state);
    EXPECT_EQ(s["action"].as_string(), r.action);
    EXPECT_EQ(s["message"].as_string(), r.message);
    EXPECT_TRUE(s["owner"].is_null());
    if (r.probe == K::ours) {
      EXPECT_EQ(json::serialize(s["daemon"]), R"({"version":"1.2","hostname":"host","os":"linux","kill_switch":true})");
    } else {
      EXPECT_TRUE(s["daemon"].is_null());
    }
  }
  struct Answer {
    unsigned status;
    std::string body;
    K loopback, tailnet;
    std::string os;
  };
  // The same unusable reply is read differently by address: on loopback something else holds the
  // port, elsewhere it counts as no answer. Version and hostname must be non-empty strings, and a
  // version of 201 characters is refused, while a missing os is accepted and left empty.
  const Answer answers[] = {
      {200, R"({"version":"1","hostname":"h","os":"linux","kill_switch":true})", K::ours, K::ours, "linux"},
      {200, R"({"version":"1","hostname":"h"})", K::ours, K::ours, ""},
      {200, R"({"version":")" + std::string(201, 'v') + R"(","hostname":"h"})", K::other, K::no_answer, ""},
      {200, R"({"version":"1","hostname":""})", K::other, K::no_answer, ""},
      {404, R"({"version":"1","hostname":"h"})", K::other, K::no_answer, ""},
      {200, "<html>", K::other, K::no_answer, ""},
      {200, "[1]", K::other, K::no_answer, ""},
      {200, R"({"version":1,"hostname":"h"})", K::other, K::no_answer, ""},
  };
  for (const Answer& a : answers) {
    EXPECT_EQ(read_daemon_info(a.status, a.body, true).kind, a.loopback) << a.body;
    EXPECT_EQ(read_daemon_info(a.status, a.body, false).kind, a.tailnet) << a.body;
    if (a.loopback == K::ours) EXPECT_EQ(read_daemon_info(a.status, a.body, true).info.os, a.os);
  }
}

TEST(WindowState, SavedStatesReadBackAndBadOnesAreIgnored) {
  struct Row {
    std::string text;
    std::optional<std::string> read;  // written back
  };
  // A size that is too small is raised, so 10 by 10 becomes 960 by 620, but a size of the wrong
  // type or an absurd one discards the whole state. A position needs both coordinates, so x
  // without y is dropped, while a negative y is kept. Missing flags read as false.
  const Row rows[] = {
      {R"({"main":{"width":1000,"height":700,"x":10,"y":-20,"maximized":true}})",
       R"({"main":{"width":1000,"height":700,"x":10,"y":-20,"maximized":true,"fullscreen":false}})" "\n"},
      {R"({"main":{"width":10,"height":10}})", R"({"main":{"width":960,"height":620,"maximized":false,"fullscreen":false}})" "\n"},
      {R"({"main":{"width":1300,"height":900,"x":5}})",
       R"({"main":{"width":1300,"height":900,"maximized":false,"fullscreen":false}})" "\n"},
      {R"({"main":{"width":"1000","height":700}})", std::nullopt},
      {R"({"main":{"width":1e9,"height":700}})", std::nullopt},
      {R"({"other":{"width":1000,"height":700}})", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) {
    auto st = read_window_state(r.text);
    EXPECT_EQ(st.has_value(), r.read.has_value()) << r.text;
    // Writing the parsed state back and comparing the text checks the reader and the writer
    // together, including the final newline.
    if (st && r.read) EXPECT_EQ(window_state_text(*st), *r.read) << r.text;
  }
}

}  // namespace
}  // namespace j8::app::shell
