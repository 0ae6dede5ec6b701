// A program run on a pseudo-terminal as a person's shell runs it, driven by
// Python's pty module through a plan of steps: wait for text on the terminal
// or in a file, rename a file, let time pass, note whether the program still
// runs in the terminal's foreground, type keys, wait for the exit. The driver
// prints one JSON object: each step's "as" name with its outcome, "exit" (the
// exit code, or null when it had to be killed) and "out" (all the terminal
// showed).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json/writer.hpp"

namespace j8::e2e {

// Steps, each an object with one action:
//   {"output": text, "count": n, "within": s, "as": name}  until text shows n times
//   {"file": path, "has": text, "within": s, "as": name}     until the file holds text
//   {"rename": [from, to]}
//   {"settle": s}                                            keep reading for s seconds
//   {"running": name}                                        true while it has not exited
//   {"foreground": name}         true while it runs and leads the terminal's foreground
//   {"type": keys, "as": name}   types the keys if it still runs; true when typed
//   {"exit_within": s}           waits for the exit, then kills it
// A wait ends early when the program exits.
inline constexpr std::string_view kPtyDriver = R"py(
import json, os, pty, select, sys, time
plan = json.loads(sys.argv[1])
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
out = b""
status = None
def pump(limit):
    global out, status
    r, _, _ = select.select([fd], [], [], limit)
    if r:
        try:
            out += os.read(fd, 65536)
        except OSError:
            pass
    if status is None:
        p, st = os.waitpid(pid, os.WNOHANG)
        if p == pid:
            status = os.waitstatus_to_exitcode(st)
def drain():
    global out
    while True:
        r, _, _ = select.select([fd], [], [], 0.2)
        if not r:
            return
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return
        if not chunk:
            return
        out += chunk
def has(path, text):
    try:
        with open(path) as f:
            return text in f.read()
    except OSError:
        return False
def until(done, limit, step):
    deadline = time.monotonic() + limit
    while not done() and status is None and time.monotonic() < deadline:
        pump(step)
    if status is not None:
        drain()
    return done()
res = {}
for s in plan:
    if "output" in s:
        text = s["output"].encode()
        res[s["as"]] = until(lambda: out.count(text) >= s.get("count", 1), s["within"], 0.2)
    elif "file" in s:
        res[s["as"]] = until(lambda: has(s["file"], s["has"]), s["within"], 0.005)
    elif "rename" in s:
        os.rename(s["rename"][0], s["rename"][1])
    elif "settle" in s:
        deadline = time.monotonic() + s["settle"]
        while status is None and time.monotonic() < deadline:
            pump(0.2)
    elif "running" in s:
        res[s["running"]] = status is None
    elif "foreground" in s:
        res[s["foreground"]] = status is None and os.tcgetpgrp(fd) == os.getpgid(pid)
    elif "type" in s:
        typed = status is None
        if typed:
            os.write(fd, s["type"].encode())
        res[s["as"]] = typed
    elif "exit_within" in s:
        until(lambda: status is not None, s["exit_within"], 0.2)
if status is None:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
drain()
res["exit"] = status
res["out"] = out.decode("utf-8", "replace")
print(json.dumps(res))
)py";

// The argument vector that runs `program` under the driver with `plan`.
inline std::vector<std::string> pty_argv(const boost::json::array& plan, const std::vector<std::string>& program) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", std::string(kPtyDriver), j8::json::write_compact(plan)};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

}  // namespace j8::e2e
