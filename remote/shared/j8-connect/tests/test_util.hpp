// Helpers of the connect tests: a line-speaking child process, hex, and
// running a coroutine on a fresh runtime.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto/encoding.hpp"
#include "remote/shared/j8-connect/wire.hpp"

namespace j8::connect::testing {

inline std::string source_dir() {
  const char* s = std::getenv("J8_SOURCE_DIR");
  return s ? s : ".";
}
inline std::string binary_dir() {
  const char* s = std::getenv("J8_BINARY_DIR");
  return s ? s : ".";
}
inline std::string peers_dir() { return source_dir() + "/remote/shared/j8-connect/tests/peers"; }
// The helper program that runs one end of a home-network link.
inline std::string lan_node() { return binary_dir() + "/remote/shared/j8-connect/j8_connect_lan_node"; }

// A transport frame as a peer writes it by hand: 4-byte length, then body.
inline Bytes transport_frame_bytes(ByteView body) {
  Bytes out(4);
  put_u32(out.data(), static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::string hex(ByteView b) { return j8::crypto::hex_encode(b); }
inline Bytes unhex(const std::string& s) {
  auto b = j8::crypto::hex_decode(s);
  if (!b) throw std::runtime_error("bad hex: " + s);
  return *b;
}

// A child whose stdin and stdout are pipes; killed on destruction.
class LineChild {
 public:
  explicit LineChild(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LineChild() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void write_line(const std::string& s) {
    std::string l = s + "\n";
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
  }
  // One line without its end; throws after the time limit.
  std::string read_line(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("child did not answer in time");
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(from_, tmp, sizeof tmp);
      if (n <= 0) throw std::runtime_error("child closed its output");
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // "tag hex" -> bytes, checking the tag.
  Bytes read_tagged(const std::string& tag) {
    auto l = read_line();
    if (l.rfind(tag + " ", 0) != 0 && l != tag) throw std::runtime_error("expected " + tag + ", got: " + l);
    return l.size() > tag.size() + 1 ? unhex(l.substr(tag.size() + 1)) : Bytes{};
  }
  pid_t pid() const { return pid_; }
  // Closes the child's input and waits for its end: its wait status, or -1
  // when it did not end within the limit (it is killed then).
  int close_and_wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (to_ >= 0) close(to_);
    to_ = -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      usleep(20'000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace j8::connect::testing
