#!/usr/bin/python3
# A stand-in for the stream viewer j8-stream-view: answers identity, status,
# pair, forget and --list-apps from the scenario file named by
# J8_STREAM_VIEW_SCENARIO, and in a stream run serves its control socket.
# Every run is appended to the JSON-lines file J8_STREAM_VIEW_RECORD.
import json, os, socket, sys, time

scenario_path = os.environ["J8_STREAM_VIEW_SCENARIO"]
with open(scenario_path) as f:
    scenario = json.load(f)
record_path = os.environ["J8_STREAM_VIEW_RECORD"]


def record(entry):
    entry["pid"] = os.getpid()
    with open(record_path, "a") as f:
        f.write(json.dumps(entry) + "\n")
        f.flush()


def arg(name, default=None):
    argv = sys.argv[1:]
    return argv[argv.index(name) + 1] if name in argv else default


def answer(key, default_exit=0):
    a = scenario.get(key, {})
    for line in a.get("log", []):
        print(line)
    if "answer" in a:
        print(json.dumps(a["answer"]))
    sys.stdout.flush()
    sys.exit(a.get("exit", default_exit))


def stream_run():
    s = scenario.get("session", {})
    for line in s.get("stderr", []):
        sys.stderr.write(line + "\n")
    sys.stderr.flush()
    path = arg("--control-socket")
    if s.get("serve") == "child":
        # Someone other than the viewer serves the socket.
        if os.fork() != 0:
            time.sleep(30)
            sys.exit(0)
    time.sleep(s.get("delay", 0))
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    conn, _ = server.accept()
    for line in s.get("send", []):
        conn.sendall((line + "\n").encode())
    buf = b""
    while True:
        chunk = conn.recv(8192)
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            record({"control": line.decode()})
            if line == b'{"cmd":"disconnect"}' and not s.get("stay"):
                sys.exit(s.get("exit", 0))
    time.sleep(s.get("linger", 0))
    sys.exit(s.get("exit", 0))


def main():
    argv = sys.argv[1:]
    stdin = ""
    if argv and argv[0] == "pair":
        stdin = sys.stdin.read()
    record({"argv": argv, "stdin": stdin})
    if "--control-socket" in argv:
        stream_run()
    if "--list-apps" in argv:
        time.sleep(scenario.get("list_apps_sleep", 0))
        sys.exit(scenario.get("list_apps_exit", 0))
    cmd = argv[0]
    cfg = arg("--config-dir")
    if cmd == "identity":
        answer("identity")
    if cmd == "status":
        paired = os.path.exists(os.path.join(cfg, "paired"))
        a = dict(scenario.get("status", {"reachable": True, "detail": "ok"}))
        a["paired"] = paired
        print(json.dumps(a))
        sys.exit(0)
    if cmd == "pair":
        lines = stdin.split("\n")
        # The host's side of the PIN: what the daemon handed it, written by
        # the test's host into the file the scenario names.
        host_pin = scenario["host_pin_file"]
        for _ in range(100):
            if os.path.exists(host_pin):
                break
            time.sleep(0.05)
        with open(host_pin) as f:
            got = f.read()
        os.remove(host_pin)
        if got != lines[0]:
            print(json.dumps({"error": "wrong_pin", "message": "the PIN did not match"}))
            sys.exit(1)
        open(os.path.join(cfg, "paired"), "w").close()
        print(json.dumps({"ok": True}))
        sys.exit(0)
    if cmd == "forget":
        answer("forget")
    sys.exit(2)


main()
