/*
 * Decides whether the far end of a loopback connection belongs to this account, and proves this
 * process's own account to the daemon. The checks look up the owner of the peer's socket and
 * compare its uid with the effective uid here; a quick form settles the easy answers and leaves
 * the rest to the full one. The proof is a one-byte exchange over a Unix socket that is then held
 * open. The table of live proofs is guarded by its own mutex.
 */
#include "platform/local_identity.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <cstdlib>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/log/log.hpp"

namespace j8::platform {

namespace {

constexpr std::string_view kIdentityLog = "j8::daemon::localpeer::imp::ident";

// True also when poll reports an error or hang-up, so callers must still check the descriptor
// itself. A timeout and a failed poll both give false.
bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace

std::string peer_account_text(const PeerAccount& a) {
  if (std::holds_alternative<PeerSame>(a)) return "same account";
  if (auto* r = std::get_if<PeerRefused>(&a)) return r->text;
  return std::get<PeerUnknown>(a).text;
}

// Ids start at 1 and are not reused after a removal. One pid may have several proofs at once;
// holds() stays true until the last of them is removed.
std::optional<std::uint64_t> IdentityProofTable::record(pid_t pid) {
  std::lock_guard lock(mu_);
  if (proofs_.size() >= kMaxLive) return std::nullopt;
  proofs_.push_back({++last_id_, pid});
  return last_id_;
}

void IdentityProofTable::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(proofs_, [&](const Proof& p) { return p.id == id; });
}

bool IdentityProofTable::holds(pid_t pid) const {
  std::lock_guard lock(mu_);
  return std::any_of(proofs_.begin(), proofs_.end(), [&](const Proof& p) { return p.pid == pid; });
}

std::size_t IdentityProofTable::size() const {
  std::lock_guard lock(mu_);
  return proofs_.size();
}

namespace {

std::string missing_socket_text(const platform::Ipv4Endpoint& a, const platform::Ipv4Endpoint& b) {
  return fmt::format("no socket {} -> {} in the TCP table", to_string(a), to_string(b));
}

}  // namespace

// The addresses are as the peer's socket sees them: `a` is its own end, `b` is ours. Only the uid
// decides between same and refused; the inode serves to find a process to name in the text.
PeerAccount tcp_peer_account_check(const platform::Ipv4Endpoint& a, const platform::Ipv4Endpoint& b,
                                   const IdentityProofTable* proofs) {
  std::optional<platform::SocketOwner> owner;
  try {
    owner = platform::tcp_socket_owner(a, b);
  } catch (const std::exception& e) {
    return PeerUnknown{error_chain(e)};
  }
  if (!owner) return PeerUnknown{missing_socket_text(a, b)};
  if (owner->uid == ::geteuid()) return PeerSame{};
  // The kernel names the owner outright, so a proof cannot make another
  // account this one; the table only answers for sockets without an owner.
  auto pid = platform::process_of_socket_inode(owner->inode);
  if (owner->inode == 0 && pid && proofs && proofs->holds(*pid)) return PeerSame{};
  if (pid) return PeerRefused{fmt::format("process {} runs as another account", *pid)};
  return PeerRefused{fmt::format("a process of uid {} runs as another account", owner->uid)};
}

// Asks netlink alone: sock_diag_socket_owner throws when the kernel refuses, where
// tcp_socket_owner would go on to read /proc. Another uid is left open too, since naming its
// process means walking the descriptors under /proc.
std::optional<PeerAccount> tcp_peer_account_quick(const platform::Ipv4Endpoint& a, const platform::Ipv4Endpoint& b) {
  std::optional<platform::SocketOwner> owner;
  try {
    owner = platform::sock_diag_socket_owner(a, b);
  } catch (const std::exception&) {
    return std::nullopt;  // the full check reads the text tables
  }
  if (!owner) return PeerUnknown{missing_socket_text(a, b)};
  if (owner->uid == ::geteuid()) return PeerSame{};
  return std::nullopt;  // the full check names the other process
}

std::string listener_owner_note(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string note;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int err = 0;
  socklen_t len = sizeof err;
  // A non-blocking connect normally reports EINPROGRESS. The socket turns writable on failure as
  // well as on success, so SO_ERROR has to tell which it was.
  if ((r == 0 || (errno == EINPROGRESS && wait_fd(fd, POLLOUT, 1000))) &&
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
    sockaddr_in local{}, remote{};
    socklen_t l1 = sizeof local, l2 = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &l2) == 0) {
      platform::Ipv4Endpoint me{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
      platform::Ipv4Endpoint them{ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port)};
      PeerAccount a = tcp_peer_account_check(them, me, nullptr);
      if (std::holds_alternative<PeerSame>(a)) {
        note = " (the listener belongs to this account)";
      } else if (auto* ref = std::get_if<PeerRefused>(&a)) {
        note = fmt::format(" (the listener belongs to another account on this computer: {})", ref->text);
      } else {
        note = fmt::format(" (could not tell who listens there: {})", std::get<PeerUnknown>(a).text);
      }
    }
  }
  ::close(fd);
  return note;
}

