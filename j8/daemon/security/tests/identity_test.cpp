/*
 * Checks how the daemon tells whether a client process runs under its own account, by two routes:
 * looking up the owner of a loopback TCP connection, and a proof sent over a Unix socket that ends
 * up in a shared proof table. The verdict and table tests are pure; the other two open real
 * sockets. For the refusal case a Python child runs under a second account, prints one line when
 * it is ready and lives until its stdin is closed, which sets the order of every exchange with it.
 */
#include "j8/daemon/security/identity.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "j8/daemon/security/tests/temp_files.hpp"

#include "base/async/runtime.hpp"
#include "base/process/process.hpp"

namespace j8::daemon::security {
namespace {

namespace sfs = std::filesystem;
// The account is looked up before it is made and is not removed here, so a later run on the same
// machine finds it again.
constexpr const char* kOtherUser = "j8sectest";

// /var/tmp: the other account must be able to reach the folder's parent.
struct VarTmpDir : testing::TempDir {
  VarTmpDir() : testing::TempDir("/var/tmp") {}
};

platform::Ipv4Endpoint local_end(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// The caller owns the returned descriptor and must close it.
int listen_loopback(std::uint16_t& port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 4);
  // The bind asked for port 0, so the kernel chose a free one, which can only be learnt from the
  // bound socket.
  port = local_end(l, false).port;
  return l;
}

// Makes the other account once; false when we may not.
bool other_account() {
  // Root is needed both to add an account and to start a process as another one.
  if (::geteuid() != 0) return false;
  if (::getpwnam(kOtherUser)) return true;
  return process::run_capture({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", kOtherUser})
      .status.success();
}

// A Python peer run as the other account; it stays until its stdin closes.
process::Child run_as_other(const std::string& script) {
  process::SpawnOptions o;
  o.argv = {"runuser", "-u", kOtherUser, "--", "/usr/bin/python3", "-c", script};
  o.in = process::Stdio::Pipe;
  o.out = process::Stdio::Pipe;
  return process::spawn(o);
}

// Reading single bytes leaves what follows the newline in the pipe. At end of file it returns what
// it has, so a child that died early gives an empty string.
std::string read_line(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

TEST(Identity, OwnAccountIsRecognisedOverTcpAndTheIdentitySocket) {
  std::uint16_t port = 0;
  int l = listen_loopback(port);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept(l, nullptr, nullptr);
  // The daemon asks about the client's socket: local end = the client's address.
  auto verdict = tcp_peer_account_check(local_end(s, true), local_end(s, false), nullptr);
  EXPECT_TRUE(std::holds_alternative<PeerSame>(verdict)) << peer_account_text(verdict);
  // Nothing connects ports 1 and 2, so the lookup finds no row and the verdict names both ends.
  auto missing = tcp_peer_account_check({0x7f000001, 1}, {0x7f000001, 2}, nullptr);
  EXPECT_EQ(peer_account_text(missing), "no socket 127.0.0.1:1 -> 127.0.0.1:2 in the TCP table");
  EXPECT_EQ(listener_owner_note(port), " (the listener belongs to this account)");
  ::close(s);
  ::close(c);
  ::close(l);

  VarTmpDir d;
  auto proofs = std::make_shared<IdentityProofTable>();
  auto path = identity_socket_path(d.path() / "run", 4242);
  async::Runtime rt;  // serves the socket; outlives the server
  auto server = IdentityServer::start(path, proofs);
  ASSERT_TRUE(server);
  // Starting the server made this folder, open to its owner alone.
  EXPECT_EQ(sfs::status(d.path() / "run").permissions() & sfs::perms::all, sfs::perms::owner_all);
  EXPECT_TRUE(prove_identity_to_daemon(path, 4242));
  EXPECT_TRUE(proofs->holds(::getpid()));
  EXPECT_TRUE(prove_identity_to_daemon(path, 4242));  // once per port
  EXPECT_EQ(proofs->size(), 1u);
  // Port 4243 has no earlier success to rely on, and no socket exists at this path.
  EXPECT_FALSE(prove_identity_to_daemon(d.path() / "none.sock", 4243));
}

TEST(Identity, VerdictTable) {
  EXPECT_EQ(std::get<std::string>(identity_verdict(true, 5, SameAccount::other)), "the client runs as another account");
  EXPECT_EQ(std::get<std::string>(identity_verdict(true, 5, SameAccount::unreadable)),
            "cannot read the client's token user");
  // A matching account is not enough: a process id of 0, or a false first argument, also refuses
  // the client.
  EXPECT_EQ(std::get<std::string>(identity_verdict(true, 0, SameAccount::same)), "cannot read the client's process id");
  EXPECT_EQ(std::get<std::string>(identity_verdict(false, 5, SameAccount::same)), "cannot read the client's process id");
  EXPECT_EQ(std::get<pid_t>(identity_verdict(true, 5, SameAccount::same)), 5);
}

TEST(Identity, ProofTableHoldsAtMost128) {
  IdentityProofTable t;
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(t.record(1000 + i));
  EXPECT_FALSE(t.record(5));
  // The argument is not a process id: 1 was never recorded, yet 1000, the first one recorded, is
  // gone and its place is free for 5.
  t.remove(1);
  EXPECT_FALSE(t.holds(1000));
  EXPECT_TRUE(t.record(5));
}

TEST(Identity, AnotherUnixAccountIsRefused) {
  if (!other_account()) GTEST_SKIP() << "needs root to make another account";
  // Over TCP: the other account connects to our listener and waits.
  std::uint16_t port = 0;
  int l = listen_loopback(port);
  auto child = run_as_other(fmt::format(
      "import socket,sys\ns=socket.create_connection(('127.0.0.1',{}))\nprint('up',flush=True)\nsys.stdin.read()", port));
  // The child prints only after connecting, so a connection is already waiting for accept.
  EXPECT_EQ(read_line(child.stdout_fd()), "up");
  int s = ::accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  auto verdict = tcp_peer_account_check(local_end(s, true), local_end(s, false), nullptr);
  ASSERT_TRUE(std::holds_alternative<PeerRefused>(verdict)) << peer_account_text(verdict);
  EXPECT_TRUE(peer_account_text(verdict).ends_with(" runs as another account")) << peer_account_text(verdict);
  // End of file on stdin lets the script finish; waiting before this would hang.
  child.close_stdin();
  child.wait();
  ::close(s);
  ::close(l);

  // Over the identity socket: its private folder keeps the account out, and
  // with the folder opened up the peer credentials still refuse it.
  VarTmpDir d;
  ::chmod(d.path().c_str(), 0755);
  auto proofs = std::make_shared<IdentityProofTable>();
  auto path = identity_socket_path(d.path() / "run", 4300);
  async::Runtime rt;  // serves the socket; outlives the server
  auto server = IdentityServer::start(path, proofs);
  ASSERT_TRUE(server);
  std::string client = fmt::format(
      "import socket\ns=socket.socket(socket.AF_UNIX)\n"
      "try:\n s.connect('{}'); s.send(b'J'); print('reply', s.recv(1).hex() or 'none', flush=True)\n"
      "except OSError as e:\n print('refused', e.errno, flush=True)\n",
      path.string());
  auto first = run_as_other(client);
  // Errno 13 is EACCES: the run folder cannot be searched, so connect fails before the server is
  // reached.
  EXPECT_EQ(read_line(first.stdout_fd()), "refused 13");
  first.close_stdin();
  first.wait();
  ::chmod((d.path() / "run").c_str(), 0777);
  ::chmod(path.c_str(), 0777);
  auto second = run_as_other(client);
  // Now the connection succeeds, but the server answers with a zero byte and records no proof.
  EXPECT_EQ(read_line(second.stdout_fd()), "reply 00");
  second.close_stdin();
  second.wait();
  EXPECT_EQ(proofs->size(), 0u);
}

}  // namespace
}  // namespace j8::daemon::security
