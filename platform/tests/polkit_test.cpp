#include "platform/polkit.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process/process.hpp"

namespace j8::platform {
namespace {

process::ExitStatus exited(int code) { return {code, std::nullopt}; }

TEST(Polkit, PkcheckAnswers) {
  // What pkcheck 122 says in each case, and a few it could.
  const std::string no_agent = "Authorization requires authentication but no agent is available.\n";
  const std::string no_bus = "Error getting authority: Error initializing authority: Could not connect: No such file or "
                             "directory\n";
  const std::string no_polkitd =
      "Error checking for authorization vid.a8.r8o.confirm-presence: "
      "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.PolicyKit1 was not provided by "
      "any .service files\n";
  struct Case {
    process::ExitStatus status;
    std::string err;
    std::size_t kind;  // index in PresenceOutcome
    std::string reason, detail;
  } cases[] = {
      {exited(0), "", 0, "", ""},
      {exited(2), no_agent, 3, std::string(kPresenceNoDialog),
       "Authorization requires authentication but no agent is available"},
      {exited(1), "No agent available\n", 3, std::string(kPresenceNoDialog), "No agent available"},
      {exited(1), "Not authorized.\n", 1, "", ""},  // a wrong password
      {exited(2), "", 1, "", ""},
      {exited(3), "", 1, "", ""},  // dismissed at the prompt
      {exited(126), no_bus, 3, std::string(kPresenceNoService),
       "Error getting authority: Error initializing authority: Could not connect: No such file or directory"},
      {exited(127), no_polkitd, 3, std::string(kPresenceNoService), no_polkitd.substr(0, no_polkitd.size() - 1)},
      {exited(127), "Action x is not registered\n\n  more\x1b[2J\n", 3,
       std::string(kPresenceNoDialog) + " (pkcheck exit status 127)", "Action x is not registered; more\\u{1b}[2J"},
      {{std::nullopt, 9}, "", 3, std::string(kPresenceNoDialog) + " (pkcheck signal 9)", ""},
      {exited(4), std::string(500, 'e'), 3, std::string(kPresenceNoDialog) + " (pkcheck exit status 4)",
       std::string(400, 'e') + "..."},
  };
  for (const auto& c : cases) {
    PresenceOutcome o = pkcheck_outcome(c.status, c.err);
    ASSERT_EQ(o.index(), c.kind) << c.err;
    if (auto* u = std::get_if<PresenceUnavailable>(&o)) {
      EXPECT_EQ(u->reason, c.reason) << c.err;
      EXPECT_EQ(u->detail, c.detail) << c.err;
    }
  }
}

TEST(Polkit, ActionFallsBackToOneEveryPolkitHas) {
  EXPECT_EQ(presence_action(true), kPresenceAction);
  EXPECT_EQ(presence_action(false), "org.freedesktop.policykit.exec");
}

// The policy file the install step copies: read by Python's XML parser, it
// names the action the check asks for, with the account's own password in
// every kind of session.
TEST(Polkit, PolicyFileDefinesTheAction) {
  const char* src = J8_SOURCE_DIR;
  ASSERT_TRUE(src) << "J8_SOURCE_DIR is not set";
  const std::string file = std::string(src) + "/platform/linux/polkit/vid.a8.r8o.confirm-presence.policy";
  auto r = process::run_capture(
      {"/usr/bin/python3", "-c",
       "import sys, xml.etree.ElementTree as E\n"
       "for a in E.parse(sys.argv[1]).getroot().iter('action'):\n"
       "  d = a.find('defaults')\n"
       "  print(a.get('id'), *(d.find(k).text for k in ('allow_any', 'allow_inactive', 'allow_active')))\n",
       file});
  ASSERT_TRUE(r.status.success()) << r.err;
  EXPECT_EQ(r.out, std::string(kPresenceAction) + " auth_self auth_self auth_self\n");
  EXPECT_EQ(std::string(kPresenceActionFile),
            "/usr/share/polkit-1/actions/" + std::string(kPresenceAction) + ".policy");
}

TEST(Polkit, ProcStatStartTime) {
  const std::string tail = " S 1 2 3 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 ";
  struct Case {
    std::string stat;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"42 (j8)" + tail + "123456 9 10\n", 123456},
      {"42 (a) b) (c d)" + tail + "77 9 10", 77},  // a name with blanks and parentheses
      {"42 (j8)" + tail + "123456", 123456},
      {"42 (j8)" + tail + "123456\n", 123456},
      {"42 (j8)" + tail, std::nullopt},  // cut short
      {"42 (j8)" + tail + "12x4 9", std::nullopt},
      {"42 (j8)" + tail + "-5 9", std::nullopt},
      {"42 j8" + tail + "5 9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proc_stat_start_time(c.stat), c.want) << c.stat;
}

TEST(Polkit, OwnSubjectAndAChildsStartLater) {
  auto me = own_polkit_subject();
  ASSERT_TRUE(me);
  EXPECT_EQ(me->pid, ::getpid());
  EXPECT_EQ(me->uid, ::getuid());
  EXPECT_EQ(me->arg(), fmt::format("{},{},{}", me->pid, me->start_time, me->uid));
  // The kernel's own count: a process started after us has a later start.
  auto r = process::run_capture({"/bin/sh", "-c", "cat /proc/$$/stat"});
  auto child = proc_stat_start_time(r.out);
  ASSERT_TRUE(child) << r.out;
  EXPECT_GE(*child, me->start_time);
}

Ipv4Endpoint end_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// The process that asks is the one holding the other end of the connection:
// a Python program that connected to us, and not this test, which accepted.
TEST(Polkit, RequestingProcessIsTheConnectionsOwner) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const Ipv4Endpoint at = end_of(listener, false);
  process::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c",
            "import socket, sys\n"
            "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
            "sys.stdin.read()\n",
            std::to_string(at.port)};
  o.in = process::Stdio::Pipe;
  process::Child py = process::spawn(o);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  LocalCaller from{end_of(server, true), end_of(server, false)};

  auto subject = requesting_process(from);
  ASSERT_TRUE(subject);
  EXPECT_EQ(subject->pid, py.pid());
  EXPECT_EQ(subject->uid, ::getuid());
  std::string stat;
  {
    auto r = process::run_capture({"cat", fmt::format("/proc/{}/stat", py.pid())});
    stat = r.out;
  }
  EXPECT_EQ(subject->start_time, proc_stat_start_time(stat));

  py.close_stdin();
  EXPECT_TRUE(py.wait().success());
  EXPECT_FALSE(requesting_process(from));  // gone with its process
  ::close(server);
  ::close(listener);
}

}  // namespace
}  // namespace j8::platform
