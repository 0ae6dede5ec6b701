/*
 * Checks that the streaming host's program, folders and settings can be changed by root alone,
 * works out the one IPv4 address the host is bound to, and answers JSON request lines on a Unix
 * socket. check_host_setup has to pass first: it records the data folder and, when applying, the
 * binding, and broker requests are refused until the folder is known. Each accepted connection
 * gets its own thread, which checks the caller's uid, reads one line, dispatches it, writes one
 * answer and closes. Handlers share the host pid, the binding and a single pending pairing, each
 * behind its own mutex, and mostly pass on to the host's local web API.
 */
#include "stream-host-svc/service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fs/fd.hpp"
#include "stream-host-svc/host_client.hpp"
#include "base/process/process.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "platform/firewall_commands.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/stream_host_broker.hpp"

namespace j8::streamhost {
namespace fs = std::filesystem;

namespace {

std::string sys_error(int err) { return std::strerror(err); }

// Guards the folder below. It is empty until the start checks pass, and that emptiness is what
// makes the broker answer 503 and the log skip its file.
std::mutex data_folder_mutex;
std::optional<fs::path> data_folder;

// Written by set_host_pid and read by the broker threads. Nothing means no host is running, which
// Status reports as such and client_for_host refuses.
std::mutex host_pid_mutex;
std::optional<pid_t> host_pid;

// What an applied setup decided. The silent pairing test needs the address, and the firewall
// request needs the mode, the address and the program path.
struct HostBinding {
  BindMode bind_mode;
  Ipv4 bind_address;
  fs::path host_exe;
};
// Set at the end of check_host_setup when it applies. Readers copy what they need under the lock
// and let go before doing slow work.
std::mutex binding_mutex;
std::optional<HostBinding> host_binding;

// The whole file as UTF-8 text, or the system's error.
std::variant<std::string, std::string> read_text(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the text
  // cannot come from a file elsewhere that a link points to.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Both alternatives are strings, so only the index tells them apart: 0 is the text, 1 the error.
  // Callers have to test index() and cannot use a get by type.
  if (fd < 0) return std::variant<std::string, std::string>(std::in_place_index<1>, sys_error(errno));
  std::string out;
  char buf[4096];
  while (true) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return std::variant<std::string, std::string>(std::in_place_index<1>, sys_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(out)) return std::variant<std::string, std::string>(std::in_place_index<1>, std::string("not UTF-8 text"));
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(out));
}

// The POSIX access ACL's named entries (user 2, group 8) with their rights.
Failure check_acl(const fs::path& path, AccessRule rule) {
  unsigned char buf[4 + 8 * 64];
  auto n = ::lgetxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
  if (n < 4) return std::nullopt;  // no ACL beyond the mode bits
  // The attribute is a 4-byte header followed by 8-byte entries, little-endian: tag (2), rights
  // (2), id (4). The bytes 02 00 06 00 e8 03 00 00 are user 1000 with rights 6; 6 & 2 is set, so
  // the path is refused under every rule. With rights 4 it would be refused under AdminOnly alone.
  for (ssize_t i = 4; i + 8 <= n; i += 8) {
    unsigned tag = buf[i] | (buf[i + 1] << 8);
    unsigned perm = buf[i + 2] | (buf[i + 3] << 8);
    unsigned id = buf[i + 4] | (buf[i + 5] << 8) | (buf[i + 6] << 16) | (static_cast<unsigned>(buf[i + 7]) << 24);
    // The owner, group, mask and others entries are left to the mode test in check_stat. A named
    // entry for uid 0 is passed over because root may have access anyway. The mask is not applied
    // to the named entries, so one is judged by the rights it lists.
    if ((tag != 2 && tag != 8) || (tag == 2 && id == 0)) continue;
    auto who = fmt::format("{} {}", tag == 2 ? "user" : "group", id);
    if (perm & 2) return fmt::format("{}: the ACL lets {} change it", path.string(), who);
    if (rule == AccessRule::AdminOnly && perm) return fmt::format("{}: the ACL gives {} access; only root may", path.string(), who);
  }
  return std::nullopt;
}

// Expects the result of a call that does not follow links, or the link test could not see one.
// AdminWritable and AdminOrServiceWritable come out the same here; only AdminOnly adds tests.
Failure check_stat(const fs::path& path, const struct stat& st, AccessRule rule) {
  auto p = path.string();
  if (S_ISLNK(st.st_mode)) return p + " is a junction or symbolic link";
  if (st.st_uid != 0) return fmt::format("{}: owned by uid {}, not root", p, st.st_uid);
  auto mode = st.st_mode & 07777;
  // Octal 022 is the write bit of group and others, 077 all their bits. Mode 0755 passes this
  // line, but under AdminOnly 0755 & 077 = 055 refuses it; 0775 already fails here because 0775 &
  // 022 = 020.
  if (mode & 022) return fmt::format("{}: group or others can change it (mode {:04o})", p, mode);
  if (rule == AccessRule::AdminOnly && (mode & 077))
    return fmt::format("{}: group or others have access (mode {:04o}); only root may", p, mode);
  return check_acl(path, rule);
}

}  // namespace

// ---- paths and log ----

std::variant<InstallPaths, std::string> install_paths() {
  // The install folder is wherever the running program lies, read from the kernel's link and not
  // from argv or the working folder.
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return ec.message();
  if (!exe.has_parent_path() || exe.parent_path() == exe) return std::string("no install folder");
  InstallPaths p{exe.parent_path(), "/var/lib/j8/stream-host"};
  // systemd sets STATE_DIRECTORY to a colon-separated list when a unit has several state folders.
  // Only the first is used; without the variable, or with an empty one, the default path above
  // stays.
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    std::string_view s(state);
    p.data_dir = std::string(s.substr(0, s.find(':')));
  }
  return p;
}

