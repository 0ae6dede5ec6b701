#include "j8/protect/protected_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "j8/protect/paths.hpp"
#include "platform/machine_kind.hpp"

namespace j8::protect {

namespace {

using Names = std::initializer_list<std::string_view>;
constexpr std::string_view kDataRead = "J8's data directory (device keys, tokens, invites, policy)";
constexpr std::string_view kProgram = "the j8 program, its helpers or its previous build";
constexpr std::string_view kVol = "a volume-and-inode path (/.vol), which names a file past every name rule";
constexpr std::string_view kShortName = "a path that names something by a short (8.3) name this machine could not resolve";
// Rows keep a view of their reason, so the text lives as long as the program.
std::string_view app_bundle_reason() {
  static const std::string text = fmt::format("the J8 app (its helper holds {}'s screen and input permissions)",
                                              platform::self_name(platform::kThisMachine));
  return text;
}
constexpr std::string_view kShellStart = "a shell start-up file (it runs at the next shell or login)";
constexpr std::string_view kAtLogin = "programs started at login";
constexpr std::string_view kCloud = "cloud or tool credentials";

// The two forms of a row; a name that is not there (most rows on any one
// machine) is the same in both.
ProtectedRow row(Canonicalizer& c, const std::filesystem::path& p, std::string_view reason, bool subtree) {
  LoosePath loose = c.loose(p);
  std::string key = path_compare_key(loose.path.string());
  std::string name_key = loose.missing.empty() ? path_compare_key(c.destination(p).path.string()) : key;
  return {std::move(loose.path), reason, subtree, std::move(key), std::move(name_key)};
}

bool key_matches(std::string_view row_key, bool subtree, std::string_view key) {
  if (key == row_key) return true;
  return subtree && (row_key.empty() || (key.size() > row_key.size() && key.starts_with(row_key) && key[row_key.size()] == '/'));
}

// Either form of the row: where its name leads (what a read opens, and the
// real file a write there changes) and the name itself.
bool row_matches(const ProtectedRow& r, std::string_view key) {
  return key_matches(r.key, r.subtree, key) || (r.name_key != r.key && key_matches(r.name_key, r.subtree, key));
}

bool inside(std::string_view row_key, std::string_view path_key) {
  return path_key.empty() || row_key == path_key ||
         (row_key.size() > path_key.size() && row_key.starts_with(path_key) && row_key[path_key.size()] == '/');
}

bool is_volume_key(std::string_view key) { return key == "/.vol" || key.starts_with("/.vol/"); }

// A last name beside which the program's own files are refused ("j8...").
bool names_program(const std::filesystem::path& name) {
  if (name.empty()) return false;
  std::string lower = path_compare_key(name.string());
  return lower.starts_with("j8") || lower.starts_with(".j8");
}

bool ends_with_ci(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

}  // namespace

bool looks_like_short_name(std::string_view c) {
  std::string_view stem = c;
  if (auto dot = c.rfind('.'); dot != std::string_view::npos) {
    if (c.size() - dot - 1 > 3) return false;
    stem = c.substr(0, dot);
  }
  auto tilde = stem.rfind('~');
  if (tilde == std::string_view::npos) return false;
  std::string_view digits = stem.substr(tilde + 1);
  std::string_view before = stem.substr(0, tilde);
  if (digits.empty() || digits.size() > 7) return false;
  for (char d : digits) {
    if (d < '0' || d > '9') return false;
  }
  std::size_t chars = 0;
  for (unsigned char b : before) chars += (b & 0xC0) != 0x80;
  return chars >= 1 && chars <= 8;
}

std::optional<std::string_view> protected_file_kind(std::string_view key) {
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    std::string_view c = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (c == ".env" || c.starts_with(".env.")) return "an environment file (.env), which usually holds secrets";
    if (c.size() >= 5 && ends_with_ci(c, ".kdbx")) return "a KeePass password database";
    if (c.size() >= 4) {
      if (c.ends_with(".pem")) return "a key or certificate file";
      if (c.ends_with(".p12") || c.ends_with(".pfx")) return "a key and certificate bundle";
      if (c.ends_with(".key")) return "a private key file";
      if (c.ends_with(".wallet")) return "a cryptocurrency wallet";
      if (c.ends_with(".jks")) return "a Java keystore";
      if (c.ends_with(".keystore")) return "a keystore";
    }
    if (c == ".netrc" || c == "_netrc" || c == ".git-credentials") return "stored credentials";
    for (std::string_view h : {".zhistory", ".sh_history", ".zsh_history", "fish_history", ".bash_history",
                               "consolehost_history.txt"}) {
      if (c == h) return "shell command history";
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

ProtectedPathsEnv ProtectedPathsEnv::from_process() {
  ProtectedPathsEnv e;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') e.home = h;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) e.program = exe;
  auto var = [](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  e.xdg_data_home = var("XDG_DATA_HOME");
  e.xdg_config_home = var("XDG_CONFIG_HOME");
  e.appdata = var("APPDATA");
  e.localappdata = var("LOCALAPPDATA");
  return e;
}

ProtectedPaths ProtectedPaths::build(const std::filesystem::path& data_dir) {
  return build(data_dir, ProtectedPathsEnv::from_process());
}

ProtectedPaths ProtectedPaths::build(const std::filesystem::path& data_dir, const ProtectedPathsEnv& env) {
  ProtectedPaths p;
  Canonicalizer canon;
  auto row = [&](const std::filesystem::path& path, std::string_view reason, bool subtree) {
    return protect::row(canon, path, reason, subtree);
  };
  auto add_secret = [&](const std::filesystem::path& path, std::string_view reason, bool subtree) {
    p.secret_locations.push_back(row(path, reason, subtree));
  };
  const auto& home = env.home;
  auto home_rows = [&](std::vector<ProtectedRow>& list, Names names, std::string_view reason, bool subtree) {
    if (!home) return;
    for (auto n : names) list.push_back(row(*home / n, reason, subtree));
  };
  auto secrets = [&](Names names, std::string_view reason, bool subtree) {
    home_rows(p.secret_locations, names, reason, subtree);
  };

  // own_files
  p.own_files.push_back(row(data_dir, "J8's data directory (policy, approver keys, kill switch, update state)", true));
  home_rows(p.own_files, {"Library/LaunchAgents/vid.a8.r8o.plist", ".config/systemd/user/j8d.service"},
            "J8's login service definition", false);
  home_rows(p.own_files, {"Applications/R8.ara"}, app_bundle_reason(), true);
  home_rows(p.own_files, {"Library/Application Support/ded.i8.desktop"},
            "the J8 app's data (stream identity, automation token)", true);
  home_rows(p.own_files, {".local/share/ded.i8.desktop"}, "the J8 app's data (stream identity)", true);
  home_rows(p.own_files, {".config/ded.i8.desktop", "AppData/Roaming/ded.i8.desktop", "AppData/Local/ded.i8.desktop"},
            "the J8 app's data", true);
  home_rows(p.own_files, {".config/j8"}, "J8's release and configuration keys", true);
  home_rows(p.own_files, {".config/j8-stream-host"}, "the stream host's configuration (its app list runs commands)", true);
  home_rows(p.own_files, {".local/opt/j8-stream-host"}, "the stream host program", true);
  home_rows(p.own_files, {".local/opt/j8-stream-view"}, "the stream viewer program", true);
  home_rows(p.own_files, {".config/systemd/user/j8-stream-host.service"}, "the stream host's service definition", false);
  home_rows(p.own_files, {"AppData/Roaming/J8"}, "J8's data directory", true);
  p.own_files.push_back(row("/Applications/R8.ara", app_bundle_reason(), true));
  if (env.program) {
    std::string program = canon.loose(*env.program).path.string();
    std::string key = path_compare_key(program);
    if (auto at = key.find(".app/"); at != std::string::npos) {
      p.own_files.push_back(row(program.substr(0, at + 4), app_bundle_reason(), true));
    }
  }
  for (std::string_view a : {"/opt/j8", "/opt/j8code", "/usr/local/lib/j8", "/usr/local/opt/j8",
                             "/Library/Application Support/J8", "/Library/LaunchDaemons/vid.a8.r8o.plist",
                             "/etc/systemd/system/j8d.service"}) {
    bool exact = a.ends_with(".plist") || a.ends_with(".service");
    p.own_files.push_back(row(std::filesystem::path(a), "J8's programs, data or service definition", !exact));
  }
  home_rows(p.own_files,
            {".j8", ".j8code", ".local/share/j8", ".local/share/j8code", ".local/opt/j8", ".local/opt/j8code",
             "Library/Application Support/j8code", "Library/Application Support/Z8 Ozez", "AppData/Local/Programs/J8",
             "AppData/Local/Programs/Z8 Ozez", "AppData/Local/j8", "AppData/Local/j8code", "AppData/Roaming/j8code"},
            "J8's programs and Z8 Ozez's home (the j8 and j8code programs, their runtime and install scripts)", true);

  // program_dirs
  if (env.program) p.program_dirs.push_back(row(env.program->parent_path(), kProgram, false));
  p.program_dirs.push_back(row("/usr/local/bin", kProgram, false));
  p.program_dirs.push_back(row("/opt/homebrew/bin", kProgram, false));
  home_rows(p.program_dirs, {".local/bin", "bin"}, kProgram, false);

  // startup_files
  home_rows(p.startup_files,
            {".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".zshrc", ".zshenv", ".zprofile",
             ".zlogin", ".zlogout", ".kshrc", ".mkshrc", ".tcshrc", ".cshrc", ".login", ".logout", ".xprofile",
             ".xinitrc", ".xsession", ".xsessionrc", ".pam_environment", ".tmux.conf", ".vimrc", ".exrc", ".inputrc"},
            kShellStart, false);
  home_rows(p.startup_files, {".gitconfig"}, "git's configuration (it can run commands)", false);
  home_rows(p.startup_files, {".config/git"}, "git's configuration (it can run commands)", true);
  home_rows(p.startup_files, {".ssh"}, "SSH keys and configuration (who may log in, which commands run)", true);
  home_rows(p.startup_files, {".config/fish"}, kShellStart, true);
  home_rows(p.startup_files, {".config/autostart"}, kAtLogin, true);
  home_rows(p.startup_files, {".config/systemd", ".local/share/systemd"}, "services started by systemd", true);
  home_rows(p.startup_files, {".config/environment.d"}, "the login environment", true);
  home_rows(p.startup_files, {".config/plasma-workspace"}, kAtLogin, true);
  home_rows(p.startup_files, {"Library/LaunchAgents"}, "programs started at login (LaunchAgents)", true);
  home_rows(p.startup_files, {"Library/Application Support/com.apple.backgroundtaskmanagementagent"}, kAtLogin, true);
  home_rows(p.startup_files, {"AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup"},
            "programs started at login (Startup folder)", true);
  home_rows(p.startup_files, {"Documents/WindowsPowerShell", "Documents/PowerShell"},
            "PowerShell profiles (they run in every PowerShell)", true);

  // secret_locations
  add_secret(data_dir, kDataRead, true);
  secrets({"Library/Application Support/J8", ".local/share/J8", ".config/J8", "AppData/Roaming/J8", "AppData/Local/J8",
           ".z8uze"},
          kDataRead, true);
  secrets({".ssh", ".gnupg"}, "SSH or GPG keys", true);
  secrets({".aws", ".azure", ".config/gcloud", ".kube", ".config/gh", ".config/doctl", ".config/op", ".terraform.d",
           ".config/heroku", ".config/rclone", ".config/stripe", ".config/fly", ".wrangler/config", ".config/.wrangler",
           ".config/netlify", ".vercel", ".local/share/com.vercel.cli"},
          kCloud, true);
  secrets({"Library/Keychains", "Library/Cookies", "Library/Safari", "Library/Containers/com.apple.Safari",
           ".local/share/keyrings", "AppData/Roaming/Microsoft/Credentials", "AppData/Local/Microsoft/Credentials",
           "AppData/Roaming/Microsoft/Protect", "AppData/Local/Microsoft/Vault", "AppData/Roaming/Microsoft/Vault"},
          "the system keychain, cookies or stored credentials", true);
  secrets({"Library/Application Support/Google/Chrome", "Library/Application Support/Chromium",
           "Library/Application Support/Microsoft Edge", "Library/Application Support/BraveSoftware",
           "Library/Application Support/Firefox", "Library/Application Support/Arc", "Library/Application Support/Vivaldi",
           "Library/Application Support/com.operasoftware.Opera", ".config/google-chrome", ".config/google-chrome-beta",
           ".config/chromium", ".config/microsoft-edge", ".config/BraveSoftware", ".config/vivaldi", ".config/opera",
           ".mozilla", "snap/chromium/common/chromium", "snap/firefox/common/.mozilla", ".var/app/org.mozilla.firefox",
           ".var/app/com.google.Chrome", ".var/app/org.chromium.Chromium", ".var/app/com.brave.Browser",
           ".var/app/com.microsoft.Edge", "AppData/Local/Google/Chrome", "AppData/Local/Chromium",
           "AppData/Local/Microsoft/Edge", "AppData/Local/BraveSoftware", "AppData/Roaming/Mozilla",
           "AppData/Local/Mozilla", "AppData/Roaming/Opera Software", "AppData/Local/Vivaldi"},
          "a browser profile (passwords, cookies, sessions)", true);
  secrets({"Library/Application Support/1Password", "Library/Application Support/Bitwarden",
           "Library/Application Support/KeePassXC", "Library/Application Support/Dashlane",
           "Library/Application Support/LastPass", ".config/1Password", ".config/Bitwarden", ".config/KeePassXC",
           ".config/keepassxc", ".var/app/com.bitwarden.desktop", ".var/app/org.keepassxc.KeePassXC",
           "AppData/Local/1Password", "AppData/Roaming/1Password", "AppData/Roaming/Bitwarden", "AppData/Local/Bitwarden",
           "AppData/Roaming/KeePassXC", "AppData/Roaming/KeePass"},
          "password-manager data", true);
  secrets({"AppData/Roaming/Microsoft/Windows/PowerShell/PSReadLine"}, "PowerShell command history", true);
  secrets({"Library/Messages", "Library/Mail", "Library/Application Support/AddressBook", "Library/Calendars",
           "Library/Suggestions", "Library/Reminders", "Library/Containers/com.apple.mail",
           "Library/Containers/com.apple.Notes", "Library/Containers/com.apple.iChat"},
          "private messages, mail, notes or contacts", true);
  secrets({"Library/Application Support/Slack", "Library/Application Support/discord", "Library/Application Support/Signal",
           "Library/Application Support/Telegram Desktop", "Library/Application Support/Telegram",
           "Library/Application Support/WhatsApp", "Library/Application Support/Element",
           "Library/Application Support/Microsoft Teams", ".config/Slack", ".config/discord", ".config/Signal",
           ".config/TelegramDesktop", ".local/share/TelegramDesktop", ".config/WhatsApp", ".config/Element",
           ".config/Microsoft/Microsoft Teams", ".var/app/com.slack.Slack", ".var/app/com.discordapp.Discord",
           ".var/app/org.signal.Signal", ".var/app/org.telegram.desktop", "snap/slack/current/.config/Slack",
           "snap/telegram-desktop", "AppData/Roaming/Slack", "AppData/Roaming/discord", "AppData/Roaming/Signal",
           "AppData/Roaming/Telegram Desktop", "AppData/Roaming/WhatsApp", "AppData/Roaming/Element",
           "AppData/Roaming/Microsoft/Teams", "AppData/Local/Slack", "AppData/Local/Discord"},
          "a chat app's messages and sign-in", true);
  secrets({"Library/Application Support/Claude", ".config/Claude", "AppData/Roaming/Claude", "AppData/Local/AnthropicClaude",
           "AppData/Local/Claude", "Library/Application Support/Cursor", ".config/Cursor", "AppData/Roaming/Cursor",
           ".cursor", ".claude/projects", ".claude/shell-snapshots", ".claude/todos", ".codex/sessions",
           ".codex/archived_sessions"},
          "an AI tool's configuration, sign-in or saved conversations", true);
  secrets({".electrum", ".bitcoin", ".ethereum/keystore", ".monero", ".config/Exodus", ".config/Electrum",
           "Library/Application Support/Exodus", "Library/Application Support/Electrum",
           "Library/Application Support/Bitcoin", "AppData/Roaming/Exodus", "AppData/Roaming/Electrum",
           "AppData/Roaming/Bitcoin", "AppData/Roaming/Ethereum/keystore"},
          "a cryptocurrency wallet", true);
  secrets({".docker/config.json", ".netrc", "_netrc", ".npmrc", ".pypirc", ".git-credentials", ".config/git/credentials",
           ".yarnrc.yml", ".cargo/credentials.toml", ".cargo/credentials", ".gem/credentials"},
          kCloud, false);
  secrets({".claude/.credentials.json", ".claude.json", ".codex/auth.json", ".config/claude/.credentials.json"},
          "an AI tool's sign-in credentials", false);
  secrets({".claude/history.jsonl", ".codex/history.jsonl"}, "an AI tool's saved conversations", false);
  secrets({".pgpass", ".my.cnf", ".mylogin.cnf", ".config/pgcli/config", ".boto", ".s3cfg"}, kCloud, false);
  secrets({".bash_history", ".zsh_history", ".history", ".sh_history", ".python_history", ".node_repl_history",
           ".psql_history", ".mysql_history", ".local/share/fish/fish_history"},
          "shell or REPL history", false);
  add_secret("/proc", "the process table (environments and memory of every process)", true);
  add_secret("/sys", "kernel and device state", true);
  add_secret("/dev", "devices", true);
  auto absolute = [](const std::optional<std::string>& v) { return v && !v->empty() && v->front() == '/'; };
  for (const auto* v : {&env.xdg_data_home, &env.xdg_config_home, &env.appdata, &env.localappdata}) {
    if (absolute(*v)) add_secret(std::filesystem::path(**v) / "J8", kDataRead, true);
  }
  constexpr std::string_view kCreds = "browser, password-manager or cloud credential data";
  auto env_rows = [&](const std::optional<std::string>& v, Names names) {
    if (!absolute(v)) return;
    for (auto n : names) add_secret(std::filesystem::path(*v) / n, kCreds, true);
  };
  env_rows(env.xdg_config_home, {"gcloud", "gh", "google-chrome", "chromium", "BraveSoftware", "microsoft-edge",
                                 "1Password", "Bitwarden", "KeePassXC", "keepassxc"});
  env_rows(env.appdata, {"Mozilla", "1Password", "Bitwarden", "Opera Software"});
  env_rows(env.localappdata,
           {"Google/Chrome", "Chromium", "Microsoft/Edge", "BraveSoftware", "Mozilla", "1Password", "Bitwarden"});

  // named_folders
  if (home) {
    auto named = [&](std::string_view base, Names fragments, std::string_view reason) {
      auto folder = canon.loose(*home / base).path;
      for (auto f : fragments) {
        p.named_folders.push_back({folder, f, reason, path_compare_key(folder.string()), path_compare_key(f)});
      }
    };
    constexpr std::string_view pm = "password-manager data";
    constexpr std::string_view chat = "private messages, notes or a chat app's data";
    named("Library/Group Containers", {"1password", "agilebits", "bitwarden"}, pm);
    named("Library/Containers", {"1password", "agilebits", "bitwarden", "keepass"}, pm);
    named("AppData/Local/Packages", {"1password", "bitwarden", "keepass"}, pm);
    named("Library/Group Containers", {"notes", "telegram", "signal", "whatsapp", "slack"}, chat);
    named("Library/Containers", {"notes", "telegram", "signal", "whatsapp", "slack", "discord"}, chat);
    named("AppData/Local/Packages", {"telegram", "signal", "whatsapp", "slack"}, chat);
  }
  return p;
}

std::optional<std::string_view> ProtectedPaths::secret_refusal(std::string_view key) const {
  for (const auto& r : secret_locations) {
    if (row_matches(r, key)) return r.reason;
  }
  for (const auto& n : named_folders) {
    if (key.size() > n.key.size() && key.starts_with(n.key) && key[n.key.size()] == '/') {
      std::string_view rest = key.substr(n.key.size() + 1);
      std::string_view component = rest.substr(0, rest.find('/'));
      if (component.find(n.fragment_key) != std::string_view::npos) return n.reason;
    }
  }
  return protected_file_kind(key);
}

std::optional<std::string_view> ProtectedPaths::read_refusal(const std::filesystem::path& path) const {
  LoosePath l = canonicalize_loose(path);
  for (const auto& m : l.missing) {
    if (looks_like_short_name(m)) return kShortName;
  }
  std::string key = path_compare_key(l.path.string());
  if (is_volume_key(key)) return kVol;
  return secret_refusal(key);
}

// A write moves its file over the last name: the folder is resolved, the
// name is not, so a link there is judged where it stands.
WriteVerdict ProtectedPaths::write_refusal(const std::filesystem::path& path) const {
  std::string key = path_compare_key(canonicalize_destination(path).path.string());
  auto parent = path.parent_path();
  auto name = path.filename();
  std::optional<std::string> parent_key;
  std::error_code ec;
  // The parent matters only for a name that may be taken for the program's.
  if (names_program(name) && std::filesystem::exists(parent, ec)) {
    auto canon = std::filesystem::canonical(parent, ec);
    if (!ec) parent_key = path_compare_key(canon.string());
  }
  return write_verdict(key, name, parent_key);
}

WriteVerdict ProtectedPaths::write_verdict(std::string_view key, const std::filesystem::path& name,
                                           const std::optional<std::string>& parent_key) const {
  if (is_volume_key(key)) return {WriteKind::protected_, kVol};
  for (const auto& r : own_files) {
    if (row_matches(r, key)) return {WriteKind::protected_, r.reason};
  }
  if (parent_key && names_program(name)) {
    for (const auto& d : program_dirs) {
      if (d.key == *parent_key) return {WriteKind::protected_, kProgram};
    }
  }
  for (const auto& r : startup_files) {
    if (row_matches(r, key)) return {WriteKind::runs_code, r.reason};
  }
  if (auto s = secret_refusal(key)) return {WriteKind::protected_, *s};
  return {};
}

std::optional<FolderChecks::Resolved> FolderChecks::resolve(const std::filesystem::path& path) {
  auto name = path.filename();
  if (!path.is_absolute() || name.empty() || name == "." || name == "..") return std::nullopt;
  // A link as the last component resolves elsewhere.
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists ? S_ISLNK(st.st_mode) : errno != ENOENT) return std::nullopt;
  auto parent = path.parent_path();
  if (!last_ || parent != last_parent_) {
    Folder f;
    LoosePath l = canonicalize_loose(parent);
    f.loose = std::move(l.path);
    f.missing = std::move(l.missing);
    std::error_code ec;
    if (std::filesystem::exists(parent, ec)) {
      auto canon = std::filesystem::canonical(parent, ec);
      if (!ec) f.exists_key = path_compare_key(canon.string());
    }
    last_parent_ = std::move(parent);
    last_ = std::move(f);
  }
  // An existing name in a folder that could not be resolved is left to the
  // whole rule.
  if (exists && !last_->missing.empty()) return std::nullopt;
  return Resolved{&*last_, exists};
}

// canonicalize_loose of a missing or non-link last name is the resolved
// folder and the name; a missing name is one more missing component.
std::optional<std::string_view> FolderChecks::read_refusal(const std::filesystem::path& path) {
  auto r = resolve(path);
  if (!r) return list_.read_refusal(path);
  auto name = path.filename().string();
  if (!r->exists && looks_like_short_name(name)) return kShortName;
  for (const auto& m : r->folder->missing) {
    if (looks_like_short_name(m)) return kShortName;
  }
  std::string key = path_compare_key((r->folder->loose / name).string());
  if (is_volume_key(key)) return kVol;
  return list_.secret_refusal(key);
}

WriteVerdict FolderChecks::write_refusal(const std::filesystem::path& path) {
  auto r = resolve(path);
  if (!r) return list_.write_refusal(path);
  auto name = path.filename();
  std::string key = path_compare_key((r->folder->loose / name).string());
  return list_.write_verdict(key, name, names_program(name) ? r->folder->exists_key : std::nullopt);
}

WriteVerdict ProtectedPaths::tree_write_refusal(const std::filesystem::path& path) const {
  WriteVerdict v = write_refusal(path);
  if (v.kind != WriteKind::none) return v;
  std::string key = path_compare_key(canonicalize_destination(path).path.string());
  auto within = [&](const ProtectedRow& r) { return inside(r.key, key) || inside(r.name_key, key); };
  for (const auto& r : own_files) {
    if (within(r)) return {WriteKind::protected_, r.reason};
  }
  for (const auto& r : program_dirs) {
    if (within(r)) return {WriteKind::protected_, kProgram};
  }
  for (const auto& r : startup_files) {
    if (within(r)) return {WriteKind::runs_code, r.reason};
  }
  for (const auto& r : secret_locations) {
    if (within(r)) return {WriteKind::protected_, r.reason};
  }
  return {};
}

}  // namespace j8::protect
