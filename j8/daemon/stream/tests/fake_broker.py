"""A stand-in for the stream host service's broker socket.

usage: fake_broker.py SOCKET ANSWERS LOG [host]

For each connection: read one request line, append it to LOG (one line),
and answer with ANSWERS[op] (a JSON object of op -> raw text, read anew for
every connection; a missing op answers {"status":404}). A raw text of
"<hang>" never answers; "<delay:S>" before the text waits S seconds first. Bytes received are logged even without a line feed.
"""
import fcntl
import json
import os
import socket
import sys
import threading
import time

path, answers_path, log_path = sys.argv[1:4]

def bound(kind, port):
    """A socket on 127.0.0.1:port; a port another test holds just now is
    waited for (30 s at most)."""
    for _ in range(300):
        s = socket.socket(socket.AF_INET, kind)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return s
        except OSError:
            s.close()
            time.sleep(0.1)
    raise SystemExit("port %d stays taken" % port)


if sys.argv[4:5] == ["host"]:
    # Tests that need the host's ports take them in turn: the lock is held
    # for this process's life (the kernel drops it however it ends), so a
    # group of tests taking the ports one after the other cannot keep out a
    # broker of another shard that is waiting.
    ports_turn = open("/tmp/j8-test-stream-host-ports.lock", "a")
    fcntl.flock(ports_turn, fcntl.LOCK_EX)
    web = bound(socket.SOCK_STREAM, 47989)
    web.listen(1)
    video = bound(socket.SOCK_DGRAM, 47998)
if os.path.exists(path):
    os.unlink(path)
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
# The socket's name appears only once it listens: a client that sees it
# must not be refused.
srv.bind(path + ".new")
os.chmod(path + ".new", 0o666)
srv.listen(16)
os.rename(path + ".new", path)
lock = threading.Lock()


def serve(conn):
    data = b""
    with conn:
        conn.settimeout(30)
        try:
            while b"\n" not in data:
                piece = conn.recv(8192)
                if not piece:
                    break
                data += piece
        except OSError:
            pass
        with lock, open(log_path, "ab") as log:
            log.write(data.split(b"\n")[0] + b"\n")
        try:
            op = json.loads(data.split(b"\n")[0]).get("op")
        except ValueError:
            op = None
        with open(answers_path) as f:
            answers = json.load(f)
        raw = answers.get(op, '{"status":404}\n')
        if raw == "<hang>":
            threading.Event().wait(60)
            return
        if raw.startswith("<delay:"):
            seconds, raw = raw[len("<delay:"):].split(">", 1)
            threading.Event().wait(float(seconds))
        try:
            conn.sendall(raw.encode())
        except OSError:
            pass


while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
