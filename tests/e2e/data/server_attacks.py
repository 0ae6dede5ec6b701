#!/usr/bin/python3
# Attacks on the daemon's HTTP server over raw sockets on 127.0.0.1, each
# bounded in connections and time. Usage: server_attacks.py PORT ATTACK
# Prints one JSON object: what the daemon answered.
import json
import select
import socket
import subprocess
import sys
import time

PORT = int(sys.argv[1])
ATTACK = sys.argv[2]
DEADLINE = time.monotonic() + 120


def connect(timeout=20, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout, source_address=(source, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x00" * 8)
    return s


def read_answer(s, limit=1 << 20):
    """The status of the answer (0 when the connection ended without one)."""
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < limit:
            got = s.recv(65536)
            if not got:
                break
            data += got
    except (socket.timeout, ConnectionResetError, BrokenPipeError):
        pass
    if not data.startswith(b"HTTP/1."):
        return 0
    return int(data.split(b" ", 2)[1])


def send_quietly(s, data):
    try:
        s.sendall(data)
        return True
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        return False


def head(method, path, extra=b""):
    return (method.encode() + b" " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra)


def info_status():
    s = connect()
    s.sendall(head("GET", "/v1/info", b"Connection: close\r\n\r\n"))
    status = read_answer(s)
    s.close()
    return status


def oversize_then_wait():
    # A declared body over the route's limit, part of it sent, then a wait:
    # the daemon answers and drains what follows for a while.
    statuses = []
    for _ in range(3):
        socks = []
        for _ in range(120):
            s = connect()
            s.sendall(head("PUT", "/v1/clipboard",
                           b"Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n") + b"x" * 5000)
            socks.append(s)
        for s in socks:
            statuses.append(read_answer(s))
        time.sleep(2.5)
        for s in socks:
            s.close()
    return {"statuses": sorted(set(statuses))}


def chunked(body_chunks, trailer=b""):
    return b"".join(body_chunks) + trailer


def big_trailer_field():
    out = []
    for size in (65536, 70000, 200000):
        s = connect()
        s.sendall(head("PUT", "/v1/clipboard",
                       b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
        ok = send_quietly(s, b"2\r\n{}\r\n0\r\nX-Big: " + b"a" * size + b"\r\n\r\n")
        out.append(read_answer(s))
        s.close()
    return {"statuses": out}


def trailer_flood():
    s = connect(timeout=60)
    s.sendall(head("PUT", "/v1/clipboard",
                   b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n"))
    line = b"a:b\r\n"
    block = line * 20000
    sent = 0
    while sent < 5_000_000 and time.monotonic() < DEADLINE:
        if not send_quietly(s, block):
            break
        sent += 20000
    send_quietly(s, b"\r\n")
    status = read_answer(s)
    s.close()
    # A trailer of many fields, each small, under the count bound's edge.
    s = connect()
    s.sendall(head("PUT", "/v1/clipboard",
                   b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n") +
              b"a:b\r\n" * 150 + b"\r\n")
    many = read_answer(s)
    s.close()
    return {"status": status, "fields_sent": sent, "many_fields": many}


def bad_chunks():
    cases = {
        "bad_size": b"zz\r\nabc\r\n0\r\n\r\n",
        "missing_crlf": b"2\r\n{}XX3\r\nabc\r\n0\r\n\r\n",
        "huge_extension": b"2;" + b"e" * 100000 + b"\r\n{}\r\n0\r\n\r\n",
    }
    out = {}
    for name, body in cases.items():
        s = connect()
        s.sendall(head("PUT", "/v1/clipboard",
                       b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
        send_quietly(s, body)
        out[name] = read_answer(s)
        s.close()
    return out


def trickled_chunks():
    # Chunked bodies sent a byte at a time: the parser sees the last chunk
    # before its closing bytes have arrived. The route reads the whole body
    # before it answers, and needs no approval.
    cases = {
        "empty": b"0\r\n\r\n",
        "empty_with_trailer": b"0\r\nX-T: y\r\n\r\n",
        "one_chunk": b"2\r\n{}\r\n0\r\n\r\n",
    }
    out = {}
    for name, body in cases.items():
        s = connect()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(head("POST", "/v1/files/bundle",
                       b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
        for i in range(len(body)):
            if not send_quietly(s, body[i:i + 1]):
                break
            time.sleep(0.02)
        out[name] = read_answer(s)
        s.close()
    return out


def trickled_body():
    # Bodies that keep coming but never fast: a byte every few seconds under
    # a declared length, or chunks of one byte. More connections than the
    # cap are opened; while the admitted ones are held, a fresh connection
    # (and the command given after the count, if any) is still answered.
    # Each admitted one is ended, unanswered, once the grace is over.
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 150
    command = sys.argv[4:]
    tick = 3.0
    start = time.monotonic()
    conns = []
    for i in range(count):
        try:
            s = connect(timeout=10)
        except OSError:
            break
        chunked = i % 2 == 1
        framing = b"Transfer-Encoding: chunked\r\n\r\n" if chunked else b"Content-Length: 1000\r\n\r\n"
        if not send_quietly(s, head("POST", "/v1/files/bundle", b"Content-Type: application/json\r\n" + framing)):
            s.close()
            continue
        s.setblocking(False)
        conns.append({"sock": s, "piece": b"1\r\n \r\n" if chunked else b" ", "data": b"", "closed": None})

    def watch(until):
        while time.monotonic() < until:
            live = [c for c in conns if c["closed"] is None]
            if not live:
                return
            readable, _, _ = select.select([c["sock"] for c in live], [], [], max(0.0, until - time.monotonic()))
            for c in live:
                if c["sock"] not in readable:
                    continue
                try:
                    got = c["sock"].recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    got = b""
                if got:
                    c["data"] += got
                else:
                    c["closed"] = time.monotonic() - start

    def trickle():
        for c in conns:
            if c["closed"] is None and not send_quietly(c["sock"], c["piece"]):
                c["closed"] = time.monotonic() - start

    watch(start + 1.0)
    refused = [c for c in conns if c["data"].startswith(b"HTTP/1.1 503")]
    held = [c for c in conns if not c["data"]]
    # Past the wait after which a slot that is not used may be taken.
    asked_at = start + 8.0
    while time.monotonic() < asked_at:
        trickle()
        watch(min(asked_at, time.monotonic() + tick))
    result = {"opened": len(conns), "refused": len(refused), "held": len(held),
              "held_when_asked": sum(1 for c in held if c["closed"] is None)}
    result["info_while_held"] = info_status()
    if command:
        result["command_status"] = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                  timeout=60).returncode
    deadline = min(DEADLINE, start + 90)
    while time.monotonic() < deadline and any(c["closed"] is None for c in held):
        trickle()
        watch(min(deadline, time.monotonic() + tick))
    dropped = [c["closed"] for c in held if c["closed"] is not None and not c["data"]]
    result.update({
        "answered": sum(1 for c in held if c["data"]),
        "dropped": len(dropped),
        "dropped_before_grace": sum(1 for t in dropped if t < 15),
        "last_dropped_s": round(max(dropped), 1) if dropped else None,
        "still_open": sum(1 for c in held if c["closed"] is None),
    })
    for c in conns:
        c["sock"].close()
    return result


def header_bounds():
    out = {}
    s = connect()
    s.sendall(head("GET", "/v1/info", b"".join(b"X-F%d: v\r\n" % i for i in range(200)) + b"\r\n"))
    out["many_fields"] = read_answer(s)
    s.close()
    s = connect()
    s.sendall(head("GET", "/v1/info", b"X-Big: " + b"a" * 30000 + b"\r\n\r\n"))
    out["big_field"] = read_answer(s)
    s.close()
    s = connect()
    send_quietly(s, head("GET", "/v1/info", b"X-Big: " + b"a" * 70000 + b"\r\n\r\n"))
    out["big_head"] = read_answer(s)
    s.close()
    return out


def absolute_form():
    out = {}
    for name, target in (("own", "http://127.0.0.1:%d/v1/info" % PORT), ("other_host", "http://evil.example/v1/info")):
        s = connect()
        s.sendall(head("GET", target, b"Connection: close\r\n\r\n"))
        out[name] = read_answer(s)
        s.close()
    return out


def connection_flood():
    # More connections than the daemon admits: the surplus is refused with
    # 503 at once, and the daemon still answers while they are held.
    socks, refused, held = [], 0, 0
    for _ in range(int(sys.argv[3]) if len(sys.argv) > 3 else 600):
        try:
            s = connect(timeout=10)
        except OSError:
            break
        socks.append(s)
    for s in socks:
        s.settimeout(0.05)
        try:
            data = s.recv(4096)
            if data.startswith(b"HTTP/1.1 503"):
                refused += 1
            else:
                held += 1
        except socket.timeout:
            held += 1
        except OSError:
            refused += 1
    for s in socks:
        s.close()
    return {"refused": refused, "held": held}


def read_answers(s):
    """The statuses of every answer until the connection ends."""
    data = b""
    try:
        while True:
            got = s.recv(65536)
            if not got:
                break
            data += got
    except (socket.timeout, ConnectionResetError, BrokenPipeError):
        pass
    statuses = []
    while data.startswith(b"HTTP/1."):
        end = data.find(b"\r\n\r\n")
        if end < 0:
            break
        fields = data[:end].split(b"\r\n")
        statuses.append(int(fields[0].split(b" ", 2)[1]))
        length = 0
        for f in fields[1:]:
            name, _, value = f.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        data = data[end + 4 + length:]
    return statuses


def framing_shapes():
    # A body of two bytes followed by a second request on the same
    # connection, under each shape of Content-Length and Transfer-Encoding.
    # A framing read any other way than the strict one would answer the
    # second request out of the body's bytes; a refused shape ends the
    # connection after its 400. Optional arguments: a path prefix (the dial
    # endpoint's "/v1/connect/dial/<device>") and the route that reads the
    # body ("PUT /v1/trust").
    prefix = sys.argv[3].encode() if len(sys.argv) > 3 else b""
    method, path = (sys.argv[4] if len(sys.argv) > 4 else "POST /v1/files/bundle").encode().split(b" ")
    cl = lambda *values: [b"Content-Length: " + v for v in values]
    te = lambda *values: [b"Transfer-Encoding: " + v for v in values]
    chunks = b"2\r\n{}\r\n0\r\n\r\n"
    cases = {
        "plain": (b"1.1", cl(b"2"), b"{}"),
        "equal_list": (b"1.1", cl(b"2, 2"), b"{}"),
        "equal_fields": (b"1.1", cl(b"2", b"2"), b"{}"),
        "trailing_letter": (b"1.1", cl(b"2x"), b"{}"),
        "plus_sign": (b"1.1", cl(b"+2"), b"{}"),
        "minus_sign": (b"1.1", cl(b"-2"), b"{}"),
        "hex": (b"1.1", cl(b"0x2"), b"{}"),
        "two_numbers": (b"1.1", cl(b"2 2"), b"{}"),
        "empty": (b"1.1", cl(b""), b"{}"),
        "overflow": (b"1.1", cl(b"18446744073709551618"), b"{}"),
        "differing_list": (b"1.1", cl(b"2, 30"), b"{}"),
        "differing_fields": (b"1.1", cl(b"2", b"30"), b"{}"),
        "chunked": (b"1.1", te(b"chunked"), chunks),
        "chunked_capitals": (b"1.1", te(b"Chunked"), chunks),
        "identity": (b"1.1", te(b"identity"), b"{}"),
        "chunked_identity": (b"1.1", te(b"chunked, identity"), chunks),
        "gzip_chunked": (b"1.1", te(b"gzip, chunked"), chunks),
        "gzip_then_chunked_fields": (b"1.1", te(b"gzip", b"chunked"), chunks),
        "chunked_twice": (b"1.1", te(b"chunked", b"chunked"), chunks),
        "chunked_empty_element": (b"1.1", te(b"chunked, "), chunks),
        "chunked_and_length": (b"1.1", te(b"chunked") + cl(b"2"), chunks),
        "identity_and_length": (b"1.1", te(b"identity") + cl(b"2"), b"{}"),
        # HTTP/1.0 kept alive: a body it framed as chunked would let the
        # second request through.
        "chunked_http10": (b"1.0", te(b"chunked") + [b"Connection: keep-alive"], chunks),
        "identity_http10": (b"1.0", te(b"identity") + [b"Connection: keep-alive"], b"{}"),
    }
    out = {}
    for name, (version, fields, body) in cases.items():
        s = connect()
        first = (method + b" " + prefix + path + b" HTTP/" + version + b"\r\nHost: 127.0.0.1\r\n" +
                 b"Content-Type: application/json\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n")
        second = head("GET", (prefix + b"/v1/info").decode(), b"Connection: close\r\n\r\n")
        s.sendall(first + body + second)
        out[name] = read_answers(s)
        s.close()
    return out


def status_of(method, path):
    s = connect()
    s.sendall(head(method, path, b"Connection: close\r\n\r\n"))
    status = read_answer(s)
    s.close()
    return status


def steady_bodies():
    # Bodies kept just above the minimum rate: 800 bytes a second each under
    # a 2 MB Content-Length, on more connections than the daemon admits, from
    # four loopback addresses of the owner's own account. While they are
    # held, the machine's info and an administration route are asked.
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 140
    start = time.monotonic()
    conns = []
    for i in range(count):
        try:
            s = connect(timeout=10, source="127.0.0.%d" % (1 + i % 4))
        except OSError:
            break
        if send_quietly(s, head("POST", "/v1/files/bundle",
                                b"Content-Type: application/json\r\nContent-Length: 2000000\r\n\r\n")):
            s.setblocking(False)
            conns.append({"sock": s, "open": True})
        else:
            s.close()

    def trickle():
        for c in conns:
            if not c["open"]:
                continue
            try:
                c["sock"].send(b" " * 400)
            except OSError:
                c["open"] = False

    probes = []
    for at in (5, 25):
        while time.monotonic() < start + at:
            trickle()
            time.sleep(0.5)
        probes.append({"at": at, "held": sum(1 for c in conns if c["open"]), "info": info_status(),
                       "admin": status_of("GET", "/v1/account/status"),
                       "other": status_of("GET", "/v1/nothing")})
    for c in conns:
        c["sock"].close()
    return {"opened": len(conns), "probes": probes}


def foreign_flood():
    # Run as another local account: many connections at once, a request on
    # each, all kept open for a while. Prints the status each one got (0:
    # closed without an answer).
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 150
    hold = float(sys.argv[4]) if len(sys.argv) > 4 else 10
    socks = []
    for _ in range(count):
        try:
            s = connect(timeout=5)
        except OSError:
            break
        send_quietly(s, head("GET", "/v1/info", b"\r\n"))
        socks.append(s)
    statuses = [read_answer(s) for s in socks]
    time.sleep(max(0.0, hold - (time.monotonic() - (DEADLINE - 120))))
    for s in socks:
        s.close()
    return {"opened": len(socks), "statuses": sorted(set(statuses)), "forbidden": statuses.count(403)}


def info_many():
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    statuses = [info_status() for _ in range(count)]
    return {"statuses": sorted(set(statuses)), "ok": statuses.count(200)}


ATTACKS = {
    "oversize_then_wait": oversize_then_wait,
    "big_trailer_field": big_trailer_field,
    "trailer_flood": trailer_flood,
    "bad_chunks": bad_chunks,
    "trickled_chunks": trickled_chunks,
    "trickled_body": trickled_body,
    "header_bounds": header_bounds,
    "absolute_form": absolute_form,
    "connection_flood": connection_flood,
    "framing_shapes": framing_shapes,
    "steady_bodies": steady_bodies,
    "foreign_flood": foreign_flood,
    "info_many": info_many,
    "info": lambda: {},
}

result = ATTACKS[ATTACK]()
result["info"] = info_status()
print(json.dumps(result))
