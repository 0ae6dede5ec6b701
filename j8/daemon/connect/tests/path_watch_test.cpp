#include "j8/daemon/connect/path_watch.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.hpp"

using namespace std::chrono_literals;
namespace c = j8::daemon::connect;

TEST(PathWatch, FingerprintKeepsOnlyTheMachinesOwnPaths) {
  EXPECT_EQ(c::network_fingerprint_of({{"wlan0", "192.168.1.20"},
                                       {"eth0", "10.0.0.7"},
                                       {"lo", "127.0.0.1"},
                                       {"eth0", "0.0.0.0"},
                                       {"eth0", "169.254.3.4"},
                                       {"eth0", "100.100.1.2"},  // the tailnet's range
                                       {"eth0", "100.128.0.1"},  // just above it
                                       {"eth0", "fe80::1"},
                                       {"eth0", "::1"},
                                       {"eth0", "2001:db8::5"},
                                       {"docker0", "172.17.0.1"},
                                       {"veth12ab", "10.9.9.9"},
                                       {"tailscale0", "100.64.0.9"},
                                       {"Bridge100", "192.168.2.1"}}),
            "eth0=10.0.0.7,eth0=100.128.0.1,eth0=2001:db8::5,wlan0=192.168.1.20");
  EXPECT_EQ(c::network_fingerprint_of({}), "");
}

TEST(PathWatch, ReasonsOfANewPath) {
  struct Case {
    std::string before, now;
    std::chrono::seconds gap;
    std::string_view want;
  } cases[] = {
      {"eth0=10.0.0.7", "eth0=10.0.0.7", 5s, ""},
      {"eth0=10.0.0.7", "eth0=10.0.0.8", 5s, c::kNetworkChanged},
      {"", "eth0=10.0.0.8", 5s, c::kNetworkChanged},  // after a listing that failed
      {"eth0=10.0.0.7", "eth0=10.0.0.7", 60s, c::kWokeFromSleep},
      {"eth0=10.0.0.7", "eth0=10.0.0.8", 60s, c::kWokeFromSleep},  // a wake wins over the addresses
      {"eth0=10.0.0.7", "eth0=10.0.0.7", 35s, ""},
  };
  for (const auto& k : cases) EXPECT_EQ(c::path_change_reason(k.before, k.now, k.gap), k.want) << k.before << " " << k.gap.count();
}

namespace {

bool run(std::vector<std::string> argv) {
  j8::process::CaptureOptions o;
  o.timeout = 30s;
  return j8::process::run_capture(argv, o).status.code == 0;
}

// The watch in a network namespace of its own, its reports collected.
struct WatchedNamespace {
  std::string name = "j8pw-" + std::to_string(::getpid() % 100000);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;
  std::unique_ptr<c::PathWatch> watch;

  WatchedNamespace() {
    run({"ip", "netns", "del", name});
    EXPECT_TRUE(run({"ip", "netns", "add", name}));
    // Its threads are the namespace's when they are started from a thread
    // that is in it.
    std::thread([this] {
      int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      c::PathWatchOptions o;
      o.look_every = 60s;  // only the kernel's notices wake it in this test
      o.on_change = [this](std::string_view reason) {
        std::lock_guard lock(mu);
        reports.emplace_back(reason);
        cv.notify_all();
      };
      watch = c::PathWatch::start(std::move(o));
    }).join();
    std::this_thread::sleep_for(300ms);  // the notice socket is bound
  }
  ~WatchedNamespace() {
    watch.reset();
    run({"ip", "netns", "del", name});
  }
  bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", name});
    return run(args);
  }
  // The reports after `settle` of quiet.
  std::size_t count_after(std::chrono::milliseconds settle) {
    std::this_thread::sleep_for(settle);
    std::lock_guard lock(mu);
    return reports.size();
  }
};

}  // namespace

TEST(PathWatch, KernelNoticesOfAnInterfaceAreReportedOnce) {
  WatchedNamespace ns;
  // A veth pair stands for a new adapter (this kernel may have no dummy).
  ASSERT_TRUE(ns.ip({"link", "add", "home0", "type", "veth", "peer", "name", "home1"}));
  ASSERT_TRUE(ns.ip({"link", "set", "home0", "up"}));
  // A burst: five addresses at once count as one change.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(ns.ip({"addr", "add", "192.168.77." + std::to_string(i) + "/24", "dev", "home0"}));
  EXPECT_EQ(ns.count_after(2500ms), 1u);
  {
    std::lock_guard lock(ns.mu);
    ASSERT_FALSE(ns.reports.empty());
    EXPECT_EQ(ns.reports[0], c::kNetworkChanged);
  }
  // A tailnet address is no new path.
  ASSERT_TRUE(ns.ip({"addr", "add", "100.90.1.2/32", "dev", "home0"}));
  EXPECT_EQ(ns.count_after(2000ms), 1u);
  // The interface goes: a second change.
  ASSERT_TRUE(ns.ip({"link", "del", "home0"}));
  EXPECT_EQ(ns.count_after(2500ms), 2u);
}
