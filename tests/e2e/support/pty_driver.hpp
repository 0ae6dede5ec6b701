// A program run on a pseudo-terminal as a person's shell runs it, driven by
// Python's pty module through a plan of steps: wait for text on the terminal
// or in a file, rename a file, let time pass, note whether the program still
// runs in the terminal's foreground, type keys, kill the command a shell runs,
// wait for the exit and for the terminal to be let go, note whether it echoes
// what is typed. The driver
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
//       (with "echo_off": true, and the terminal no longer echoes: a password prompt)
//   {"file": path, "has": text, "within": s, "as": name}     until the file holds text
//   {"rename": [from, to]}
//   {"settle": s}                                            keep reading for s seconds
//   {"running": name}                                        true while it has not exited
//   {"foreground": name}         true while it runs and leads the terminal's foreground
//   {"type": keys, "as": name}   types the keys if it still runs; true when typed
//   {"kill_command": name}       kills the program's first child (the command its
//                                shell runs); true when there was one
//   {"exit_within": s}           waits for the exit, then kills it
//   {"released_within": s, "as": name}  until nothing holds the terminal any more
//   {"echo": name}               whether the terminal echoes what is typed
// A wait ends early when the program exits, except the wait for the release.
inline constexpr std::string_view kPtyDriver = R"py(
import json, os, pty, select, signal, sys, termios, time
plan = json.loads(sys.argv[1])
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
out = b""
status = None
released = False
def read_some():
    global out, released
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        chunk = b""
    if not chunk:
        released = True
    out += chunk
    return chunk
def pump(limit):
    global status
    if released:
        time.sleep(limit)
    elif select.select([fd], [], [], limit)[0]:
        read_some()
    if status is None:
        p, st = os.waitpid(pid, os.WNOHANG)
        if p == pid:
            status = os.waitstatus_to_exitcode(st)
def drain():
    while not released and select.select([fd], [], [], 0.2)[0] and read_some():
        pass
def echoes():
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)
def first_child():
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = f.read().split()
    except OSError:
        return None
    return int(kids[0]) if kids else None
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
        quiet = s.get("echo_off", False)
        res[s["as"]] = until(lambda: out.count(text) >= s.get("count", 1) and not (quiet and echoes()),
                             s["within"], 0.2)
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
    elif "kill_command" in s:
        child = first_child() if status is None else None
        if child:
            os.kill(child, signal.SIGKILL)
        res[s["kill_command"]] = child is not None
    elif "exit_within" in s:
        until(lambda: status is not None, s["exit_within"], 0.2)
    elif "released_within" in s:
        deadline = time.monotonic() + s["released_within"]
        while not released and time.monotonic() < deadline:
            pump(0.2)
        res[s["as"]] = released
    elif "echo" in s:
        res[s["echo"]] = echoes()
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
