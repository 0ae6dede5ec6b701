# Listens on 127.0.0.1:<port>, prints "ready", then for each connection
# "got <n>": the bytes it received before the other side closed or 3 s of
# silence passed.
import socket
import sys

s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(3)
    n = 0
    try:
        while True:
            d = c.recv(65536)
            if not d:
                break
            n += len(d)
    except Exception:
        pass
    print("got", n, flush=True)
    c.close()
