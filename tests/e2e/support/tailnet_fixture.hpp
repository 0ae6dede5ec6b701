// A test with its own tailnet: the namespace, a home folder whose bin/ holds
// the fake `tailscale`, and this machine's daemon started inside the
// namespace. Fails when the machine cannot make a namespace (run as root, as CI does).
#pragma once

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"

namespace j8::e2e {

// The daemon's answer to a curl run inside the namespace, read as JSON.
struct DeviceAnswer {
  int status = 0;  // 0: curl got no answer
  boost::json::value body;
  std::string text;
  std::string message() const { return member("message"); }
  std::string member(std::string_view k) const {
    const auto* o = body.if_object();
    const auto* v = o ? o->if_contains(k) : nullptr;
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
};

class TailnetFixture : public ::testing::Test {
 protected:
  // `tag` names the namespace and the home folder (with the pid).
  explicit TailnetFixture(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    if (auto why = namespace_unavailable(); !why.empty()) GTEST_FAIL() << why;
    ns_ = std::make_unique<Namespace>("j8-" + tag_ + "-" + std::to_string(::getpid()));
    if (!ns_->error().empty()) GTEST_FAIL() << "cannot make a network namespace: " << ns_->error();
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

  // curl from the namespace's address `source` (another device's tailnet
  // address, or this node's) to the daemon's `path`, with `args` before it.
  DeviceAnswer curl(std::string_view source, std::vector<std::string> args, const std::string& path,
                  int max_seconds = 60) const {
    std::vector<std::string> argv{"curl", "-s", "-m", std::to_string(max_seconds), "--interface", std::string(source),
                                  "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://" + std::string(kTailnetIp) + ":" + std::string(kTailnetPort) + path);
    auto got = curl_answer(ns_->exec(argv).out);
    DeviceAnswer a;
    a.status = got.status;
    a.text = std::move(got.body);
    boost::system::error_code ec;
    a.body = boost::json::parse(a.text, ec);
    return a;
  }
  DeviceAnswer post_json(std::string_view source, const std::string& path, const std::string& json) const {
    return curl(source, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", json}, path);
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
