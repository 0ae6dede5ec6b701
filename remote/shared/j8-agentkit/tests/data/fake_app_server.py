"""A scripted app server for the client tests: reads JSON-RPC lines on
standard input and answers as the mode in argv[1] says. Every request it
receives is appended to the file in argv[2] (one JSON line each), so a test
can see what was sent."""
import json
import os
import subprocess
import sys
import time

mode = sys.argv[1]
log = open(sys.argv[2], "a", buffering=1) if len(sys.argv) > 2 else None
out = sys.stdout


def send(obj):
    out.write(json.dumps(obj) + "\n")
    out.flush()


def raw(text):
    out.write(text)
    out.flush()


pages = {}

if mode == "flood":
    # Written before any request waits; the client must stop reading.
    for i in range(4000):
        send({"method": "progress", "params": {"pad": "y" * 1024, "n": i}})
    open(sys.argv[3], "w").close()

for line in sys.stdin:
    msg = json.loads(line)
    if log:
        log.write(json.dumps(msg) + "\n")
    mid = msg.get("id")
    method = msg.get("method")
    if mid is None or method is None:
        if mode == "exit-after-notification" and method == "initialized":
            sys.exit(0)
        continue
    if mode == "echo":
        send({"id": mid, "result": {"method": method, "params": msg.get("params")}})
    elif mode == "text-id":
        send({"id": str(mid), "result": 1})
    elif mode == "ask-first":
        send({"jsonrpc": "2.0", "id": "perm-7", "method": "item/permissions/requestApproval", "params": {}})
        reply = json.loads(sys.stdin.readline())
        if log:
            log.write(json.dumps(reply) + "\n")
        send({"id": mid, "result": "after"})
    elif mode == "chatty":
        for i in range(1200):
            send({"method": "progress", "params": {"n": i}})
        send({"id": mid, "result": "done"})
    elif mode == "both":
        send({"id": mid, "result": 1, "error": {"code": -32000, "message": "x" * 300}})
    elif mode == "odd-error":
        send({"id": mid, "error": {"code": 1.5}})
    elif mode == "exit":
        sys.exit(0)
    elif mode == "garbage":
        raw("not json\n[1,2]\n{\"id\": 999, \"result\": 0}\n\"text\"\n{}\n")
        raw("\r\n" + json.dumps({"id": mid, "result": "ok"}) + "\r\n")
    elif mode == "huge":
        chunk = "x" * (1 << 20)
        raw("{\"pad\":\"")
        for _ in range(40):
            out.write(chunk)
        raw("\"}\n")
        send({"id": mid, "result": "after huge"})
    elif mode == "slow":
        if method == "first":
            continue  # never answered; the next request's answer is late too
        if method == "second":
            send({"id": mid - 1, "result": "late"})
            send({"id": mid, "result": "second"})
    elif mode == "flood":
        send({"id": mid, "result": "flood done"})
    elif mode == "grandchild":
        p = subprocess.Popen(["sleep", "300"])
        send({"id": mid, "result": p.pid})
    elif mode == "codex-pages":
        # thread/list always offers a further page.
        if method == "initialize":
            send({"id": mid, "result": {}})
        elif method == "thread/list":
            p = msg["params"]
            entry = {"id": "t", "_j8Archived": False} if p["archived"] else {"id": "t"}
            send({"id": mid, "result": {"data": [entry], "nextCursor": "c"}})
        elif method == "thread/loaded/list":
            send({"id": mid, "result": {"data": ["a", 3, "b"]}})
    elif mode == "codex-archived-fails":
        if method == "initialize":
            send({"id": mid, "result": {}})
        elif method == "thread/list":
            if msg["params"]["archived"]:
                send({"id": mid, "error": {"code": -32603, "message": "archive unreadable"}})
            else:
                send({"id": mid, "result": {"data": [{"id": "a"}, None], "nextCursor": None}})
    elif mode == "codex-archived":
        if method == "initialize":
            send({"id": mid, "result": {}})
        elif method == "thread/list":
            if msg["params"]["archived"]:
                send({"id": mid, "result": {"data": [{"id": "z", "_j8Archived": False}, None, 5]}})
            else:
                send({"id": mid, "result": {"data": [{"id": "a"}], "nextCursor": None}})
    elif mode.startswith("acp"):
        if method == "initialize":
            caps = {"loadSession": True}
            if mode != "acp-nolist":
                caps["sessionCapabilities"] = {"list": {}}
            send({"id": mid, "result": {"protocolVersion": 1, "agentCapabilities": caps,
                                        "authMethods": [{"id": "login"}, {"name": "x"}],
                                        "agentInfo": {"name": "fake", "version": "1.0"}}})
        elif method == "session/list":
            if mode == "acp-endless":
                send({"id": mid, "result": {"nextCursor": "more"}})
            else:
                n = pages.get("acp", 0)
                pages["acp"] = n + 1
                result = {"sessions": [{"sessionId": "s%d" % n}]}
                if n == 0:
                    result["nextCursor"] = "p2"
                send({"id": mid, "result": result})
    elif mode.startswith("muse"):
        if method == "initialize":
            result = {} if mode == "muse-nohome" else {"museHome": "/home/u/.muse"}
            send({"id": mid, "result": result})
        elif method == "session/list":
            n = pages.get("muse", 0)
            pages["muse"] = n + 1
            if mode == "muse-endless":
                send({"id": mid, "result": {"sessions": [], "nextCursor": ""}})
            elif mode == "muse-fails" and n == 2:
                send({"id": mid, "error": {"code": -32000, "message": "page three"}})
            else:
                result = {"sessions": [{"id": "m%d" % n}]}
                if n < 2 or mode == "muse-fails":
                    result["nextCursor"] = "n%d" % n
                send({"id": mid, "result": result})
