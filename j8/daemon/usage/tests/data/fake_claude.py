#!/usr/bin/python3
# A stand-in for Claude Code's stream mode: answers the two control requests
# as the scenario in FAKE_CLAUDE_SCENARIO (or the file FAKE_CLAUDE_SCENARIO_FILE) says.
import json, os, sys, time

scenario = os.environ.get("FAKE_CLAUDE_SCENARIO", "")
if not scenario and os.environ.get("FAKE_CLAUDE_SCENARIO_FILE"):
    scenario = open(os.environ["FAKE_CLAUDE_SCENARIO_FILE"]).read().strip()
if scenario == "exit":
    sys.exit(0)

def send(v):
    sys.stdout.write(json.dumps(v) + "\n")
    sys.stdout.flush()

def ok(rid, response):
    r = {"subtype": "success", "request_id": rid}
    if response is not None:
        r["response"] = response
    send({"type": "control_response", "response": r})

def err(rid, text):
    send({"type": "control_response", "response": {"subtype": "error", "request_id": rid, "error": text}})

now = int(time.time())
def stamp(s):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(s))

account = {"email": " Person@Example.com ", "organization": "Acme", "subscriptionType": "max", "apiProvider": "firstParty"}
usage = {"subscription_type": "max",
         "rate_limits": {"five_hour": {"utilization": 42.5, "resets_at": stamp(now + 3600)},
                         "seven_day": {"utilization": 10, "resets_at": stamp(now + 86400)}}}
if scenario == "high":
    usage["rate_limits"]["five_hour"]["utilization"] = 85
if scenario == "signed_out":
    account = {"tokenSource": "none", "apiProvider": "firstParty"}
    usage = {"rate_limits_available": False}
if scenario == "api_key":
    account = {"apiKeySource": "ANTHROPIC_API_KEY", "apiProvider": "firstParty"}
    usage = {"rate_limits_available": False}
if scenario == "env":
    usage = {"subscription_type": "|".join(os.environ.get(n, "-") for n in ("X_SET", "X_CLEARED", "X_BOTH", "DISPLAY")),
             "rate_limits": {"five_hour": {"utilization": 1}}}

init = None
for line in sys.stdin:
    req = json.loads(line)
    rid = req["request_id"]
    sub = req["request"]["subtype"]
    if scenario == "silent":
        continue
    if sub == "initialize":
        if scenario.startswith("usage_first"):
            init = rid
            continue
        ok(rid, {"account": account, "commands": []})
        continue
    if scenario == "flood":
        for i in range(5000):
            send({"type": "stream_event", "n": i, "pad": "x" * 100})
        send({"type": "system"})
        print("not json")
    if scenario == "error_unknown":
        err(rid, "Unknown control request subtype: get_usage")
    elif scenario == "error_login":
        err(rid, "Not logged in. Please run /login")
    elif scenario == "error_long":
        err(rid, "Rate limited: " + "y" * 300)
    elif scenario == "no_response":
        ok(rid, None)
    else:
        ok(rid, usage)
    if scenario.startswith("usage_first"):
        time.sleep(0.1 if scenario == "usage_first" else 0.3)
        ok(init, {"account": account})
    sys.stdout.flush()
    time.sleep(30)