// The first call decides and later ones change nothing, so the folder stays the same for the life
// of the process. The return value is the folder in force, which may differ from the argument.
fs::path record_data_folder(const fs::path& dir) {
  std::lock_guard lock(data_folder_mutex);
  if (!data_folder) data_folder = dir;
  return *data_folder;
}

std::optional<fs::path> recorded_data_folder() {
  std::lock_guard lock(data_folder_mutex);
  return data_folder;
}

// Writes to the journal every time, and also to service.log once the data folder is recorded.
// Failures to write the file are dropped, so logging cannot stop the caller.
void svc_log(std::string_view level, std::string_view message) {
  int priority = level == "error" || level == "refused" ? LOG_ERR : LOG_INFO;
  // The views need not end in a null byte, hence the %.*s pairs of length and pointer. The closing
  // nullptr ends the journal's argument list and must stay last.
  sd_journal_send("MESSAGE=%.*s: %.*s", static_cast<int>(level.size()), level.data(), static_cast<int>(message.size()),
                  message.data(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=j8-stream-host-svc", nullptr);
  auto dir = recorded_data_folder();
  if (!dir) return;
  auto path = *dir / "service.log";
  struct stat st {};
  // Above 1,000,000 bytes the log becomes service.log.1, replacing the previous one, so at most
  // one older log is kept. The open below then creates a new file.
  if (::lstat(path.c_str(), &st) == 0 && st.st_size > 1'000'000) ::rename(path.c_str(), (*dir / "service.log.1").c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  auto secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto line = fmt::format("{} {}: {}\n", secs, level, message);
  // The line is built whole and appended with a single write, so that lines of threads logging at
  // the same time do not mix.
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// ---- access checks ----

Failure check_admin_only(const fs::path& path, AccessRule rule) {
  // lstat describes a link itself and not its target, which lets check_stat refuse it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path.string() + ": " + sys_error(errno);
  return check_stat(path, st, rule);
}

// Walks the folder depth first and stops at the first failure. The folder itself is tested before
// its entries, and an empty one passes.
Failure check_tree(const fs::path& folder, AccessRule rule) {
  if (auto f = check_admin_only(folder, rule)) return f;
  // The folder could have been exchanged since the test above; with O_NOFOLLOW and O_DIRECTORY the
  // open fails if it is now a link or no folder.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return folder.string() + ": " + sys_error(errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return folder.string() + ": " + sys_error(errno);
  }
  Failure result;
  while (!result) {
    // readdir returns null both at the end and on an error, and only errno tells which, so it has
    // to be zero before each call.
    errno = 0;
    auto* entry = ::readdir(dir);
    if (!entry) {
      if (errno) result = sys_error(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto path = folder / entry->d_name;
    struct stat st {};
    // Looked up relative to the open folder, so the entry is the one just listed even if the path
    // above it changes meanwhile.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = path.string() + ": " + sys_error(errno);
    } else if (S_ISDIR(st.st_mode)) {
      // The recursive call tests the subfolder's own owner and mode first, so no separate
      // check_stat is needed here.
      result = check_tree(path, rule);
    } else {
      result = check_stat(path, st, rule);
    }
  }
  ::closedir(dir);
  return result;
}

// ---- network addresses ----

namespace {

// The kernel's IPv4 default routes (/proc/net/route) and the interfaces'
// addresses (getifaddrs), as the "R"/"A" listing the picker reads.
std::string network_listing() {
  // Failures are not reported: an unreadable route table or address list just leaves its lines
  // out, and pick_lan_address judges what remains.
  std::string out;
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw, flags, refcnt, use, metric;
    if (!(in >> iface >> dest >> gw >> flags >> refcnt >> use >> metric)) continue;
    // The table gives destinations in hexadecimal, so eight zeros mark a default route. The line
    // becomes \"R index metric\"; an interface that has gone meanwhile has index 0 and is skipped.
    if (dest != "00000000") continue;
    if (auto index = ::if_nametoindex(iface.c_str())) out += fmt::format("R {} {}\n", index, metric);
  }
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (auto* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
      auto addr = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      auto mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      out += fmt::format("A {} {} {}\n", ::if_nametoindex(a->ifa_name), format_ipv4(addr), __builtin_popcount(mask));
    }
    ::freeifaddrs(list);
  }
  return out;
}

}  // namespace

// Lists IPv4 and IPv6 addresses with their prefix lengths for the silent pairing test. No
// interface is filtered out, loopback included. An empty list is returned as an error, so the
// caller never sees an empty vector.
std::variant<std::vector<InterfaceAddress>, std::string> interface_addresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "getifaddrs failed: " + sys_error(errno);
  std::vector<InterfaceAddress> out;
  // Counts bits byte by byte, so the same code serves 4-byte and 16-byte masks and the byte order
  // does not matter.
  auto bits = [](const unsigned char* p, std::size_t n) {
    int c = 0;
    for (std::size_t i = 0; i < n; ++i) c += __builtin_popcount(p[i]);
    return c;
  };
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    InterfaceAddress e;
    if (a->ifa_addr->sa_family == AF_INET) {
      e.v4 = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      e.prefix = bits(reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr), 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(e.v6.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      e.prefix = bits(reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr), 16);
    } else {
      continue;
    }
    out.push_back(e);
  }
  ::freeifaddrs(list);
  if (out.empty()) return std::string("no interface addresses");
  return out;
}

