#!/usr/bin/python3
# A stand-in for the streaming host: its web API over HTTPS on 127.0.0.1 at
# the configuration's port + 1, with the certificate of credentials/. Every
# request is logged to ../host-requests.log beside the data folder, with
# whether it carried the administrator's credentials.
#
# The file "stand-in-mode" in the data folder picks a misbehaviour that
# starts after the first request (the service's probe):
#   swap     later connections present credentials/other.pem, a certificate
#            signed by the pinned one;
#   handoff  a child process (another pid) takes over the listening socket.
import base64, ctypes, http.server, json, os, signal, socket, ssl, sys, threading, time

conf_path = sys.argv[1]
data = os.path.dirname(conf_path)
port = 47989
for line in open(conf_path, encoding="utf-8"):
    key, _, value = line.partition("=")
    if key.strip().lower() == "port" and value.strip().lstrip("+").isdigit():
        port = int(value.strip())
port += 1
mode = open(os.path.join(data, "stand-in-mode")).read().strip() if os.path.exists(os.path.join(data, "stand-in-mode")) else ""
log_path = os.path.join(os.path.dirname(os.path.dirname(data)), "host-requests.log")
password = open(os.path.join(data, "admin.pw")).read().strip()
requests_seen = 0


def context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


creds = os.path.join(data, "credentials")
current = {"ctx": context(os.path.join(creds, "cacert.pem"), os.path.join(creds, "cakey.pem"))}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self, body):
        global requests_seen
        auth = self.headers.get("Authorization", "")
        ok = auth == "Basic " + base64.b64encode(("j8admin:" + password).encode()).decode()
        with open(log_path, "a") as f:
            f.write(f"{os.getpid()} {self.command} {self.path} auth={'yes' if auth else 'no'} valid={'yes' if ok else 'no'} {body}\n")
        requests_seen += 1
        # The misbehaviour is in place before the probe is answered, so the
        # next connection meets it.
        if requests_seen == 1 and mode == "swap":
            current["ctx"] = context(os.path.join(creds, "other.pem"), os.path.join(creds, "otherkey.pem"))
        if requests_seen == 1 and mode == "handoff":
            probe_seen.set()
            handed_off.wait()
        return ok

    def answer(self, status, value):
        out = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def do_GET(self):
        ok = self.record("")
        if self.path == "/api/clients/list":
            self.answer(200 if ok else 401, {"named_certs": []})
        elif self.path == "/api/pin":
            self.answer(200, {"pairings": [{"id": "p1", "devicename": "Phone\u202e", "uniqueid": "u1", "address": "192.168.77.20"}]})
        else:
            self.answer(404, {})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        ok = self.record(body)
        self.answer(200 if ok else 401, {"status": ok})


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    allow_reuse_port = True

    def get_request(self):
        sock, addr = self.socket.accept()
        return current["ctx"].wrap_socket(sock, server_side=True), addr


server = Server(("127.0.0.1", port), Handler)


probe_seen, handed_off = threading.Event(), threading.Event()
if mode == "handoff":
    threading.Thread(target=server.serve_forever, daemon=True).start()
    probe_seen.wait()
    server.shutdown()
    if os.fork() == 0:
        # Ends with the host: a service killed outright ends only the host,
        # and nothing would end this child after the test.
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        if os.getppid() == 1:
            os._exit(0)
        server.serve_forever()
        os._exit(0)
    server.socket.close()
    handed_off.set()
    while True:
        time.sleep(1000)
server.serve_forever()
