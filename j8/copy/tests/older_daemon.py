#!/usr/bin/python3
"""A daemon of an older release, played by a real daemon behind this proxy.

usage: older_daemon.py <listen ip> <listen port> <daemon ip> <daemon port>
                       <hidden paths> <cut get after> <cut put after> <from ip>

Requests go through to the daemon unchanged, sent from <from ip> (the
daemon sees that caller), except:
- a path in the comma-separated <hidden paths> is answered 404 "no such
  endpoint", as a daemon that predates that route answers;
- the first GET /v1/files/get whose answer is larger than <cut get after>
  (> 0) is cut off after that many body bytes;
- the first PUT /v1/files/put with a body larger than <cut put after> (> 0)
  has its body cut off after that many bytes, both connections closed.
Standard library only.
"""
import http.client
import http.server
import json
import socket
import sys
import threading

LISTEN_IP, LISTEN_PORT, DAEMON_IP, DAEMON_PORT = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
HIDDEN = [p for p in sys.argv[5].split(",") if p]
CUT = {"get": int(sys.argv[6]), "put": int(sys.argv[7])}
FROM_IP = sys.argv[8]
LOCK = threading.Lock()
PIECE = 256 * 1024


def take_cut(kind, size):
    with LOCK:
        n = CUT[kind]
        if n > 0 and size > n:
            CUT[kind] = 0
            return n
    return None


def hidden(path):
    return any(path == h or (h.endswith("/") and path.startswith(h)) for h in HIDDEN)


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def relay(self):
        path = self.path.split("?", 1)[0]
        length = int(self.headers.get("Content-Length", "0") or "0")
        if hidden(path):
            self.rfile.read(length)
            body = json.dumps({"error": "not_found", "message": "no such endpoint"}).encode()
            self.send_response(404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        # The daemon answers only requests addressed to itself.
        up = http.client.HTTPConnection(DAEMON_IP, DAEMON_PORT, timeout=600, source_address=(FROM_IP, 0))
        up.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        up.putheader("Host", f"{DAEMON_IP}:{DAEMON_PORT}")
        for k, v in self.headers.items():
            if k.lower() not in ("connection", "keep-alive", "host"):
                up.putheader(k, v)
        up.endheaders()
        cut = take_cut("put", length) if self.command == "PUT" and path == "/v1/files/put" else None
        left = length if cut is None else cut
        while left > 0:
            data = self.rfile.read(min(PIECE, left))
            if not data:
                break
            up.send(data)
            left -= len(data)
        if cut is not None:
            up.sock.shutdown(socket.SHUT_RDWR)
            up.close()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        resp = up.getresponse()
        size = resp.getheader("Content-Length")
        body = None
        if size is None:
            body = resp.read()
            size = len(body)
        size = int(size)
        self.send_response_only(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in ("connection", "keep-alive", "transfer-encoding", "content-length"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if body is not None:
            self.wfile.write(body)
            up.close()
            return
        cut = take_cut("get", size) if self.command == "GET" and path == "/v1/files/get" else None
        left = size if cut is None else cut
        while left > 0:
            data = resp.read(min(PIECE, left))
            if not data:
                break
            self.wfile.write(data)
            left -= len(data)
        up.close()
        if cut is not None:
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)

    do_GET = do_PUT = do_POST = do_DELETE = relay


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


Server((LISTEN_IP, LISTEN_PORT), Proxy).serve_forever()
