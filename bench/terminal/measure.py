"""The terminal's two measures against their peers, with one bare client
for each road so that the client costs the same on both sides.

  measure.py output PORT SSH-PORT SSH-KEY FILE ROUNDS
      `cat FILE` typed into a shell: our WebSocket against `ssh -tt` to a
      loopback sshd, rounds alternating, the round with the median ratio.
  measure.py echo PORT SOCAT-PORT KEYS
      One keystroke at a time, the time until the shell's echo comes back:
      our WebSocket against socat serving bash on a pty, p50 and p99.
"""
import base64, os, socket, statistics, struct, subprocess, sys, time

READY, END = b'READY\r\n', b'TERM-BENCH-END\r\n'


class Ws:
    """A bare WebSocket client of /v1/terminal: binary frames in, masked frames out."""

    def __init__(self, port, query):
        self.s = socket.create_connection(('127.0.0.1', int(port)))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(('GET /v1/terminal%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n'
                        'Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n'
                        % (query, key)).encode())
        self.buf = b''
        while b'\r\n\r\n' not in self.buf:
            self.buf += self.s.recv(65536)
        head, rest = self.buf.split(b'\r\n\r\n', 1)
        if not head.startswith(b'HTTP/1.1 101'):
            sys.exit('terminal refused: %r' % head)
        self.buf, self.at = bytearray(rest), 0

    def send(self, data):
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x82]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack('>H', n))
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def read(self):
        """The payload of the next binary frame (text frames end the stream)."""
        while True:
            b, at = self.buf, self.at
            while len(b) - at < 2:
                b, at = self.more()
            op, n = b[at] & 0x0f, b[at + 1] & 0x7f
            head = 2
            if n == 126:
                while len(b) - at < 4:
                    b, at = self.more()
                n, head = struct.unpack_from('>H', b, at + 2)[0], 4
            elif n == 127:
                while len(b) - at < 10:
                    b, at = self.more()
                n, head = struct.unpack_from('>Q', b, at + 2)[0], 10
            while len(b) - at < head + n:
                b, at = self.more()
            payload = bytes(b[at + head:at + head + n])
            self.at = at + head + n
            if op == 2:
                return payload
            if op in (1, 8):
                sys.exit('terminal ended: %r' % payload)

    def more(self):
        """More bytes from the socket, the buffer compacted first; (buffer, offset)."""
        if self.at:
            del self.buf[:self.at]
            self.at = 0
        got = self.s.recv(1 << 20)
        if not got:
            sys.exit('terminal connection closed')
        self.buf += got
        return self.buf, self.at


class Pipe:
    """ssh's standard input and output."""

    def __init__(self, argv):
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)

    def send(self, data):
        self.p.stdin.write(data)

    def read(self):
        got = os.read(self.p.stdout.fileno(), 1 << 20)
        if not got:
            sys.exit('ssh ended')
        return got


class Tcp:
    """socat's socket."""

    def __init__(self, port):
        self.s = socket.create_connection(('127.0.0.1', int(port)))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, data):
        self.s.sendall(data)

    def read(self):
        got = self.s.recv(1 << 20)
        if not got:
            sys.exit('socat connection closed')
        return got


def read_to(road, marker):
    """Bytes read until `marker` has come; the marker is looked for in the tail only."""
    total, tail = 0, b''
    while True:
        chunk = road.read()
        total += len(chunk)
        tail = (tail + chunk)[-(len(marker) + len(chunk)):]
        if marker in tail:
            return total


def ready(road):
    road.send(b'stty -echoctl; echo REA""DY\n')
    read_to(road, READY)


def cat_once(road, path):
    start = time.perf_counter()
    road.send(b'cat %s; echo TERM-BENCH-E""ND\n' % path.encode())
    n = read_to(road, END)
    return time.perf_counter() - start, n


def output(port, ssh_port, ssh_key, path, rounds):
    ours = Ws(port, '?shell=/bin/bash')
    ssh = Pipe(['ssh', '-tt', '-q', '-i', ssh_key, '-p', ssh_port, '-o', 'StrictHostKeyChecking=no',
                '-o', 'UserKnownHostsFile=/dev/null', '-o', 'BatchMode=yes', 'root@127.0.0.1', 'exec /bin/bash -l'])
    ready(ours)
    ready(ssh)
    size = os.path.getsize(path)
    results = []
    for _ in range(int(rounds)):
        t_ssh, n_ssh = cat_once(ssh, path)
        t_ours, n_ours = cat_once(ours, path)
        results.append((t_ssh / t_ours, t_ours, t_ssh))
    ssh.p.kill()
    ssh.p.wait()
    results.sort()
    ratio, t_ours, t_ssh = results[len(results) // 2]
    mib = size / (1 << 20)
    print('terminal output, cat of %.0f MiB, median of %d rounds (ratios %.2f-%.2f):'
          % (mib, len(results), results[0][0], results[-1][0]))
    print('  our WebSocket %.0f MiB/s, ssh -tt %.0f MiB/s, ratio %.2f (target >= 1.0)'
          % (mib / t_ours, mib / t_ssh, ratio))


def keystrokes(road, count):
    times = []
    for i in range(count):
        key = b'a' if i % 2 == 0 else b'\x7f'
        start = time.perf_counter()
        road.send(key)
        road.read()
        times.append(time.perf_counter() - start)
    return times


def pct(times, p):
    s = sorted(times)
    return s[min(len(s) - 1, int(len(s) * p))]


def echo(port, socat_port, count):
    ours = Ws(port, '?shell=/bin/bash')
    peer = Tcp(socat_port)
    ready(ours)
    ready(peer)
    time.sleep(0.5)
    ours_t, peer_t = [], []
    for _ in range(5):  # alternating batches, so both see the same machine
        ours_t += keystrokes(ours, int(count) // 5)
        peer_t += keystrokes(peer, int(count) // 5)
    o50, o99, p50, p99 = pct(ours_t, .5), pct(ours_t, .99), pct(peer_t, .5), pct(peer_t, .99)
    print('keystroke echo, %d keys each:' % len(ours_t))
    print('  our WebSocket p50 %.0f us p99 %.0f us; socat p50 %.0f us p99 %.0f us'
          % (o50 * 1e6, o99 * 1e6, p50 * 1e6, p99 * 1e6))
    print('  ratio p50 %.2f, p99 %.2f (target <= 1.5)' % (o50 / p50, o99 / p99))


if sys.argv[1] == 'output':
    output(*sys.argv[2:7])
else:
    echo(*sys.argv[2:5])
