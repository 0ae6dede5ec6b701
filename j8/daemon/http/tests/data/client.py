# Plays requests against the test server and prints the answers as JSON.
# stdin: {"port": N, "requests": [{"method", "path", "headers", "body" | "body_repeat": [text, n]}],
#         "ws": [path, ...]}
import asyncio, http.client, json, socket, sys

job = json.load(sys.stdin)
port = job["port"]
out = {"http": [], "ws": [], "keepalive": None}

for r in job.get("requests", []):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    body = r.get("body")
    if "body_repeat" in r:
        text, n = r["body_repeat"]
        body = r.get("prefix", "") + text * n + r.get("suffix", "")
    if body is not None:
        body = body.encode("utf-8")
    try:
        conn.request(r["method"], r["path"], body=body, headers=r.get("headers", {}))
        resp = conn.getresponse()
        data = resp.read()
        out["http"].append({"status": resp.status,
                            "headers": {k.lower(): v for k, v in resp.getheaders()},
                            "body": data.decode("utf-8", "replace")})
    except Exception as e:
        out["http"].append({"status": 0, "error": repr(e)})
    conn.close()

# Two requests on one connection.
if job.get("keepalive"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    statuses = []
    for _ in range(2):
        conn.request("GET", "/v1/info")
        resp = conn.getresponse()
        resp.read()
        statuses.append(resp.status)
    out["keepalive"] = statuses
    conn.close()

async def ws_case(path):
    import websockets
    try:
        async with websockets.connect(f"ws://127.0.0.1:{port}{path}") as ws:
            await ws.send("hello")
            return await asyncio.wait_for(ws.recv(), 10)
    except Exception as e:
        return "error: " + repr(e)

for path in job.get("ws", []):
    out["ws"].append(asyncio.run(ws_case(path)))

json.dump(out, sys.stdout)
