# A tailnet daemon stand-in on <address>:7313 with one request waiting
# (id r1), which checks each signed decision with NaCl against <pubkey>
# (standard Base64) over the version-2 statement it builds itself; prints
# "ready", then one line per decision.
import base64
import hashlib
import http.server
import json
import sys

import nacl.exceptions
import nacl.signing

ADDRESS, PUBKEY = sys.argv[1], sys.argv[2]
ITEM = {"id": "r1", "caller": "Laptop", "scope": "run", "endpoint": "/v1/run", "summary": "Run git status."}
key = nacl.signing.VerifyKey(base64.b64decode(PUBKEY))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        out = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def do_GET(self):
        self.reply(200, [ITEM] if self.path == "/v1/approvals" else {})

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        lines = "\n".join(ITEM[k] for k in ("caller", "scope", "endpoint", "summary"))
        digest = hashlib.sha256(lines.encode()).hexdigest()
        statement = "|".join(["j8-approval-v2", ADDRESS, self.path.rsplit("/", 1)[1], body["decision"],
                              "true" if body["remember"] else "false", str(body["ts"]), digest])
        try:
            key.verify(statement.encode(), base64.b64decode(body["sig"]))
            verdict = "verified"
        except nacl.exceptions.BadSignatureError:
            verdict = "bad signature"
        print(body["decision"], body["v"], verdict, sorted(body), flush=True)
        self.reply(200 if verdict == "verified" else 403, {"verdict": verdict})


server = http.server.ThreadingHTTPServer((ADDRESS, 7313), Handler)
print("ready", flush=True)
server.serve_forever()
