/*
 * Answers the shell's commands by filling a CommandTable with handlers, and holds the helpers that
 * check their input. Work that may wait, such as hashing a j8, running it or asking the person, is
 * registered with set_task as a coroutine, and the other handlers with set_sync. The handlers
 * capture copies of the places and the raw Desktop pointer instead of the ShellCommands object, so
 * the desktop has to outlive the table's use while the object itself need not. Failures meant for
 * the caller leave as CommandError with a short code and a text. The start-at-login item has no
 * state here: the desktop entry file is written, removed and read again on each question.
 */
#include "app/shell/commands.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/core/args.hpp"
#include "app/shell/cli.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/state_file.hpp"
#include "base/process/own_program.hpp"
#include "base/process/process.hpp"
#include "platform/keystore.hpp"

namespace j8::app::shell {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Strips ASCII white space from both ends, so "box\n" becomes "box"; a text of blanks alone
// becomes empty, which callers treat as no answer.
std::string trimmed(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && space(s[b])) ++b;
  return s.substr(b);
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
    // 14, so three. A continuation byte in first place gives 0 and is refused.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      // Each following byte must have the form 10xxxxxx.
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += len;
  }
  return true;
}

// A variable that is set but empty counts as not set, so callers fall through to their next
// choice.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

json::value text_or_null(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

// The label of an approver key: 1 to 64 characters without controls.
std::optional<std::string> clean_approver_label(std::string_view label) {
  std::string t = trimmed(std::string(label));
  std::size_t count = 0;
  // Counts characters, not bytes: "é" is C3 A9, decodes to 0xE9 and adds one.
  for (std::size_t i = 0; i < t.size(); ++count) {
    auto b = static_cast<unsigned char>(t[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < t.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3f);
    // Refuses the control ranges 0x00 to 0x1F and 0x7F to 0x9F, so a line break inside a label
    // can't alter the layout of the confirmation text. Blanks at the ends were trimmed before.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return std::nullopt;
    i += len;
  }
  if (count == 0 || count > 64) return std::nullopt;
  return t;
}

bool approver_key_shape(std::string_view key) {
  // An ed25519 public key has 32 bytes, which padded base64 writes as 11 groups of four, hence 44
  // characters. Length and alphabet are tested; nothing is decoded.
  if (key.size() != 44) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '=';
    if (!ok) return false;
  }
  return true;
}

std::string home_folder() {
  if (auto h = env("HOME")) return *h;
  return "/";
}

}  // namespace

stdfs::path autostart_entry_path() {
  stdfs::path base;
  // A relative XDG_CONFIG_HOME is ignored, as the base directory rules ask, and ~/.config is used
  // instead.
  if (auto x = env("XDG_CONFIG_HOME"); x && stdfs::path(*x).is_absolute()) base = *x;
  else base = stdfs::path(home_folder()) / ".config";
  return base / "autostart" / "j8-remote.desktop";
}

std::string autostart_entry_text(const stdfs::path& program) {
  // The Exec key quotes its arguments; inside quotes '"', '`', '$' and '\'
  // are escaped.
  std::string quoted = "\"";
  // A program at /opt/a$b/j8 is written as "/opt/a\$b/j8", so the desktop's parser reads the
  // dollar sign as plain text.
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  return "[Desktop Entry]\nType=Application\nName=J8 Remote\nExec=" + quoted +
         " --hidden\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
}

// Reads the file instead of just testing that it exists, since a desktop may switch an entry off
// and leave it there. Without an Exec line in the right group there is nothing to start, so the
// answer is no.
bool login_item_enabled(const stdfs::path& entry) {
  std::ifstream in(entry);
  if (!in) return false;
  std::string line;
  bool in_entry = false, has_exec = false;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line.starts_with("[")) {
      // Keys count only inside this group; an Exec line under a "[Desktop Action ...]" heading is
      // passed over.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    // The person turned it off in the desktop's own start-up settings.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    if (line.starts_with("Exec=")) has_exec = true;
  }
  return has_exec;
}

