#!/usr/bin/python3
# Plays Muse's serve mode for the driver's tests. The prompt's text picks
# what a turn does; every line we read is appended to $FAKE_MUSE_LOG, and
# our arguments and environment go to $FAKE_MUSE_LOG.args.
import json
import os
import sys
import time

log_path = os.environ["FAKE_MUSE_LOG"]
with open(log_path + ".args", "w") as f:
    json.dump({"argv": sys.argv[1:], "META_API_KEY": os.environ.get("META_API_KEY"),
               "MUSE_NO_AUTO_UPDATE": os.environ.get("MUSE_NO_AUTO_UPDATE")}, f)
behaviour = os.environ.get("FAKE_MUSE", "")
pending = []
session = {"id": None}


def send(o):
    o["jsonrpc"] = "2.0"
    sys.stdout.write(json.dumps(o) + "\n")
    sys.stdout.flush()


def read():
    if pending:
        return pending.pop(0)
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    with open(log_path, "a") as f:
        f.write(line)
    return json.loads(line)


def wait_method(name):
    kept = []
    while True:
        m = read()
        if m.get("method") == name:
            pending[:0] = kept
            return m
        kept.append(m)


def say(text):
    send({"method": "item/completed", "params": {"item": {"itemId": "m1", "kind": "agentMessage", "text": text}}})


def done(terminal="completed", error=None):
    p = {"terminal": terminal}
    if error:
        p["error"] = {"message": error}
    send({"method": "turn/completed", "params": p})


CHOICES = [{"decision": "approved", "choiceId": "c-yes", "label": "Yes"},
           {"decision": "approvedForSession", "choiceId": "c-always", "label": "Always"},
           {"decision": "denied", "choiceId": "c-no", "label": "No"},
           {"decision": "abort", "choiceId": "c-abort", "label": "Stop"}]


def approval(kind, path=None, aid="a1"):
    # execute: a shell command; edit: a file write (at path, if given);
    # anything else: a tool of its own.
    params = {"approvalId": aid, "itemId": "t1", "currentRequirementId": {"r": 1}, "availableChoices": CHOICES}
    if kind == "execute":
        params["subject"] = {"kind": "shell", "command": "ls"}
    elif kind == "edit":
        params["subject"] = {"kind": "fileAccess", "access": "write"}
        if path:
            params["subject"]["path"] = path
    else:
        params["toolName"] = "thinker"
    send({"id": 40, "method": "approval/request", "params": params})


def turn(text):
    words = text.split()
    if words[0] == "approve":  # approve <kind> [path]
        approval(words[1], os.path.join(os.getcwd(), words[2]) if len(words) > 2 else None)
        d = wait_method("approval/decide")
        say("choice: " + d["params"]["choiceId"])
        done()
    elif words[0] == "resolve":  # Muse settles it itself once the test says go
        approval("execute")
        go = log_path + ".go"
        for _ in range(3000):
            if os.path.exists(go):
                break
            time.sleep(0.01)
        send({"method": "approval/resolved", "params": {"approvalId": "a1"}})
        say("resolved")
        done()
    elif words[0] == "question":
        send({"id": 41, "method": "userInput/request", "params": {"userInputId": "q1"}})
        c = wait_method("userInput/cancel")
        say("cancelled " + c["params"]["userInputId"])
        done()
    elif words[0] == "tools":
        send({"method": "item/started", "params": {"item": {"itemId": "t1", "kind": "toolCall", "tool": "apply_patch",
                                                            "status": "inProgress", "args": "{\"file_path\":\"src/x.rs\"}"}}})
        send({"method": "session/contextUsage", "params": {"usedTokens": 10, "windowTokens": 1000}})
        send({"method": "session/tokenUsage", "params": {"cumulative": {"cost": {"usd": 0.5}, "totalTokens": 20}}})
        send({"method": "item/delta", "params": {"itemId": "m2", "field": "text", "delta": "Hel"}})
        send({"method": "item/delta", "params": {"itemId": "m2", "field": "text", "delta": "lo"}})
        send({"method": "item/completed", "params": {"item": {"itemId": "m2", "kind": "agentMessage", "text": "Hello"}}})
        done("failed", "it broke")
    elif words[0] == "hold":
        pass
    elif words[0] == "close":
        send({"method": "session/closed", "params": {}})
    elif words[0] == "exit":
        sys.exit(0)
    else:
        say("echo " + text)
        done()


while True:
    m = read()
    method = m.get("method")
    rid = m.get("id")
    p = m.get("params") or {}
    if rid is None:
        continue
    if method == "initialize":
        if behaviour == "version2":
            send({"id": rid, "result": {"schema": {"version": 2}}})
        else:
            send({"id": rid, "result": {"schema": {"version": 1}}})
    elif method == "session/start":
        if behaviour == "nologin":
            send({"id": rid, "error": {"code": -32000, "message": "Not authorized: run Login first"}})
            continue
        sid = "other" if behaviour == "mismatch" else p["sessionId"]
        session["id"] = sid
        send({"id": rid, "result": {"session": {"sessionId": sid, "modelId": "muse-1"}}})
    elif method in ("session/resume", "session/fork"):
        sid = p["sessionId"] + ("-copy" if method == "session/fork" else "")
        result = {"session": {"sessionId": sid}}
        if not p.get("excludeItems"):
            result["history"] = {"items": [{"itemId": "u0", "kind": "userMessage", "text": "earlier"},
                                           {"itemId": "a0", "kind": "agentMessage", "text": "earlier answer"}]}
        send({"id": rid, "result": result})
    elif method == "turn/start":
        send({"id": rid, "result": {}})
        turn(p["input"][0]["text"])
    elif method == "turn/interrupt":
        send({"id": rid, "result": {}})
        done("interrupted")
    else:
        send({"id": rid, "result": {}})
