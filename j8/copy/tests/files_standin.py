#!/usr/bin/python3
"""A daemon stand-in for the copy engine's tests: a small files API over one
folder that fails on cue. Usage: files_standin.py <root> <port-file> <cue-file>

The cue file holds JSON {"<route>": ["busy", "integrity", "500", "404", "ok", ...]}:
each request of that route takes the next cue (none left: "ok"). Routes:
stat, get, upload, chunk, finish, untar, bundle, tree. The server writes its
port to <port-file> and counts the bytes it served in <root>/../served."""
import hashlib, json, os, socket, sys, threading, urllib.parse
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

root, port_file, cue_file = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
served = [0]
uploads = {}

try:
    import blake3 as _b3
    def b3(data): return _b3.blake3(data).hexdigest()
except ImportError:
    import subprocess
    def b3(data):
        return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True).stdout.decode().strip()

def cue(route):
    with lock:
        try:
            with open(cue_file) as f: plan = json.load(f)
        except (OSError, ValueError):
            plan = {}
        queue = plan.get(route, [])
        if not queue: return "ok"
        c = queue.pop(0)
        plan[route] = queue
        with open(cue_file, "w") as f: json.dump(plan, f)
        return c

def local(p): return os.path.join(root, p.lstrip("/"))

def etag(st): return '"%d-%x"' % (st.st_size, st.st_mtime_ns)

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass

    def send_json(self, status, obj, headers=()):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        for k, v in headers: self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def refuse(self, c):
        if c == "busy": return self.send_json(429, {"error": "busy", "message": "too many transfers"})
        if c == "integrity": return self.send_json(400, {"error": "bad_request", "message": "integrity check failed: no", "integrity_failed": True})
        if c == "404": return self.send_json(404, {"error": "not_found", "message": "no such file"})
        if c == "403": return self.send_json(403, {"error": "forbidden", "message": "protected path"})
        return self.send_json(int(c), {"error": "internal", "message": "stand-in failure"})

    def body(self):
        n = int(self.headers.get("content-length", "0"))
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        if u.path == "/v1/policy": return self.send_json(200, {"approval_timeout_s": 60})
        if u.path == "/v1/files/stat":
            c = cue("stat")
            if c != "ok": return self.refuse(c)
            p = local(q["path"])
            if not os.path.exists(p): return self.send_json(404, {"error": "not_found", "message": "no such file"})
            st = os.stat(p)
            out = {"path": p, "kind": "dir" if os.path.isdir(p) else "file", "size": 0 if os.path.isdir(p) else st.st_size,
                   "modified_ns": st.st_mtime_ns, "etag": etag(st), "mode": 420}
            if q.get("blake3") == "true" and os.path.isfile(p):
                with open(p, "rb") as f: out["blake3"] = b3(f.read())
            return self.send_json(200, out)
        if u.path == "/v1/files/get":
            c = cue("get")
            if c != "ok" and c != "whole": return self.refuse(c)
            p = local(q["path"])
            st = os.stat(p)
            with open(p, "rb") as f: data = f.read()
            rng = self.headers.get("range")
            if c == "whole" or not rng or self.headers.get("if-range") != etag(st):
                start, end, status = 0, len(data) - 1, 200
            else:
                a, b = rng[len("bytes="):].split("-")
                start, end, status = int(a), min(int(b), len(data) - 1), 206
            part = data[start:end + 1]
            self.send_response(status)
            self.send_header("content-length", str(len(part)))
            self.send_header("etag", etag(st))
            if status == 206: self.send_header("content-range", "bytes %d-%d/%d" % (start, end, len(data)))
            self.end_headers()
            self.wfile.write(part)
            with lock: served[0] += len(part)
            with open(os.path.join(os.path.dirname(root.rstrip("/")), "served"), "w") as f: f.write(str(served[0]))
            return
        self.send_json(404, {"error": "not_found", "message": "no such endpoint"})

    def do_POST(self):
        u = urllib.parse.urlparse(self.path)
        data = self.body()
        if u.path == "/v1/files/upload":
            c = cue("upload")
            if c != "ok": return self.refuse(c)
            req = json.loads(data)
            uid = "u%d" % len(uploads)
            chunk = req.get("chunk_size") or 4194304
            uploads[uid] = {"path": req["path"], "size": req["size"], "chunk": chunk, "parts": {}}
            return self.send_json(200, {"id": uid, "chunk_size": chunk, "done": []})
        if u.path.startswith("/v1/files/upload/") and u.path.endswith("/finish"):
            c = cue("finish")
            if c != "ok": return self.refuse(c)
            up = uploads[u.path.split("/")[4]]
            blob = b"".join(up["parts"][i] for i in sorted(up["parts"]))
            digest = b3(blob)
            if digest != json.loads(data)["blake3"].lower():
                return self.send_json(400, {"error": "bad_request", "message": "integrity check failed", "integrity_failed": True})
            os.makedirs(os.path.dirname(local(up["path"])), exist_ok=True)
            with open(local(up["path"]), "wb") as f: f.write(blob)
            return self.send_json(200, {"ok": True, "path": up["path"], "size": len(blob), "blake3": digest})
        self.send_json(404, {"error": "not_found", "message": "no such endpoint"})

    def do_PUT(self):
        u = urllib.parse.urlparse(self.path)
        data = self.body()
        if u.path.startswith("/v1/files/upload/"):
            c = cue("chunk")
            if c != "ok": return self.refuse(c)
            parts = u.path.split("/")
            uploads[parts[4]]["parts"][int(parts[5])] = data
            return self.send_json(200, {"ok": True})
        self.send_json(404, {"error": "not_found", "message": "no such endpoint"})

srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
with open(port_file + ".tmp", "w") as f: f.write(str(srv.server_address[1]))
os.rename(port_file + ".tmp", port_file)
srv.serve_forever()
