#!/usr/bin/env python3
"""Leans on the files routes of a running daemon the way one greedy caller
can: bundles sent in that stall, bundles asked for and never read, tree walks
asked for and never read or left at once. Prints one JSON object: what each
phase got back, and the daemon's resident size (VmRSS, KiB) before and at its
peak while the pressure was held.

usage: files_pressure.py PORT DAEMON_PID WORK
WORK holds big/f0..f3 (files for one large bundle), tree/ (a big folder)
and in/ (where bundles are sent)."""

import http.client
import io
import json
import socket
import sys
import tarfile
import threading
import time
import urllib.parse

PORT = int(sys.argv[1])
PID = int(sys.argv[2])
WORK = sys.argv[3]
BUNDLE_LIMIT = 64 << 20


def rss_kib():
    try:
        with open(f"/proc/{PID}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Peak(threading.Thread):
    """The highest VmRSS seen, sampled every 20 ms."""

    def __init__(self):
        super().__init__(daemon=True)
        self.kib = 0
        self.running = True

    def run(self):
        while self.running:
            self.kib = max(self.kib, rss_kib())
            time.sleep(0.02)


def q(path):
    return urllib.parse.quote(path, safe="/")


def request_bytes(method, target, headers=(), body=b"", length=None):
    lines = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{PORT}"]
    lines += list(headers)
    if length is None:
        length = len(body)
    if method != "GET":
        lines.append(f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def open_conn():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A client that does not read: keep what the kernel takes for it small.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    s.settimeout(30)
    s.connect(("127.0.0.1", PORT))
    return s


def peek_status(s, wait):
    """The status of an answer whose head came within `wait` s; 0 when none
    came yet, -1 when the connection ended without one. Reads nothing."""
    s.settimeout(wait)
    try:
        data = s.recv(32, socket.MSG_PEEK)
    except socket.timeout:
        return 0
    except OSError:
        return -1
    if not data:
        return -1
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else -1


def wait_statuses(conns, limit):
    """Each connection's status once all have one, or at `limit` seconds."""
    deadline = time.monotonic() + limit
    out = [0] * len(conns)
    while time.monotonic() < deadline:
        for i, s in enumerate(conns):
            if out[i] == 0:
                out[i] = peek_status(s, 0.01)
        if all(out):
            break
        time.sleep(0.1)
    return out


def close_all(conns):
    for s in conns:
        try:
            s.close()
        except OSError:
            pass


def call(method, target, body=b"", headers=None, read=True):
    """A whole request with the standard library's client: status and body."""
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    try:
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read() if read else b""
        return r.status, data
    finally:
        c.close()


def until_not_busy(fn, limit=20):
    """What fn() gave once it was not 429, or the last 429 at `limit` s: the
    permits of connections just closed come back as their handlers end."""
    deadline = time.monotonic() + limit
    while True:
        status, data = fn()
        if status != 429 or time.monotonic() > deadline:
            return status, data
        time.sleep(0.25)


def small_tar():
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        data = b"hello from the pressure test\n"
        info = tarfile.TarInfo("hello.txt")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def untar_phase(peak):
    """24 bundles announced at the limit; each sends 1 MiB and stalls."""
    conns = []
    for k in range(24):
        s = open_conn()
        head = request_bytes("PUT", f"/v1/files/untar?path={q(f'{WORK}/in/stalled{k}')}",
                             ["Content-Type: application/x-tar"], length=BUNDLE_LIMIT)
        s.sendall(head)
        try:
            s.sendall(b"\0" * (1 << 20))
        except OSError:
            pass  # refused and closed meanwhile
        conns.append(s)
    time.sleep(3)
    statuses = [peek_status(s, 0.2) for s in conns]
    tar = small_tar()
    target = f"/v1/files/untar?path={q(WORK + '/in/fresh')}"
    while_held, _ = call("PUT", target, tar)
    held_kib = peak.kib
    close_all(conns)
    after, body = until_not_busy(lambda: call("PUT", target, tar))
    return {
        "waiting": statuses.count(0),
        "busy": statuses.count(429),
        "other": [s for s in statuses if s not in (0, 429)],
        "while_held": while_held,
        "after": after,
        "after_body": body.decode(errors="replace")[:300],
        "peak_kib": held_kib,
    }


def bundle_phase(peak):
    """12 bundles of about 60 MiB asked for and never read."""
    body = json.dumps({"root": WORK + "/big", "files": ["f0", "f1", "f2", "f3"]}).encode()
    headers = ["Content-Type: application/json"]
    conns = []
    for _ in range(12):
        s = open_conn()
        s.sendall(request_bytes("POST", "/v1/files/bundle", headers, body))
        conns.append(s)
    statuses = wait_statuses(conns, 90)
    post = lambda: call("POST", "/v1/files/bundle", body, {"Content-Type": "application/json"})
    while_held, _ = call("POST", "/v1/files/bundle", body, {"Content-Type": "application/json"}, read=False)
    held_kib = peak.kib
    close_all(conns)
    after, data = until_not_busy(post)
    return {
        "sent": statuses.count(200),
        "busy": statuses.count(429),
        "other": [s for s in statuses if s not in (200, 429)],
        "while_held": while_held,
        "after": after,
        "after_bytes": len(data),
        "peak_kib": held_kib,
    }


def tree_phase(peak):
    """4 trees never read, then 40 whose clients leave at once."""
    target = f"/v1/files/tree?path={q(WORK + '/tree')}"
    unread = []
    for _ in range(4):
        s = open_conn()
        s.sendall(request_bytes("GET", target))
        unread.append(s)
    statuses = wait_statuses(unread, 120)
    while_held, _ = call("GET", target, read=False)
    close_all(unread)
    for _ in range(40):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        s.sendall(request_bytes("GET", target))
        s.close()
    time.sleep(3)
    held_kib = peak.kib
    after, data = until_not_busy(lambda: call("GET", target))
    entries = -1
    if after == 200:
        entries = len(json.loads(data)["entries"])
    return {
        "sent": statuses.count(200),
        "other": [s for s in statuses if s != 200],
        "while_held": while_held,
        "after": after,
        "entries": entries,
        "peak_kib": held_kib,
    }


def main():
    out = {"start_kib": rss_kib()}
    peak = Peak()
    peak.start()
    for name, phase in (("untar", untar_phase), ("bundle", bundle_phase), ("tree", tree_phase)):
        try:
            out[name] = phase(peak)
        except Exception as e:  # the test reads the failure from the output
            out[name] = {"error": f"{type(e).__name__}: {e}"}
    peak.running = False
    peak.join()
    out["peak_kib"] = peak.kib
    out["end_kib"] = rss_kib()
    status, _ = call("GET", "/v1/info")
    out["info"] = status
    print(json.dumps(out))


main()
