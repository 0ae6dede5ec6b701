"""A stand-in coordination service for the account client's tests.

Serves the client side of /v1/auth/*, /v1/devices*, /v1/join/redeem and the
/v1/ws live link on 127.0.0.1, checks every request's signed headers with
PyNaCl (an Ed25519 independent of the client's), and offers /test/* controls
to the test: set the roster, force refusals, push and drop live-link frames,
read what arrived, and list devices the account never approved
(/test/forge). Prints its port on the first line of stdout.

With --live it keeps a real account instead of a roster set by the test:
a passkey sign-up makes the first device the account's root, invites and
join redemptions add waiting devices, approvals and revocations store what
the devices signed, and every answer comes from that table. The passkey
ceremony is finished by the test (/test/complete) or at once
(/test/config {"auto_complete": true}, the default).

It also answers as a single-owner service to the owner's import flows
(/v1/account/import, /v1/account/import/email and /v1/account/cloud-approver
with its approve): the owner bootstrap secret is "owner-secret" (or
/test/config {"bootstrap": ...}), its "V8 Edizu" approver is set up unless
/test/config {"cloud_configured": false}, and every signature of a document is
checked; /test/import gives what was accepted.

Refresh tokens rotate as the real service's do: a replaced token presented
again is taken as stolen, answers 401 refresh_reuse_detected and ends the
session (counted in /test/live). /test/config {"refresh_delay": s} holds
refresh answers back, {"access_ttl": s} shortens --live access tokens.
"""
import base64, hashlib, json, os, select, socket, struct, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import nacl.signing, nacl.exceptions, nacl.public

LOCK = threading.Lock()
STATE = {
    "account": "AcctAcctAcctAcctAcct01",
    "root": None,
    "roster": None,           # the whole GET /v1/devices answer
    "poll": {"status": "done"},
    "access": set(), "refresh": set(), "n": 0,
    "access_exp": int(time.time()) + 3600,
    "access_ttl": 3600,       # --live: seconds a new access token lasts
    "refresh_delay": 0,       # seconds a refresh answer is held back
    "replaced": set(),        # refresh tokens a refresh has replaced
    "reuse_detected": 0,      # replaced tokens presented again
    "fail": {},               # path -> [status, body] for the next request
    "log": [],
    "ws_out": [], "ws_in": [], "ws_drop": 0, "ws_count": 0,
    "ws_events": [],          # [device id or None for all, text]: what the service pushes over live links
    "redirect": None,
    "auto_complete": True,
    "email_code": "246810",   # the code the e-mail ceremony "sends"
    "email_start": 200,       # the status the ceremony's start answers
    "bootstrap": "owner-secret",
    "cloud_configured": True,
    "imported": None,         # the accepted import document and what came after
    "emails_in_use": ["taken@example.com"],
}
EDIZU = nacl.signing.SigningKey.generate()
LIVE = None  # the account table of --live


def d64(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def e64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def new_session():
    with LOCK:
        STATE["n"] += 1
        n = STATE["n"]
        at, rt = "at-%d" % n, "rt-%d" % n
        STATE["access"].add(at)
        STATE["refresh"].add(rt)
        return {"account_id": STATE["account"], "access_token": at, "access_exp": STATE["access_exp"],
                "refresh_token": rt, "refresh_exp": int(time.time()) + 86400, "device_status": "approved",
                "root": STATE["root"]}


def ws_accept(key):
    return base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()


def ws_send(sock, text, opcode=1):
    data = text.encode() if isinstance(text, str) else text
    n = len(data)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    sock.sendall(head + data)


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


def ws_recv(sock):
    b0, b1 = recv_exact(sock, 2)
    opcode, n = b0 & 0x0F, b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", recv_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", recv_exact(sock, 8))[0]
    mask = recv_exact(sock, 4) if b1 & 0x80 else b"\0\0\0\0"
    data = bytes(c ^ mask[i % 4] for i, c in enumerate(recv_exact(sock, n)))
    return opcode, data


CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def pairing_code(account, device, secret):
    """The 16-character code an approver types: the secret and 3 check bytes."""
    check = hashlib.sha256(("j8-pair-v2\n%s\n%s\n%s" % (account, device, e64(secret))).encode()).digest()[:3]
    n = int.from_bytes(secret + check, "big")
    symbols = "".join(CROCKFORD[(n >> (75 - 5 * i)) & 31] for i in range(16))
    return "-".join(symbols[i:i + 4] for i in range(0, 16, 4))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, obj=None, raw=None, headers=()):
        body = raw if raw is not None else (b"" if obj is None else json.dumps(obj).encode())
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def signed(self, body):
        """Checks the three signed headers; gives (device id, fifth value) or None."""
        dev, ts, sig = (self.headers.get(h) for h in ("x-j8-device", "x-j8-ts", "x-j8-sig"))
        if not dev or not ts or not sig:
            return None
        for fifth in ([STATE["account"] or "-", "-"]):
            text = "\n".join(["J8REQ1", self.command, self.path, ts, hashlib.sha256(body).hexdigest(), fifth])
            try:
                nacl.signing.VerifyKey(d64(dev)).verify(text.encode(), d64(sig))
                return dev, fifth
            except (nacl.exceptions.BadSignatureError, ValueError):
                continue
        return None

    def do_GET(self):
        self.handle_any(b"")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.handle_any(self.rfile.read(n))

    def handle_any(self, body):
        path = self.path
        if path.startswith("/test/"):
            return self.control(path, body)
        if LIVE is not None and path.startswith("/v1/ceremony/email/"):
            with LOCK:
                return self.live_ceremony(path, json.loads(body) if body else {})
        if STATE["redirect"] and path == STATE["redirect"][0]:
            return self.answer(307, {}, headers=[("Location", STATE["redirect"][1])])
        if path.startswith("/v1/account/"):
            with LOCK:
                fail = STATE["fail"].pop(path, None)
                if fail:
                    return self.answer(fail[0], raw=json.dumps(fail[1]).encode() if fail[1] is not None else b"")
                return self.single_owner(path, json.loads(body) if body else {})
        signed = self.signed(body)
        with LOCK:
            STATE["log"].append({"method": self.command, "path": path, "signed": signed is not None,
                                 "fifth": signed[1] if signed else None,
                                 "auth": self.headers.get("authorization"),
                                 "content_type": self.headers.get("content-type"),
                                 "join": self.headers.get("x-j8-join"),
                                 "body": body.decode(errors="replace")})
            fail = STATE["fail"].pop(path, None)
        if signed is None:
            return self.answer(401, {"error": "bad_signature", "message": "unsigned"})
        if fail:
            return self.answer(fail[0], raw=json.dumps(fail[1]).encode() if fail[1] is not None else b"")
        if LIVE is not None:
            return self.live(path, body, signed[0])
        if path == "/v1/ws":
            return self.websocket()
        if path.startswith("/v1/auth/begin"):
            return self.answer(200, {"req_id": "req-1", "ceremony_url": "https://x/c", "fingerprint": "fp",
                                     "expires_in": 300})
        if path == "/v1/auth/poll":
            out = dict(STATE["poll"])
            if out.get("status") == "done":
                out.update(new_session())
            return self.answer(200, out)
        if path == "/v1/auth/refresh":
            rt = json.loads(body).get("refresh_token")
            time.sleep(STATE["refresh_delay"])
            with LOCK:
                ok = rt in STATE["refresh"]
                STATE["refresh"].discard(rt)
                reused = rt in STATE["replaced"]
                STATE["replaced"].add(rt)
                if reused:
                    # As the real service does: the session is taken as stolen.
                    STATE["reuse_detected"] += 1
                    STATE["refresh"].clear()
                    STATE["access"].clear()
            if reused:
                return self.answer(401, {"error": "refresh_reuse_detected", "message": "refresh_reuse_detected"})
            if not ok:
                return self.answer(401, {"error": "bad_refresh", "message": "unknown refresh token"})
            return self.answer(200, new_session())
        if path == "/v1/join/redeem":
            req = json.loads(body)
            dev = req["device"]["ed_pub"]
            th = e64(hashlib.sha256(req["token"].encode()).digest())
            text = "\n".join(["j8-join-v1", th, dev, str(req["ts"])])
            try:
                nacl.signing.VerifyKey(d64(dev)).verify(text.encode(), d64(req["sig"]))
            except nacl.exceptions.BadSignatureError:
                return self.answer(400, {"error": "bad_join_sig", "message": "join signature"})
            s = new_session()
            s["device_status"] = "pending"
            return self.answer(200, s)
        # Everything below needs a bearer token.
        auth = self.headers.get("authorization") or ""
        with LOCK:
            ok = auth.startswith("Bearer ") and auth[7:] in STATE["access"]
        if not ok:
            return self.answer(401, {"error": "bad_token", "message": "token refused"})
        if path == "/v1/devices":
            return self.answer(200, STATE["roster"])
        if path == "/v1/devices/invite":
            return self.answer(200, {"token": "j8i1.%s.%s" % (STATE["account"], "t" * 32), "expires_at": 1234})
        return self.answer(200, {})

    # ---- single-owner import ----------------------------------------------

    def edizu_keys(self):
        ed = e64(bytes(EDIZU.verify_key))
        x_pub = e64(bytes(nacl.public.PrivateKey(hashlib.sha256(bytes(EDIZU)).digest()).public_key))
        x_sig = e64(EDIZU.sign("\n".join(["j8-x25519-v1", "1", x_pub]).encode()).signature)
        return {"ed_pub": ed, "x_pub": x_pub, "x_seq": 1, "x_sig": x_sig, "name": "V8 Edizu", "os": "cloud"}

    def single_owner(self, path, req):
        if self.command == "GET" and path == "/v1/account/cloud-approver":
            if self.headers.get("x-j8-bootstrap") != STATE["bootstrap"]:
                return self.answer(403, {"error": "bootstrap_required"})
            if not STATE["cloud_configured"]:
                return self.answer(503, {"error": "cloud_not_configured"})
            return self.answer(200, self.edizu_keys())
        if req.get("bootstrap") != STATE["bootstrap"]:
            return self.answer(403, {"error": "bootstrap_required"})
        root, account = req.get("root", ""), req.get("account", "")
        if e64(hashlib.sha256(d64(root)).digest()[:16]) != account:
            return self.answer(400, {"error": "bad_account"})
        key = nacl.signing.VerifyKey(d64(root))

        def ok(text, sig):
            try:
                key.verify(text.encode(), d64(sig))
                return True
            except (nacl.exceptions.BadSignatureError, ValueError):
                return False
        imported = STATE["imported"]
        if path == "/v1/account/import":
            if imported is not None:
                return self.answer(409, {"error": "already_imported"})
            st, devices = req["statement"], req["devices"]
            lines = sorted((d["id"], d["status"]) for d in devices)
            list_hash = hashlib.sha256(("j8-roster-list-v1\n" + "".join(
                "%s\t%s\n" % l for l in lines)).encode()).hexdigest()
            checks = {
                "statement": ok("\n".join(["j8-roster-v1", st["account"], str(st["epoch"]), st["list_hash"],
                                           str(st["ts"])]), st["sig"]),
                "list_hash": list_hash == st["list_hash"] and st["epoch"] == req["epoch"],
                "import_sig": ok("\n".join(["j8-import-v1", account, str(req["epoch"]), st["list_hash"],
                                            str(req["ts"]), "127.0.0.1", req.get("email", "")]), req["import_sig"]),
                "certs": all(ok("\n".join(["j8-approve-v1", account, d["id"], d["name"], root]), d["cert"])
                             for d in devices if d["id"] != root and d["approver"] == root),
                "delegations": all(ok("\n".join(["j8-delegate-v1", account, g["delegate"]]), g["sig"])
                                   for g in req.get("delegations", [])),
            }
            if not all(checks.values()):
                return self.answer(400, {"error": "bad_document", "checks": checks})
            STATE["imported"] = {"document": req, "checks": checks, "email": req.get("email")}
            if LIVE is not None:
                # The account now lives here: its owner signs in by e-mail code.
                LIVE["account"], LIVE["root"], STATE["account"] = account, root, account
                for e in devices:
                    d = {k: e[k] for k in ("id", "name", "os", "x_pub", "x_seq", "x_sig", "status", "approver", "cert",
                                           "created")}
                    d["online"] = False
                    d = {k: v for k, v in d.items() if v is not None}
                    if d["id"] not in LIVE["devices"]:
                        LIVE["order"].append(d["id"])
                    LIVE["devices"][d["id"]] = d
                if any(d["id"] == self.edizu_keys()["ed_pub"] for d in devices):
                    LIVE["edizu_key"], LIVE["edizu_id"] = EDIZU, self.edizu_keys()["ed_pub"]
            return self.answer(200, {"account_id": account, "epoch": req["epoch"]})
        if imported is None or imported["document"]["account"] != account:
            return self.answer(409, {"error": "not_imported"})
        if path == "/v1/account/import/email":
            if req["email"] in STATE["emails_in_use"]:
                return self.answer(409, {"error": "email_in_use"})
            if not ok("\n".join(["j8-import-email-v1", account, str(req["ts"]), "127.0.0.1", req["email"]]),
                      req["sig"]):
                return self.answer(400, {"error": "bad_signature"})
            imported["email"] = req["email"]
            return self.answer(200, {})
        if path == "/v1/account/cloud-approver/approve":
            ed = self.edizu_keys()["ed_pub"]
            if imported.get("cloud_revoked"):
                return self.answer(409, {"error": "cloud_revoked"})
            signed = (ok("\n".join(["j8-cloud-approve-v1", account, str(req["ts"]), "127.0.0.1", ed]),
                         req["approve_sig"])
                      and ok("\n".join(["j8-approve-v1", account, ed, "V8 Edizu", root]), req["cert"])
                      and ok("\n".join(["j8-delegate-v1", account, ed]), req["delegation_sig"]))
            if not signed:
                return self.answer(400, {"error": "bad_signature"})
            imported["cloud_approved"] = True
            return self.answer(200, {"epoch": imported["document"]["epoch"] + 1})
        return self.answer(404, {"error": "not_found"})

    # ---- --live: one real account ------------------------------------------

    def live_session(self, dev_id):
        n = e64(os.urandom(12))
        at, rt = "at-" + n, "rt-" + n
        LIVE["tokens"][at] = dev_id
        LIVE["refresh"][rt] = dev_id
        d = LIVE["devices"][dev_id]
        return {"account_id": LIVE["account"], "access_token": at, "access_exp": int(time.time()) + STATE["access_ttl"],
                "refresh_token": rt, "refresh_exp": int(time.time()) + 86400, "device_status": d["status"],
                "root": LIVE["root"]}

    def live_add(self, desc, status, enroll=None):
        d = {"id": desc["ed_pub"], "name": desc["name"], "os": desc.get("os", ""), "x_pub": desc["x_pub"],
             "x_seq": desc["x_seq"], "x_sig": desc["x_sig"], "status": status,
             "created": int(time.time() * 1000), "online": False}
        if enroll is not None:
            d["enroll"] = enroll
        if d["id"] not in LIVE["devices"]:
            LIVE["order"].append(d["id"])
        LIVE["devices"][d["id"]] = d
        return d

    def live_drop_tokens(self, dev_id):
        for table in ("tokens", "refresh"):
            for t in [t for t, d in LIVE[table].items() if d == dev_id]:
                del LIVE[table][t]

    def live_edizu(self):
        d = LIVE["devices"].get(LIVE.get("edizu_id") or "")
        return d if d and d["status"] == "approved" else None

    def live_ceremony(self, path, req):
        b = LIVE["begun"].get(req.get("req_id"))
        if b is None:
            return self.answer(404, {"error": "unknown_request"})
        if path == "/v1/ceremony/email/start":
            if STATE["email_start"] != 200:
                return self.answer(STATE["email_start"], {"error": "refused_%d" % STATE["email_start"]})
            b["email"] = req.get("email")
            return self.answer(200, {})
        if path == "/v1/ceremony/email/verify":
            if b.get("email") != req.get("email") or req.get("code") != STATE["email_code"]:
                return self.answer(401, {"error": "invalid_code"})
            b["done"] = True
            return self.answer(200, {})
        return self.answer(404, {"error": "not_found"})

    def live(self, path, body, signer):
        if path == "/v1/ws":
            return self.websocket(signer)
        req = json.loads(body) if body else {}
        if path == "/v1/auth/refresh":
            time.sleep(STATE["refresh_delay"])
        with LOCK:
            return self.live_locked(path, req, signer)

    def live_locked(self, path, req, signer):
        if path == "/v1/auth/begin":
            rid = "req-" + e64(os.urandom(9))
            LIVE["begun"][rid] = {"kind": req["kind"], "device": req["device"], "done": STATE["auto_complete"]}
            return self.answer(200, {"req_id": rid, "ceremony_url": "https://standin.invalid/ceremony/" + rid,
                                     "fingerprint": hashlib.sha256(rid.encode()).hexdigest()[:16],
                                     "expires_in": 300})
        if path == "/v1/auth/poll":
            b = LIVE["begun"].get(req.get("req_id"))
            if b is None:
                return self.answer(404, {"error": "unknown_request", "message": "no such sign-in"})
            if not b["done"]:
                return self.answer(200, {"status": "pending"})
            desc = b["device"]
            if LIVE["account"] is None:
                if b["kind"] != "signup":
                    return self.answer(200, {"status": "failed", "error": "no_account"})
                LIVE["root"] = desc["ed_pub"]
                LIVE["account"] = e64(hashlib.sha256(d64(desc["ed_pub"])).digest()[:16])
                STATE["account"] = LIVE["account"]
                self.live_add(desc, "approved")
            elif desc["ed_pub"] not in LIVE["devices"]:
                d = self.live_add(desc, "pending")
                edizu = self.live_edizu()
                if b.get("email") and edizu:
                    # V8 Edizu lets an e-mail sign-in in at once.
                    d["status"] = "approved"
                    d["approver"] = edizu["id"]
                    text = "\n".join(["j8-approve-v1", LIVE["account"], d["id"], d["name"], edizu["id"]])
                    d["cert"] = e64(LIVE["edizu_key"].sign(text.encode()).signature)
            out = {"status": "done"}
            out.update(self.live_session(desc["ed_pub"]))
            return self.answer(200, out)
        if path == "/v1/auth/refresh":
            rt = req.get("refresh_token")
            if rt in LIVE["replaced"]:
                # As the real service does: the session is taken as stolen.
                STATE["reuse_detected"] += 1
                self.live_drop_tokens(LIVE["replaced"][rt])
                return self.answer(401, {"error": "refresh_reuse_detected", "message": "refresh_reuse_detected"})
            dev = LIVE["refresh"].pop(rt, None)
            if dev is not None:
                LIVE["replaced"][rt] = dev
            if dev is None:
                return self.answer(401, {"error": "bad_refresh", "message": "unknown refresh token"})
            return self.answer(200, self.live_session(dev))
        if path == "/v1/join/redeem":
            token = req.get("token", "")
            if token not in LIVE["invites"]:
                return self.answer(404, {"error": "invite_invalid", "message": "no such invite"})
            dev = req["device"]["ed_pub"]
            th = e64(hashlib.sha256(token.encode()).digest())
            text = "\n".join(["j8-join-v1", th, dev, str(req["ts"])])
            try:
                nacl.signing.VerifyKey(d64(dev)).verify(text.encode(), d64(req["sig"]))
            except nacl.exceptions.BadSignatureError:
                return self.answer(400, {"error": "bad_join_sig", "message": "join signature"})
            LIVE["invites"].discard(token)
            self.live_add(req["device"], "pending", {"source": "invite", "pair_proof": req.get("pair_proof"),
                                                     "requested_from": {"ip": "127.0.0.1"}})
            return self.answer(200, self.live_session(dev))
        auth = self.headers.get("authorization") or ""
        dev = LIVE["tokens"].get(auth[7:]) if auth.startswith("Bearer ") else None
        if dev is None or dev != signer:
            return self.answer(401, {"error": "bad_token", "message": "token refused"})
        me = LIVE["devices"][dev]
        if me["status"] == "revoked":
            return self.answer(401, {"error": "device_revoked", "message": "this device was removed"})
        if path == "/v1/devices":
            return self.answer(200, {"account": LIVE["account"], "self": dev, "root": LIVE["root"],
                                     "devices": [LIVE["devices"][i] for i in LIVE["order"]], "delegations": []})
        if path == "/v1/auth/logout":
            self.live_drop_tokens(dev)
            return self.answer(200, {})
        if path == "/v1/devices/invite":
            if me["status"] != "approved":
                return self.answer(403, {"error": "not_approved", "message": "not approved"})
            token = "j8i1.%s.%s" % (LIVE["account"], e64(os.urandom(24)))
            LIVE["invites"].add(token)
            return self.answer(200, {"token": token, "expires_at": int(time.time() * 1000) + 600000})
        parts = path.split("/")
        if len(parts) == 5 and parts[1] == "v1" and parts[2] == "devices":
            target_id, action = parts[3], parts[4]
            if target_id == "self":
                target_id = dev
            target = LIVE["devices"].get(target_id)
            if target is None:
                return self.answer(404, {"error": "not_found", "message": "no such device"})
            if action == "leave" and target_id == LIVE["root"] and STATE.get("root_cannot_leave"):
                # As the account service: the first computer never leaves.
                return self.answer(409, {"error": "root_device", "message": "the first computer cannot leave"})
            if action == "leave" or (action == "revoke" and me["status"] == "approved"):
                target["status"] = "revoked"
                target["revocation"] = {"by": dev, "ts": req["ts"], "sig": req["sig"]}
                self.live_drop_tokens(target_id)
                STATE["ws_events"].append([None, json.dumps({"t": "device_revoked"})])
                STATE["ws_events"].append([target_id, json.dumps({"t": "revoked"})])
                return self.answer(200, {})
            if action == "approve" and me["status"] == "approved":
                target["status"] = "approved"
                target["approver"] = dev
                target["cert"] = req["cert"]
                target["confirm"] = req["confirm"]
                STATE["ws_events"].append([None, json.dumps({"t": "device_approved"})])
                return self.answer(200, {})
            return self.answer(403, {"error": "not_approved", "message": "not approved"})
        return self.answer(404, {"error": "not_found", "message": path})

    def control(self, path, body):
        req = json.loads(body) if body else {}
        if path == "/test/config":
            with LOCK:
                for k, v in req.items():
                    STATE[k] = v
            return self.answer(200, {})
        if path == "/test/complete":
            with LOCK:
                LIVE["begun"][req["req_id"]]["done"] = True
            return self.answer(200, {})
        if path == "/test/cloud_approver":
            # A waiting "V8 Edizu" whose pairing code the owner types.
            with LOCK:
                key = nacl.signing.SigningKey.generate()
                dev = e64(bytes(key.verify_key))
                x_pub = e64(bytes(nacl.public.PrivateKey.generate().public_key))
                x_sig = e64(key.sign("\n".join(["j8-x25519-v1", "1", x_pub]).encode()).signature)
                self.live_add({"ed_pub": dev, "name": "V8 Edizu", "os": "cloud", "x_pub": x_pub, "x_seq": 1,
                               "x_sig": x_sig}, "pending")
                LIVE["edizu_key"], LIVE["edizu_id"] = key, dev
                return self.answer(200, {"id": dev, "pairing_code": pairing_code(LIVE["account"], dev,
                                                                                 os.urandom(7))})
        if path == "/test/keyed_device":
            # A waiting computer whose keys the stand-in holds, so that a
            # test can later re-sign what it lists (see /test/forge).
            with LOCK:
                key = nacl.signing.SigningKey.generate()
                dev = e64(bytes(key.verify_key))
                x_pub = e64(bytes(nacl.public.PrivateKey.generate().public_key))
                x_sig = e64(key.sign("\n".join(["j8-x25519-v1", "1", x_pub]).encode()).signature)
                self.live_add({"ed_pub": dev, "name": req["name"], "os": "linux", "x_pub": x_pub, "x_seq": 1,
                               "x_sig": x_sig}, "pending")
                LIVE["keys"][dev] = key
                return self.answer(200, {"id": dev, "pairing_code": pairing_code(LIVE["account"], dev,
                                                                                 os.urandom(7))})
        if path == "/test/forge":
            with LOCK:
                return self.answer(200, self.forge(req))
        if path == "/test/live":
            with LOCK:
                return self.answer(200, {"account": LIVE["account"], "root": LIVE["root"],
                                         "devices": [LIVE["devices"][i] for i in LIVE["order"]],
                                         "reuse_detected": STATE["reuse_detected"]})
        if path == "/test/revoke_access":
            with LOCK:
                STATE["access"].clear()
            return self.answer(200, {})
        if path == "/test/fail":
            with LOCK:
                STATE["fail"][req["path"]] = [req["status"], req.get("body")]
            return self.answer(200, {})
        if path == "/test/import":
            with LOCK:
                return self.answer(200, STATE["imported"])
        if path == "/test/log":
            with LOCK:
                out = list(STATE["log"])
                STATE["log"].clear()
            return self.answer(200, out)
        if path == "/test/ws/send":
            with LOCK:
                STATE["ws_out"].append(req["text"])
            return self.answer(200, {})
        if path == "/test/ws/drop":
            with LOCK:
                STATE["ws_drop"] += 1
            return self.answer(200, {})
        if path == "/test/ws/state":
            with LOCK:
                return self.answer(200, {"received": STATE["ws_in"], "connections": STATE["ws_count"]})
        return self.answer(404, {"error": "nope"})

    def forge(self, req):
        """Lists what the account never approved, as a hostile service would."""
        kind = req["kind"]
        if kind == "x_seq":
            # The device's own key binds its X25519 key at another sequence.
            d = LIVE["devices"][req["id"]]
            d["x_seq"] = req["x_seq"]
            d["x_sig"] = e64(LIVE["keys"][d["id"]].sign(
                "\n".join(["j8-x25519-v1", str(req["x_seq"]), d["x_pub"]]).encode()).signature)
            return {"id": d["id"]}
        if kind == "rename":
            # The approval certificate was signed for the old name.
            d = LIVE["devices"][req["id"]]
            d["name"] = req["name"]
            return {"id": d["id"]}
        # A new approved device whose approval comes from itself, or from a
        # key that is no device of the account.
        key = nacl.signing.SigningKey.generate()
        dev = e64(bytes(key.verify_key))
        approver = key if kind == "self_approved" else nacl.signing.SigningKey.generate()
        approver_id = e64(bytes(approver.verify_key))
        x_pub = e64(bytes(nacl.public.PrivateKey.generate().public_key))
        x_sig = e64(key.sign("\n".join(["j8-x25519-v1", "1", x_pub]).encode()).signature)
        d = self.live_add({"ed_pub": dev, "name": req["name"], "os": "linux", "x_pub": x_pub, "x_seq": 1,
                           "x_sig": x_sig}, "approved")
        d["approver"] = approver_id
        text = "\n".join(["j8-approve-v1", LIVE["account"], dev, req["name"], approver_id])
        d["cert"] = e64(approver.sign(text.encode()).signature)
        return {"id": dev}

    def websocket(self, device=None):
        key = self.headers.get("Sec-WebSocket-Key")
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", ws_accept(key))
        self.end_headers()
        self.wfile.flush()
        sock = self.connection
        sock.settimeout(5)
        with LOCK:
            STATE["ws_count"] += 1
            drops = STATE["ws_drop"]
            seen = len(STATE["ws_events"])
        ws_send(sock, json.dumps({"t": "hello", "status": "pending"}))
        while True:
            with LOCK:
                out, STATE["ws_out"] = STATE["ws_out"], []
                out += [text for to, text in STATE["ws_events"][seen:] if to is None or to == device]
                seen = len(STATE["ws_events"])
                dropped = STATE["ws_drop"] != drops
            for text in out:
                ws_send(sock, text)
            if dropped:
                sock.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
            readable, _, _ = select.select([sock], [], [], 0.05)
            if not readable:
                continue
            try:
                opcode, data = ws_recv(sock)
            except (ConnectionError, OSError):
                self.close_connection = True
                return
            if opcode == 8:
                with LOCK:
                    STATE["ws_in"].append("<close>")
                self.close_connection = True
                return
            if opcode == 1:
                with LOCK:
                    STATE["ws_in"].append(data.decode())


def main():
    global LIVE
    if "--live" in sys.argv[1:]:
        LIVE = {"account": None, "root": None, "devices": {}, "order": [], "tokens": {}, "refresh": {},
                "replaced": {}, "invites": set(), "begun": {}, "keys": {}}
        STATE["account"] = None
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    # Ends with the test: when the parent closes our stdin.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
