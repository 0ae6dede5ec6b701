#!/usr/bin/python3
# A stand-in for the `j8` program the helpers and the tailnet pairing run:
# plays the part of its subcommand from the scenario file named by
# J8_FAKE_SCENARIO and appends its arguments and pid to J8_FAKE_RECORD.
import json, os, subprocess, sys, time

with open(os.environ["J8_FAKE_SCENARIO"]) as f:
    scenario = json.load(f)
argv = sys.argv[1:]
with open(os.environ["J8_FAKE_RECORD"], "a") as f:
    f.write(json.dumps({"argv": argv, "pid": os.getpid(), "pgid": os.getpgid(0),
                        "viewer": os.environ.get("J8_STREAM_VIEW")}) + "\n")
part = scenario.get(" ".join(argv[:2]) if argv[:1] == ["stream"] else argv[0], {})
if part.get("sleeper"):
    # A child of its own in the same process group, as a real helper's might be.
    subprocess.Popen(["sleep", "300"])
for line in part.get("out", []):
    sys.stdout.write(line + "\n")
sys.stdout.flush()
for line in part.get("err", []):
    sys.stderr.write(line + "\n")
sys.stderr.flush()
time.sleep(part.get("sleep", 0))
sys.exit(part.get("exit", 0))
