// A network of the calling thread's own, for tests whose daemon takes fixed
// ports: the threads and children it starts later are in it too.
//
// X servers decide a display number is free by the abstract socket, which
// is per network, and then replace the file socket in /tmp/.X11-unix, which
// every network shares. So the thread also gets a mount namespace with a
// /tmp/.X11-unix of its own: an Xvfb started in here can never take the
// file socket of a display outside, which clients in yet another network
// (the e2e tests' member namespaces) can reach only by that file.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/process/process.hpp"

namespace j8::e2e {

inline void enter_own_network() {
  const auto failed = [](const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
  };
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) failed("unshare");
  // Mounts made here stay here.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failed("making mounts private");
  // Made here, the folder is in the /tmp every test shares: the umask must
  // not take the mode X servers elsewhere need.
  if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
  if (::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    failed("mounting /tmp/.X11-unix");
  auto r = j8::process::run_capture({"ip", "link", "set", "lo", "up"});
  if (!r.status.success()) throw std::runtime_error("ip link set lo up: " + r.err);
}

// Every test of a binary that registers it runs in one such network.
class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      enter_own_network();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
};

}  // namespace j8::e2e
