# This computer's daemon (127.0.0.1:7313) and its dial endpoint
# (127.0.0.1:7314) as stand-ins: R8 Aririre up as device "me", one other
# computer "desk" (id d1) with one request waiting (r1), a sign-approval that
# answers what <sign> names, and dial answers of any status for the error
# texts. Prints "ready", then one line per request: "<port> <method> <path>
# <body>".
import http.server
import json
import sys
import threading

SIGN = sys.argv[1]  # "ok", "v2", "nosig", "presence", "refused"
ITEM = {"id": "r1", "caller": "Laptop", "scope": "run", "endpoint": "/v1/code/x", "summary": "run ls",
        "detail": "run ls -la", "requester_kind": "connect", "requester_device": "d1"}


def answer(port, method, path, body):
    if port == 7313:
        if path == "/v1/connect":
            return 200, {"state": "up", "device_id": "me"}
        if path == "/v1/account/sign-approval":
            return {"ok": (200, {"v": 3, "ts": 1700000000, "sig": "c2ln"}),
                    "v2": (200, {"v": 2, "ts": 1700000000, "sig": "c2ln"}),
                    "nosig": (200, {"v": 3, "ts": 1700000000}),
                    "presence": (403, {"error": "presence_required", "message": "nobody"}),
                    "refused": (403, {"error": "forbidden", "message": "not allowed."})}[SIGN]
        return 404, {}
    if path == "/v1/connect/status":
        return 200, {"state": "up", "device_id": "me"}
    if path == "/v1/connect/devices":
        return 200, {"self": {"id": "me", "name": "This"}, "devices": [{"id": "d1", "name": "Desk\u200b  PC"}]}
    if path == "/v1/connect/dial/d1/v1/approvals":
        if method == "GET":
            return 200, [ITEM]
    if path == "/v1/connect/dial/d1/v1/approvals/r1":
        return 204 if method == "POST" else 405, None
    if path.startswith("/v1/connect/dial/d1/v1/status/"):
        code = int(path.rsplit("/", 1)[1])
        return code, {"503": None, "403": {"error": "forbidden", "message": "no"}, "418": None}.get(str(code))
    return 404, {"error": "not_found", "message": "no such"}


def handler_for(port):
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def go(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n).decode() if n else ""
            print(port, self.command, self.path, body, flush=True)
            status, out = answer(port, self.command, self.path, body)
            data = b"" if out is None else json.dumps(out).encode()
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = go
    return H


servers = [http.server.ThreadingHTTPServer(("127.0.0.1", p), handler_for(p)) for p in (7313, 7314)]
for s in servers:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
