#!/usr/bin/python3
"""An HTTP front of a j8 daemon whose voice sessions' UDP goes through a shim.

The front passes every request to the daemon; the answer of a new voice
session gets the port of a UDP relay of its own in place of the daemon's.
The relay passes datagrams both ways and, from the host to the client,
drops, duplicates and swaps audio datagrams as asked; after --silence-after
seconds of audio it passes nothing more. It keeps the session's token and
the first datagrams of each direction in --dir for the test to check.
"""
import argparse
import http.client
import http.server
import json
import os
import select
import socket
import sys
import threading
import time
import base64

ap = argparse.ArgumentParser()
ap.add_argument("--daemon", type=int, required=True)
ap.add_argument("--dir", required=True)
ap.add_argument("--drop", type=int, default=0)
ap.add_argument("--dup", type=int, default=0)
ap.add_argument("--swap", type=int, default=0)
ap.add_argument("--silence-after", type=float, default=0)
args = ap.parse_args()
KEEP = 40


def relay(real_port, client_sock, n):
    host_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    host_sock.bind(("127.0.0.1", 0))
    client = None
    audio = 0
    held = None
    first_audio = None
    kept = {"up": 0, "down": 0}

    def keep(direction, data):
        if kept[direction] < KEEP:
            with open(os.path.join(args.dir, "%d-%s-%03d" % (n, direction, kept[direction])), "wb") as f:
                f.write(data)
            kept[direction] += 1

    while True:
        ready, _, _ = select.select([client_sock, host_sock], [], [], 60)
        if not ready:
            return
        quiet = first_audio is not None and args.silence_after and time.time() - first_audio > args.silence_after
        for s in ready:
            data, addr = s.recvfrom(4096)
            if s is client_sock:
                client = addr
                keep("up", data)
                if not quiet:
                    host_sock.sendto(data, ("127.0.0.1", real_port))
                continue
            keep("down", data)
            if client is None or quiet:
                continue
            if data[0] != 0x13:
                client_sock.sendto(data, client)
                continue
            if first_audio is None:
                first_audio = time.time()
            audio += 1
            if args.drop and audio % args.drop == 0:
                continue
            if args.swap and audio % args.swap == 0 and held is None:
                held = data
                continue
            client_sock.sendto(data, client)
            if args.dup and audio % args.dup == 0:
                client_sock.sendto(data, client)
            if held is not None:
                client_sock.sendto(held, client)
                held = None


sessions = [0]


class Front(http.server.BaseHTTPRequestHandler):
    def forward(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        conn = http.client.HTTPConnection("127.0.0.1", args.daemon, timeout=200)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
        headers["Host"] = "127.0.0.1:%d" % args.daemon
        conn.request(self.command, self.path, body=body, headers=headers)
        r = conn.getresponse()
        out = r.read()
        if self.command == "POST" and self.path == "/v1/voice/session" and r.status == 200:
            answer = json.loads(out)
            sessions[0] += 1
            n = sessions[0]
            with open(os.path.join(args.dir, "%d-token" % n), "wb") as f:
                f.write(base64.b64decode(answer["token"]))
            client_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            client_sock.bind(("127.0.0.1", 0))
            threading.Thread(target=relay, args=(answer["port"], client_sock, n), daemon=True).start()
            answer["port"] = client_sock.getsockname()[1]
            out = json.dumps(answer).encode()
        self.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() not in ("content-length", "connection", "transfer-encoding", "date", "server"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_DELETE = forward

    def log_message(self, *a):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Front)
with open(os.path.join(args.dir, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(args.dir, "port.tmp"), os.path.join(args.dir, "port"))
server.serve_forever()