std::filesystem::path identity_socket_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty value is ignored and the per-uid directory under /tmp is used.
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "j8";
  return fmt::format("/tmp/j8-{}", ::geteuid());
}

std::filesystem::path identity_socket_path(const std::filesystem::path& dir, std::uint16_t port) {
  return dir / fmt::format("j8d-ident-{}-{}.sock", ::geteuid(), port);
}

// The account answer is judged before the pid, so a client of another account gets that reason
// even when its pid could not be read. Pid 0 counts as unread.
std::variant<pid_t, std::string> identity_verdict(bool pid_read, pid_t pid, SameAccount answer) {
  if (answer == SameAccount::other) return std::string("the client runs as another account");
  if (answer == SameAccount::unreadable) return std::string("cannot read the client's token user");
  if (!pid_read || pid == 0) return std::string("cannot read the client's process id");
  return pid;
}

// ---- client ----

bool prove_identity_to_daemon(const std::filesystem::path& socket_path, std::uint16_t port) {
  static std::mutex mu;
  static std::map<std::uint16_t, int> proven;  // the descriptors stay open for the process's life
  // Held through the connect and the wait for the reply, so concurrent callers queue and the later
  // ones find the port already proven. A failure leaves no entry, and the next call tries again.
  std::lock_guard lock(mu);
  if (proven.contains(port)) return true;
  auto fail = [](std::string_view why) {
    J8_LOG_DEBUG(kIdentityLog, "identity proof to the local daemon: {}", why);
    return false;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A length equal to the array is refused as well, as strcpy below also writes the terminating
  // null.
  if (socket_path.native().size() >= sizeof addr.sun_path) return fail("the identity socket path is too long");
  std::strcpy(addr.sun_path, socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  // The eleventh full-backlog failure gives up, so the sleeps add up to about one second.
  int tries = 0;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A full backlog stands for all instances busy: retry 10 times, 100 ms apart.
    if (errno != EAGAIN || ++tries > 10) {
      // Copied before close, which may change errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      return fail(why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  unsigned char byte = kIdentityRequestByte, reply = 0;
  // Without MSG_NOSIGNAL, a daemon that has already closed its end would raise SIGPIPE here.
  if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return fail(why);
  }
  if (!wait_fd(fd, POLLIN, 3000)) {
    ::close(fd);
    return fail("no answer on the identity pipe");
  }
  // A connection closed without a reply reads as 0 bytes and fails like a wrong reply.
  if (::recv(fd, &reply, 1, 0) != 1 || reply != 1) {
    ::close(fd);
    return fail("j8d did not record the identity proof");
  }
  // From here the map owns the descriptor. Closing it would end the proof, so success is the one
  // path past the connect that leaves it open.
  proven[port] = fd;
  return true;
}

}  // namespace j8::platform
