// The pure pieces of the streaming side, as tables.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/core/command.hpp"
#include "app/stream/helpers.hpp"
#include "app/stream/hosts.hpp"
#include "app/stream/pairing.hpp"
#include "app/stream/stream.hpp"
#include "app/stream/stream_setup.hpp"
#include "base/crypto/encoding.hpp"
#include "base/text/utf8.hpp"
#include "platform/wake_on_lan.hpp"

namespace j8::app::stream {
namespace {

namespace json = boost::json;

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e.text();
  }
  return "";
}

TEST(StreamTables, MachineNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {{"", false},
                        {std::string(64, 'a'), true},
                        {std::string(65, 'a'), false},
                        {"-abc", false},
                        {"a-b.c_D9", true},
                        {"b\xC3\xBCro", false},
                        {"a/b", false},
                        {"a b", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_machine_name(c.name), c.ok) << c.name;
    EXPECT_EQ(failure_of([&] { validate_machine_name(c.name); }),
              c.ok ? "" : "bad_request: that is not a machine name")
        << c.name;
  }
}

TEST(StreamTables, HelperArgumentsAndFeatureLines) {
  struct Case {
    HelperSpec spec;
    std::string target;
    bool separator;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"clip", "pc", {}, true, {}}, "pc", false, {"clip-sync", "pc", "--no-images"}, ""},
      {{"clip", "pc", "speaker", false, {}}, "pc", false, {"clip-sync", "pc"}, ""},
      {{"voice", "pc", {}, true, {}}, "pc", false, {"voice", "pc", "--mode", "mic", "--stats-json"}, ""},
      {{"voice", "pc", "duplex", {}, {}}, "-id", true, {"voice", "--mode", "duplex", "--stats-json", "--", "-id"}, ""},
      {{"clip", "pc", {}, {}, {}}, "-id", true, {"clip-sync", "--", "-id"}, ""},
      {{"voice", "pc", "Mic", {}, {}}, "pc", false, {}, "bad_request: voice mode must be mic, speaker or duplex"},
      {{"Clip", "pc", {}, {}, {}}, "pc", false, {}, "bad_request: unknown helper"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    std::string error = failure_of([&] { got = helper_args(c.spec, c.target, c.separator); });
    EXPECT_EQ(error, c.error) << c.spec.kind;
    EXPECT_EQ(got, c.args) << c.spec.kind;
  }
  EXPECT_EQ(helper_feature("voice", std::string("speaker")), std::nullopt);
  EXPECT_EQ(helper_feature("voice", std::nullopt), "mic");
  EXPECT_EQ(helper_feature("clip", std::string("speaker")), "clipboard");
  EXPECT_EQ(feature_line("clip", "live", ""), R"({"clipboard":"live","clipboard_note":"","cmd":"set_features"})");
  EXPECT_EQ(feature_line("voice", "error", std::string(70, 'x')),
            R"({"cmd":"set_features","mic":"error","mic_note":")" + std::string(58, 'x') + "\"}");
}

