// Test helpers: a Python stand-in daemon on 127.0.0.1 and a runtime to run
// coroutines to their end.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"

namespace j8::client::testing {

// Starts a Python daemon for a test and runs coroutines to their end from plain code. StandIn
// writes the script before it spawns the child, learns the port from a file the child creates, and
// reads the request log back through slurp. A file that cannot be opened reads as an empty string.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves `script` (a JSON object "METHOD /path" -> {status, body, sleep}).
class StandIn {
 public:
  explicit StandIn(const std::string& script) {
    std::ofstream(dir_ / "script.json") << script;
    process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/j8/client/tests/data/standin_server.py",
              (dir_ / "script.json").string(), (dir_ / "log.jsonl").string(), (dir_ / "port").string()};
    child_ = process::spawn(o);
    // Waits at most 200 times 25 ms, 5 seconds. If no port file appears, the text is empty and
    // std::stoi throws.
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    port_ = static_cast<std::uint16_t>(std::stoi(slurp(dir_ / "port")));
  }
  ~StandIn() {
    // The child is killed and reaped here, before the members, temp_ among them, are destroyed.
    child_.kill_group(SIGKILL);
    child_.wait();
  }
  std::uint16_t port() const { return port_; }
  // The requests seen so far.
  std::vector<boost::json::object> requests() const {
    std::vector<boost::json::object> out;
    std::istringstream in(slurp(dir_ / "log.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(boost::json::parse(line).as_object());
    return out;
  }

 private:
  j8::fs::test::TempDir temp_;
  // Initialized from temp_, so it must stay declared after it.
  const std::filesystem::path dir_ = temp_.path();
  process::Child child_;
  std::uint16_t port_ = 0;
};

template <class T>
T run(boost::asio::awaitable<T> a) {
  // A new runtime for each call, so nothing bound to its executor may be kept for the next run.
  async::Runtime rt;
  return rt.block_on(std::move(a));
}
inline void run(boost::asio::awaitable<void> a) {
  async::Runtime rt;
  rt.block_on(std::move(a));
}

}  // namespace j8::client::testing