std::string local_hostname() {
  try {
    process::CaptureOptions o;
    // The limit keeps a hanging `hostname` from holding up the caller, as this call blocks.
    o.timeout = 5s;
    auto r = process::run_capture({"hostname"}, o);
    if (valid_utf8(r.out)) {
      std::string name = trimmed(r.out);
      if (!name.empty()) return name;
    }
  } catch (const std::exception&) {
  }
  // Reached when the command could not be run, printed bytes that are not UTF-8, or printed
  // nothing but blanks.
  std::ifstream in("/etc/hostname");
  if (in) {
    std::stringstream s;
    s << in.rdbuf();
    std::string name = trimmed(s.str());
    if (!name.empty()) return name;
  }
  if (auto n = env("COMPUTERNAME")) return *n;
  if (auto n = env("HOSTNAME")) return *n;
  return "this machine";
}

ShellCommands::ShellCommands(AppContext& app, Desktop* desktop, SetupPlaces places, stdfs::path exe_dir)
    : app_(app), desktop_(desktop), places_(std::move(places)), exe_dir_(std::move(exe_dir)) {}

void ShellCommands::register_commands(CommandTable& t) {
  // Local copies for the lambdas to capture, so that no handler refers to `this`.
  SetupPlaces places = places_;
  CliPlaces cli{exe_dir_, places_.home, places_.expected_digest};

  t.set_task("setup_status", [places](const Call&) -> boost::asio::awaitable<json::value> {
    SetupFacts facts = co_await gather_setup_facts(places);
    co_return build_setup_status(facts);
  });
  t.set_task("setup_install", [places](const Call& call) -> boost::asio::awaitable<json::value> {
    // `dialogs` may be null in a run without a window, so it is tested before it is dereferenced.
    if (call.app.dialogs == nullptr) throw CommandError("unavailable", "no dialogs in this run");
    co_return co_await setup_install(places, *call.app.dialogs);
  });

  t.set_task("j8_status", [cli](const Call&) -> boost::asio::awaitable<json::value> {
    auto locate = [cli] { return locate_cli(cli); };
    // Locating may hash several whole programs, so it runs through run_blocking and the coroutine
    // waits for it.
    auto found = co_await async::run_blocking(std::move(locate));
    if (!found) co_return json::object{{"found", false}, {"path", nullptr}, {"bundled", false}, {"version", nullptr}};
    // The version is extra: a time-out, an error or unreadable output leaves it null, and the j8
    // is still reported as found.
    std::optional<std::string> version;
    try {
      process::CaptureOptions o;
      o.timeout = 30s;
      std::vector<std::string> argv;
      argv.push_back(found->path.string());
      argv.push_back("--version");
      auto r = co_await process::async_run_capture(std::move(argv), o);
      if (!r.timed_out && valid_utf8(r.out)) {
        std::string v = trimmed(r.out);
        if (!v.empty()) version = v;
      }
    } catch (const std::exception&) {
    }
    co_return json::object{{"found", true},
                           {"path", found->path.string()},
                           {"bundled", found->bundled},
                           {"version", text_or_null(version)}};
  });

  t.set_task("j8_approver_add", [cli](const Call& call) -> boost::asio::awaitable<json::value> {
    std::string key = arg_string(call, "pubkey");
    std::string label_in = arg_string(call, "label");
    // Key and label are checked before the dialog, so the person is never asked about input that
    // would be refused anyway.
    if (!approver_key_shape(key))
      throw CommandError("bad_request", "that is not an ed25519 public key (44 characters of base64)");
    auto label = clean_approver_label(label_in);
    if (!label) throw CommandError("bad_request", "the label must be 1 to 64 characters");
    if (call.app.dialogs == nullptr) throw CommandError("unavailable", "no dialogs in this run");
    Confirmation q;
    q.title = "Register an approver key";
    q.ok_label = "Register";
    // Shows the cleaned label and the whole key, the same values that are passed to j8 after the
    // answer.
    q.message = "Let the approver key \"" + *label +
                "\" decide requests on this machine?\n\nWhoever holds that key can approve what other devices ask "
                "this machine to do (run commands, control the screen, change files) from another device. Only "
                "continue if the key is yours.\n\n" +
                key;
    // Nothing has been changed up to here, so a refusal needs no undoing.
    if (!co_await call.app.dialogs->confirm(q)) throw CommandError("cancelled", "the key was not registered");
    // Looked up after the answer, because the dialog may stay open for long and the installed j8
    // may change meanwhile.
    auto locate_again = [cli] { return locate_cli(cli); };
    auto found = co_await async::run_blocking(std::move(locate_again));
    if (!found)
      throw CommandError("not_found",
                         "the j8 command line tool is not bundled with this build and is not installed on this machine.");
    std::vector<std::string> args;
    for (std::string a : {std::string("approver"), std::string("add"), key, std::string("--label"), *label})
      args.push_back(std::move(a));
    CliRun run = co_await run_cli(found->path, std::move(args), 30s);
    // A j8 that ran but failed gives ok = false with its output, not a thrown error; run_cli
    // throws when it could not start or ran out of time.
    co_return json::object{{"ok", run.ok}, {"output", run.text}};
  });

  t.set_task("keychain_status", [](const Call&) -> boost::asio::awaitable<json::value> {
    bool usable = false;
    try {
      // The value read is thrown away; what counts is whether the key store answers without
      // throwing. The read goes through run_blocking because it may wait.
      auto probe = [] {
        try {
          platform::system_keystore()->read("ded.i8.stream", "probe");
          return true;
        } catch (const std::exception&) {
          return false;
        }
      };
      usable = co_await async::run_blocking(std::move(probe));
    } catch (const std::exception&) {
      usable = false;
    }
    co_return usable;
  });
  // Answers null at once, with nothing requested.
  t.set_task("local_network_request", [](const Call&) -> boost::asio::awaitable<json::value> { co_return nullptr; });

  t.set_sync("local_home", [](const Call&) -> json::value { return json::string(home_folder()); });
  t.set_sync("local_hostname", [](const Call&) -> json::value { return json::string(local_hostname()); });
  t.set_sync("platform_info", [](const Call&) -> json::value {
    struct utsname u {};
    std::string arch = ::uname(&u) == 0 ? u.machine : "unknown";
    auto appimage = env("APPIMAGE");
    json::value uinput = nullptr;
    // Tells apart a device node that is absent ("missing"), one that is there but not writable for
    // this user ("denied"), and one that can be opened for writing ("writable").
    if (::access("/dev/uinput", F_OK) == 0) uinput = ::access("/dev/uinput", W_OK) == 0 ? "writable" : "denied";
    else uinput = "missing";
    return json::object{{"os", "linux"},
                        {"arch", arch},
                        {"session", text_or_null(env("XDG_SESSION_TYPE"))},
                        {"desktop", text_or_null(env("XDG_CURRENT_DESKTOP"))},
                        {"appimage", appimage.has_value()},
                        {"uinput", uinput},
                        {"keychain", nullptr},
                        {"elevated", ::geteuid() == 0}};
  });
  // A fixed answer; no permission is queried.
  t.set_sync("microphone_status", [](const Call&) -> json::value { return "granted"; });
  t.set_sync("microphone_request", [](const Call&) -> json::value { return nullptr; });
  t.set_sync("open_privacy_pane", [](const Call& call) -> json::value {
    arg_string(call, "pane");
    return nullptr;
  });
  t.set_sync("login_items_open", [](const Call&) -> json::value { return nullptr; });
  // A local copy of the pointer for the handlers below. It may be null in a run without a desktop,
  // so each of them tests it before use.
  Desktop* desktop = desktop_;
  t.set_sync("notify_linux", [desktop](const Call& call) -> json::value {
    std::string title = arg_string(call, "title");
    std::string body = arg_string(call, "body");
    if (desktop == nullptr) throw CommandError("unavailable", "no desktop in this run");
    desktop->notify(title, body);
    return nullptr;
  });
  t.set_sync("j8code_installed", [](const Call&) -> json::value {
    return process::find_program("j8code", env("PATH").value_or("")).has_value();
  });
  t.set_sync("j8code_open", [](const Call& call) -> json::value {
    std::optional<std::string> path = arg_optional_string(call, "path");
    auto program = process::find_program("j8code", env("PATH").value_or(""));
    if (!program) throw CommandError("not_installed", "Z8 Ozez is not installed on this computer");
    process::SpawnOptions o;
    o.argv = {program->string()};
    if (path) o.argv.push_back(*path);
    // The started program runs on by itself, so its output goes to the null device and is not
    // collected.
    o.out = process::Stdio::Null;
    o.err = process::Stdio::Null;
    try {
      process::spawn(o);
    } catch (const process::SpawnError& e) {
      throw CommandError("spawn", e.what());
    }
    return nullptr;
  });
  // Read from the file each time, so a change made in the desktop's own settings shows up.
  t.set_sync("login_item_status", [](const Call&) -> json::value { return login_item_enabled(autostart_entry_path()); });
  t.set_sync("login_item_set_enabled", [](const Call& call) -> json::value {
    bool on = arg_bool(call, "on");
    stdfs::path entry = autostart_entry_path();
    if (!on) {
      std::error_code ec;
      // Removing an entry that is not there sets no error, so switching off twice succeeds.
      stdfs::remove(entry, ec);
      if (ec) throw CommandError("io", ec.message());
      return nullptr;
    }
    stdfs::path program;
    // Inside an AppImage the running program lies in a mount that goes away on exit, so the entry
    // has to name the image file itself.
    if (auto a = env("APPIMAGE"); a && stdfs::exists(*a)) program = *a;
    else {
      try {
        program = process::own_program();
      } catch (const std::exception&) {
      }
    }
    if (program.empty()) throw CommandError("io", "cannot find the J8 Remote program to start");
    std::error_code ec;
    // An error here is not looked at: if the folder is still missing, the write below fails and
    // gives the "io" answer.
    stdfs::create_directories(entry.parent_path(), ec);
    try {
      fs::write_file_atomically(entry, autostart_entry_text(program));
    } catch (const std::exception& e) {
      throw CommandError("io", e.what());
    }
    return nullptr;
  });
  t.set_sync("setup_add_computer_line", [](const Call& call) -> json::value {
    std::string os = arg_string(call, "os");
    std::optional<std::string> code = arg_optional_string(call, "joinCode");
    auto line = add_computer_line(os, code, release_pins(), download_base());
    // No line for the given system is answered as null, not as an error.
    return text_or_null(line);
  });
  t.set_sync("tray_update", [desktop](const Call& call) -> json::value {
    auto u32 = [&](std::string_view name) {
      std::uint64_t v = arg_u64(call, name);
      // 4294967295 still fits; 4294967296 is refused, where the cast alone would turn it into 0.
      if (v > 0xffffffffULL) throw_bad_arg(call, name, "expected a 32-bit unsigned number");
      return static_cast<std::uint32_t>(v);
    };
    std::uint32_t online = u32("online"), total = u32("total"), approvals = u32("approvals");
    std::optional<std::string> streaming = arg_optional_string(call, "streaming");
    // Tested after the arguments, so a bad argument is reported as such even when there is no
    // tray.
    if (desktop == nullptr) throw CommandError("unavailable", "the tray is not there");
    desktop->set_tray(tray_texts(online, total, approvals, streaming));
    return nullptr;
  });
}

}  // namespace j8::app::shell
