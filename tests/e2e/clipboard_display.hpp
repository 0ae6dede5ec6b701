// An X display of the test's own (Xvfb on a free display number) and xclip,
// the other program on its clipboard.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.hpp"
#include "tests/e2e/support/desktop.hpp"

namespace j8::e2e {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// tests/e2e/data/png_tool.py with `args`: its first line of output.
inline std::string png_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(std::getenv("J8_SOURCE_DIR")) + "/tests/e2e/data/png_tool.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  j8::process::CaptureOptions o;
  o.timeout = std::chrono::seconds(120);
  auto r = j8::process::run_capture(argv, o);
  return r.status.success() ? r.out.substr(0, r.out.find('\n')) : "png_tool failed: " + r.err;
}

class XDisplay {
 public:
  // -noreset: monitors and the root's picture set before the daemon
  // connects outlive the setting programs' disconnects.
  XDisplay() {
    try {
      server_ = j8::e2e::desktop::start_xvfb(name_, "1280x720x24");
      ready_ = true;
    } catch (const std::exception&) {
      ready_ = false;
    }
  }
  ~XDisplay() {
    for (auto& c : owners_) {
      c.kill_group(SIGKILL);
      c.wait();
    }
    if (!ready_) return;
    server_.kill_group(SIGKILL);
    server_.wait();
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

  // xclip as the clipboard's owner of `file` with `target`, until another
  // program takes the clipboard (or the display goes). Returns its pid.
  // With `requests_log`, xclip writes there a line for each request for its
  // data ("Waiting for selection request number N").
  pid_t xclip_in(const std::filesystem::path& file, const std::string& target = "UTF8_STRING",
                 const std::filesystem::path& requests_log = {}) {
    j8::process::SpawnOptions o;
    o.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()};
    if (!requests_log.empty()) {
      o.argv = {"sh", "-c", "exec stdbuf -oL xclip -verbose -selection clipboard -t \"$1\" -i \"$2\" > \"$3\" 2>&1", "sh",
                target, file.string(), requests_log.string()};
    }
    o.env_changes["DISPLAY"] = name();
    o.out = j8::process::Stdio::Null;
    o.err = j8::process::Stdio::Null;
    owners_.push_back(j8::process::spawn(o));
    pid_t pid = owners_.back().pid();
    // xclip owns the selection once it answers with the file's bytes: the
    // owner before it (the daemon, say) may offer the same target.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int i = 0; i < 600; ++i) {
      auto r = xclip_out(target);
      if (r.status.success() && r.out == bytes) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pid;
  }

  // `argv` run on this display.
  j8::process::CaptureResult run(const std::vector<std::string>& argv) {
    j8::process::CaptureOptions o;
    o.env_changes["DISPLAY"] = name();
    o.timeout = std::chrono::seconds(60);
    return j8::process::run_capture(argv, o);
  }

  // xclip -o of the clipboard as `target`.
  j8::process::CaptureResult xclip_out(const std::string& target = "UTF8_STRING") {
    j8::process::CaptureOptions o;
    o.env_changes["DISPLAY"] = name();
    o.timeout = std::chrono::seconds(60);
    return j8::process::run_capture({"xclip", "-selection", "clipboard", "-t", target, "-o"}, o);
  }

 private:
  std::string name_;
  bool ready_ = false;
  j8::process::Child server_;
  std::vector<j8::process::Child> owners_;
};

// The output of a program left running with both outputs piped, read as
// it comes.
struct ProgramOutput {
  std::string out, err;

  // Whatever the program has written so far.
  void drain(j8::process::Child& c) {
    char buf[4096];
    for (auto [fd, into] : {std::pair{c.stdout_fd(), &out}, std::pair{c.stderr_fd(), &err}}) {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        into->append(buf, std::size_t(n));
      }
    }
  }
  // Reads until `text` shows up (on standard error, else standard output)
  // or `limit` passes.
  bool says(j8::process::Child& c, const std::string& text, bool on_stderr, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      drain(c);
      if ((on_stderr ? err : out).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// Polls `d`'s clipboard as `target` until it holds `want`, `tries` times
// 50 ms apart.
inline bool holds(XDisplay& d, const std::string& want, const std::string& target = "UTF8_STRING", int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    auto r = d.xclip_out(target);
    if (r.status.success() && r.out == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace j8::e2e
