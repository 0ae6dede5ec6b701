#include "app/stream/stream_setup.hpp"

#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/stream/hosts.hpp"
#include "app/stream/state.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "platform/tcp_owner.hpp"

namespace j8::app::stream {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kStreamPorts[] = {47984, 47989, 48010};
constexpr std::string_view kHostImage = "j8-stream-host";
constexpr std::string_view kNoKit =
    "This copy of J8 Remote does not include streaming setup. Install the latest J8 Remote.";
constexpr std::size_t kMostResultBytes = 8192;
constexpr std::size_t kMostReasonChars = 300;
constexpr int kRechecks = 30;

// The kit this build carries: none (a build with a kit fills these in).
constexpr std::string_view kKitDistName = "";
constexpr std::string_view kKitDist = "";
constexpr std::string_view kKitInstaller = "";
constexpr std::string_view kKitSvc = "";

bool is_hex(std::string_view t, std::size_t n, bool either_case = false) {
  return t.size() == n && std::all_of(t.begin(), t.end(), [&](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (either_case && c >= 'A' && c <= 'F');
         });
}

bool is_account_id_text(std::string_view t) {
  return !t.empty() && t.size() <= 128 && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

struct Probe {
  std::string state;
  std::optional<std::string> address;
};

asio::awaitable<std::optional<std::string>> local_account_id(State& s) {
  try {
    LocalAnswer a = co_await s.options.links.local_get("/v1/account/status", std::chrono::seconds(5));
    if (a.status != 200 || !a.body) co_return std::nullopt;
    co_return parse_account_id(*a.body);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<Probe> probe_stream_setup(State& s) {
  LocalAnswer a;
  try {
    a = co_await s.options.links.local_get("/v1/stream/status", std::chrono::seconds(5));
  } catch (const std::exception&) {
    co_return Probe{"needs_j8"};
  }
  if (a.status != 200 || !a.body) co_return Probe{"needs_j8"};
  const json::object* o = a.body->if_object();
  auto get = [&](std::string_view k) -> const json::value* { return o ? o->if_contains(k) : nullptr; };
  const json::value* installed = get("installed");
  if (!(installed && installed->is_bool() && installed->as_bool())) co_return Probe{"not_enabled"};
  const json::value* mode = get("bind_mode");
  if (!(mode && mode->is_string() && mode->as_string() == "direct")) co_return Probe{"other"};
  const json::value* bind = get("bind_address");
  if (!(bind && bind->is_string() && parse_private_ipv4(bind->as_string()))) co_return Probe{"stopped"};
  std::string address(bind->as_string());
  const json::value* running = get("running");
  if (running && running->is_bool() && !running->as_bool()) co_return Probe{"stopped", address};
  const json::value* silent = get("silent_ready");
  if (silent && silent->is_bool() && !silent->as_bool() && (co_await local_account_id(s))) {
    co_return Probe{"not_opted_in", address};
  }
  co_return Probe{"enabled", address};
}

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "program " + std::to_string(pid) : name;
}

struct RunningFlag {
  std::atomic<bool>& flag;
  ~RunningFlag() { flag = false; }
};

StreamSetupStatus status_of(std::string state, std::optional<std::string> address, std::vector<Holder> holders,
                            std::optional<std::string> message) {
  return StreamSetupStatus{std::move(state), std::move(address), std::move(holders), std::move(message)};
}

json::value outcome_json(bool ok, StreamSetupStatus status, std::optional<std::string> message) {
  json::value st = to_json(status);
  return json::object{{"ok", ok},
                      {"status", std::move(st)},
                      {"message", message ? json::value(*message) : json::value(nullptr)},
                      {"note", nullptr}};
}

std::string work_folder(std::string_view nonce) {
  const char* pd = ::getenv("ProgramData");
  return std::string(pd != nullptr ? pd : "C:\\ProgramData") + "\\j8-setup-" + std::string(nonce);
}

// The elevated start needs Windows' "runas"; this platform has none.
std::variant<std::uint32_t, std::string> start_elevated_setup(const std::vector<std::string>& args) {
  (void)windows_command_line(args);
  return std::string("Windows would not start the setup: elevation is not available on this operating system");
}

asio::awaitable<std::optional<SetupFailure>> run_stream_setup(const KitRecord& kit, const fs::path& kit_dir,
                                                              std::optional<std::string> account, bool flag_only) {
  SetupArgs a;
  a.nonce = crypto::hex_encode(crypto::random_array<16>());
  a.kit_dir = kit_dir.string();
  a.dist_name = kit.dist_name;
  a.dist = kit.dist;
  a.installer = kit.installer;
  if (!kit.svc) co_return SetupFailure{{}, "no service hash in this build"};
  a.svc = *kit.svc;
  if (!is_hex(a.nonce, 32)) co_return SetupFailure{{}, "bad nonce"};
  if (!is_hex(a.dist, 64) || !is_hex(a.svc, 64) || !is_hex(a.installer, 64)) {
    co_return SetupFailure{{}, "a kit hash is not a sha256"};
  }
  if (account && !is_account_id_text(*account)) co_return SetupFailure{{}, "bad account id"};
  a.account = account;
  if (flag_only && account) a.flag_only = true;
  std::string encoded = encode_command_utf16le(setup_command_text(a, setup_script_text()));
  if (encoded.size() > kMostEncodedChars) {
    co_return SetupFailure{{}, "the setup script is too long to start (" + std::to_string(encoded.size()) + " characters)"};
  }
  auto args = build_setup_command(std::move(encoded));
  auto start = [args] { return start_elevated_setup(args); };
  auto started = co_await async::run_blocking(std::move(start));
  std::optional<std::string> file;
  if (std::holds_alternative<std::uint32_t>(started) && std::get<std::uint32_t>(started) != 0) {
    std::ifstream in(work_folder(a.nonce) + "\\result.json", std::ios::binary);
    if (in) {
      std::string content(kMostResultBytes + 1, '\0');
      in.read(content.data(), static_cast<std::streamsize>(content.size()));
      content.resize(static_cast<std::size_t>(in.gcount()));
      file = std::move(content);
    }
  }
  co_return setup_outcome(started, file, a.nonce);
}

}  // namespace

json::value to_json(const StreamSetupStatus& s) {
  json::array holders;
  for (const Holder& h : s.holders) holders.push_back(json::object{{"port", h.port}, {"process", h.process}});
  return json::object{{"os", "linux"},
                      {"state", s.state},
                      {"address", s.address ? json::value(*s.address) : json::value(nullptr)},
                      {"holders", std::move(holders)},
                      {"message", s.message ? json::value(*s.message) : json::value(nullptr)}};
}

std::optional<KitRecord> checked_kit(KitRecord record) {
  if (!is_hex(record.dist, 64) || !is_hex(record.installer, 64) || !record.svc || !is_hex(*record.svc, 64)) {
    return std::nullopt;
  }
  return record;
}

std::optional<KitRecord> stream_kit_expected_digest() {
  return checked_kit(KitRecord{std::string(kKitDistName), std::string(kKitDist), std::string(kKitInstaller),
                               std::string(kKitSvc)});
}

std::optional<fs::path> stream_host_kit_dir(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  fs::path dir = fs::path(trim_verbatim_prefix(resource_dir->string())) / "j8-stream-host-kit";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::string trim_verbatim_prefix(std::string_view path) {
  std::string keep(path);
  if (path.size() < 7 || path.substr(0, 4) != "\\\\?\\" || !std::isalpha(static_cast<unsigned char>(path[4])) ||
      path[5] != ':' || path[6] != '\\') {
    return keep;
  }
  if (!text::is_valid_utf8(path)) return keep;
  std::size_t units = 0;
  for (char32_t cp : text::decode_utf8(path)) units += cp > 0xFFFF ? 2 : 1;
  if (units > 260) return keep;
  std::string_view rest = path.substr(7);
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = rest.find('\\', start);
    std::string_view name = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (name.empty() || name == "." || name == ".." || text::count_chars(name) > 255) return keep;
    for (char c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
        return keep;
      }
    }
    if (name.back() == ' ' || name.back() == '.') return keep;
    std::string_view stem = name.substr(0, std::min(name.rfind('.'), name.size()));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
    std::string upper;
    for (char c : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool reserved = upper == "AUX" || upper == "NUL" || upper == "PRN" || upper == "CON" ||
                    (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
                     upper[3] <= '9');
    if (reserved) return keep;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(path.substr(4));
}

std::string port_busy_message(const std::vector<Holder>& holders) {
  std::string out = "Another program is using a port streaming needs: ";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{} (port {})", holders[i].process, holders[i].port);
  }
  return out + ". Close it, then try again. J8 Remote does not close other programs.";
}

std::vector<Holder> list_port_holders() {
  std::vector<Holder> out;
  for (std::uint16_t port : kStreamPorts) {
    for (const platform::SocketOwner& owner : platform::tcp_listeners(port)) {
      auto pid = owner.inode != 0 ? platform::process_of_socket_inode(owner.inode) : std::nullopt;
      std::string name = pid ? process_name(*pid) : "a program of user " + std::to_string(owner.uid);
      if (text::ascii_iequals(name, kHostImage)) continue;
      Holder h{port, name};
      if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
    }
  }
  return out;
}

std::string prepare_setup_script(std::string_view script) {
  std::string out;
  std::size_t start = 0;
  while (start <= script.size()) {
    std::size_t nl = script.find('\n', start);
    std::string_view line = script.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t' || line[lead] == '\r')) ++lead;
    line.remove_prefix(lead);
    if (!line.starts_with('#')) {
      out.append(line);
      out += "\r\n";
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string setup_args_json(const SetupArgs& a) {
  json::object o{{"nonce", a.nonce}, {"kitDir", a.kit_dir}, {"distName", a.dist_name},
                 {"dist", a.dist},   {"svc", a.svc},        {"installer", a.installer}};
  if (a.account) o["account"] = *a.account;
  if (a.flag_only) o["flagOnly"] = *a.flag_only;
  return j8::json::write_compact(o);
}

std::string setup_command_text(const SetupArgs& a, std::string_view script) {
  std::string args = setup_args_json(a);
  return "$J8Args='" + crypto::base64_encode(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(args.data()), args.size())) +
         "'\r\n" + prepare_setup_script(script);
}

std::string encode_command_utf16le(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (char32_t cp : text::decode_utf8(text)) {
    auto unit = [&](std::uint16_t u) {
      bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
  return crypto::base64_encode(crypto::ByteView(bytes.data(), bytes.size()));
}

std::vector<std::string> build_setup_command(std::string encoded) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", std::move(encoded)};
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    bool quote = a.empty() || a.find_first_of(" \t\n\v\"") != std::string::npos;
    if (!quote) {
      out += a;
      continue;
    }
    out += '"';
    std::size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

std::optional<WinResult> read_win_result(std::string_view bytes, std::string_view nonce) {
  if (bytes.size() > kMostResultBytes || !text::is_valid_utf8(bytes)) return std::nullopt;
  while (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  try {
    WinResult r = j8::json::from_json<WinResult>(bytes);
    if (r.nonce != nonce) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string setup_exit_message(std::int64_t code) {
  switch (code) {
    case 2: return "Another program is using a port streaming needs.";
    case 3: return "This computer is not on a home network.";
    case 4: return "The streaming files in this copy of J8 Remote are not the ones it was built with. Reinstall J8 Remote.";
    case 5: return "J8 is not set up on this computer yet.";
    case 6: return "Windows would not add the firewall rules J8 needs.";
    case 7: return "Installing V8 Edavid Ariz did not finish.";
    case 8: return "J8 could not be restarted. Restart your computer, or sign out and in.";
    case 10: return "J8 Remote could not start the setup.";
    case 11: return "J8 Remote could not make a safe folder for the setup.";
    case 12: return "J8 Remote could not save the streaming approval setting.";
    case 13: return "J8 Remote could not make the streaming approval setting private.";
    default: return "Streaming could not be turned on.";
  }
}

std::string clean_setup_reason(std::string_view reason) {
  std::u32string cps = text::decode_utf8(text::to_valid_utf8(reason));
  for (char32_t& c : cps) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
  }
  std::string t = text::encode_utf8(cps);
  const std::string_view word = "sunshine", with = "V8 Edavid Ariz";
  for (;;) {
    std::string low = text::ascii_lowercase(t);
    std::size_t at = low.find(word);
    if (at == std::string::npos) break;
    t.replace(at, word.size(), with);
  }
  std::istringstream in(t);
  std::string piece, joined;
  while (in >> piece) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  if (text::count_chars(joined) > kMostReasonChars) {
    joined = std::string(text::first_chars(joined, kMostReasonChars)) + "\u2026";
  }
  return joined;
}

std::optional<SetupFailure> setup_outcome(const std::variant<std::uint32_t, std::string>& started,
                                          const std::optional<std::string>& result_file, std::string_view nonce) {
  if (const auto* error = std::get_if<std::string>(&started)) {
    if (error->starts_with("cancelled:")) return SetupFailure{{}, "Windows did not get your permission, so nothing was changed."};
    return SetupFailure{{}, *error};
  }
  std::uint32_t code = std::get<std::uint32_t>(started);
  if (code == 0) return std::nullopt;
  std::optional<WinResult> r = result_file ? read_win_result(*result_file, nonce) : std::nullopt;
  SetupFailure f;
  if (r) f.holders = r->holders;
  if (r && r->code == static_cast<std::int64_t>(code) && !r->reason.empty()) {
    f.message = clean_setup_reason(r->reason);
  } else {
    f.message = setup_exit_message(code);
  }
  if (!f.holders.empty()) f.message = port_busy_message(f.holders);
  return f;
}

std::optional<std::string> parse_account_id(const json::value& body) {
  const json::object* o = body.if_object();
  if (o == nullptr) return std::nullopt;
  const json::value* in = o->if_contains("signed_in");
  const json::value* id = o->if_contains("account_id");
  if (!(in && in->is_bool() && in->as_bool() && id && id->is_string() && is_account_id_text(id->as_string()))) {
    return std::nullopt;
  }
  return std::string(id->as_string());
}

asio::awaitable<json::value> stream_setup_status(std::shared_ptr<State> s) {
  auto kit = stream_kit_expected_digest();
  if (!kit || !stream_host_kit_dir(s->options.resource_dir)) {
    co_return to_json(status_of("unsupported", std::nullopt, {}, std::string(kNoKit)));
  }
  Probe p = co_await probe_stream_setup(*s);
  std::vector<Holder> holders;
  std::optional<std::string> message;
  if (p.state == "not_enabled") {
    try {
      auto list = [] { return list_port_holders(); };
      holders = co_await async::run_blocking(std::move(list));
    } catch (...) {
    }
    if (!holders.empty()) message = port_busy_message(holders);
  }
  co_return to_json(status_of(p.state, p.address, std::move(holders), std::move(message)));
}

asio::awaitable<json::value> stream_setup_enable(std::shared_ptr<State> s) {
  if (s->setup_running.exchange(true)) throw CommandError("busy", "streaming setup is already running");
  RunningFlag running{s->setup_running};
  auto kit = stream_kit_expected_digest();
  auto kit_dir = stream_host_kit_dir(s->options.resource_dir);
  if (!kit || !kit_dir) {
    co_return outcome_json(false, status_of("unsupported", std::nullopt, {}, std::string(kNoKit)), std::string(kNoKit));
  }
  Probe p = co_await probe_stream_setup(*s);
  auto now = [&](bool ok, std::optional<std::string> message) {
    return outcome_json(ok, status_of(p.state, p.address, {}, message), message);
  };
  if (p.state == "needs_j8") {
    p.address.reset();
    co_return now(false, "J8 is not running on this computer. Open J8 first.");
  }
  if (p.state == "other") {
    co_return now(false, "Streaming is already set up another way on this computer. J8 Remote did not change it.");
  }
  if (p.state == "enabled") co_return now(true, std::nullopt);
  Confirmation question{
      "Enable streaming on this computer",
      "J8 Remote will turn on streaming here, so your other computers can stream this one over your home network.\n\n"
      "It sets your current network to Private if it is not, lets J8 through the Windows firewall on your home "
      "network only, and installs V8 Edavid Ariz. Nothing is downloaded. Windows will ask you to allow this once.",
      "Enable", "Cancel"};
  bool flag_only = p.state == "not_opted_in";
  std::optional<std::string> account;
  if (flag_only) {
    account = co_await local_account_id(*s);
    if (!account) co_return now(false, "Sign in to your J8 account on this computer first.");
  } else {
    std::vector<Holder> holders;
    try {
      auto list = [] { return list_port_holders(); };
      holders = co_await async::run_blocking(std::move(list));
    } catch (...) {
    }
    if (!holders.empty()) {
      std::string m = port_busy_message(holders);
      co_return outcome_json(false, status_of("not_enabled", std::nullopt, holders, m), m);
    }
  }
  bool yes = s->app->dialogs != nullptr && co_await s->app->dialogs->confirm(question);
  if (!yes) throw CommandError("cancelled", "nothing was changed");
  kit = stream_kit_expected_digest();
  kit_dir = stream_host_kit_dir(s->options.resource_dir);
  if (!kit || !kit_dir) throw CommandError("error", "no kit");
  if (!flag_only) account = co_await local_account_id(*s);
  std::optional<SetupFailure> failure = co_await run_stream_setup(*kit, *kit_dir, account, flag_only);
  Probe last = co_await probe_stream_setup(*s);
  for (int i = 0; !flag_only && !failure && last.state != "enabled" && i < kRechecks; ++i) {
    co_await async::sleep_for(std::chrono::seconds(2));
    last = co_await probe_stream_setup(*s);
  }
  bool ok = !failure && last.state == "enabled";
  std::optional<std::string> message;
  if (failure) {
    message = failure->message;
  } else if (!ok) {
    message = flag_only ? "The change was saved, but J8 does not show it yet. Wait a minute and check again."
                        : "Streaming was installed, but J8 does not see it on your home network yet. Wait a minute "
                          "and check again, or restart J8.";
  }
  std::vector<Holder> holders = failure && !flag_only ? failure->holders : std::vector<Holder>{};
  co_return outcome_json(ok, status_of(last.state, last.address, std::move(holders), message), message);
}

}  // namespace j8::app::stream