TEST(StreamTables, StreamCommandLines) {
  struct Case {
    const char* command;
    const char* line;  // or the error
  };
  const Case cases[] = {
      {R"({"cmd":"Disconnect"})", "bad_request: unknown stream command"},
      {R"("disconnect")", "bad_request: unknown stream command"},
      {R"(["disconnect"])", "bad_request: unknown stream command"},
      {R"({"cmd":"disconnect","x":1})", R"({"cmd":"disconnect"})"},
      {R"({"cmd":"show_menu","visible":"yes"})", R"({"cmd":"show_menu"})"},
      {R"({"cmd":"set_fullscreen","fullscreen":true})", R"({"cmd":"set_fullscreen","fullscreen":true})"},
      {R"({"cmd":"set_quality","width":1920,"height":1080,"fps":60,"bitrate_kbps":20000})",
       R"({"bitrate_kbps":20000,"cmd":"set_quality","fps":60,"height":1080,"width":1920})"},
      {R"({"cmd":"set_quality","width":319})", "bad_request: width out of range"},
      {R"({"cmd":"set_quality","width":7681})", "bad_request: width out of range"},
      {R"({"cmd":"set_quality","width":1920.0})", "bad_request: width out of range"},
      {R"({"cmd":"set_quality","width":"1920"})", "bad_request: width out of range"},
      {R"({"cmd":"set_quality","width":null,"fps":30})", R"({"cmd":"set_quality","fps":30})"},
      {R"({"cmd":"set_quality","bitrate_kbps":18446744073709551615})", "bad_request: bitrate_kbps out of range"},
      {R"({"cmd":"set_quality","codec":"H264"})", "bad_request: codec"},
      {R"({"cmd":"set_quality","codec":5})", R"({"cmd":"set_quality"})"},
      {R"({"cmd":"set_display"})", R"({"cmd":"set_display","display":""})"},
      {R"({"cmd":"set_display","display":"default"})", R"({"cmd":"set_display","display":"default"})"},
      {R"({"cmd":"set_display","display":"-1"})", "bad_request: display"},
      {R"({"cmd":"set_displays","displays":{}})", "bad_request: displays must be a list"},
      {R"({"cmd":"set_displays","displays":[]})", R"({"cmd":"set_displays","displays":[]})"},
      {R"({"cmd":"set_displays","displays":[{"id":1.5,"name":"a\tb\nc","x":1000000,"y":-999999,"refresh_hz":59.94,"scale_factor":16,"primary":true,"stream_id":5}]})",
       R"({"cmd":"set_displays","displays":[{"h":0,"id":1.5,"name":"abc","primary":true,"refresh_hz":59.94,"scale_factor":1.0,"stream_id":null,"w":0,"x":0,"y":-999999}]})"},
      {R"({"cmd":"set_displays","displays":[{"id":"","refresh_hz":1000,"scale_factor":1.25}]})",
       R"({"cmd":"set_displays","displays":[{"h":0,"id":"","name":"","primary":false,"refresh_hz":null,"scale_factor":1.25,"stream_id":null,"w":0,"x":0,"y":0}]})"},
      {R"({"cmd":"set_displays","displays":[{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]})", "bad_request: display id"},
      {R"({"cmd":"set_displays","displays":[{"id":1,"stream_id":"-a"}]})", "bad_request: stream_id"},
      {R"({"cmd":"set_displays","displays":[7]})", "bad_request: display id"},
  };
  for (const Case& c : cases) {
    std::string got;
    std::string error = failure_of([&] { got = stream_command_line(json::parse(c.command)); });
    EXPECT_EQ(error.empty() ? got : error, c.line) << c.command;
  }
  json::array many;
  for (int i = 0; i < 17; ++i) many.push_back(json::object{{"id", i}});
  json::value v = json::object{{"cmd", "set_displays"}, {"displays", many}};
  EXPECT_EQ(failure_of([&] { stream_command_line(v); }), "bad_request: too many displays");
  many.pop_back();
  v.as_object()["displays"] = many;
  EXPECT_EQ(failure_of([&] { stream_command_line(v); }), "");
}

TEST(StreamTables, LabelsDisplaysAndHosts) {
  EXPECT_EQ(viewer_label(std::string("B\xC3\xBCro PC \xE2\x9C\x93"), "pc"), "Bro PC ");
  EXPECT_EQ(viewer_label(std::string(""), "pc-1"), "pc-1");
  EXPECT_EQ(viewer_label(std::nullopt, "pc-1"), "pc-1");
  EXPECT_EQ(viewer_label(std::string(50, 'a'), "pc"), std::string(40, 'a'));
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"\\\\.\\DISPLAY1", true}, {"-x", false}, {"", false}, {std::string(65, 'a'), false}, {"a:b/c d_e.f", true}}) {
    EXPECT_EQ(valid_display_id(id), ok) << id;
  }
}

