// A CONNECT proxy in another process (tests/data/connect_proxy.py, Python's
// standard library) for the tests of our WebSocket clients: it records the
// request heads it gets and answers each with a fixed status.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/process/process.hpp"

namespace j8::http::testing {

class ProxyPeer {
 public:
  // `status` as the proxy answers: "200 Connection established", "403 Forbidden".
  explicit ProxyPeer(const std::string& status) {
    const char* src = std::getenv("J8_SOURCE_DIR");
    if (!src) throw std::runtime_error("J8_SOURCE_DIR is not set");
    log_ = std::filesystem::temp_directory_path() /
           ("j8-proxy-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()) + ".log");
    std::filesystem::remove(log_);
    j8::process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", std::string(src) + "/base/http/tests/data/connect_proxy.py", log_.string(), status};
    o.in = j8::process::Stdio::Pipe;
    o.out = j8::process::Stdio::Pipe;
    child_ = j8::process::spawn(o);
    std::string line = read_line();
    if (!line.starts_with("port ")) throw std::runtime_error("proxy printed: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~ProxyPeer() {
    child_.close_stdin();
    child_.kill_group(SIGKILL);
    child_.wait();
    std::filesystem::remove(log_);
  }
  ProxyPeer(const ProxyPeer&) = delete;
  ProxyPeer& operator=(const ProxyPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Every request head received so far, each ending in a blank line.
  std::string heads() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string read_line() {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char c;
      if (::read(child_.stdout_fd(), &c, 1) != 1) break;
      if (c == '\n') return out;
      out.push_back(c);
    }
    throw std::runtime_error("the proxy did not start");
  }

  j8::process::Child child_;
  std::filesystem::path log_;
  std::uint16_t port_ = 0;
};

// One table for both WebSocket clients: each dials `url` with the process
// environment set to `env` ("{proxy}" stands for the peer's URL) and fails;
// the peer must have seen `head` (nothing when empty), and the failure text
// must hold `failure` (any failure when empty), letter case aside.
struct ProxyCase {
  const char* name;
  const char* status;
  std::string url;
  std::vector<std::pair<const char*, const char*>> env;
  std::string head;
  std::string failure;
};

inline const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                              "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

inline std::vector<ProxyCase> proxy_cases() {
  const std::string tunnel = "CONNECT relay.example:8443 HTTP/1.1\r\nHost: relay.example:8443\r\n";
  return {
      // The proxy opens the tunnel and hangs up: the TLS handshake then fails.
      {"HTTPS_PROXY", "200 Connection established", "wss://relay.example:8443/v1/x", {{"HTTPS_PROXY", "{proxy}"}},
       tunnel, "tls"},
      {"all_proxy", "200 Connection established", "wss://relay.example:8443/v1/x", {{"all_proxy", "{proxy}"}},
       tunnel, "tls"},
      {"the proxy refuses", "403 Forbidden", "wss://relay.example:8443/v1/x", {{"https_proxy", "{proxy}"}}, tunnel,
       "proxy refused CONNECT: HTTP/1.1 403 Forbidden"},
      {"NO_PROXY names the host", "200 Connection established", "wss://192.0.2.1:9/v1/x",
       {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "localhost, 192.0.2.1"}}, "", ""},
      {"ws:// to another machine", "200 Connection established", "ws://192.0.2.1/v1/x",
       {{"HTTP_PROXY", "{proxy}"}, {"ALL_PROXY", "{proxy}"}}, "", "ws:// is only allowed for loopback"},
  };
}

// Sets the proxy variables of one case for as long as it lives, and puts
// back what was there.
class ProxyEnvironment {
 public:
  ProxyEnvironment(const ProxyCase& c, const ProxyPeer& peer) {
    for (const char* name : kProxyVariables) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : c.env) {
      std::string v = value;
      if (v == "{proxy}") v = peer.url();
      ::setenv(name, v.c_str(), 1);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

inline std::string lower_ascii(std::string s) {
  for (auto& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// What every client must show for a case it refuses: a failure naming the
// case's text, and the proxy peer having seen the case's head or nothing.
inline void expect_refused(const std::string& failure, const ProxyCase& c, const ProxyPeer& peer) {
  EXPECT_NE(failure, "connected");
  EXPECT_NE(lower_ascii(failure).find(lower_ascii(c.failure)), std::string::npos) << failure;
  if (c.head.empty()) {
    EXPECT_EQ(peer.heads(), "");
  } else {
    EXPECT_TRUE(peer.heads().starts_with(c.head)) << peer.heads();
  }
}

}  // namespace j8::http::testing
