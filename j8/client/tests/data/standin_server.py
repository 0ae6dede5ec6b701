# A stand-in daemon on 127.0.0.1: answers from a JSON script of routes and
# records every request (method, path, Host header, body) in a log file.
# Usage: standin_server.py <script.json> <log.jsonl> <port-file>
import json, sys, time
from http.server import BaseHTTPRequestHandler, HTTPServer

script = json.load(open(sys.argv[1]))
log_path = sys.argv[2]

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        with open(log_path, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "host": self.headers.get("Host"), "body": body}) + "\n")
        route = script.get(self.command + " " + self.path.split("?")[0]) or script.get("*")
        if route is None:
            route = {"status": 404, "body": "{\"error\":\"not_found\",\"message\":\"no route\"}"}
        time.sleep(route.get("sleep", 0))
        out = route["body"].encode() if isinstance(route["body"], str) else json.dumps(route["body"]).encode()
        self.send_response(route.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

srv = HTTPServer(("127.0.0.1", 0), H)
with open(sys.argv[3] + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
import os
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
srv.serve_forever()
