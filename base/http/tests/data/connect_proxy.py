#!/usr/bin/python3
# A CONNECT proxy peer for the WebSocket clients' tests.
# Usage: connect_proxy.py LOG STATUS
# Listens on 127.0.0.1, prints "port N", appends each request head it reads to
# LOG (a blank line after each), answers it with "HTTP/1.1 STATUS" and closes
# the connection. Ends when its standard input closes.
import os
import socket
import sys
import threading

log_path, status = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.bind(("127.0.0.1", 0))
server.listen(16)
print("port %d" % server.getsockname()[1], flush=True)
lock = threading.Lock()


def serve(conn):
    conn.settimeout(30)
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < 65536:
            got = conn.recv(4096)
            if not got:
                break
            data += got
        with lock, open(log_path, "ab") as log:
            log.write(data.split(b"\r\n\r\n")[0] + b"\r\n\r\n")
        conn.sendall(b"HTTP/1.1 " + status.encode() + b"\r\n\r\n")
    except OSError:
        pass
    conn.close()


def accept():
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


threading.Thread(target=accept, daemon=True).start()
sys.stdin.read()
os._exit(0)
