# A stand-in daemon on 127.0.0.1:<port> that answers each path from a fixed
# table and prints "ready" once it listens, then one line per request
# ("<method> <path> <content-type> <body length>").
import http.server
import sys

ANSWERS = {
    "/v1/odd-header": (200, [("X-Plain", "ok"), ("X-Odd", "caf\u00e9")], b'{"a":1}'),
    "/v1/empty": (200, [], b""),
    "/v1/bytes": (200, [("Content-Type", "application/octet-stream")], bytes(range(256))),
    "/v1/broken": (500, [], b"\xff\xfeoops"),
    "/v1/missing": (404, [("Content-Type", "application/json")], b'{"error":"not_found","message":"no such"}'),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        print(self.command, self.path, self.headers.get("Content-Type"), len(body), flush=True)
        status, headers, out = ANSWERS.get(self.path.split("?")[0], (200, [], body))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v.encode("utf-8").decode("latin-1"))
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_DELETE = answer


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
print("ready", flush=True)
server.serve_forever()
