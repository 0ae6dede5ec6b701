#!/usr/bin/python3
# Floods on a machine's LAN direct port from addresses of this host, until
# standard input closes or four minutes pass. Usage:
#   lan_floods.py drain HOST PORT MACHINE_X25519_B64URL SOURCE
#     holders of the mac1 key: connections that each send 8 fresh junk
#     HandshakeInits with a correct tag, then FIN
#   lan_floods.py squat HOST PORT SOURCE...
#     no key: from each source, connections closed again well within the
#     quick-close time, and at once again when the machine closes one
# Prints "started" once a connection has been made, and at the end
# "connections N".
import base64
import hashlib
import os
import socket
import struct
import sys
import threading
import time

DEADLINE = time.monotonic() + 240
stop = threading.Event()
lock = threading.Lock()
made = 0
first = threading.Event()


def note():
    global made
    with lock:
        made += 1
    first.set()


def connect(source, host, port):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(5)
    s.connect((host, port))
    return s


def tagged_init(key):
    message = bytes([1]) + os.urandom(162)  # a HandshakeInit of the right size
    tag = hashlib.blake2s(message, key=key, digest_size=16).digest()
    frame = struct.pack(">IB", 1, 0) + message + tag  # channel 1, Data
    return struct.pack(">I", len(frame)) + frame


def drain(host, port, key, source):
    while not stop.is_set():
        try:
            s = connect(source, host, port)
        except OSError:
            time.sleep(0.01)
            continue
        note()
        try:
            s.sendall(b"".join(tagged_init(key) for _ in range(8)))
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        s.close()


def squat(host, port, source):
    while not stop.is_set():
        try:
            s = connect(source, host, port)
        except OSError:
            time.sleep(0.01)
            continue
        note()
        s.settimeout(0.3)
        try:
            s.recv(1)  # the machine closed it: at once again
        except OSError:
            pass
        s.close()


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    threads = []
    if mode == "drain":
        public = base64.urlsafe_b64decode(sys.argv[4] + "=" * (-len(sys.argv[4]) % 4))
        key = hashlib.blake2s(b"j8-mac1" + public, digest_size=32).digest()
        # Four at once: as many as one address may have waiting.
        for _ in range(4):
            threads.append(threading.Thread(target=drain, args=(host, port, key, sys.argv[5]), daemon=True))
    else:
        for source in sys.argv[4:]:
            for _ in range(4):
                threads.append(threading.Thread(target=squat, args=(host, port, source), daemon=True))
    for t in threads:
        t.start()
    if first.wait(30):
        print("started", flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    while not stop.is_set() and time.monotonic() < DEADLINE:
        stop.wait(0.2)
    stop.set()
    for t in threads:
        t.join(10)
    print("connections %d" % made, flush=True)


if __name__ == "__main__":
    main()
