#!/usr/bin/env python3
"""Writes a seeded corpus of agent histories below HOME: Claude Code
transcripts (some with subagents) and Codex rollouts, long-tailed in size
(lognormal around a median, a few very large files, a few 8 MB lines).

Usage: gen.py HOME [claude_count] [codex_count] [median_kb]"""
import json, os, random, sys, uuid

home = sys.argv[1]
n_claude = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
n_codex = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
median = int(sys.argv[4]) * 1024 if len(sys.argv) > 4 else 200 * 1024
rng = random.Random(20261219)
words = "the a fix add test build parser index query thread login page cursor bug make read write file".split()


# Drawing every word made the corpus take over an hour: texts are cut from
# one seeded stream of words instead, at word starts.
stream = " ".join(rng.choice(words) for _ in range(1 << 20)) + " "
starts = [0] + [i + 1 for i, c in enumerate(stream) if c == " "][:-1]


def text(n):
    n = max(6, n)
    a = starts[rng.randrange(len(starts) // 2)]
    b = stream.find(" ", a + n - 6)
    return stream[a:b] if b > a else stream[a:a + n]


def size():
    s = int(rng.lognormvariate(0, 1.2) * median)
    if rng.random() < 0.0005:
        s = 100 * 1024 * 1024
    return min(s, 100 * 1024 * 1024)


def claude_file(path, session, cwd, target, subagent=False):
    with open(path, "w") as f:
        written, i = 0, 0
        while written < target:
            ts = "2026-01-%02dT%02d:%02d:%02d.000Z" % (1 + i % 28, i % 24, i % 60, i % 60)
            body = text(rng.randint(40, 4000))
            if rng.random() < 0.0002:
                body = "x" * (8 * 1024 * 1024)
            role = "user" if i % 2 == 0 else "assistant"
            rec = {"type": role, "sessionId": session, "cwd": cwd, "timestamp": ts, "version": "2.1.0",
                   "entrypoint": "cli", "isSidechain": subagent,
                   "message": {"role": role, "model": "claude-sonnet-4-5",
                               "content": body if role == "user" else [{"type": "text", "text": body}]}}
            line = json.dumps(rec) + "\n"
            f.write(line)
            written += len(line)
            i += 1


def codex_file(path, session, cwd, target):
    with open(path, "w") as f:
        meta = {"timestamp": "2026-01-02T10:00:00.000Z", "type": "session_meta",
                "payload": {"id": session, "cwd": cwd, "originator": "codex_cli_rs", "cli_version": "0.169.0",
                            "source": "cli"}}
        f.write(json.dumps(meta) + "\n")
        written, i = 0, 0
        while written < target:
            ts = "2026-01-02T10:%02d:%02d.000Z" % (i % 60, i % 60)
            if i % 2 == 0:
                rec = {"timestamp": ts, "type": "event_msg",
                       "payload": {"type": "user_message", "message": text(rng.randint(40, 2000))}}
            else:
                rec = {"timestamp": ts, "type": "response_item",
                       "payload": {"type": "message", "role": "assistant",
                                   "content": [{"type": "output_text", "text": text(rng.randint(40, 4000))}]}}
            line = json.dumps(rec) + "\n"
            f.write(line)
            written += len(line)
            i += 1


projects = os.path.join(home, ".claude", "projects")
for c in range(n_claude):
    folder = os.path.join(projects, "-w-project-%03d" % (c % 300))
    os.makedirs(folder, exist_ok=True)
    session = str(uuid.UUID(int=rng.getrandbits(128), version=4))
    cwd = "/w/project-%03d" % (c % 300)
    claude_file(os.path.join(folder, session + ".jsonl"), session, cwd, size())
    if rng.random() < 0.1:
        sub = os.path.join(folder, session, "subagents")
        os.makedirs(sub, exist_ok=True)
        claude_file(os.path.join(sub, "agent-%d.jsonl" % c), session, cwd, size() // 4, True)
for c in range(n_codex):
    day = os.path.join(home, ".codex", "sessions", "2026", "01", "%02d" % (1 + c % 28))
    os.makedirs(day, exist_ok=True)
    session = str(uuid.UUID(int=rng.getrandbits(128), version=4))
    codex_file(os.path.join(day, "rollout-2026-01-02T10-00-00-%s.jsonl" % session), session,
               "/w/project-%03d" % (c % 300), size())
