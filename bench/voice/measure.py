#!/usr/bin/python3
"""The CPU seconds of one 60 s duplex voice session and of opus-tools on the
same audio; prints both and their ratio. Arguments: j8, work folder, daemon
port, daemon pid."""
import os
import subprocess
import sys
import time

j8, work, port, daemon = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def run_cpu(argv, env=None):
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    err = p.stderr.read().decode(errors="replace")
    if status != 0:
        sys.exit("%s failed: %s" % (argv[0], err))
    return usage.ru_utime + usage.ru_stime


# The daemon's own rate while no session runs.
a = cpu_of(daemon)
time.sleep(10)
idle_rate = (cpu_of(daemon) - a) / 10

env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, XDG_RUNTIME_DIR=work + "/run", J8_DAEMON_PORT=port,
           PATH=work + "/ts:/usr/bin:/bin")
before = cpu_of(daemon)
start = time.monotonic()
client = run_cpu([j8, "voice", "desk-b", "--mode", "duplex", "--source", "file:" + work + "/client.wav",
                  "--sink", "null", "--seconds", "60", "--bitrate", "32000"], env)
wall = time.monotonic() - start
host = cpu_of(daemon) - before - idle_rate * wall
ours = client + max(host, 0.0)

peers = 0.0
for name, kbps in (("host", "64"), ("client", "32")):
    peers += run_cpu(["opusenc", "--quiet", "--bitrate", kbps, "--framesize", "20", "--comp", "5",
                      "%s/%s.wav" % (work, name), "%s/%s.opus" % (work, name)])
    peers += run_cpu(["opusdec", "--quiet", "--rate", "48000", "%s/%s.opus" % (work, name),
                      "%s/%s.out.wav" % (work, name)])

print("session: %.2f s CPU (command %.2f s, daemon %.2f s beyond idle) over %.1f s" % (ours, client, host, wall))
print("opusenc+opusdec: %.2f s CPU" % peers)
print("ratio: %.2f (target <= 1.5)" % (ours / peers))
