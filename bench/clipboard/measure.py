#!/usr/bin/python3
"""The clipboard benchmarks' timing loops.
  measure.py roundtrip PORT DISPLAY PNG ROUNDS
    PUT then GET /v1/clipboard of PNG against xclip -i then xclip -o of it on
    the same display; median of the rounds and the ratio xclip / j8.
  measure.py latency DISPLAY_A DISPLAY_B CHANGES
    xclip -i on A until xclip -o on B shows it, for each change; median and
    p99 against the floor of the poll period and the settle delay (550 ms).
  measure.py idle DISPLAY_A DISPLAY_B SYNC_PID DAEMON_PID MB SECONDS
    MB of text copied by xclip on both displays, then the CPU the sync's two
    ends (the clip-sync command on A, the daemon on B) and the two xclips
    use over SECONDS of nobody copying, each as a share of one core.
"""
import base64, json, os, statistics, subprocess, sys, time, urllib.request


def xclip(display, *args, data=None):
    env = {**os.environ, 'DISPLAY': display}
    if data is None:
        return subprocess.run(['xclip', '-selection', 'clipboard', *args], capture_output=True, env=env).stdout
    p = subprocess.Popen(['xclip', '-selection', 'clipboard', *args], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    p.communicate(data)


def roundtrip(port, display, png_path, rounds):
    png = open(png_path, 'rb').read()
    body = json.dumps({'image_png_b64': base64.b64encode(png).decode()}).encode()
    url = 'http://127.0.0.1:%s/v1/clipboard' % port
    j8, wire, peer = [], [], []
    for _ in range(rounds):
        t = time.monotonic()
        req = urllib.request.Request(url, data=body, method='PUT', headers={'Content-Type': 'application/json'})
        urllib.request.urlopen(req, timeout=60).read()
        raw = urllib.request.urlopen(url, timeout=60).read()
        wire.append(time.monotonic() - t)
        got = json.loads(raw)
        assert base64.b64decode(got['image_png_b64']) == png
        j8.append(time.monotonic() - t)
        t = time.monotonic()
        xclip(display, '-t', 'image/png', '-i', data=png)
        out = xclip(display, '-t', 'image/png', '-o')
        peer.append(time.monotonic() - t)
        assert len(out) == len(png)
    a, b, w = statistics.median(j8), statistics.median(peer), statistics.median(wire)
    print(f'PUT+GET /v1/clipboard of {os.path.basename(png_path)}, 1920x1080 ({len(png)} bytes), median of {rounds}: '
          f'j8 {a*1000:.1f} ms, xclip -i + xclip -o {b*1000:.1f} ms, ratio {b/a:.2f} (target >= 0.5)')
    # The same without this script's own JSON and Base64 decoding of the
    # answer (Python's, several milliseconds), which xclip -o has no part in.
    print(f'  until the answer is received: j8 {w*1000:.1f} ms, ratio {b/w:.2f}')


def latency(a, b, changes):
    times = []
    for i in range(changes):
        text = ('change %d %f' % (i, time.time())).encode()
        t = time.monotonic()
        xclip(a, '-i', data=text)
        while xclip(b, '-o') != text:
            if time.monotonic() - t > 10:
                raise SystemExit('change %d never arrived' % i)
            time.sleep(0.005)
        times.append(time.monotonic() - t)
        time.sleep(0.3)
    times.sort()
    med = statistics.median(times)
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f'sync latency, xclip -i on A until xclip -o on B, {changes} changes: median {med*1000:.0f} ms, '
          f'p99 {p99*1000:.0f} ms, floor 550 ms, median - floor {med*1000-550:.0f} ms (target <= 100)')


def cpu_seconds(pid):
    fields = open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def idle(a, b, sync_pid, daemon_pid, mb, seconds):
    text = (b'0123456789abcdef' * 4096 + b'\n') * (mb * 16)
    owners = []
    for d in (a, b):
        p = subprocess.Popen(['xclip', '-quiet', '-selection', 'clipboard', '-i'], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={**os.environ, 'DISPLAY': d})
        p.stdin.write(text)
        p.stdin.close()
        owners.append(p)
    # The first poll after the copy reads and hashes it once on each side.
    time.sleep(5)
    pids = {'j8 clip-sync (A)': sync_pid, 'j8 daemon (B)': daemon_pid,
            'xclip on A': owners[0].pid, 'xclip on B': owners[1].pid}
    before = {k: cpu_seconds(p) for k, p in pids.items()}
    t = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t
    use = {k: (cpu_seconds(p) - before[k]) / wall for k, p in pids.items()}
    for p in owners:
        p.kill()
    print(f'idle sync session with {len(text) / 1e6:.0f} MB of text on both clipboards, over {wall:.1f} s: ' +
          ', '.join(f'{k} {v * 100:.2f} % of a core' for k, v in use.items()) + ' (target < 1 % for each end)')


if sys.argv[1] == 'roundtrip':
    roundtrip(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
elif sys.argv[1] == 'idle':
    idle(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7]))
else:
    latency(sys.argv[2], sys.argv[3], int(sys.argv[4]))