TEST(StreamTables, PairRepliesFromViewerOutputs) {
  struct Failure {
    const char* report;
    std::optional<int> exit;
    const char* code;
    const char* message;
  };
  const Failure failures[] = {
      {R"({"error":"busy","message":"x"})", 1, "busy",
       "The stream service on that computer is already pairing another device. Wait a minute and try again."},
      {R"({"error":"unreachable","message":"timed out"})", 1, "unreachable",
       "Could not reach the stream service on that computer (timed out)."},
      {R"({"error":"wrong_pin"})", 1, "wrong_pin",
       "The other computer got a different pairing code than the viewer. Try again."},
      {R"({"error":"Busy","message":"m"})", 2, "Busy", "Pairing failed: m (exit 2)"},
      {R"({})", 3, "failed", "Pairing failed: the viewer stopped without saying why (exit 3)"},
      {R"({})", std::nullopt, "failed", "Pairing failed: the viewer stopped without saying why"},
      {R"([1])", std::nullopt, "failed", "Pairing failed: the viewer stopped without saying why"},
  };
  for (const Failure& f : failures) {
    PairReply r = viewer_pair_failure(json::parse(f.report), f.exit);
    EXPECT_EQ(to_json(r), json::parse(std::string(R"({"ok":false,"error":")") + f.code + R"(","message":")" +
                                      f.message + R"(","already_paired":null,"removed":null,"name":null})"))
        << f.report;
  }
  struct Output {
    std::string text;
    std::optional<std::string> object;
  };
  const Output outputs[] = {
      {"starting\nlog {not json\n{\"a\":1}\n{\"a\":2}\n", R"({"a":1})"},
      {"  {\"a\":1}  \r\n", R"({"a":1})"},
      {"[1]\n{\"a\":1}", R"({"a":1})"},
      {"{\"a\":\n{\"b\":2}\n", R"({"b":2})"},
      {"nothing here\n", std::nullopt},
  };
  for (const Output& o : outputs) {
    auto got = first_json_object_line(o.text);
    EXPECT_EQ(got ? std::optional<std::string>(json::serialize(*got)) : std::nullopt, o.object) << o.text;
  }
  struct Error {
    const char* text;
    const char* code;
    const char* message;
  };
  const Error errors[] = {
      {"timeout: the stream viewer did not answer in time", "timeout", "the stream viewer did not answer in time"},
      {"spawn: failed to start `x`", "spawn", "failed to start `x`"},
      {"Bad: x", "failed", "Bad: x"},
      {"a b: x", "failed", "a b: x"},
      {": x", "failed", ": x"},
      {"http_501: no", "http_501", "no"},
  };
  for (const Error& e : errors) {
    PairReply r = error_reply(e.text);
    EXPECT_EQ(r.error, e.code) << e.text;
    EXPECT_EQ(r.message, e.message) << e.text;
  }
  std::string long_message;
  for (int i = 0; i < 250; ++i) long_message += "\xC3\xA9";  // 250 characters of two bytes
  long_message += std::string(250, 'x');
  PairReply cut = failure_reply("failed", long_message);
  EXPECT_EQ(text::count_chars(*cut.message), 400u);
  EXPECT_TRUE(text::is_valid_utf8(*cut.message));
  std::set<std::string> pins;
  for (int i = 0; i < 200; ++i) {
    std::string pin = make_pin();
    ASSERT_EQ(pin.size(), 4u);
    ASSERT_TRUE(std::all_of(pin.begin(), pin.end(), ::isdigit)) << pin;
    pins.insert(pin);
  }
  EXPECT_GT(pins.size(), 150u);
  std::string a = new_pair_attempt_id(), b = new_pair_attempt_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(StreamTables, SetupExitCodesBecomeMessages) {
  const std::string nonce(32, 'a');
  auto file = [&](std::string body) { return std::optional<std::string>(std::move(body)); };
  const std::string install_reason = "Installing V8 Edavid Ariz did not finish (code 1603).";
  std::string big = R"({"nonce":")" + nonce + R"(","code":4,"reason":")" + std::string(8192, 'r') + "\"}";
  struct Case {
    std::variant<std::uint32_t, std::string> started;
    std::optional<std::string> file;
    std::optional<std::string> message;  // none: success
    std::vector<Holder> holders;
  };
  const std::vector<Case> cases = {
      {std::string("cancelled: nothing was changed"), {}, "Windows did not get your permission, so nothing was changed.", {}},
      {std::string("The setup took too long. Check your computer before trying again."), {},
       "The setup took too long. Check your computer before trying again.", {}},
      {0u, {}, std::nullopt, {}},
      {2u, file(R"({"nonce":")" + nonce + R"(","code":2,"reason":"Another program is using a streaming port.","holders":[{"port":47989,"process":"foo.exe"}]})"),
       "Another program is using a port streaming needs: foo.exe (port 47989). Close it, then try again. J8 Remote does not close other programs.",
       {{47989, "foo.exe"}}},
      {7u, file(R"({"nonce":")" + nonce + R"(","code":7,"reason":")" + install_reason + R"(","log":"x"})"), install_reason, {}},
      {9u, file(R"({"nonce":")" + nonce + R"(","code":7,"reason":")" + install_reason + "\"}"), "Streaming could not be turned on.", {}},
      {4u, file(R"({"nonce":")" + std::string(32, 'b') + R"(","code":4,"reason":"x"})"),
       "The streaming files in this copy of J8 Remote are not the ones it was built with. Reinstall J8 Remote.", {}},
      {4u, file(big), "The streaming files in this copy of J8 Remote are not the ones it was built with. Reinstall J8 Remote.", {}},
      {5u, file("\xEF\xBB\xBF" R"({"nonce":")" + nonce + R"(","code":5,"reason":"J8 is not set up on this computer yet."})"),
       "J8 is not set up on this computer yet.", {}},
      {5u, file(R"({"nonce":")" + nonce + R"(","code":5,"code":5,"reason":"twice"})"), "J8 is not set up on this computer yet.", {}},
      {5u, file(R"({"nonce":")" + nonce + R"(","code":5,"reason":"x"} trailing)"), "J8 is not set up on this computer yet.", {}},
      {1u, {}, "Streaming could not be turned on.", {}},
      {10u, {}, "J8 Remote could not start the setup.", {}},
      {11u, {}, "J8 Remote could not make a safe folder for the setup.", {}},
      {13u, {}, "J8 Remote could not make the streaming approval setting private.", {}},
  };
  for (const Case& c : cases) {
    auto f = setup_outcome(c.started, c.file, nonce);
    EXPECT_EQ(f ? std::optional<std::string>(f->message) : std::nullopt, c.message) << (c.file ? *c.file : "");
    if (f) EXPECT_EQ(f->holders, c.holders);
  }
  EXPECT_EQ(clean_setup_reason("first\nline of Zudurozu\x7F and SUNSHINE\tsunshine"),
            "first line of Zudurozu and V8 Edavid Ariz V8 Edavid Ariz");
  EXPECT_EQ(clean_setup_reason(std::string(301, 'a')), std::string(300, 'a') + "\u2026");
  EXPECT_EQ(clean_setup_reason(std::string(300, 'a')), std::string(300, 'a'));
}

