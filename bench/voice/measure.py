#!/usr/bin/python3
"""The CPU seconds of one 60 s duplex voice session and of opus-tools on the
same audio; prints both and their ratio. Arguments: j8, work folder, daemon
port, daemon pid."""
import fcntl
import os
import subprocess
import sys
import threading
import time

j8, work, port, daemon = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
TICK = os.sysconf("SC_CLK_TCK")


def stat_cpu(stat):
    """User and system seconds of a /proc stat line."""
    fields = stat.rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_of(pid):
    return stat_cpu(open("/proc/%d/stat" % pid).read())


def threads_of(pid):
    """CPU seconds of each live thread of the process, by thread id and name."""
    out = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            stat = open("/proc/%d/task/%s/stat" % (pid, task)).read()
        except FileNotFoundError:
            continue
        out[int(task)] = (stat[stat.index("(") + 1:stat.rindex(")")], stat_cpu(stat))
    return out


def busiest(before, after, n=3):
    """The threads that spent the most between two readings, as text."""
    spent = sorted(((cpu - before.get(tid, ("", 0.0))[1], name) for tid, (name, cpu) in after.items()), reverse=True)
    return ", ".join("%s %.2f" % (name, cpu) for cpu, name in spent[:n] if cpu > 0) or "none"


def switches_of(pid):
    """Context switches of the process's live threads."""
    n = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            for line in open("/proc/%d/task/%s/status" % (pid, task)):
                if "ctxt_switches" in line:
                    n += int(line.split()[1])
        except FileNotFoundError:
            pass
    return n


switches = {"command": 0, "opus-tools": 0}
ended = []


def reap(p, who):
    """Waits for p; its standard error and CPU seconds, its switches counted."""
    _, status, usage = os.wait4(p.pid, 0)
    err = p.stderr.read().decode(errors="replace")
    if status != 0:
        sys.exit("%s failed: %s" % (p.args[0], err))
    switches[who] = switches.get(who, 0) + usage.ru_nvcsw + usage.ru_nivcsw
    return err, usage.ru_utime + usage.ru_stime


command_threads = {}


def run_cpu(argv, env=None, who="opus-tools"):
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    done = threading.Event()
    if who == "command":
        # Its threads read while it runs: a thread's time is gone from /proc
        # once the process is.
        def sample():
            while not done.wait(0.25):
                try:
                    command_threads.update(threads_of(p.pid))
                except FileNotFoundError:
                    return
        threading.Thread(target=sample, daemon=True).start()
    err, cpu = reap(p, who)
    done.set()
    ended.extend(line for line in err.splitlines() if line.startswith("ended: "))
    return cpu


# The daemon's own rate while no session runs.
a = cpu_of(daemon)
time.sleep(10)
idle_rate = (cpu_of(daemon) - a) / 10

env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, XDG_RUNTIME_DIR=work + "/run", J8_DAEMON_PORT=port,
           PATH=work + "/ts:/usr/bin:/bin")
before = cpu_of(daemon)
switches_before = switches_of(daemon)
daemon_threads = threads_of(daemon)
start = time.monotonic()
# No --bitrate: it would set the host's bitrate as well; the defaults are
# 64 kbit/s down and 32 kbit/s up.
client = run_cpu([j8, "voice", "desk-b", "--mode", "duplex", "--source", "file:" + work + "/client.wav",
                  "--sink", "null", "--seconds", os.environ.get("J8_BENCH_VOICE_SECONDS", "60")], env, "command")
wall = time.monotonic() - start
daemon_switches = switches_of(daemon) - switches_before
daemon_busiest = busiest(daemon_threads, threads_of(daemon))
host = cpu_of(daemon) - before - idle_rate * wall
ours = client + max(host, 0.0)

# opusenc always creates its encoder for general audio: the client's side
# switches it to the voice application (OPUS_SET_APPLICATION, 4000 = 2048)
# before the first frame, as `j8 voice` encodes. --cvbr: the session's
# encoders keep libopus's constrained VBR, which opusenc's --vbr turns off.
# opusdec decodes to 16-bit without its dither, as the session's decoders do.
# Each side's stream: its name, bitrate, encoder settings beyond the common
# ones, and channels.
STREAMS = (("host", "64", [], 2), ("client", "32", ["--set-ctl-int", "4000=2048"], 1))