namespace {

// Asks the tailscale program for this computer's address. The folder is tested as well as the
// program, since whoever can write to the folder can exchange the file, and it would then run with
// this service's rights.
std::variant<Ipv4, std::string> tailnet_ipv4(const fs::path& workdir) {
  fs::path dir = "/usr/bin";
  if (const char* d = std::getenv("J8_STREAM_HOST_TAILSCALE_DIR"); d && *d) dir = d;
  if (auto f = check_admin_only(dir, AccessRule::AdminOrServiceWritable)) return "tailscale folder: " + *f;
  auto program = dir / "tailscale";
  if (auto f = check_admin_only(program, AccessRule::AdminOrServiceWritable)) return "tailscale: " + *f;
  process::CaptureOptions options;
  // The program is found by its full path; this fixed PATH is for whatever it starts itself.
  options.env = std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  options.cwd = workdir;
  options.timeout = std::chrono::seconds(15);
  try {
    auto r = process::run_capture({program.string(), "ip", "-4"}, options);
    if (r.timed_out) return std::string("tailscale did not answer");
    // The exit code is not consulted: an address that can be read from the output is the answer,
    // and anything else counts as no address.
    if (auto a = parse_tailnet_ip_output(r.out)) return *a;
    return std::string("no tailnet IPv4 address");
  } catch (const std::exception& e) {
    return std::string("cannot run tailscale: ") + e.what();
  }
}

}  // namespace

// ---- start checks ----

