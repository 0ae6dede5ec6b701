/*
 * Boils the machine's addresses down to one comparable string and tells the owner when that string
 * changes or when time has jumped. One thread turns kernel messages into a count of notices; the
 * other waits on that count or a timeout, takes a new fingerprint, compares it with the last and
 * calls `on_change`. The two meet only in `Shared`, which each holds by shared pointer, so they
 * may outlive the `PathWatch`. Its destructor raises the stop flag and joins nothing.
 */
#include "j8/daemon/connect/path_watch.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fs/fd.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/connect/log_target.hpp"
#include "remote/shared/j8-connect/lan_addresses.hpp"

namespace j8::daemon::connect {

std::string network_fingerprint_of(const std::vector<std::pair<std::string, std::string>>& addresses) {
  std::vector<std::string> kept;
  for (const auto& [name, text] : addresses) {
    if (j8::connect::is_virtual_interface_name(name)) continue;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
      std::uint32_t a = ntohl(v4.s_addr);
      const bool loopback = (a >> 24) == 127, unspecified = a == 0, link_local = (a >> 16) == 0xa9fe,
                 tailnet = (a & 0xffc00000u) == 0x64400000u;
      if (loopback || unspecified || link_local || tailnet) continue;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
      if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) continue;
    } else {
      continue;
    }
    kept.push_back(name + "=" + text);
  }
  // The order in which the system lists addresses carries no meaning; without the sort, a mere
  // reordering would read as a changed network.
  std::sort(kept.begin(), kept.end());
  std::string out;
  for (const auto& k : kept) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

std::string network_fingerprint() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::pair<std::string, std::string>> addresses;
  for (auto* i = list; i; i = i->ifa_next) {
    // getifaddrs gives a null address for an interface that has none, so this test must come
    // before the family is read.
    if (!i->ifa_addr || !i->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    addresses.emplace_back(i->ifa_name, text);
  }
  ::freeifaddrs(list);
  return network_fingerprint_of(addresses);
}

std::string_view path_change_reason(const std::string& before, const std::string& now,
                                    std::chrono::system_clock::duration since_last_look) {
  // Sleep is tested first, so a wake is reported even when the addresses are the same as before.
  // With the default look every 5 s, a gap of 40 s gives the sleep reason. The time `on_change`
  // takes is part of the next gap, so a callback that blocks for over 35 s would look like a sleep
  // too.
  if (since_last_look > std::chrono::seconds(35)) return kWokeFromSleep;
  if (before != now) return kNetworkChanged;
  return {};
}

// The stop flag and the queue of notices between the two threads.
struct PathWatch::Shared {
  // Atomic because the notices thread reads it without taking `mu`; the two fields on notices are
  // guarded by `mu`.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t notices = 0;
  bool notices_closed = false;
  PathWatchOptions options;

  void notice() {
    {
      std::lock_guard lock(mu);
      ++notices;
    }
    cv.notify_one();
  }
  // Switches the waiter to the periodic look alone. A wait already under way runs to its timeout
  // or a stop; the next call takes the other branch.
  void close_notices() {
    {
      std::lock_guard lock(mu);
      notices_closed = true;
    }
    cv.notify_one();
  }
  void end() {
    stop = true;
    cv.notify_all();
  }
  // Waits for a notice (then lets a burst settle and takes it all as one),
  // or for the next look. False once stopped.
  bool wait_for_reason_to_look() {
    std::unique_lock lock(mu);
    if (notices_closed) {
      cv.wait_for(lock, options.look_every, [&] { return stop.load(); });
      return !stop;
    }
    // A timeout with nothing to report is itself the reason for the periodic look, hence true.
    if (!cv.wait_for(lock, options.look_every, [&] { return stop || notices > 0; })) return true;
    if (stop) return false;
    // The lock is released while the burst settles so that `notice` can go on counting. Five
    // notices within the 400 ms become one look, and one that comes after the reset is kept for
    // the next call.
    lock.unlock();
    std::this_thread::sleep_for(options.settle);
    lock.lock();
    notices = 0;
    return !stop;
  }
};

namespace {

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// Interface and address notices from the kernel, one queue entry a read.
void notices_thread(std::shared_ptr<PathWatch::Shared> s) {
  name_thread("j8-connect-ipch");  // the kernel keeps 15 characters
  // Non-blocking, so that the loop that drains the socket ends when the queue is empty instead of
  // hanging in recv.
  fs::Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (sock.get() < 0 || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    log::debug(kLog, "rtnetlink notices not available ({}); relying on the periodic check", errno);
    s->close_notices();
    return;
  }
  char buf[8192];
  while (!s->stop) {
    pollfd p{sock.get(), POLLIN, 0};
    // The 500 ms limit is what lets the thread see the stop flag on a quiet network.
    if (::poll(&p, 1, 500) <= 0) continue;
    // The messages are not parsed: each only means that a look is due, and all that are queued
    // become a single notice.
    bool any = false;
    while (::recv(sock.get(), buf, sizeof buf, 0) > 0) any = true;
    if (any) s->notice();
  }
}

void path_thread(std::shared_ptr<PathWatch::Shared> s) {
  name_thread("j8-connect-path");
  auto last = network_fingerprint();
  auto last_look = std::chrono::system_clock::now();
  // Set an hour back so that the one-second limit cannot hold up the first report.
  auto last_report = std::chrono::steady_clock::now() - std::chrono::hours(1);
  while (s->wait_for_reason_to_look()) {
    auto now = network_fingerprint();
    auto at = std::chrono::system_clock::now();
    auto reason = path_change_reason(last, now, at - last_look);
    last = std::move(now);
    last_look = at;
    if (reason.empty()) continue;
    auto instant = std::chrono::steady_clock::now();
    if (instant - last_report < std::chrono::seconds(1)) continue;
    last_report = instant;
    log::info(kLog, "R8 Aririre: {}; moving the home socket (make-before-break)", reason);
    if (s->options.on_change) s->options.on_change(reason);
  }
}

}  // namespace

// The options are in place before either thread starts and are not written afterwards, so the
// threads read them without the lock.
std::unique_ptr<PathWatch> PathWatch::start(PathWatchOptions options) {
  std::unique_ptr<PathWatch> w(new PathWatch());
  w->shared_ = std::make_shared<Shared>();
  w->shared_->options = std::move(options);
  // A thread that cannot start is given up: the other still does its part.
  try {
    std::thread(notices_thread, w->shared_).detach();
  } catch (const std::system_error&) {
    w->shared_->close_notices();
  }
  try {
    std::thread(path_thread, w->shared_).detach();
  } catch (const std::system_error&) {
  }
  return w;
}

// As nothing is joined, `on_change` may still be running when this returns; what it captures must
// stay alive on its own.
PathWatch::~PathWatch() {
  if (shared_) shared_->end();
}

}  // namespace j8::daemon::connect
