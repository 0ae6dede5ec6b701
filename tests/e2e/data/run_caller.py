# A caller of POST /v1/run on a raw socket. Modes:
#   leave PORT BODY STARTED        sends the run, closes its socket once the
#                                  file STARTED exists
#   pipeline PORT BODY STARTED GO BODY2
#                                  sends the run, and once STARTED exists a
#                                  second request on the same connection
#                                  (then creates GO); prints both answers
import os
import socket
import sys
import time


def request(body, last=False):
    data = body.encode()
    head = (
        "POST /v1/run HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        f"content-length: {len(data)}\r\n" + ("connection: close\r\n" if last else "") + "\r\n"
    )
    return head.encode() + data


def wait_file(path):
    until = time.monotonic() + 60
    while not os.path.exists(path):
        if time.monotonic() > until:
            sys.exit(f"{path} did not appear")
        time.sleep(0.02)


mode, port, body, started = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(request(body))
wait_file(started)
if mode == "leave":
    s.close()
    print("LEFT", flush=True)
    sys.exit(0)
s.sendall(request(sys.argv[6], last=True))
# Gives the server a moment to see the second request while the first runs.
time.sleep(0.3)
open(sys.argv[5], "w").close()
s.settimeout(60)
got = b""
while True:
    piece = s.recv(65536)
    if not piece:
        break
    got += piece
sys.stdout.write(got.decode(errors="replace"))
