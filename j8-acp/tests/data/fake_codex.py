#!/usr/bin/python3
# Plays Codex's app server for the driver's tests. The prompt's text picks
# what a turn does; every line we read is appended to $FAKE_CODEX_LOG.
import json
import os
import sys
import time

log_path = os.environ.get("FAKE_CODEX_LOG")
pending = []  # lines read while waiting for a particular answer
holding = [False]  # a turn that ends only when interrupted


def send(o):
    sys.stdout.write(json.dumps(o) + "\n")
    sys.stdout.flush()


def read():
    if pending:
        return pending.pop(0)
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    if log_path:
        with open(log_path, "a") as f:
            f.write(line)
    return json.loads(line)


def wait_answer(rid):
    kept = []
    while True:
        m = read()
        if m.get("id") == rid and "method" not in m:
            pending[:0] = kept
            return m
        kept.append(m)


def say(item_id, text):
    send({"method": "item/completed", "params": {"item": {"id": item_id, "type": "agentMessage", "text": text}}})


def done(status="completed"):
    send({"method": "turn/completed", "params": {"turn": {"id": "t-1", "status": status}}})


def turn(text):
    if text == "run":
        send({"id": 12, "method": "item/commandExecution/requestApproval",
              "params": {"itemId": "c1", "command": "ls -la", "reason": "look around"}})
        a = wait_answer(12)
        say("m1", "decision: " + a["result"]["decision"])
        done()
    elif text == "edit":
        item = {"id": "f1", "type": "fileChange", "status": "inProgress",
                "changes": [{"path": os.path.join(os.getcwd(), "a.txt"), "kind": {"type": "update"},
                             "diff": "@@ -1 +1 @@\n-old\n+new\n"}]}
        send({"method": "item/started", "params": {"item": item}})
        send({"id": "e7", "method": "item/fileChange/requestApproval", "params": {"itemId": "f1"}})
        a = wait_answer("e7")
        say("m1", "decision: " + a["result"]["decision"])
        done()
    elif text == "ask":
        send({"id": 5, "method": "item/tool/requestUserInput", "params": {}})
        a = wait_answer(5)
        say("m1", "answer: %d" % a["error"]["code"])
        done()
    elif text == "hold":
        holding[0] = True  # until turn/interrupt
    elif text == "fail":
        send({"method": "error", "params": {"error": {"message": "retrying"}, "willRetry": True}})
        send({"method": "error", "params": {"error": {"message": "{\"error\":{\"message\":\"You've hit your usage limit.\"}}"}}})
        send({"method": "turn/completed", "params": {"turn": {"id": "t-1", "status": "failed",
                                                              "error": {"message": "You've hit your usage limit."}}}})
    elif text == "exit":
        sys.stderr.write("boom\n")
        sys.stderr.flush()
        sys.exit(3)
    else:
        for piece in ("Hel", "lo"):
            send({"method": "item/agentMessage/delta", "params": {"itemId": "m1", "delta": piece}})
        say("m1", "Hello")  # streamed already: not shown twice
        done()


while True:
    m = read()
    method = m.get("method")
    if "id" not in m:
        continue
    rid = m["id"]
    params = m.get("params") or {}
    if method == "initialize":
        if os.environ.get("FAKE_CODEX_INIT") == "silent":
            continue
        send({"id": rid, "result": {"userAgent": "fake"}})
    elif method in ("thread/start", "thread/resume", "thread/fork"):
        if os.environ.get("FAKE_CODEX_THREAD") == "wait":  # until the test says go
            while not os.path.exists(log_path + ".go"):
                time.sleep(0.01)
        thread = {"id": params.get("threadId", "th-new") + ("-copy" if method == "thread/fork" else "")}
        if method != "thread/start":
            thread["turns"] = [{"items": [{"id": "u0", "type": "userMessage", "content": [{"type": "text", "text": "earlier"}]},
                                          {"id": "a0", "type": "agentMessage", "text": "earlier answer"}]}]
        send({"id": rid, "result": {"thread": thread, "model": "gpt-test"}})
    elif method == "model/list":
        send({"id": rid, "result": {"data": [
            {"id": "gpt-test", "model": "gpt-test", "displayName": "GPT Test", "hidden": False,
             "supportedReasoningEfforts": [{"reasoningEffort": "low"}, {"reasoningEffort": "high"}]},
            {"id": "gpt-old", "model": "gpt-old", "displayName": "Old", "hidden": True}]}})
    elif method == "turn/start":
        send({"id": rid, "result": {"turn": {"id": "t-1"}}})
        send({"method": "turn/started", "params": {"turn": {"id": "t-1"}}})
        turn(params["input"][0]["text"])
    elif method == "turn/interrupt":
        send({"id": rid, "result": {}})
        if holding[0]:
            holding[0] = False
            done("interrupted")
