#!/usr/bin/env python3
"""Writes a seeded corpus of agent session files with token usage below
HOME: Claude Code transcripts (some with subagents, whose answers are
copied into the main transcript too) and Codex rollouts with token counts,
long-tailed in size, dated within the last 30 days.

Usage: gen.py HOME [claude_count] [codex_count] [median_kb]"""
import json, os, random, sys, time, uuid

home = sys.argv[1]
n_claude = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
n_codex = int(sys.argv[3]) if len(sys.argv) > 3 else 400
median = int(sys.argv[4]) * 1024 if len(sys.argv) > 4 else 100 * 1024
rng = random.Random(20261219)
words = "the a fix add test build parser index query thread login page cursor bug make read write file".split()
models = ["claude-sonnet-4-5-20250929", "claude-opus-4-6", "claude-haiku-4-5-20251001"]
now = time.time()


pool = " ".join(rng.choice(words) for _ in range(200000))


def text(n):
    at = rng.randint(0, len(pool) - n - 1)
    return pool[at:at + n]


def size():
    return min(int(rng.lognormvariate(0, 1.2) * median), 64 * 1024 * 1024)


def stamp(t):
    # Never in the future: a summary up to now counts every record.
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(min(t, now - 60)))


def claude_lines(session, cwd, target, subagent, start):
    written, i, t = 0, 0, start
    while written < target:
        t += rng.randint(5, 120)
        role = "user" if i % 2 == 0 else "assistant"
        rec = {"parentUuid": None, "isSidechain": subagent, "type": role, "sessionId": session, "cwd": cwd,
               "timestamp": stamp(t), "version": "2.1.3", "uuid": str(uuid.UUID(int=rng.getrandbits(128), version=4))}
        if role == "user":
            rec["message"] = {"role": "user", "content": text(rng.randint(40, 2000))}
        else:
            mid = "msg_%032x" % rng.getrandbits(128)
            rec["requestId"] = "req_%032x" % rng.getrandbits(128)
            rec["message"] = {"id": mid, "type": "message", "role": "assistant", "model": rng.choice(models),
                              "content": [{"type": "text", "text": text(rng.randint(40, 3000))}],
                              "usage": {"input_tokens": rng.randint(1, 5000),
                                        "cache_creation_input_tokens": rng.randint(0, 20000),
                                        "cache_read_input_tokens": rng.randint(0, 200000),
                                        "output_tokens": rng.randint(1, 4000), "service_tier": "standard"}}
        line = json.dumps(rec, separators=(",", ":")) + "\n"
        yield line
        written += len(line)
        i += 1


def codex_file(path, session, cwd, target, start):
    with open(path, "w") as f:
        t = start
        f.write(json.dumps({"timestamp": stamp(t), "type": "session_meta",
                            "payload": {"id": session, "cwd": cwd, "originator": "codex_cli_rs",
                                        "cli_version": "0.169.0", "source": "cli"}}, separators=(",", ":")) + "\n")
        f.write(json.dumps({"timestamp": stamp(t), "type": "turn_context",
                            "payload": {"cwd": cwd, "model": "gpt-5-codex"}}, separators=(",", ":")) + "\n")
        written, i, total = 0, 0, [0, 0, 0, 0]
        while written < target:
            t += rng.randint(5, 120)
            if i % 2 == 0:
                rec = {"timestamp": stamp(t), "type": "response_item",
                       "payload": {"type": "message", "role": "assistant",
                                   "content": [{"type": "output_text", "text": text(rng.randint(40, 3000))}]}}
            else:
                last = [rng.randint(1, 50000), rng.randint(0, 40000), rng.randint(1, 4000), rng.randint(0, 2000)]
                total = [a + b for a, b in zip(total, last)]
                def usage(v):
                    return {"input_tokens": v[0], "cached_input_tokens": v[1], "output_tokens": v[2],
                            "reasoning_output_tokens": v[3], "total_tokens": v[0] + v[2]}
                rec = {"timestamp": stamp(t), "type": "event_msg",
                       "payload": {"type": "token_count",
                                   "info": {"total_token_usage": usage(total), "last_token_usage": usage(last),
                                            "model_context_window": 272000}}}
            line = json.dumps(rec, separators=(",", ":")) + "\n"
            f.write(line)
            written += len(line)
            i += 1


projects = os.path.join(home, ".claude", "projects")
for c in range(n_claude):
    folder = os.path.join(projects, "-w-project-%03d" % (c % 100))
    os.makedirs(folder, exist_ok=True)
    session = str(uuid.UUID(int=rng.getrandbits(128), version=4))
    cwd = "/w/project-%03d" % (c % 100)
    start = now - rng.uniform(0, 30 * 86400)
    main = list(claude_lines(session, cwd, size(), False, start))
    if rng.random() < 0.1:
        # A subagent's answers also appear in the main transcript.
        side = list(claude_lines(session, cwd, size() // 4, True, start))
        sub = os.path.join(folder, session, "subagents")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "agent-%d.jsonl" % c), "w") as f:
            f.writelines(side)
        main.extend(side)
    with open(os.path.join(folder, session + ".jsonl"), "w") as f:
        f.writelines(main)
for c in range(n_codex):
    start = now - rng.uniform(0, 30 * 86400)
    day = os.path.join(home, ".codex", "sessions", *time.strftime("%Y %m %d", time.gmtime(start)).split())
    os.makedirs(day, exist_ok=True)
    session = str(uuid.UUID(int=rng.getrandbits(128), version=4))
    codex_file(os.path.join(day, "rollout-%s-%s.jsonl" % (time.strftime("%Y-%m-%dT%H-%M-%S", time.gmtime(start)), session)),
               session, "/w/project-%03d" % (c % 100), size(), start)
