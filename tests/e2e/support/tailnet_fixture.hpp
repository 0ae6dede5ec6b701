// A test with its own tailnet: the namespace, a home folder whose bin/ holds
// the fake `tailscale`, and this machine's daemon started inside the
// namespace. Skips when the machine cannot make a namespace.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"

namespace j8::e2e {

class TailnetFixture : public ::testing::Test {
 protected:
  // `tag` names the namespace and the home folder (with the pid).
  explicit TailnetFixture(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    if (auto why = namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<Namespace>("j8-" + tag_ + "-" + std::to_string(::getpid()));
    if (!ns_->error().empty()) GTEST_SKIP() << "cannot make a network namespace: " << ns_->error();
    home_ = std::filesystem::temp_directory_path() / ("j8-e2e-" + tag_ + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    write_script(home_ / "bin", "tailscale", kFakeTailscale);
  }

  void TearDown() override {
    daemon_.reset();
    ns_.reset();
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // Starts this machine's daemon in the namespace with HOME=`user_home` and
  // the fake tools first on PATH; waits for `ready` in its log.
  void start_daemon(const std::filesystem::path& user_home, const std::string& ready = "listening on http://") {
    daemon_ = std::make_unique<Daemon>(home_, std::string(kTailnetPort));
    daemon_->argv = ns_->in_ns(daemon_->argv);
    daemon_->env["PATH"] = (home_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    daemon_->env["HOME"] = user_home.string();
    for (const auto& [k, v] : extra_env_) daemon_->env[k] = v;
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for(ready)) << log();
  }

  // What the daemon logged so far.
  const std::string& log() const {
    static const std::string none;
    return daemon_ ? daemon_->log() : none;
  }

  std::string tag_;
  std::unique_ptr<Namespace> ns_;
  std::filesystem::path home_;
  std::unique_ptr<Daemon> daemon_;
  std::map<std::string, std::string> extra_env_;
};

}  // namespace j8::e2e
