// What the bridge's end-to-end tests share: a network namespace of the test
// process's own (so that the app's fixed ports 7313 and 7314 are the test's),
// the Python peers under tests/data, and a runner for one awaitable.
#pragma once

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/command.hpp"
#include "base/async/runtime.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/own_network.hpp"

namespace j8::app::bridge::test {

namespace stdfs = std::filesystem;

// Every test of the binary runs in a network of its own.
inline ::testing::Environment* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(new j8::e2e::OwnNetwork);

inline stdfs::path peer_script(std::string_view name) {
  return stdfs::path(J8_SOURCE_DIR) / "app/bridge/tests/data" / name;
}

// One line of the child's standard output (without its line feed); none when
// nothing came within `limit` or the output ended.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// A Python peer started with `args`, ready once it printed "ready".
struct Peer {
  process::Child child;
  explicit Peer(std::vector<std::string> argv, std::vector<std::string> prefix = {}) {
    process::SpawnOptions o;
    o.argv = std::move(prefix);
    o.argv.push_back("/usr/bin/python3");
    for (auto& a : argv) o.argv.push_back(std::move(a));
    o.out = process::Stdio::Pipe;
    child = process::spawn(o);
    auto first = read_line(child.stdout_fd());
    EXPECT_EQ(first.value_or("<nothing>"), "ready");
  }
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return read_line(child.stdout_fd(), limit);
  }
  ~Peer() {
    child.kill_group(SIGKILL);
    child.wait();
  }
};

// The result of `a` or its failure text.
template <class T>
struct Got {
  std::optional<T> value;
  std::string error;
};
template <class T>
Got<T> run(async::Runtime& rt, boost::asio::awaitable<T> a) {
  Got<T> g;
  try {
    g.value = rt.block_on(std::move(a));
  } catch (const CommandError& e) {
    g.error = e.text();
  } catch (const std::exception& e) {
    g.error = std::string("other: ") + e.what();
  }
  return g;
}

}  // namespace j8::app::bridge::test