// The text PowerShell gets back from -EncodedCommand: UTF-16LE in Base64.
std::string decode_utf16le_base64(std::string_view b64) {
  auto bytes = crypto::base64_decode(b64);
  EXPECT_TRUE(bytes);
  std::u32string cps;
  for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2) {
    char32_t u = (*bytes)[i] | ((*bytes)[i + 1] << 8);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes->size()) {
      char32_t low = (*bytes)[i + 2] | ((*bytes)[i + 3] << 8);
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    cps.push_back(u);
  }
  return text::encode_utf8(cps);
}

TEST(StreamTables, TheSetupScriptsArgumentsRoundTrip) {
  SetupArgs a{std::string(32, 'c'), "C:\\Program Files\\J8 Remote\\" + std::string(120, 'k') + "\\kit \xF0\x9F\x98\x80", "j8-stream-host-1.2-windows-x86_64",
              std::string(64, 'd'), std::string(64, 'e'), std::string(64, 'f'), std::string("acct.1"), true};
  std::string encoded = encode_command_utf16le(setup_command_text(a, setup_script_text()));
  EXPECT_LT(encoded.size(), kMostEncodedChars);
  std::string text = decode_utf16le_base64(encoded);
  ASSERT_TRUE(text.starts_with("$J8Args='"));
  std::size_t end = text.find("'\r\n");
  auto json_bytes = crypto::base64_decode(text.substr(9, end - 9));
  ASSERT_TRUE(json_bytes);
  EXPECT_EQ(json::parse(std::string(json_bytes->begin(), json_bytes->end())),
            json::parse(R"({"nonce":")" + a.nonce + R"(","kitDir":"C:\\Program Files\\J8 Remote\\)" + std::string(120, 'k') + R"(\\kit \ud83d\ude00","distName":")" +
                        a.dist_name + R"(","dist":")" + a.dist + R"(","svc":")" + a.svc + R"(","installer":")" +
                        a.installer + R"(","account":"acct.1","flagOnly":true})"));
  std::string script = text.substr(end + 3);
  EXPECT_EQ(script, prepare_setup_script(setup_script_text()));
  EXPECT_TRUE(script.ends_with("\r\n"));
  EXPECT_EQ(script.find("\r\n#"), std::string::npos);
  EXPECT_EQ(script.find("\r\n "), std::string::npos);
  // The checked copies are what the installer is given.
  EXPECT_NE(script.find("'-Dist', $DistCopy, '-Svc', $SvcCopy"), std::string::npos);
  EXPECT_EQ(prepare_setup_script("  a\n\t# note\n\n  b"), "a\r\n\r\nb\r\n");
  SetupArgs plain = a;
  plain.account.reset();
  plain.flag_only.reset();
  EXPECT_EQ(json::parse(setup_args_json(plain)).as_object().size(), 6u);
  EXPECT_EQ(build_setup_command("E").size(), 6u);
  struct Quote {
    std::vector<std::string> args;
    const char* line;
  };
  const Quote quotes[] = {
      {{"-NoProfile", "a b"}, R"(-NoProfile "a b")"},
      {{""}, R"("")"},
      {{R"(a\b)"}, R"(a\b)"},
      {{R"(a"b)"}, R"("a\"b")"},
      {{R"(c:\dir with space\)"}, R"("c:\dir with space\\")"},
      {{R"(x\"y z)"}, R"("x\\\"y z")"},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const Quote& q : quotes) EXPECT_EQ(windows_command_line(q.args), q.line) << q.line;
}

TEST(StreamTables, KitLookupAndVerbatimPaths) {
  EXPECT_FALSE(stream_kit_expected_digest());
  KitRecord good{"j8-stream-host-1-windows-x86_64", std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
  EXPECT_TRUE(checked_kit(good));
  KitRecord upper = good;
  upper.dist = std::string(63, 'a') + "A";
  EXPECT_FALSE(checked_kit(upper));
  const std::pair<std::string, std::string> paths[] = {
      {R"(\\?\C:\Program Files\J8 Remote\resources)", R"(C:\Program Files\J8 Remote\resources)"},
      {R"(\\?\C:\x\con\y)", R"(\\?\C:\x\con\y)"},
      {R"(\\?\C:\x\Con.txt)", R"(\\?\C:\x\Con.txt)"},
      {R"(\\?\C:\x\COM1.log)", R"(\\?\C:\x\COM1.log)"},
      {R"(\\?\C:\x\COM10)", R"(C:\x\COM10)"},
      {R"(\\?\C:\x\name.)", R"(\\?\C:\x\name.)"},
      {R"(\\?\C:\x\name )", R"(\\?\C:\x\name )"},
      {R"(\\?\C:\x\..\y)", R"(\\?\C:\x\..\y)"},
      {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
      {R"(C:\plain)", R"(C:\plain)"},
      {"\\\\?\\C:\\" + std::string(257, 'a'), "\\\\?\\C:\\" + std::string(257, 'a')},
  };
  for (const auto& [in, out] : paths) EXPECT_EQ(trim_verbatim_prefix(in), out) << in;
  EXPECT_EQ(port_busy_message({{47984, "a"}, {48010, "b"}}),
            "Another program is using a port streaming needs: a (port 47984), b (port 48010). Close it, then try "
            "again. J8 Remote does not close other programs.");
}

TEST(StreamTables, TheMagicPacket) {
  auto mac = platform::parse_mac("01:02:03:04:05:06");
  ASSERT_TRUE(std::holds_alternative<platform::MacBytes>(mac));
  platform::MagicPacket p = platform::magic_packet(std::get<platform::MacBytes>(mac));
  std::vector<std::uint8_t> expected(6, 0xFF);
  for (int r = 0; r < 16; ++r) expected.insert(expected.end(), {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.end()), expected);
  for (const char* same : {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "aa:bb-cc:dd-ee:ff", "AABBCCDDEEFF"}) {
    auto m = platform::parse_mac(same);
    ASSERT_TRUE(std::holds_alternative<platform::MacBytes>(m)) << same;
    EXPECT_EQ(std::get<platform::MacBytes>(m), (platform::MacBytes{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  }
}

}  // namespace
}  // namespace j8::app::stream
