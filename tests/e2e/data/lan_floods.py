#!/usr/bin/python3
# Floods on a machine's LAN direct port from addresses of this host, until
# standard input closes or four minutes pass. Usage:
#   lan_floods.py drain HOST PORT MACHINE_X25519_B64URL SOURCE...
#     holders of the mac1 key: connections that each send 8 fresh junk
#     HandshakeInits with a correct tag, then FIN
#   lan_floods.py squat HOST PORT SOURCE...
#     no key: connections closed again well within the quick-close time,
#     and at once again when the machine closes one
#   lan_floods.py hold HOST PORT SOURCE...
#     no key: connections that send nothing and close at 2.8 s, just
#     before the first-frame time-out, and at once again when the machine
#     closes one
# Each source keeps four connections going (as many as one address may
# have waiting), all from one event loop. Prints "started" once a
# connection has been made, and at the end "connections N".
import base64
import errno
import hashlib
import os
import selectors
import socket
import struct
import sys
import threading
import time

DEADLINE = time.monotonic() + 240
PER_SOURCE = 4
HOLD = {"squat": 0.3, "hold": 2.8, "drain": 0.0}


def tagged_init(key):
    message = bytes([1]) + os.urandom(162)  # a HandshakeInit of the right size
    tag = hashlib.blake2s(message, key=key, digest_size=16).digest()
    frame = struct.pack(">IB", 1, 0) + message + tag  # channel 1, Data
    return struct.pack(">I", len(frame)) + frame


class Flood:
    def __init__(self, mode, host, port, key, sources):
        self.mode, self.target, self.key = mode, (host, port), key
        self.sources = sources
        self.sel = selectors.DefaultSelector()
        self.made = 0
        self.first = threading.Event()
        self.stop = threading.Event()
        self.retry = []  # (time, source) of connects that failed

    def open(self, source):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((source, 0))
            err = s.connect_ex(self.target)
        except OSError:
            s.close()
            self.retry.append((time.monotonic() + 0.01, source))
            return
        if err not in (0, errno.EINPROGRESS):
            s.close()
            self.retry.append((time.monotonic() + 0.01, source))
            return
        self.sel.register(s, selectors.EVENT_WRITE, [source, "connecting", 0.0])

    def close(self, s, source):
        self.sel.unregister(s)
        s.close()
        self.open(source)  # at once again

    def connected(self, s, state):
        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            self.close(s, state[0])
            return
        self.made += 1
        self.first.set()
        if self.mode == "drain":
            try:
                s.sendall(b"".join(tagged_init(self.key) for _ in range(8)))
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            self.close(s, state[0])
            return
        state[1], state[2] = "holding", time.monotonic() + HOLD[self.mode]
        self.sel.modify(s, selectors.EVENT_READ, state)

    def run(self):
        for source in self.sources:
            for _ in range(PER_SOURCE):
                self.open(source)
        while not self.stop.is_set() and time.monotonic() < DEADLINE:
            now = time.monotonic()
            due = [r for r in self.retry if r[0] <= now]
            self.retry = [r for r in self.retry if r[0] > now]
            for _, source in due:
                self.open(source)
            for key, events in self.sel.select(0.02):
                s, state = key.fileobj, key.data
                if state[1] == "connecting":
                    self.connected(s, state)
                else:
                    self.close(s, state[0])  # the machine closed it (or sent something)
            now = time.monotonic()
            for key in list(self.sel.get_map().values()):
                state = key.data
                if state[1] == "holding" and now >= state[2]:
                    self.close(key.fileobj, state[0])
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    key, sources = None, sys.argv[4:]
    if mode == "drain":
        public = base64.urlsafe_b64decode(sys.argv[4] + "=" * (-len(sys.argv[4]) % 4))
        key = hashlib.blake2s(b"j8-mac1" + public, digest_size=32).digest()
        sources = sys.argv[5:]
    flood = Flood(mode, host, port, key, sources)
    loop = threading.Thread(target=flood.run, daemon=True)
    loop.start()
    if flood.first.wait(30):
        print("started", flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), flood.stop.set()), daemon=True).start()
    while not flood.stop.is_set() and time.monotonic() < DEADLINE:
        flood.stop.wait(0.2)
    flood.stop.set()
    loop.join(10)
    print("connections %d" % flood.made, flush=True)


if __name__ == "__main__":
    main()