std::variant<HostSetup, std::string> check_host_setup(bool apply) {
  // Runs every test a host start needs and returns the first failure as a sentence. Without apply,
  // sunshine.conf and the recorded binding stay as they are, though the data folder is still
  // recorded and its tmp folder made.
  auto paths = install_paths();
  if (auto* f = std::get_if<std::string>(&paths)) return *f;
  auto [install, data] = std::get<InstallPaths>(paths);
  // Every folder and file below the install folder, links refused: the
  // host loads from its subfolders too.
  if (auto f = check_tree(install, AccessRule::AdminOrServiceWritable)) return *f;
  struct stat st {};
  auto host = install / std::string(host_program_name);
  // A link or a folder under the program's name is reported as missing too, because lstat does not
  // follow links and only a regular file passes.
  if (::lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fmt::format("{} is missing from {}", host_program_name, install.string());
  auto parent = data.parent_path();
  if (parent.empty() || parent == data) return std::string("no J8 folder");
  // The parent is tested because write access there is enough to rename the data folder and put
  // another in its place. Reading is allowed to others at this level; below it, AdminOnly forbids
  // that too.
  if (auto f = check_admin_only(parent, AccessRule::AdminWritable)) return *f + "; refusing to start (re-run install-windows.ps1)";
  if (auto f = check_tree(data, AccessRule::AdminOnly)) return *f + "; refusing to start (re-run install-windows.ps1)";
  // Recorded only after the tree passed, since from here on svc_log writes into the folder and the
  // broker starts to answer from it.
  record_data_folder(data);
  auto conf_path = data / "sunshine.conf";
  auto conf = read_text(conf_path);
  if (conf.index() == 1) return fmt::format("{}: {} (run install-windows.ps1)", conf_path.string(), std::get<1>(conf));
  if (auto f = check_sunshine_conf(std::get<0>(conf))) return *f;
  auto apps = read_text(data / "apps.json");
  if (apps.index() == 1) return fmt::format("apps.json: {} (run install-windows.ps1)", std::get<1>(apps));
  if (auto f = check_apps_json(std::get<0>(apps))) return *f;
  auto state = read_text(data / "sunshine_state.json");
  // A state file that cannot be read is treated as empty text, so this one message covers both
  // cases.
  if (!has_web_credentials(state.index() == 0 ? std::get<0>(state) : std::string()))
    return std::string("no web UI credentials in sunshine_state.json (run install-windows.ps1)");
  auto pw = read_text(data / "admin.pw");
  if (pw.index() == 1 || !has_broker_credential(std::get<0>(pw))) return std::string("no broker credential admin.pw (run install-windows.ps1)");
  std::optional<std::string> mode_text;
  // Only a file that is really absent leaves the mode text unset. Any other lstat error still goes
  // to read_text, so it ends in a refusal and is not taken for a missing file.
  if (::lstat((data / "bind-mode").c_str(), &st) == 0 || errno != ENOENT) {
    auto m = read_text(data / "bind-mode");
    if (m.index() == 1) return "bind-mode: " + std::get<1>(m);
    mode_text = std::get<0>(m);
  }
  auto mode = parse_bind_mode(mode_text);
  if (auto* f = std::get_if<std::string>(&mode)) return *f;
  auto bind_mode = std::get<BindMode>(mode);
  Ipv4 address = 0;
  if (bind_mode == BindMode::Direct) {
    auto lan = pick_lan_address(network_listing());
    if (auto* f = std::get_if<std::string>(&lan)) return *f;
    address = std::get<LanAddress>(lan).address;
    // Checked again although the picker chose it, because this address is written to the
    // configuration and used for the firewall rules. The other branch does the same with the
    // tailnet range.
    if (!in_lan_range(address)) return format_ipv4(address) + " is not an allowed stream bind address";
  } else {
    auto t = tailnet_ipv4(install);
    if (auto* f = std::get_if<std::string>(&t)) return *f;
    address = std::get<Ipv4>(t);
    if (!in_tailnet_range(address)) return format_ipv4(address) + " is not an allowed stream bind address";
  }
  if (apply) {
    auto bound = conf_bind_address(std::get<0>(conf), bind_mode);
    // The file is rewritten only when its address is unusable, absent or different; an unset
    // optional compares unequal to any address. Repeated starts on the same address leave the file
    // alone.
    if (!bound.usable || bound.address != address) {
      std::ofstream out(conf_path, std::ios::binary | std::ios::trunc);
      out << set_conf_bind_address(std::get<0>(conf), address);
      out.flush();
      if (!out) return "cannot update bind_address: " + sys_error(errno);
    }
  }
  // The host's temporary folder, root's alone like the rest of the tree.
  ::mkdir((data / "tmp").c_str(), 0700);
  HostSetup setup{install, data, conf_path, address, bind_mode};
  if (apply) {
    // Published last, so the broker threads see a binding only after every check has passed and
    // the configuration names the same address.
    std::lock_guard lock(binding_mutex);
    host_binding = HostBinding{bind_mode, address, host};
  }
  return setup;
}

// ---- stream flag ----

std::variant<std::string, std::string> parse_stream_flag(std::string_view text) {
  using R = std::variant<std::string, std::string>;
  // Accepts one exact line and returns its account id: \"j8-stream-enabled v1 account=ab-1\" gives
  // \"ab-1\". Index 0 is the id, index 1 the error, as in read_text.
  if (text.size() > 256) return R(std::in_place_index<1>, "stream flag too large");
  // At most one line end is removed. A second one stays in the id, where the character test
  // refuses it.
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  else if (text.ends_with("\n")) text.remove_suffix(1);
  constexpr std::string_view prefix = "j8-stream-enabled v1 account=";
  if (!text.starts_with(prefix)) return R(std::in_place_index<1>, "malformed stream flag");
  auto id = text.substr(prefix.size());
  bool ok = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
  if (!ok) return R(std::in_place_index<1>, "bad account id in stream flag");
  return R(std::in_place_index<0>, std::string(id));
}

// Tests and reads the flag afresh on every call, so removing or changing the file takes effect at
// the next request. A missing flag is an error here, which callers treat as not enabled.
std::variant<std::string, std::string> read_stream_flag_checked() {
  using R = std::variant<std::string, std::string>;
  auto dir = recorded_data_folder();
  if (!dir) return R(std::in_place_index<1>, "no data folder");
  auto path = *dir / "stream-enabled.flag";
  if (auto f = check_admin_only(*dir, AccessRule::AdminOnly)) return R(std::in_place_index<1>, *f);
  if (auto f = check_admin_only(path, AccessRule::AdminOnly)) return R(std::in_place_index<1>, *f);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return R(std::in_place_index<1>, sys_error(errno));
  // Type and size are tested before the open, so a pipe or device is not read and a large file is
  // not loaded.
  if (!S_ISREG(st.st_mode) || st.st_size > 256) return R(std::in_place_index<1>, "stream flag is not a small regular file");
  auto t = read_text(path);
  if (t.index() == 1) return R(std::in_place_index<1>, std::get<1>(t));
  return parse_stream_flag(std::get<0>(t));
}

// Must be called with nothing when the host ends, or the broker would go on addressing a process
// that is gone.
void set_host_pid(std::optional<pid_t> pid) {
  std::lock_guard lock(host_pid_mutex);
  host_pid = pid;
}

// ---- broker operations ----

namespace {

// For refusals worth a log line. Plain answers such as 404 or an unpacked 403 go through
// broker_answer and are not logged.
std::string refuse(unsigned status, std::string_view message) {
  svc_log("refused", fmt::format("broker: {}", message));
  return broker_error_answer(status, message);
}

// Admits at most max_ calls in a sliding window of window_ seconds. With 4 and 600, calls at 0,
// 100, 200 and 300 s pass and one at 400 s fails; at 600 s the first has aged out (600 - 0 >= 600)
// and a call passes again.
class RateLimiter {
 public:
  RateLimiter(std::size_t max, long long window) : max_(max), window_(window) {}
  bool admit() {
    auto now = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::lock_guard lock(mutex_);
    // An entry stamped later than now, after the clock was set back, counts as age 0 and is kept.
    std::erase_if(times_, [&](long long t) { return std::max(0LL, now - t) >= window_; });
    // A refused call is not recorded, so retrying does not lengthen the wait.
    if (times_.size() >= max_) return false;
    times_.push_back(now);
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<long long> times_;
  std::size_t max_;
  long long window_;
};

// Each pair is a number of calls and a window in seconds. The counts are for the whole service and
// not for each caller.
struct BrokerLimits {
  RateLimiter pairing{4, 600}, unpair{10, 3600}, firewall{30, 3600}, stop{30, 600};
};
BrokerLimits& limits() {
  static BrokerLimits l;
  return l;
}

// Makes a client for the host's web API, or says why not. The permissions of the folder, the
// password file and the configuration are tested again on each call, since they may have changed
// after the start checks.
std::variant<HostWebClient, std::string> client_for_host() {
  std::optional<pid_t> pid;
  {
    // The pid is copied and the lock released at once, so a slow request to the host does not hold
    // up set_host_pid.
    std::lock_guard lock(host_pid_mutex);
    pid = host_pid;
  }
  auto data = recorded_data_folder();
  if (!data) return std::string("the service has not passed its start checks yet");
  for (const auto& p : {*data, *data / "admin.pw", *data / "sunshine.conf"})
    if (auto f = check_admin_only(p, AccessRule::AdminOnly)) return *f;
  if (!pid) return std::string("the host is not running");
  return host_api_client(*pid, *data);
}

std::array<std::uint8_t, 16> random16() {
  std::array<std::uint8_t, 16> out{};
  // A short result counts as a failure, so no token is made from partly zero bytes. The exception
  // reaches broker_handle, which answers 500.
  if (::getrandom(out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) throw std::runtime_error("getrandom failed");
  return out;
}

// What pair_finish needs from the begin step. name is the name to save, already cleaned; decision
// is shared with the thread that asks the question, which may outlive this entry.
struct PendingPairing {
  std::string token, pairing_id, code, name;
  std::shared_ptr<ConsoleDecision> decision;
};
// There is one slot: a later pairing replaces the earlier one, whose token then gets 404.
std::mutex pending_mutex;
std::optional<PendingPairing> pending;

// A root service has no supported way to put a question on the console
// user's desktop: the question is never shown and the answer is no.
void ask_console_user(const std::string& message, const std::shared_ptr<ConsoleDecision>& decision) {
  (void)message;
  svc_log("info", "pairing dialog in session seat0: no / timeout / not shown (ok=0 response=0 error=95)");
  decision->set(ConsoleAnswer::No);
}

}  // namespace

// True while a question is open. host_pair sets it before calling start_console_question, which is
// responsible for clearing it.
std::atomic<bool> confirmation_showing{false};

// Runs the question on a thread made by start_thread. The caller must already have set
// confirmation_showing; the flag is cleared when the question ends or when no thread could be
// started.
void start_console_question(std::string message, std::shared_ptr<ConsoleDecision> decision,
                            const std::function<void(std::function<void()>)>& start_thread) {
  try {
    start_thread([message = std::move(message), decision = std::move(decision)] {
      // Cleared however the question ends, or every later pairing would be
      // refused until a restart.
      struct Clear {
        ~Clear() { confirmation_showing.store(false); }
      } clear;
      ask_console_user(message, decision);
    });
  } catch (...) {
    // If the thread did not start, the lambda never ran and its Clear object never existed, so the
    // flag is cleared here before the error goes on.
    confirmation_showing.store(false);
    throw;
  }
}

namespace {

void start_detached(std::function<void()> f) { std::thread(std::move(f)).detach(); }

std::string relay(const std::optional<HostAnswer>& a) { return relay_host_answer(a); }

// First half of a pairing: finds the request on the host, settles whether it needs the console's
// consent, and stores a PendingPairing. The answer carries the token that pair_finish must bring
// back. The attempt is counted before anything else, so failed ones use up the limit too.
std::string host_pair(const BrokerRequest& r) {
  if (!limits().pairing.admit()) return refuse(429, "too many pairing attempts; wait a few minutes");
  auto c = client_for_host();
  if (auto* f = std::get_if<std::string>(&c)) return refuse(503, *f);
  auto& client = std::get<HostWebClient>(c);
  auto pins = client.get("/api/pin");
  // No answer from the host is treated like an unreadable one and gives 503, while a readable list
  // without this id gives 404.
  auto lookup = pins ? find_host_pairing(pins->body, r.pairing_id) : HostPairingLookup::NotJson;
  if (lookup.index() == 1 && std::get<HostPairingLookup>(lookup) == HostPairingLookup::NotJson)
    return refuse(503, "cannot read the pending pairing requests from the host");
  if (lookup.index() == 1) return broker_answer(404, nullptr);
  const auto& found = std::get<HostPairingRequest>(lookup);
  const auto& device_name = found.device_name;
  const auto& unique_id = found.unique_id;
  const auto& raw_address = found.raw_address;
  // The cleaned address is for display only; the silent pairing test below gets the raw text.
  auto shown_address = clean_device_name(raw_address);
  // A name in the request takes precedence over the one the device gave. Both are cleaned, because
  // the result goes into the log, the message and the host's records.
  auto saved = clean_device_name(r.name ? *r.name : device_name);
  bool silent = false;
  if (r.silent) {
    auto flag = read_stream_flag_checked();
    std::optional<Ipv4> bind;
    {
      std::lock_guard lock(binding_mutex);
      if (host_binding) bind = host_binding->bind_address;
    }
    // The facts hold views into r and found, which both outlive this block. A flag that failed its
    // checks is passed as no account.
    SilentPairingFacts facts{r.account_id, r.client_id, unique_id, raw_address,
                             flag.index() == 0 ? std::optional<std::string>(std::get<0>(flag)) : std::nullopt, bind,
                             interface_addresses()};
    auto reason = silent_pairing_refusal(facts);
    // A refused silent request is not an error; it goes on as an ordinary one that needs a yes
    // from the console.
    if (reason) svc_log("info", "silent pairing not allowed (" + *reason + "); falling back to the dialog");
    silent = !reason;
  }
  // exchange sets the flag and tests it in one step, so of two simultaneous requests only one goes
  // on. A silent pairing stops at the first operand and does not touch the flag.
  if (!silent && confirmation_showing.exchange(true)) return refuse(409, "another pairing confirmation is already waiting on the PC");
  std::lock_guard lock(pending_mutex);
  auto token = hex_lower(random16());
  // Only the first four bytes are used: 39 30 00 00 is 12345 little-endian, and modulo 10,000 that
  // gives 2345.
  auto code_bytes = random16();
  auto code = confirmation_code(std::span<const std::uint8_t, 4>(code_bytes.data(), 4));
  auto decision = std::make_shared<ConsoleDecision>();
  boost::json::object answer{{"token", token}, {"code", code}, {"name", device_name}, {"address", shown_address}, {"uniqueid", unique_id}};
  if (silent) {
    svc_log("info", "silent pairing approved by the stream-enabled flag: client \"" + saved + "\" (no dialog)");
    // Set without the decision's lock, as no other thread can reach the object before it is stored
    // in pending below.
    decision->answer = ConsoleAnswer::Yes;
    answer["silent"] = true;
  } else {
    auto message = "A device asked to pair with this PC. If you allow it, it can see and control everything on this PC, including "
                   "administrator windows and UAC prompts.\n\nDevice name (set by the device): " + device_name + "\nFrom address: " +
                   shown_address + "\nSaved as: " + saved + "\n\nConfirmation code: " + code +
                   "\n\nChoose Yes only if J8 shows this same code for the pairing you just started. If you did not start a pairing, choose No.";
    start_console_question(std::move(message), decision, start_detached);
  }
  pending = PendingPairing{token, r.pairing_id, code, saved, decision};
  return broker_answer(200, answer);
}

// Second half of a pairing: trades the token for the console's answer and, on a yes, sends the PIN
// to the host. A wrong token leaves the pending pairing in place.
std::string pair_finish(const BrokerRequest& r) {
  std::optional<PendingPairing> taken;
  {
    std::lock_guard lock(pending_mutex);
    if (!pending || pending->token.size() != r.token.size() || !std::equal(pending->token.begin(), pending->token.end(), r.token.begin()))
      return broker_answer(404, nullptr);
    // Taken out before the wait, so a token works once and a new pairing can begin meanwhile.
    // Moving from an optional leaves it engaged, so the reset is what really empties the slot.
    taken = std::move(pending);
    pending.reset();
  }
  ConsoleAnswer a;
  {
    std::unique_lock lock(taken->decision->mutex);
    // Without an answer in 75 s the value is still Pending, which the test below treats like a no.
    // The predicate also covers an answer given before the wait began.
    taken->decision->cv.wait_for(lock, std::chrono::seconds(75), [&] { return taken->decision->answer != ConsoleAnswer::Pending; });
    a = taken->decision->answer;
  }
  if (a != ConsoleAnswer::Yes) return broker_answer(403, boost::json::object{{"denied", true}, {"code", taken->code}});
  auto c = client_for_host();
  if (auto* f = std::get_if<std::string>(&c)) return refuse(503, *f);
  boost::json::value body = {{"pairing_id", taken->pairing_id}, {"pin", r.pin}, {"name", taken->name}};
  return relay(std::get<HostWebClient>(c).post("/api/pin", &body));
}

}  // namespace

// The LAN rules as one nftables table, by the system's own nft (the plan's
// two rules: the ports of the bind address open to the sources only), then
// the sources file. One application at a time.
Failure apply_lan_firewall(const HostBinding& binding, const fs::path& data, const std::vector<Ipv4>& sources) {
  // Held over both nft and the file, so two requests cannot leave the table with one list of
  // sources and the file with the other.
  static std::mutex apply_mutex;
  std::lock_guard lock(apply_mutex);
  auto plan = lan_firewall_plan(binding.host_exe.string(), binding.bind_address, sources);
  std::vector<platform::NftPortRule> rules;
  for (const auto& rule : plan) rules.push_back({rule.protocol == "TCP" ? "tcp" : "udp", rule.local_ports});
  std::vector<std::string> from;
  for (auto a : sources) from.push_back(format_ipv4(a));
  auto script = platform::stream_lan_nft_script(format_ipv4(binding.bind_address), from, rules);
  process::CaptureResult ran;
  try {
    // The script goes in through standard input (\"-f -\"), so no temporary file is needed.
    ran = process::run_capture({"/usr/sbin/nft", "-f", "-"}, {.stdin_data = script, .timeout = std::chrono::seconds(20)});
  } catch (const std::exception& e) {
    return std::string("nft could not be started: ") + e.what();
  }
  // A run that ended without an exit code, for instance by a signal, counts as -1 and so as a
  // failure. The sources file is then left as it was.
  if (ran.timed_out || ran.status.code.value_or(-1) != 0)
    return fmt::format("nft could not add the firewall rules of {} (exit {})", firewall_group, ran.status.code.value_or(-1));
  std::ofstream out(data / "firewall-sources.txt", std::ios::binary | std::ios::trunc);
  out << firewall_sources_file(sources);
  if (!out.flush()) return "cannot save the allow-list: " + sys_error(errno);
  svc_log("info", fmt::format("firewall: stream ports open to {} on {} (Private profile)", plan.front().remote_addresses,
                              format_ipv4(binding.bind_address)));
  return std::nullopt;
}

// Carries out one parsed request and returns the answer line without its line feed. Runs on the
// connection's own thread, so several calls can be active at once; exceptions are left to
// broker_handle.
std::string broker_dispatch(const BrokerRequest& r) {
  auto data = recorded_data_folder();
  if (!data) return refuse(503, "the service has not passed its start checks yet");
  switch (r.op) {
    case BrokerOp::Status: {
      std::optional<pid_t> pid;
      {
        std::lock_guard lock(host_pid_mutex);
        pid = host_pid;
      }
      boost::json::value exe = nullptr;
      auto paths = install_paths();
      // A path may hold any bytes, but JSON text must be UTF-8, so it is converted first. If the
      // install folder cannot be found, exe stays null and the request still succeeds.
      if (auto* p = std::get_if<InstallPaths>(&paths)) exe = text::to_valid_utf8((p->install_dir / std::string(host_program_name)).string());
      boost::json::object body{{"running", pid.has_value()}, {"pid", pid ? boost::json::value(*pid) : boost::json::value(nullptr)}, {"exe", exe}};
      return broker_answer(200, body);
    }
    case BrokerOp::Conf: {
      if (check_admin_only(*data, AccessRule::AdminOnly) || check_admin_only(*data / "sunshine.conf", AccessRule::AdminOnly))
        return refuse(503, "the data folder failed its permission check");
      auto t = read_text(*data / "sunshine.conf");
      boost::json::object body;
      for (auto& [k, v] : reported_conf_settings(t.index() == 0 ? std::get<0>(t) : std::string())) body[k] = v;
      return broker_answer(200, body);
    }
    case BrokerOp::StreamFlag: {
      auto flag = read_stream_flag_checked();
      // With an account in the request the flag must name that same account: a flag for \"a\"
      // gives false when asked about \"b\", but true when no account is given. A missing or
      // refused flag gives false and no error.
      bool enabled = flag.index() == 0 && (!r.has_account || std::get<0>(flag) == r.account_id);
      return broker_answer(200, boost::json::object{{"enabled", enabled}});
    }
    case BrokerOp::FirewallAllow: {
      // Counted before the mode is looked at, so requests refused for the wrong mode use up the
      // limit as well.
      if (!limits().firewall.admit()) return refuse(429, "too many firewall updates; wait");
      std::optional<HostBinding> binding;
      {
        std::lock_guard lock(binding_mutex);
        binding = host_binding;
      }
      if (!binding || binding->bind_mode != BindMode::Direct)
        return refuse(409, "the stream host is not in Direct mode; no LAN firewall rule is managed");
      if (auto f = apply_lan_firewall(*binding, *data, r.sources)) return refuse(500, *f);
      boost::json::array allowed;
      for (auto a : r.sources) allowed.emplace_back(format_ipv4(a));
      return broker_answer(200, boost::json::object{{"ok", true}, {"allowed", std::move(allowed)}, {"note", "Private network profile only"}});
    }
    case BrokerOp::ClientsUnpair: {
      if (!limits().unpair.admit()) return refuse(429, "too many unpair requests; wait");
      auto c = client_for_host();
      if (auto* f = std::get_if<std::string>(&c)) return refuse(503, *f);
      svc_log("info", "unpair requested for client " + r.uuid);
      boost::json::value body = {{"uuid", r.uuid}};
      return relay(std::get<HostWebClient>(c).post("/api/clients/unpair", &body));
    }
    case BrokerOp::AppClose: {
      if (!limits().stop.admit()) return refuse(429, "too many stop requests; wait");
      auto c = client_for_host();
      if (auto* f = std::get_if<std::string>(&c)) return refuse(503, *f);
      svc_log("info", "stop requested: closing the running app (ends the stream)");
      return relay(std::get<HostWebClient>(c).post("/api/apps/close", nullptr));
    }
    case BrokerOp::PairBegin:
      return host_pair(r);
    case BrokerOp::PairFinish:
      return pair_finish(r);
    case BrokerOp::PinList:
    case BrokerOp::ClientsList: {
      auto c = client_for_host();
      if (auto* f = std::get_if<std::string>(&c)) return refuse(503, *f);
      return relay(std::get<HostWebClient>(c).get(r.op == BrokerOp::PinList ? "/api/pin" : "/api/clients/list"));
    }
  }
  // Every BrokerOp returns from its case above; only a value outside the enumeration would get
  // here.
  return broker_answer(500, nullptr);
}

// ---- broker socket ----

namespace {

// Counts the connections being handled, at most 12 at a time. The count below allows 2 of them to
// be in PairFinish, whose long wait could otherwise take up all the places.
std::atomic<int> connection_count{0};
std::atomic<int> pair_finish_count{0};

// The connection's descriptor as the watchdogs may touch it: only under the
// lock and only while the handler has not yet given it up.
struct Connection {
  std::mutex mutex;
  int fd = -1;
};

// One thread holds every connection's deadlines: 20 s after each start,
// it cuts the connection off unless the handler has already let it go.
class Watchdogs {
 public:
  void start(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    // The thread is made at the first use and then serves every later connection. running_ is set
    // only after it started, so a failed start is tried again next time.
    if (!running_) {
      std::thread([this] { loop(); }).detach();
      running_ = true;
    }
    // The weak pointer lets a finished connection go at once; its deadline then finds nothing to
    // do. The notify wakes the loop in case it was waiting on an empty map.
    deadlines_.emplace(std::chrono::steady_clock::now() + std::chrono::seconds(20), c);
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (deadlines_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = deadlines_.begin();
      // Being woken means a deadline was added, or nothing happened, so the earliest is looked up
      // again. The iterator stays valid while waiting because only this thread erases entries.
      if (cv_.wait_until(lock, first->first) == std::cv_status::no_timeout) continue;
      auto now = std::chrono::steady_clock::now();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        if (auto c = deadlines_.begin()->second.lock()) {
          std::lock_guard conn(c->mutex);
          // shutdown and not close: it makes a blocked recv or send in the handler return, and the
          // handler then closes the descriptor itself. Closing here would free the number while
          // the handler still uses it.
          if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
        }
        deadlines_.erase(deadlines_.begin());
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = false;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Connection>> deadlines_;
};

void start_watchdog(const std::shared_ptr<Connection>& c) {
  // Not destroyed at exit, because its detached thread goes on using the mutex and the map until
  // the process ends.
  static Watchdogs* watchdogs = new Watchdogs;
  watchdogs->start(c);
}

// The uids listed in broker.users, one decimal uid a line.
std::variant<std::vector<uid_t>, std::string> read_broker_users(const fs::path& path) {
  // One bad line refuses the whole list, and so does a list without any uid. Blank lines and lines
  // starting with # are skipped.
  auto t = read_text(path);
  if (t.index() == 1) return std::get<1>(t);
  std::vector<uid_t> out;
  std::string_view rest = std::get<0>(t);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = text::trim_white_space(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // Ten digits at most keep stoull from overflowing. The largest uid taken is 4294967294, since
    // 4294967295 is -1 as a uid_t, the value that stands for no user.
    bool digits = line.size() <= 10 && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto v = digits ? std::stoull(std::string(line)) : 0ull;
    if (!digits || v > 0xfffffffeull) return "not a user id: " + std::string(line);
    out.push_back(static_cast<uid_t>(v));
  }
  if (out.empty()) return std::string("no users listed");
  return out;
}

// Whether the caller's uid is listed; the files are taken afresh for every
// connection, so a change to the list applies from the next one on.
bool caller_allowed(int fd) {
  auto paths = install_paths();
  if (auto* f = std::get_if<std::string>(&paths)) {
    svc_log("error", "broker: cannot resolve the install paths (" + *f + "); socket not offered");
    return false;
  }
  auto data = std::get<InstallPaths>(paths).data_dir;
  auto users_path = data / "broker.users";
  // Each later step runs only while f is empty, so the first failure is the one logged, and the
  // list is not read unless the folder and file passed.
  Failure f = check_admin_only(data, AccessRule::AdminOnly);
  if (!f) f = check_admin_only(users_path, AccessRule::AdminOnly);
  std::vector<uid_t> users;
  if (!f) {
    auto u = read_broker_users(users_path);
    if (auto* e = std::get_if<std::string>(&u)) f = *e;
    else users = std::get<std::vector<uid_t>>(u);
  }
  if (f) {
    svc_log("refused", "broker socket not offered: " + *f);
    return false;
  }
  auto peer = platform::peer_credentials(fd);
  // The uid comes from the kernel and not from the request. If it cannot be had, the caller is
  // refused and logged as -1.
  if (!peer || std::find(users.begin(), users.end(), peer->uid) == users.end()) {
    svc_log("refused", fmt::format("broker: uid {} is not listed in broker.users", peer ? static_cast<long long>(peer->uid) : -1LL));
    return false;
  }
  return true;
}

}  // namespace

// Serves one connection from uid check to close and owns fd throughout. A caller who is not
// allowed, or who sends no complete line, is cut off without an answer.
void broker_handle(int fd) {
  // The count is raised first and then tested, so simultaneous arrivals cannot both take the last
  // place. Whoever finds it full takes the increment back.
  if (connection_count.fetch_add(1) >= 12) {
    connection_count.fetch_sub(1);
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<Connection>();
  conn->fd = fd;
  try {
    if (caller_allowed(fd)) {
      start_watchdog(conn);
      std::string buffer;
      bool have_line = false;
      char chunk[256];
      while (true) {
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (buffer.find('\n') != std::string::npos) {
          have_line = true;
          break;
        }
        // Tested after the search for a line feed, so the limit is not exact: 4096 bytes without
        // one still allow another read of up to 256, and a line of 4351 bytes plus its line feed
        // is accepted.
        if (buffer.size() > 4096) break;
      }
      if (have_line) {
        // Only the text before the first line feed counts; anything after it is ignored, as a
        // connection carries one request.
        auto parsed = parse_broker_request(std::string_view(buffer).substr(0, buffer.find('\n')));
        std::string answer;
        if (auto* msg = std::get_if<std::string>(&parsed)) {
          answer = broker_error_answer(400, *msg);
        } else {
          const auto& request = std::get<BrokerRequest>(parsed);
          bool finish = request.op == BrokerOp::PairFinish;
          // The count is raised only for PairFinish, because && stops at the first operand
          // otherwise. Each path that raised it lowers it once: here on refusal, or after the
          // dispatch, whose exceptions are caught so that the line is reached.
          if (finish && pair_finish_count.fetch_add(1) >= 2) {
            pair_finish_count.fetch_sub(1);
            answer = broker_answer(429, nullptr);
          } else {
            try {
              answer = broker_dispatch(request);
            } catch (...) {
              svc_log("error", "broker: a request handler panicked");
              answer = broker_answer(500, nullptr);
            }
            if (finish) pair_finish_count.fetch_sub(1);
          }
        }
        start_watchdog(conn);
        answer += '\n';
        std::size_t off = 0;
        // send may take only part of the answer, so it goes on from off. MSG_NOSIGNAL turns a
        // caller who has hung up into an error return; without it SIGPIPE could end the service.
        while (off < answer.size()) {
          auto n = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }
    }
  } catch (...) {
    svc_log("error", "broker: a connection handler panicked");
  }
  {
    // Given up under the lock before the close. Otherwise a deadline could shut down an unrelated
    // connection that had just been given the same descriptor number.
    std::lock_guard lock(conn->mutex);
    conn->fd = -1;
  }
  ::close(fd);
  connection_count.fetch_sub(1);
}

fs::path broker_socket_path() {
  fs::path dir(platform::stream_host_runtime_dir);
  // systemd's RUNTIME_DIRECTORY may also be a colon-separated list; the first folder is taken, as
  // with STATE_DIRECTORY.
  if (const char* r = std::getenv("RUNTIME_DIRECTORY"); r && *r) {
    std::string_view s(r);
    dir = std::string(s.substr(0, s.find(':')));
  }
  return dir / std::string(platform::stream_host_broker_socket_name);
}

// Sets up the listening socket and starts the accept thread, or returns why the socket is not
// offered. The runtime folder must be writable by root alone, or another user could put a
// different socket under this name.
Failure broker_start() {
  auto path = broker_socket_path();
  if (auto f = check_admin_only(path.parent_path(), AccessRule::AdminWritable)) return "broker socket not offered: " + *f;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, so a path may have 107: the >= keeps room for the closing
  // null byte, which the zeroed struct supplies.
  if (path.native().size() >= sizeof addr.sun_path) return "broker socket path too long: " + path.string();
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "broker socket: " + sys_error(errno);
  // A name in the root-only runtime folder that answers belongs to another
  // server: refuse rather than take it over; a dead one is ours to replace.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only a socket is connected to. A refused connection means its server is gone, and the name
    // is unlinked below because bind fails on one that exists; a file of another type is left
    // untouched.
    bool live = S_ISSOCK(st.st_mode) && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live || !S_ISSOCK(st.st_mode)) {
      ::close(fd);
      return "POSSIBLE SOCKET SQUATTING: " + path.string() + " is already taken; the pairing socket is NOT offered until it is free. Another process owns that name.";
    }
    ::unlink(path.c_str());
  }
  // Mode 0666 lets every local user connect, since the decision belongs to caller_allowed and its
  // uid list. Connections are accepted only after listen, by which time the mode is set.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 64) != 0) {
    auto e = sys_error(errno);
    ::close(fd);
    return "broker socket: " + e;
  }
  std::thread([fd] {
    while (true) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Errors such as running out of descriptors would come back at once, so a pause keeps the
        // loop from spinning. An interrupted call or a caller who left early is simply tried
        // again.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      try {
        // The handler thread takes over the descriptor. If no thread can be made, it is closed
        // here and the loop goes on with the next caller.
        std::thread(broker_handle, c).detach();
      } catch (...) {
        ::close(c);
        svc_log("error", "broker: the accept loop panicked; restarting it");
      }
    }
  }).detach();
  return std::nullopt;
}

}  // namespace j8::streamhost
