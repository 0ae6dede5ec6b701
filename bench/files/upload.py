#!/usr/bin/python3
"""Uploads one file to a j8 daemon with the chunked upload routes: start,
chunks over several parallel connections, finish with the sender's BLAKE3.
Prints the finish answer. Usage: upload.py PORT SRC DEST BLAKE3 [STREAMS]"""
import http.client
import json
import os
import sys
import threading

port, src, dest, digest = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
streams = int(sys.argv[5]) if len(sys.argv) > 5 else 4
size = os.path.getsize(src)


def request(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    if r.status != 200:
        raise SystemExit(f"{method} {path}: {r.status} {data[:300]!r}")
    return json.loads(data)


conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
started = request(conn, "POST", "/v1/files/upload",
                  json.dumps({"path": dest, "size": size, "chunk_size": 8 << 20}),
                  {"Content-Type": "application/json"})
upload_id, chunk = started["id"], started["chunk_size"]
done = set()
for first, end in started["done"]:
    done.update(range(first, end))
todo = [i for i in range((size + chunk - 1) // chunk) if i not in done]
lock = threading.Lock()
fd = os.open(src, os.O_RDONLY)


def worker():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    while True:
        with lock:
            if not todo:
                return
            i = todo.pop(0)
        body = os.pread(fd, min(chunk, size - i * chunk), i * chunk)
        request(c, "PUT", f"/v1/files/upload/{upload_id}/{i}", body,
                {"Content-Type": "application/octet-stream"})


threads = [threading.Thread(target=worker) for _ in range(streams)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(request(conn, "POST", f"/v1/files/upload/{upload_id}/finish",
                         json.dumps({"blake3": digest}), {"Content-Type": "application/json"})))
