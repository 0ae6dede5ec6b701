/*
 * Builds the ordered list of removal steps and carries it out. plan_steps derives the steps from
 * the Context, build_plan narrows them for a root run, and run_plan takes them in order:
 * path_refusal, then step_present, then the rights check, then run_action. dry_run_text shares
 * step_present but not run_action, so it lists steps without doing them. Programs, sign-in,
 * keystore and daemon are reached through System, while files are removed here directly. A failing
 * step becomes a Result and the later steps still run.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "j8/commands/uninstall.hpp"
#include "base/text/ascii.hpp"
#include "platform/firewall_commands.hpp"
#include "platform/polkit.hpp"

namespace j8::commands::uninstall {
namespace {

namespace bj = boost::json;

using platform::kNftTable;
// The polkit action file as scripts/install-deps installs it, below the root.
const std::string kPolkitAction = std::string(platform::kPresenceActionFile).substr(1);

// plan_steps goes through these in each unit folder: it stops the unit, then removes its file and
// its enable link.
const std::vector<std::string> kUnits = {"j8d.service", "j8-server.service", "j8code.service",
                                         "j8-stream-host.service"};

// Step is filled by position: label, only_if_exists, probe, action. needs_admin and failure_ok
// keep their false defaults, and callers set them afterwards where needed.
Step command_step(std::string label, std::string program, std::vector<std::string> args) {
  return Step{std::move(label), std::nullopt, std::nullopt, Run{std::move(program), std::move(args)}};
}
Step path_step(std::string label, Action a) { return Step{std::move(label), std::nullopt, std::nullopt, std::move(a)}; }

// lstat looks at the entry and not at its target, so a dangling link still counts as present and
// gets removed.
bool exists_itself(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
bool is_link(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether `inner` starts with `outer`, component by component.
bool starts_with(const stdfs::path& inner, const stdfs::path& outer) {
  // Whole components are compared, so /home/anna does not start with /home/ann. Equal paths do
  // start with each other, and callers that want "strictly below" must test for that separately.
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  return a == b || (starts_with(a, b) && starts_with(b, a));
}

// Removed, nothing there, or the error.
std::variant<bool, std::string> remove_path(const stdfs::path& p) {
  // The bool is true for removed and false for nothing there. lstat keeps a link to a folder out
  // of the folder branch, so the recursion does not leave the tree through a link.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    // The entry may have gone since step_present looked, and that is not an error.
    if (errno == ENOENT) return false;
    return std::string(std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    // The names are collected first because it is unspecified whether a directory iterator notices
    // entries removed while it is open.
    std::vector<stdfs::path> entries;
    for (const auto& e : stdfs::directory_iterator(p, ec)) entries.push_back(e.path());
    if (ec) return ec.message();
    for (const auto& e : entries) {
      auto r = remove_path(e);
      // The first error ends the work on this folder and is passed up. What was already deleted
      // stays deleted, so a later run continues from there.
      if (auto* err = std::get_if<std::string>(&r)) return *err;
    }
    // Fails if something was added to the folder after it was listed, for instance by a program
    // that is still running.
    if (::rmdir(p.c_str()) != 0) return std::string(std::strerror(errno));
    return true;
  }
  // A link goes as a link: what it points to stays.
  if (::unlink(p.c_str()) != 0) return std::string(std::strerror(errno));
  return true;
}

// Maps remove_path's three results to a Status and puts the path in front of an error.
Result remove_path_step(const std::string& label, const stdfs::path& p) {
  auto r = remove_path(p);
  if (auto* err = std::get_if<std::string>(&r)) return {label, Status::failed, fmt::format("{}: {}", p.string(), *err)};
  return {label, std::get<bool>(r) ? Status::done : Status::absent, ""};
}

// Expects that run_plan has already checked the path, the presence and the rights. Besides the
// returned Result it may add to out.notes, which uninstall_command prints after the last step.
Result run_action(const Context& c, const Step& s, const System& sys, Outcome& out) {
  const std::string& label = s.label;
  return std::visit(
      [&](const auto& a) -> Result {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, SignOut>) {
          auto [r, reason] = sys.sign_out(c.data_dir);
          // An account that still lists this computer gives done and not failed, so it does not
          // make the whole command fail. The note tells the user what is left to do there.
          switch (r) {
            case SignOutResult::no_account: return {label, Status::absent, ""};
            case SignOutResult::removed:
              out.notes.push_back("This computer was removed from your J8 account.");
              return {label, Status::done, "removed from your J8 account"};
            case SignOutResult::first_computer:
              out.notes.push_back(
                  "This is the first computer of your J8 account, which cannot be removed from the account while "
                  "other computers belong to it. Its sign-in is deleted here, but the account still lists it: remove "
                  "the other computers first, or leave it listed.");
              return {label, Status::done, "sign-in deleted here; still listed in your account (first computer)"};
            case SignOutResult::not_removed:
              out.notes.push_back(fmt::format(
                  "This computer could NOT be removed from your J8 account ({}). Its sign-in is deleted here, but the "
                  "account still lists it: remove it from another signed-in computer (Devices).",
                  reason));
              return {label, Status::done, "sign-in deleted here; the account still lists this computer"};
          }
          return {label, Status::absent, ""};
        } else if constexpr (std::is_same_v<A, Run>) {
          auto code = sys.run_command(a.program, a.args);
          if (code == 0) return {label, Status::done, ""};
          // failure_ok covers both a non-zero exit and a program that could not be run. Reported
          // as absent, the step prints no line and is not counted as failed.
          if (s.failure_ok) return {label, Status::absent, ""};
          if (code) return {label, Status::failed, fmt::format("`{}` exited with {}", a.program, *code)};
          return {label, Status::failed, fmt::format("could not run `{}`", a.program)};
        } else if constexpr (std::is_same_v<A, RemoveFile>) {
          return remove_path_step(label, a.path);
        } else if constexpr (std::is_same_v<A, RemoveLink>) {
          // A regular file of that name may be the user's own, so it is kept and reported.
          if (is_link(a.path)) return remove_path_step(label, a.path);
          return {label, Status::kept, "a file of that name is not J8's link"};
        } else if constexpr (std::is_same_v<A, RemoveCommandLink>) {
          std::error_code ec;
          // There are two ways to be J8's: the link points into program_dir, or the path leads to
          // the program now running. Anything else at ~/.local/bin/j8 is kept.
          bool ours = false;
          if (is_link(a.link)) {
            stdfs::path t = stdfs::read_symlink(a.link, ec);
            // A relative target counts from the link's own folder. ~/.local/bin/j8 pointing to
            // ../../.j8/bin/j8 normalises to ~/.j8/bin/j8, which starts with ~/.j8.
            if (!ec && t.is_relative()) t = a.link.parent_path() / t;
            if (!ec) {
              ours = starts_with(t.lexically_normal(), a.program_dir);
              // Resolves further links for the comparison with the running program. The weak form
              // also accepts a target that no longer exists.
              auto canon = stdfs::weakly_canonical(t, ec);
              if (!ours && !ec && c.current_exe) ours = same_path(canon, *c.current_exe);
            }
          } else if (c.current_exe) {
            // Not a link, so it is J8's only if it is the running program itself.
            auto canon = stdfs::weakly_canonical(a.link, ec);
            ours = !ec && same_path(canon, *c.current_exe);
          }
          if (ours) return remove_path_step(label, a.link);
          return {label, Status::kept, fmt::format("{} is not J8's program link", a.link.string())};
        } else if constexpr (std::is_same_v<A, RemoveFolder>) {
          return remove_path_step(label, a.path);
        } else if constexpr (std::is_same_v<A, EmptyFolderExcept>) {
          // If the folder is a link, the link goes and the folder behind it keeps its contents.
          if (is_link(a.path)) return remove_path_step(label, a.path);
          std::error_code ec;
          std::vector<stdfs::path> entries;
          for (const auto& e : stdfs::directory_iterator(a.path, ec)) entries.push_back(e.path());
          if (ec) return {label, Status::failed, ec.message()};
          bool kept = false;
          std::optional<std::string> failure;
          for (const auto& e : entries) {
            // Both sides are lowercased, so Config.json is kept by the entry "config.json".
            std::string name = text::ascii_lowercase(e.filename().string());
            bool keep = false;
            for (const auto& k : a.keep) keep = keep || text::ascii_lowercase(k) == name;
            if (keep) {
              kept = true;
              continue;
            }
            auto r = remove_path(e);
            // The loop goes on after an error, so as much as possible is removed. The text of the
            // last error is the one reported.
            if (auto* err = std::get_if<std::string>(&r)) failure = fmt::format("{}: {}", e.string(), *err);
          }
          // The folder itself goes when nothing was kept and nothing failed. The result of rmdir
          // is not checked and the step still counts as done.
          if (!failure && !kept) ::rmdir(a.path.c_str());
          if (failure) return {label, Status::failed, *failure};
          return {label, Status::done, kept ? "settings and logs kept" : ""};
        } else if constexpr (std::is_same_v<A, RemoveCodeFolder>) {
          if (is_link(a.path)) return remove_path_step(label, a.path);
          std::error_code ec;
          // A single entry below worktrees is enough to keep that folder. If worktrees is missing
          // or empty, the whole folder is removed.
          bool worktrees = false;
          for (const auto& e : stdfs::directory_iterator(a.path / "worktrees", ec)) {
            (void)e;
            worktrees = true;
          }
          if (ec || !worktrees) return remove_path_step(label, a.path);
          std::optional<std::string> failure;
          for (const auto& e : stdfs::directory_iterator(a.path, ec)) {
            if (e.path().filename() == "worktrees") continue;
            auto r = remove_path(e.path());
            if (auto* err = std::get_if<std::string>(&r)) failure = fmt::format("{}: {}", e.path().string(), *err);
          }
          // Added even when a removal failed, because the worktrees stay either way.
          out.notes.push_back(fmt::format(
              "{} was kept: it holds git worktrees from Z8 Ozez threads that may have work that is not merged "
              "anywhere else. Delete that folder yourself when you are sure.",
              a.path.string()));
          if (failure) return {label, Status::failed, *failure};
          return {label, Status::done, "everything except worktrees"};
        } else if constexpr (std::is_same_v<A, StopDaemon>) {
          // A System without stop_daemon, as in the tests, has no daemon to stop.
          if (!sys.stop_daemon) return {label, Status::absent, ""};
          DaemonStop d = sys.stop_daemon(c.daemon_port);
          switch (d.outcome) {
            case DaemonStop::Outcome::none_running: return {label, Status::absent, ""};
            case DaemonStop::Outcome::stopped: return {label, Status::done, d.text};
            case DaemonStop::Outcome::not_ours: return {label, Status::kept, d.text};
            case DaemonStop::Outcome::still_running: return {label, Status::failed, d.text};
          }
          return {label, Status::absent, ""};
        } else if constexpr (std::is_same_v<A, RemoveEmptyFolders>) {
          bool removed = false;
          // rmdir stands left of the ||, so it runs for each path even after one has succeeded. It
          // refuses a folder with contents, which protects units that are not J8's.
          for (const auto& f : a.paths) removed = (!is_link(f) && ::rmdir(f.c_str()) == 0) || removed;
          return {label, removed ? Status::done : Status::absent, ""};
        } else if constexpr (std::is_same_v<A, DeleteKeystoreItem>) {
          // A successful deletion is reported as absent, for which status_line prints nothing.
          // Only an error shows up in the output.
          if (auto err = sys.delete_keystore_item(a.service, a.user)) return {label, Status::failed, *err};
          return {label, Status::absent, ""};
        } else {
          // The last branch takes whatever is left, and the assertion stops the build if a new
          // Action is added without a branch of its own.
          static_assert(std::is_same_v<A, DeleteAgentKeys>);
          std::ifstream in(a.accounts_file);
          std::stringstream ss;
          ss << in.rdbuf();
          // A missing or unreadable file leaves the text empty, which does not parse and gives no
          // ids, so the step ends as absent.
          auto ids = agent_account_ids(ss.str());
          std::vector<std::string> errors;
          for (const auto& id : ids) {
            // One key that cannot be deleted does not stop the others; the errors are joined with
            // "; ".
            if (auto err = sys.delete_keystore_item("j8-agent-account", id)) errors.push_back(*err);
          }
          if (!errors.empty()) {
            std::string joined;
            for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
            return {label, Status::failed, joined};
          }
          if (ids.empty()) return {label, Status::absent, ""};
          return {label, Status::done, fmt::format("{} key(s)", ids.size())};
        }
      },
      s.action);
}

// An empty string means print nothing, and run_plan relies on that for absent steps. The words are
// padded to one column, and the tests compare these lines literally.
std::string status_line(const Result& r) {
  switch (r.status) {
    case Status::done: return fmt::format("  done      {}{}\n", r.label, r.text.empty() ? "" : " (" + r.text + ")");
    case Status::kept: return fmt::format("  kept      {}: {}\n", r.label, r.text);
    case Status::needs_admin: return fmt::format("  skipped   {}: needs an administrator\n", r.label);
    case Status::failed: return fmt::format("  FAILED    {}: {}\n", r.label, r.text);
    case Status::absent: return "";
  }
  return "";
}

}  // namespace

// The order of the steps carries meaning: sign-out and the agent keys read files in the data
// folder and come before its removal, and units are stopped before their files go. files_only
// leaves out the account, the service manager, the daemon, the firewall and the keystore.
std::vector<Step> plan_steps(const Context& c, bool keep_data, bool files_only) {
  std::vector<Step> p;
  if (!files_only) p.push_back(path_step("sign this computer out of your J8 account", SignOut{}));
  std::vector<stdfs::path> unit_dirs = {c.home / ".config" / "systemd" / "user"};
  // The second folder is added only if config_dir is not ~/.config, as otherwise every unit step
  // would appear twice.
  if (!same_path(c.config_dir / "systemd" / "user", unit_dirs[0])) unit_dirs.push_back(c.config_dir / "systemd" / "user");
  for (const auto& d : unit_dirs) {
    if (!files_only) {
      for (const auto& u : kUnits) {
        Step s = command_step(fmt::format("stop {}", u), "systemctl", {"--user", "disable", "--now", u});
        // Ties the command to the unit file, so systemctl is not called for units that were not
        // installed. failure_ok lets the plan go on when no user service manager answers.
        s.only_if_exists = d / u;
        s.failure_ok = true;
        p.push_back(std::move(s));
      }
    }
    for (const auto& u : kUnits) {
      p.push_back(path_step(fmt::format("remove {}", u), RemoveFile{d / u}));
      p.push_back(path_step(fmt::format("remove the enable link of {}", u), RemoveLink{d / "default.target.wants" / u}));
    }
    p.push_back(path_step("remove the j8-sunshine.service alias", RemoveLink{d / "j8-sunshine.service"}));
    p.push_back(path_step("remove the enable link of j8-sunshine.service",
                          RemoveLink{d / "default.target.wants" / "j8-sunshine.service"}));
  }
  if (!files_only) {
    // Placed after the unit files are removed, so that the manager drops them from its list.
    Step s = command_step("reload the user service manager", "systemctl", {"--user", "daemon-reload"});
    s.failure_ok = true;
    p.push_back(std::move(s));
    // Also one that no service manager stopped (none answered, or it runs in a terminal).
    p.push_back(path_step("stop the running j8 daemon", StopDaemon{}));
    Step table = command_step(fmt::format("remove the nftables table {}", kNftTable), "nft",
                              {"delete", "table", "inet", std::string(kNftTable)});
    // Listing the table first tells whether it exists. If the probe does not exit with 0, the step
    // counts as absent and no delete is tried.
    table.probe = Run{"nft", {"list", "table", "inet", std::string(kNftTable)}};
    table.needs_admin = true;
    p.push_back(std::move(table));
  }
  // Children come before parents, because rmdir needs an empty folder: default.target.wants, then
  // user, then systemd.
  std::vector<stdfs::path> emptied;
  for (const auto& d : unit_dirs) {
    emptied.push_back(d / "default.target.wants");
    emptied.push_back(d);
    emptied.push_back(d.parent_path());
  }
  p.push_back(path_step("remove the emptied systemd unit folders", RemoveEmptyFolders{std::move(emptied)}));
  for (std::string n : {"j8-stream-host.desktop", "j8-sunshine.desktop"}) {
    p.push_back(path_step(fmt::format("remove the {} autostart entry", n), RemoveFile{c.home / ".config" / "autostart" / n}));
  }
  for (std::string n : {"j8-stream-secret", "j8-stream-host-prestart", "j8-stream-prestart", "j8-stream-ctl", "j8-sunshine"}) {
    p.push_back(path_step(fmt::format("remove ~/.local/bin/{}", n), RemoveFile{c.home / ".local" / "bin" / n}));
  }
  for (std::string rel : {std::string(kPolkitAction), std::string("etc/modules-load.d/j8-stream.conf"),
                          std::string("etc/udev/rules.d/60-j8-stream.rules")}) {
    // `rel` must not start with a slash, since appending an absolute path would replace c.root.
    // That is why kPolkitAction has its first character cut off.
    stdfs::path full = c.root / rel;
    Step s = path_step(fmt::format("remove {}", full.string()), RemoveFile{full});
    s.needs_admin = true;
    p.push_back(std::move(s));
  }
  // Stored secrets count as data, so keep_data leaves them. files_only leaves them too, as it
  // touches nothing but files.
  if (!keep_data && !files_only) {
    for (auto [service, user] : {std::pair{"j8-stream-host", "j8admin"}, {"j8-stream-sunshine", "j8admin"},
                                 {"j8-state-integrity", "v1"}}) {
      p.push_back(path_step(fmt::format("remove the {} keystore item", service), DeleteKeystoreItem{service, user}));
    }
    // Has to stay ahead of the data folder's removal: the ids come from accounts.json, and without
    // them the keys could not be found.
    p.push_back(path_step("remove the keys of the AI accounts stored for J8", DeleteAgentKeys{c.data_dir / "accounts.json"}));
  }
  p.push_back(path_step("remove the j8 command link", RemoveCommandLink{c.home / ".local" / "bin" / "j8", c.home / ".j8"}));
  if (c.service_program) {
    // For ~/bin/j8 the two neighbours are ~/bin/.j8.prev and ~/bin/j8.old.
    const auto dir = c.service_program->parent_path();
    const auto name = c.service_program->filename().string();
    p.push_back(path_step("remove the j8 program that j8d.service started", RemoveFile{*c.service_program}));
    p.push_back(path_step("remove the build kept by the last update", RemoveFile{dir / ("." + name + ".prev")}));
    p.push_back(path_step("remove the build an update moved aside", RemoveFile{dir / (name + ".old")}));
  }
  if (c.runtime_dir) p.push_back(path_step("remove J8's runtime folder", RemoveFolder{*c.runtime_dir}));
  p.push_back(path_step("remove the V8 Edavid Ariz program", RemoveFolder{c.home / ".local" / "opt" / "j8-stream-host"}));
  p.push_back(path_step("remove the J8 Dirure viewer", RemoveFolder{c.home / ".local" / "opt" / "j8-stream-view"}));
  if (!keep_data) {
    p.push_back(path_step("remove the V8 Edavid Ariz settings and pairings", RemoveFolder{c.home / ".config" / "j8-stream-host"}));
    p.push_back(path_step("remove J8's configuration keys", RemoveFolder{c.home / ".config" / "j8"}));
    p.push_back(path_step("remove J8's data directory", RemoveFolder{c.data_dir}));
    p.push_back(path_step("remove Z8 Ozez's folder", RemoveCodeFolder{c.home / ".j8code"}));
    p.push_back(path_step("remove J8's programs and links (~/.j8)", RemoveFolder{c.home / ".j8"}));
  } else {
    // With keep_data the listed files survive and the rest of the folder goes. The j8-stream-host
    // and j8 configuration folders and ~/.j8code get no step at all here.
    p.push_back(path_step("remove J8's data except settings and logs",
                          EmptyFolderExcept{c.data_dir, {"config.json", "policy.json", "awake.json", "j8d.log",
                                                         "j8d.log.1", "audit.log"}}));
    p.push_back(path_step("remove J8's programs and links", EmptyFolderExcept{c.home / ".j8", {"server.log"}}));
  }
  return p;
}

// A normal run gets the full list, including the admin steps, so that run_plan can report them as
// skipped. A root run for another account gets the admin steps alone, and root removing its own J8
// gets everything.
std::vector<Step> build_plan(const Context& c, bool keep_data, bool files_only) {
  auto all = plan_steps(c, keep_data, files_only);
  if (!c.elevated || c.own_account) return all;
  std::vector<Step> admin;
  for (auto& s : all) {
    if (s.needs_admin) admin.push_back(std::move(s));
  }
  return admin;
}

// run_plan applies path_refusal to the path returned here, so a new Action that deletes a path
// must be added or it would go unchecked. RemoveEmptyFolders gives null and relies on rmdir
// refusing folders with contents.
const stdfs::path* step_path(const Step& s) {
  return std::visit(
      [](const auto& a) -> const stdfs::path* {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, RemoveFile> || std::is_same_v<A, RemoveLink> ||
                      std::is_same_v<A, RemoveFolder> || std::is_same_v<A, EmptyFolderExcept> ||
                      std::is_same_v<A, RemoveCodeFolder>) {
          return &a.path;
        } else if constexpr (std::is_same_v<A, RemoveCommandLink>) {
          return &a.link;
        } else {
          return nullptr;
        }
      },
      s.action);
}

// Whether the step has something to do right now. run_plan asks just before each step, so the
// answer includes what earlier steps changed.
bool step_present(const Step& s, const System& sys, const Context& c) {
  if (s.only_if_exists && !exists_itself(*s.only_if_exists)) return false;
  if (const auto* p = step_path(s); p && !exists_itself(*p)) return false;
  if (std::holds_alternative<SignOut>(s.action) && !sys.is_signed_in(c.data_dir)) return false;
  if (std::holds_alternative<StopDaemon>(s.action) && !(sys.daemon_pid && sys.daemon_pid(c.daemon_port))) return false;
  if (const auto* f = std::get_if<RemoveEmptyFolders>(&s.action)) {
    bool any = false;
    for (const auto& d : f->paths) {
      std::error_code ec;
      // One empty folder is enough. In a dry run the unit files are still in place, so folders
      // that would only become empty later are not listed.
      any = any || (!is_link(d) && stdfs::is_directory(d, ec) && stdfs::is_empty(d, ec));
    }
    if (!any) return false;
  }
  // Comes last because it starts a program, which the cheaper checks above often make unnecessary.
  if (s.probe && sys.run_command(s.probe->program, s.probe->args) != 0) return false;
  return true;
}

// Probes still run here, so they must be commands that change nothing.
std::string dry_run_text(const std::vector<Step>& steps, const System& sys, const Context& c) {
  std::string out = "J8 would be removed from this computer. Nothing is changed by --dry-run.\n";
  bool any = false;
  for (const auto& s : steps) {
    if (!step_present(s, sys, c)) continue;
    any = true;
    const auto* p = step_path(s);
    out += fmt::format("  would remove   {}{}{}\n", s.label, p ? "  " + p->string() : "",
                       s.needs_admin && !c.elevated ? "  [needs an administrator]" : "");
  }
  if (!any) out += "  (nothing of J8 was found)\n";
  return out;
}

// The first broken rule gives the answer. The general rules come before the two exact matches, so
// even the data folder must be absolute, deep enough and named for j8.
std::optional<std::string> path_refusal(const stdfs::path& p, const Context& c) {
  if (p.empty()) return "the path is empty";
  if (!p.is_absolute()) return "the path is not absolute";
  int normal = 0;
  // The root and empty parts do not count: /j8 has one component and is refused, while /opt/j8 has
  // two and goes on to the next rules.
  for (const auto& part : p) {
    if (part == "." || part == "..") return "the path contains . or ..";
    if (part != "/" && !part.empty()) ++normal;
  }
  if (normal < 2) return "the path is too close to the top of the disk";
  // Asks whether home starts with p. For home /home/a this refuses /home/a itself and would also
  // catch a parent with enough components.
  if (starts_with(c.home, p)) return "it is the home folder or one of its parents";
  // J8's polkit action is named for its action id, not j8.
  const bool polkit_action = same_path(p, c.root / kPolkitAction);
  if (text::ascii_lowercase(p.filename().string()).find("j8") == std::string::npos && !polkit_action) {
    return "its name does not mention j8";
  }
  // The data folder and the runtime folder may lie outside the roots below, so they are accepted
  // by exact match.
  if (same_path(p, c.data_dir)) return std::nullopt;
  if (c.runtime_dir && same_path(p, *c.runtime_dir)) return std::nullopt;
  std::vector<stdfs::path> roots = {c.home, c.config_dir, c.data_dir.parent_path(), c.root / "usr/share/polkit-1/actions",
                                    c.root / "etc/modules-load.d", c.root / "etc/udev/rules.d"};
  for (const auto& r : roots) {
    // The path must be strictly below a root; the root itself is not accepted.
    if (starts_with(p, r) && !same_path(p, r)) return std::nullopt;
  }
  return "it is not under a folder J8 writes to";
}

Outcome run_plan(const Context& c, const std::vector<Step>& steps, const System& sys,
                 const std::function<void(const std::string&)>& print) {
  Outcome out;
  for (const auto& s : steps) {
    Result r{s.label, Status::absent, ""};
    const auto* p = step_path(s);
    // Checked before presence, so a path that breaks the rules is reported as failed even if
    // nothing is there.
    std::optional<std::string> refused = p ? path_refusal(*p, c) : std::nullopt;
    if (refused) {
      r = {s.label, Status::failed, fmt::format("refusing to touch {}: {}", p->string(), *refused)};
    } else if (!step_present(s, sys, c)) {
      r.status = Status::absent;
    } else if (s.needs_admin && !c.elevated) {
      r.status = Status::needs_admin;
    } else {
      r = run_action(c, s, sys, out);
    }
    if (auto line = status_line(r); !line.empty()) print(line);
    // There is one result for each step, in plan order. The line is built before this because the
    // move empties r.
    out.results.push_back(std::move(r));
  }
  return out;
}

// Input that does not parse, or has another shape, gives an empty list and no error. Entries are
// judged one by one, so a bad id does not hide the good ones.
std::vector<std::string> agent_account_ids(const std::string& accounts_json) {
  std::vector<std::string> ids;
  bj::value v;
  try {
    v = bj::parse(accounts_json);
  } catch (...) {
    return ids;
  }
  const auto* o = v.if_object();
  const bj::value* list = o ? o->if_contains("accounts") : nullptr;
  if (!list || !list->is_array()) return ids;
  for (const auto& e : list->get_array()) {
    const auto* eo = e.if_object();
    const bj::value* id = eo ? eo->if_contains("id") : nullptr;
    if (!id || !id->is_string()) continue;
    std::string s(id->get_string());
    // Accepts 1 to 64 characters from letters, digits, "-", "." and "_". An id of 64 passes and
    // one of 65 is skipped, so no key is looked up under that name.
    bool ok = !s.empty() && s.size() <= 64;
    for (char ch : s) ok = ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_');
    if (ok) ids.push_back(s);
  }
  return ids;
}

}  // namespace j8::commands::uninstall