def opusenc(kbps, extra, source, target):
    return ["opusenc", "--quiet", "--bitrate", kbps, "--cvbr", "--framesize", "20", "--comp", "5"] + extra + \
        [source, target]


def opusdec(source, target):
    return ["opusdec", "--quiet", "--rate", "48000", "--no-dither", source, target]


peers = 0.0
for name, kbps, extra, _ in STREAMS:
    peers += run_cpu(opusenc(kbps, extra, "%s/%s.wav" % (work, name), "%s/%s.opus" % (work, name)))
    peers += run_cpu(opusdec("%s/%s.opus" % (work, name), "%s/%s.out.wav" % (work, name)))

# The same coding fed in real time, as the session codes: opusenc reads the
# WAV from a pipe written one 20 ms frame per 20 ms, and opusdec writes into
# a one-page pipe read one frame per 20 ms, so each wakes once a frame, as
# the session's loops do. A processor that slows down after each short sleep
# shows here as it does in the session; the target stays the batch figure.
def paced(argv, feed=None, frame_bytes=0):
    """Starts one coder; returns it and the thread that paces it."""
    r, w = os.pipe()
    if feed:
        p = subprocess.Popen(argv, stdin=r, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    else:
        fcntl.fcntl(r, fcntl.F_SETPIPE_SZ, 4096)  # one page
        p = subprocess.Popen(argv, stdout=w, stderr=subprocess.PIPE)
    os.close(r if feed else w)

    def pace():
        due = time.monotonic()
        if feed:
            data = open(feed, "rb").read()
            # The header and the first frame at once, then a frame per 20 ms.
            at = 44 + frame_bytes
            os.write(w, data[:at])
            while at < len(data):
                due += 0.02
                time.sleep(max(0.0, due - time.monotonic()))
                os.write(w, data[at:at + frame_bytes])
                at += frame_bytes
            os.close(w)
            return
        done = False
        while not done:
            due += 0.02
            time.sleep(max(0.0, due - time.monotonic()))
            want = frame_bytes
            while want:
                chunk = os.read(r, want)
                if not chunk:
                    done = True
                    break
                want -= len(chunk)
        os.close(r)

    t = threading.Thread(target=pace)
    t.start()
    return p, t


# All four at once, as the session's two sides code at once.
paced_peers = 0.0
if os.environ.get("J8_BENCH_VOICE_PACED", "1") != "0":
    coders = []
    for name, kbps, extra, channels in STREAMS:
        frame = 960 * 2 * channels
        coders.append(paced(opusenc(kbps, extra, "-", "%s/%s.paced.opus" % (work, name)),
                            feed="%s/%s.wav" % (work, name), frame_bytes=frame))
        coders.append(paced(opusdec("%s/%s.opus" % (work, name), "-"), frame_bytes=frame))
    for p, t in coders:
        t.join()
        paced_peers += reap(p, "opus-tools paced")[1]

print("session: %.2f s CPU (command %.2f s, daemon %.2f s beyond idle) over %.1f s" % (ours, client, host, wall))
# Its losses and concealed frames: a decoder that concealed many would code
# less than opusdec.
print("command: %s" % (ended[-1] if ended else "no end line"))
print("context switches: command %d, daemon %d (idle included), opus-tools %d" %
      (switches["command"], daemon_switches, switches["opus-tools"]))
# Up to a quarter second of the command's last moments is not seen here.
print("busiest threads (CPU s): command %s; daemon %s" % (busiest({}, command_threads), daemon_busiest))
print("opusenc+opusdec: %.2f s CPU" % peers)
print("ratio: %.2f (target <= 1.5)" % (ours / peers))
if paced_peers:
    print("opusenc+opusdec fed in real time: %.2f s CPU, %d context switches; the session over it: %.2f" %
          (paced_peers, switches["opus-tools paced"], ours / paced_peers))
