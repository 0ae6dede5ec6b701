"""An independent client of the account server for its tests: signs requests
with PyNaCl, speaks HTTP with http.client and WebSocket with websockets.

    home_peer.py <scenario> <config.json>

The config names the port, the account and the owner's key and session.
Each scenario asserts as it goes and exits non-zero on the first failure."""

import asyncio
import base64
import hashlib
import http.client
import json
import os
import sys
import time

import nacl.signing
import nacl.public


def b64(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def now_ms():
    return int(time.time() * 1000)


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


class Device:
    def __init__(self, name, seed=None):
        self.name = name
        self.sk = nacl.signing.SigningKey(unb64(seed) if seed else os.urandom(32))
        self.id = b64(bytes(self.sk.verify_key))
        self.x_seq = 1
        self.x_pub = b64(bytes(nacl.public.PrivateKey.generate().public_key))
        self.x_sig = self.sign("j8-x25519-v1\n%d\n%s" % (self.x_seq, self.x_pub))
        self.access = None
        self.refresh = None

    def sign(self, text):
        return b64(self.sk.sign(text.encode()).signature)

    def enrolment(self):
        return {"name": self.name, "os": "linux", "ed_pub": self.id, "x_pub": self.x_pub,
                "x_seq": self.x_seq, "x_sig": self.x_sig}

    def take(self, session):
        self.access = session["access_token"]
        self.refresh = session["refresh_token"]

    def headers(self, method, target, body, account, ts=None):
        ts = str(ts if ts is not None else now_ms())
        digest = hashlib.sha256(body).hexdigest()
        text = "\n".join(["J8REQ1", method, target, ts, digest, account])
        return {"authorization": "Bearer " + self.access, "x-j8-device": self.id,
                "x-j8-ts": ts, "x-j8-sig": self.sign(text)}


class Server:
    def __init__(self, cfg):
        self.port = cfg["port"]
        self.account = cfg["account"]
        self.root = cfg["owner"]["id"]

    def raw(self, method, target, body=b"", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request(method, target, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), data

    def call(self, dev, method, target, obj=None, raw_body=None, signed_headers=None):
        body = raw_body if raw_body is not None else (b"" if obj is None else json.dumps(obj).encode())
        headers = signed_headers or dev.headers(method, target, body, self.account)
        if body:
            headers["content-type"] = "application/json"
        status, h, data = self.raw(method, target, body, headers)
        return status, json.loads(data) if data else None, h

    def ok(self, dev, method, target, obj=None, status=200):
        got, body, _ = self.call(dev, method, target, obj)
        expect(got == status, "%s %s: %s %s" % (method, target, got, body))
        return body

    def refused(self, dev, method, target, obj, status, code):
        got, body, _ = self.call(dev, method, target, obj)
        expect((got, body) == (status, {"error": code, "message": code}),
               "%s %s: want %s %s, got %s %s" % (method, target, status, code, got, body))

    def join(self, owner, dev, want="pending"):
        inv = self.ok(owner, "POST", "/v1/devices/invite", {"name": dev.name}, status=201)
        token = inv["token"]
        expect(token.startswith("j8i1." + self.account + "."), "invite token form: " + token)
        ts = now_ms()
        h = b64(hashlib.sha256(token.encode()).digest())
        body = {"token": token, "device": dev.enrolment(), "pair_proof": b64(os.urandom(32)), "ts": ts,
                "sig": dev.sign("j8-join-v1\n%s\n%s\n%d" % (h, dev.id, ts))}
        status, _, data = self.raw("POST", "/v1/join/redeem", json.dumps(body).encode(),
                                   {"content-type": "application/json"})
        got = json.loads(data)
        expect(status == 201 and got["device_status"] == want and got["account_id"] == self.account,
               "redeem: %s %s" % (status, got))
        dev.take(got)
        return got

    def approve(self, owner, dev):
        cert = owner.sign("j8-approve-v1\n%s\n%s\n%s\n%s" % (self.account, dev.id, dev.name, owner.id))
        return self.ok(owner, "POST", "/v1/devices/%s/approve" % dev.id,
                       {"cert": cert, "confirm": {"root": self.root, "by": owner.id, "mac": b64(os.urandom(32))}})

    def revoke(self, owner, dev):
        ts = now_ms()
        sig = owner.sign("j8-revoke-v1\n%s\n%s\n%d\n%s" % (self.account, dev.id, ts, owner.id))
        return self.ok(owner, "POST", "/v1/devices/%s/revoke" % dev.id, {"ts": ts, "sig": sig})


SECURITY = {"cache-control": "no-store", "x-content-type-options": "nosniff", "referrer-policy": "no-referrer",
            "x-frame-options": "DENY", "content-security-policy": "default-src 'none'; frame-ancestors 'none'",
            "content-type": "application/json"}


def check_security_headers(h, what):
    for k, v in SECURITY.items():
        expect(h.get(k) == v, "%s: header %s is %r" % (what, k, h.get(k)))


def scenario_flow(cfg):
    s = Server(cfg)
    owner = Device("Owner", cfg["owner"]["seed"])
    owner.take(cfg["owner"]["session"])

    status, h, data = s.raw("GET", "/healthz?x=1")
    expect((status, json.loads(data)) == (200, {"ok": True}), "healthz")
    check_security_headers(h, "healthz")
    status, _, data = s.raw("POST", "/v1/ceremony/email/start")
    expect(status == 404 and json.loads(data)["error"] == "not_found", "ceremony")
    status, h, data = s.raw("POST", "/v1/devices/invite", b"", {"content-length": "16385"})
    expect(status == 413 and json.loads(data)["error"] == "too_large", "content-length over the limit")
    check_security_headers(h, "413")

    devices = s.ok(owner, "GET", "/v1/devices")
    expect(devices["account"] == s.account and devices["root"] == owner.id and devices["self"] == owner.id,
           "device list head: %s" % devices)
    expect([d["status"] for d in devices["devices"]] == ["approved"], "one approved owner")
    # A body of exactly the limit is read; JSON white space pads it.
    padded = b"{}" + b" " * (16384 - 2)
    got, body, _ = s.call(owner, "POST", "/v1/devices/invite", raw_body=padded)
    expect(got == 201, "a body of 16384 bytes: %s %s" % (got, body))

    # Replay: the very same signed request twice.
    hdr = owner.headers("GET", "/v1/sessions", b"", s.account)
    got1, _, _ = s.call(owner, "GET", "/v1/sessions", signed_headers=dict(hdr))
    got2, body2, h2 = s.call(owner, "GET", "/v1/sessions", signed_headers=dict(hdr))
    expect(got1 == 200 and (got2, body2) == (401, {"error": "replay", "message": "replay"}), "replay refused")
    check_security_headers(h2, "401")

    phone = Device("Phone")
    s.join(owner, phone)
    self_view = s.ok(phone, "GET", "/v1/devices/self")
    expect(self_view["device"]["status"] == "pending" and "expires_at" in self_view["device"], "pending self")
    s.refused(phone, "GET", "/v1/devices", None, 403, "device_not_approved")
    s.approve(owner, phone)
    listed = s.ok(phone, "GET", "/v1/devices")
    mine = [d for d in listed["devices"] if d["id"] == phone.id][0]
    expect(mine["status"] == "approved" and mine["approver"] == owner.id and "confirm" in mine, "approved view")
    other = [d for d in s.ok(owner, "GET", "/v1/devices")["devices"] if d["id"] == phone.id][0]
    expect("confirm" not in other, "confirm only for the device itself")
    s.refused(phone, "POST", "/v1/devices/invite", {}, 403, "root_only")

    # Key rotation.
    x_pub = b64(bytes(nacl.public.PrivateKey.generate().public_key))
    s.refused(phone, "POST", "/v1/devices/self/wg", {"x_pub": x_pub, "x_seq": 1, "x_sig": "x"}, 400, "bad_rotation")
    s.ok(phone, "POST", "/v1/devices/self/wg",
         {"x_pub": x_pub, "x_seq": 2, "x_sig": phone.sign("j8-x25519-v1\n2\n" + x_pub)})
    mine = s.ok(phone, "GET", "/v1/devices/self")["device"]
    expect((mine["x_pub"], mine["x_seq"]) == (x_pub, 2), "rotated key stored")

    # Refresh with rotation, then logout.
    body = json.dumps({"refresh_token": phone.refresh}).encode()
    hdr = phone.headers("POST", "/v1/auth/refresh", body, s.account)
    del hdr["authorization"]
    hdr["content-type"] = "application/json"
    status, _, data = s.raw("POST", "/v1/auth/refresh", body, hdr)
    fresh = json.loads(data)
    expect(status == 200 and fresh["refresh_token"] != phone.refresh and fresh["device_status"] == "approved",
           "refresh: %s %s" % (status, fresh))
    phone.take(fresh)
    s.ok(phone, "GET", "/v1/sessions")
    s.ok(phone, "POST", "/v1/auth/logout")
    s.refused(phone, "GET", "/v1/devices", None, 401, "session_revoked")

    # Sign in again through a new invite, then revocation.
    s.join(owner, phone, want="approved")
    s.revoke(owner, phone)
    s.refused(phone, "GET", "/v1/devices/self", None, 403, "unknown_or_revoked_device")
    audit = s.ok(owner, "GET", "/v1/audit?kind=device_*")
    kinds = [e["kind"] for e in audit["events"]]
    expect(kinds[0] == "device_revoked" and "device_approved" in kinds, "audit kinds: %s" % kinds)
    print("flow ok")


async def ws_open(s, dev, extra=None):
    import websockets
    headers = dev.headers("GET", "/v1/ws", b"", s.account)
    headers.update(extra or {})
    return await websockets.connect("ws://127.0.0.1:%d/v1/ws" % s.port, extra_headers=headers,
                                    open_timeout=60, max_size=16384)


async def next_json(ws, want_t):
    while True:
        msg = json.loads(await asyncio.wait_for(ws.recv(), 60))
        if msg.get("t") == want_t:
            return msg


def scenario_ws(cfg):
    s = Server(cfg)
    owner = Device("Owner", cfg["owner"]["seed"])
    owner.take(cfg["owner"]["session"])
    phone = Device("Phone")
    s.join(owner, phone)
    s.approve(owner, phone)

    async def run():
        import websockets
        a = await ws_open(s, owner)
        hello = await next_json(a, "hello")
        expect(hello["status"] == "approved" and hello["account"] == s.account, "owner hello")
        b = await ws_open(s, phone)
        await next_json(b, "hello")
        online = await next_json(a, "online")
        expect(online["id"] == phone.id, "online event")
        await b.send("ping")
        expect(await asyncio.wait_for(b.recv(), 60) == "pong", "ping answered")
        await b.send(json.dumps({"t": "ping"}))
        expect(json.loads(await asyncio.wait_for(b.recv(), 60)) == {"t": "pong"}, "json ping answered")

        tablet = Device("Tablet")
        await asyncio.get_running_loop().run_in_executor(None, s.join, owner, tablet)
        for ws in (a, b):
            ev = await next_json(ws, "device_pending")
            expect(ev["device"]["id"] == tablet.id and ev["device"]["status"] == "pending", "pending event")
        await asyncio.get_running_loop().run_in_executor(None, s.approve, owner, tablet)
        for ws in (a, b):
            ev = await next_json(ws, "device_approved")
            expect(ev["device"]["id"] == tablet.id and "confirm" not in ev["device"], "approved event")

        # A signal between the two sockets, signed by the sender.
        body = json.dumps({"hello": 1})
        ts = now_ms()
        digest = hashlib.sha256(body.encode()).hexdigest()
        sig = phone.sign("j8-signal-v1\n%s\n%s\n%s\n%d\n%s" % (s.account, phone.id, owner.id, ts, digest))
        await b.send(json.dumps({"t": "signal", "to": owner.id, "body": body, "ts": ts, "sig": sig}))
        sigmsg = await next_json(a, "signal")
        expect(sigmsg["from"] == phone.id and sigmsg["body"] == body, "signal relayed")

        # Revocation closes the revoked device's socket with 4403.
        await asyncio.get_running_loop().run_in_executor(None, s.revoke, owner, phone)
        got = await next_json(b, "revoked")
        try:
            await asyncio.wait_for(b.recv(), 60)
            expect(False, "the revoked socket stays open")
        except websockets.exceptions.ConnectionClosed as e:
            expect(e.code == 4403 and e.reason == "revoked", "close %s %s" % (e.code, e.reason))
        ev = await next_json(a, "device_revoked")
        expect(ev["id"] == phone.id, "revoked event")

        # An origin header is refused while no origin is allowed.
        try:
            await ws_open(s, owner, {"origin": "http://evil.example"})
            expect(False, "an origin was accepted")
        except websockets.exceptions.InvalidStatusCode as e:
            expect(e.status_code == 403, "origin refused with %s" % e.status_code)
        await a.close()

    asyncio.run(run())
    print("ws ok")


def scenario_capture(cfg):
    s = Server(cfg)
    owner = Device("Owner", cfg["owner"]["seed"])
    owner.take(cfg["owner"]["session"])
    hdr = owner.headers("GET", "/v1/devices", b"", s.account)
    got, _, _ = s.call(owner, "GET", "/v1/devices", signed_headers=dict(hdr))
    expect(got == 200, "captured request accepted")
    with open(cfg["capture"], "w") as f:
        json.dump(hdr, f)
    print("capture ok")


def scenario_replay(cfg):
    s = Server(cfg)
    owner = Device("Owner", cfg["owner"]["seed"])
    owner.take(cfg["owner"]["session"])
    with open(cfg["capture"]) as f:
        hdr = json.load(f)
    got, body, _ = s.call(owner, "GET", "/v1/devices", signed_headers=hdr)
    expect((got, body) == (401, {"error": "replay", "message": "replay"}), "after restart: %s %s" % (got, body))
    print("replay ok")


def scenario_reads(cfg):
    # Signed reads of the device list from four connections at once, each
    # sent twice: the copy is refused. The accepted ones are kept for a
    # replay after a restart. 28 copies stay below the lock-out's 30.
    import threading
    s = Server(cfg)
    owner = Device("Owner", cfg["owner"]["seed"])
    owner.take(cfg["owner"]["session"])
    stamp = {"last": 0}
    lock = threading.Lock()
    accepted, failures = [], []

    def fresh_headers():
        with lock:
            stamp["last"] = max(now_ms(), stamp["last"] + 1)
            return owner.headers("GET", "/v1/devices", b"", s.account, stamp["last"])

    def reader():
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=60)
        for _ in range(7):
            hdr = fresh_headers()
            answers = []
            for _ in range(2):
                conn.request("GET", "/v1/devices", headers=dict(hdr))
                resp = conn.getresponse()
                answers.append((resp.status, json.loads(resp.read())))
            first, again = answers
            if first[0] != 200 or first[1].get("self") != owner.id:
                failures.append("read: %s" % (first,))
            elif again != (401, {"error": "replay", "message": "replay"}):
                failures.append("copy: %s" % (again,))
            else:
                with lock:
                    accepted.append(hdr)
        conn.close()

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    expect(not failures, "; ".join(failures[:3]))
    with open(cfg["capture"], "w") as f:
        json.dump(accepted, f)
    print("reads ok")


def scenario_reads_replayed(cfg):
    s = Server(cfg)
    with open(cfg["capture"]) as f:
        accepted = json.load(f)
    expect(len(accepted) == 28, "%d reads kept" % len(accepted))
    for hdr in accepted:
        got, body = s.raw("GET", "/v1/devices", b"", hdr)[0::2]
        expect((got, json.loads(body)) == (401, {"error": "replay", "message": "replay"}),
               "after restart: %s %s" % (got, body))
    print("reads_replayed ok")


if __name__ == "__main__":
    with open(sys.argv[2]) as f:
        config = json.load(f)
    {"flow": scenario_flow, "ws": scenario_ws, "capture": scenario_capture, "replay": scenario_replay,
     "reads": scenario_reads, "reads_replayed": scenario_reads_replayed}[sys.argv[1]](config)
