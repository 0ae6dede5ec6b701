#!/usr/bin/python3
"""A terminal client of the test's own against the daemon's WebSocket.
  terminal_peer.py PORT SCENARIO [HOME [PIDFILE]]
Prints one line per check, "ok <what>" or "FAIL <what>: <detail>", and
exits 1 when a check failed. Scenarios: session, signal, default, idle,
background, leftover, slots, refusals, kill, cursor,
approval, slow.
"""
import asyncio, base64, hashlib, http.client, json, os, re, sys, urllib.request

import websockets

PORT, SCENARIO = sys.argv[1], sys.argv[2]
HOME = sys.argv[3] if len(sys.argv) > 3 else None  # the daemon's home folder
HOLD = sys.argv[4] if len(sys.argv) > 4 else None  # background: the job's pid file; stay until the daemon goes
BASE = 'ws://127.0.0.1:%s/v1/terminal' % PORT
failed = False


def check(what, cond, detail=''):
    global failed
    print(('ok ' if cond else 'FAIL ') + what + ('' if cond else ': ' + str(detail)), flush=True)
    failed = failed or not cond


async def connect(query='', **options):
    return await websockets.connect(BASE + query, max_size=None, ping_interval=None, open_timeout=20, **options)


unread = {}  # output after the last match, per connection


async def read_until(ws, pattern, wait=20.0):
    """The shell's output up to the first match of `pattern`; None at the time-out or the end."""
    loop = asyncio.get_running_loop()
    end = loop.time() + wait
    seen = unread.pop(ws, b'')
    while True:
        m = re.search(pattern.encode(), seen)
        if m:
            unread[ws] = seen[m.end():]
            return m
        left = end - loop.time()
        if left <= 0:
            print('  output so far: %r' % seen[-400:], flush=True)
            return None
        try:
            msg = await asyncio.wait_for(ws.recv(), left)
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            print('  output so far: %r' % seen[-400:], flush=True)
            return None
        if isinstance(msg, bytes):
            seen += msg


async def read_end(ws, wait=30.0):
    """The exit message (output before it skipped), the close code and the close reason."""
    loop = asyncio.get_running_loop()
    end = loop.time() + wait
    exit_msg = None
    try:
        while loop.time() < end:
            msg = await asyncio.wait_for(ws.recv(), end - loop.time())
            if isinstance(msg, str):
                exit_msg = msg
    except websockets.ConnectionClosed:
        pass
    except asyncio.TimeoutError:
        return exit_msg, None, None
    await ws.wait_closed()
    return exit_msg, ws.close_code, ws.close_reason


async def size_is(ws, rows, cols, what):
    await ws.send(b'stty size\n')
    check(what, await read_until(ws, r'(?<![0-9])%d %d\r\n' % (rows, cols)) is not None)


def raw_upgrade(query, upgrade=True):
    """Status and body of an upgrade request the daemon refuses."""
    c = http.client.HTTPConnection('127.0.0.1', int(PORT), timeout=30)
    headers = {}
    if upgrade:
        headers = {'Connection': 'Upgrade', 'Upgrade': 'websocket', 'Sec-WebSocket-Version': '13',
                   'Sec-WebSocket-Key': base64.b64encode(os.urandom(16)).decode()}
    c.request('GET', '/v1/terminal' + query, headers=headers)
    r = c.getresponse()
    body = r.read().decode(errors='replace')
    c.close()
    return r.status, body


def message(body):
    try:
        return json.loads(body).get('message')
    except ValueError:
        return body


async def session():
    ws = await connect('?shell=/bin/bash&cols=100&rows=30')
    await size_is(ws, 30, 100, 'the asked size')
    await ws.send(json.dumps({'type': 'resize', 'cols': 120, 'rows': 40}))
    await size_is(ws, 40, 120, 'a resize object')
    await ws.send('["resize",0,9999]')
    await size_is(ws, 500, 1, 'a resize array, clamped')
    for junk in ['not json', '{"type":"Resize","cols":7,"rows":7}', '{"type":"resize","cols":70000,"rows":7}',
                 '{"type":"resize","cols":7}']:
        await ws.send(junk)
    await ws.send(b'')
    await size_is(ws, 500, 1, 'other texts change nothing')
    await ws.send(b'echo hi-$((6*7))\n')
    check('input reaches the shell and its output comes back', await read_until(ws, r'hi-42') is not None)
    # A paste far larger than the terminal takes at once arrives whole and
    # in order.
    paste = base64.b64encode(os.urandom(150000)).replace(b'+', b'x').replace(b'/', b'y')
    await ws.send(b'stty -icanon -echo; echo paste-re""ady; head -c %d | md5sum; stty sane\n' % len(paste))
    check('the shell waits for the paste', await read_until(ws, r'paste-ready') is not None)
    for at in range(0, len(paste), 700):
        await ws.send(paste[at:at + 700])
    check('a large paste arrives whole and in order',
          await read_until(ws, hashlib.md5(paste).hexdigest(), wait=60.0) is not None)
    await ws.send(b'exit 3\n')
    exit_msg, code, reason = await read_end(ws)
    check('the exit message', exit_msg == '{"type":"exit","code":3}', exit_msg)
    check('the close frame', (code, reason) == (1000, 'shell exited'), (code, reason))


async def signal():
    ws = await connect('?shell=/bin/bash')
    await ws.send(b'kill -KILL $$\n')
    exit_msg, code, reason = await read_end(ws)
    check('a signal-ended shell gives 128 plus the signal', exit_msg == '{"type":"exit","code":137}', exit_msg)
    check('the close frame', (code, reason) == (1000, 'shell exited'), (code, reason))


async def default():
    ws = await connect()
    await size_is(ws, 24, 80, 'the default size')
    await ws.send(b'echo "S:$0:$PWD:$TERM:E"\n')
    m = await read_until(ws, r'S:(/[^:]*):([^:]+):([^:]+):E')
    check('the account\'s shell in the home folder with its terminal type', m is not None
          and m.group(2).decode() == os.path.realpath(HOME) and m.group(3) == b'xterm-256color',
          m and m.group(0))
    await ws.send(b'exit\n')
    exit_msg, code, reason = await read_end(ws)
    check('a shell ending well gives exactly code 0', exit_msg == '{"type":"exit","code":0}', exit_msg)


async def idle():
    ws = await connect('?shell=/bin/bash')
    await ws.send(b'echo started\n')
    await read_until(ws, r'started\r\n')
    await ws.ping()
    exit_msg, code, reason = await read_end(ws, 60)
    check('the idle limit ends the session', exit_msg == '{"type":"exit","code":129,"reason":"idle timeout"}',
          exit_msg)
    check('the close frame', (code, reason) == (1000, 'idle timeout'), (code, reason))


async def background():
    ws = await connect('?shell=/bin/bash')
    await ws.send(b'sleep 1000 & echo bgpid=$!\n')
    m = await read_until(ws, r'bgpid=(\d+)\r\n')
    check('a background job started', m is not None)
    if m:
        print('pid', m.group(1).decode(), flush=True)
    if HOLD and m:
        with open(HOLD, 'w') as f:
            f.write(m.group(1).decode())
        await read_end(ws, 60)  # until the daemon goes
    await ws.close()


async def leftover():
    ws = await connect('?shell=/bin/bash')
    await ws.send(b'sleep 1000 & echo bgpid=$!\n')
    m = await read_until(ws, r'bgpid=(\d+)\r\n')
    check('a background job started', m is not None)
    if m:
        print('pid', m.group(1).decode(), flush=True)
    await ws.send(b'exit 4\n')
    exit_msg, code, reason = await read_end(ws)
    check('the shell\'s own exit ends the session', exit_msg == '{"type":"exit","code":4}', exit_msg)


async def slots():
    held = []
    for i in range(8):
        held.append(await connect('?shell=/bin/sh'))
    status, body = raw_upgrade('?shell=/bin/sh')
    check('the ninth terminal is refused', (status, message(body)) == (429, 'too many terminal sessions are open'),
          (status, body))
    await held.pop().close()
    again = None
    for _ in range(100):
        try:
            again = await connect('?shell=/bin/sh')
            break
        except websockets.InvalidStatusCode:
            await asyncio.sleep(0.1)
    check('a slot comes back once a terminal has ended', again is not None)
    for ws in held + ([again] if again else []):
        await ws.close()


async def refusals():
    long_shell = '/' + 'x' * 512
    cases = [
        ('?cols=70000', 400, 'invalid query string: Failed to deserialize query string: '
                             'cols: number too large to fit in target type'),
        ('?cols=1&cols=2', 400, 'invalid query string: Failed to deserialize query string: duplicate field `cols`'),
        ('?shell=' + long_shell, 400, 'invalid shell'),
        ('?shell=%2Fbin%00sh', 400, 'invalid shell'),
        ('?shell=%2Fno%2Fsuch-shell', 400, 'shell "/no/such-shell" is not an executable file'),
        ('?shell=%2Ftmp', 400, 'shell "/tmp" is not an executable file'),
        ('?shell=bin%2Fbash', 400, 'shell must be an absolute path or a bare program name'),
        ('?shell=j8-no-such-shell', 400, 'shell "j8-no-such-shell" was not found on PATH'),
    ]
    for query, status, text in cases:
        got = raw_upgrade(query)
        check('refused: ' + query[:40], (got[0], message(got[1])) == (status, text), got)
    got = raw_upgrade('?shell=/bin/sh', upgrade=False)
    check('a request without the upgrade', got == (400, "Connection header did not include 'upgrade'"), got)
    ws = await connect('?shell=sh&cols=0&rows=1000')
    await size_is(ws, 500, 1, 'a bare name on PATH, the size clamped')
    await ws.close()


async def kill():
    ws = await connect('?shell=/bin/bash')
    await ws.send(b'echo ready\n')
    check('the shell answers', await read_until(ws, r'ready\r\n') is not None)
    req = urllib.request.Request('http://127.0.0.1:%s/v1/kill' % PORT, data=b'{"engaged":true}', method='POST',
                                 headers={'Content-Type': 'application/json'})
    urllib.request.urlopen(req, timeout=30).read()
    exit_msg, code, reason = await read_end(ws)
    check('the kill switch ends the session', exit_msg is not None and
          json.loads(exit_msg).get('reason') == 'kill switch', exit_msg)
    check('the close frame', (code, reason) == (4423, 'kill switch'), (code, reason))
    status, body = raw_upgrade('?shell=/bin/bash')
    check('no terminal while the switch is engaged', status == 423, (status, body))


async def cursor():
    ws = await connect('?shell=/bin/bash')
    await ws.send(b'printf "A\\033[6nB\\n"; read -rs -d R answer; echo "got:${answer:1}:"; printf "C\\033[6nD\\n"\n')
    m = await read_until(ws, r'A(.{0,8})B\r\n')
    check('the first cursor query is not forwarded', m is not None and m.group(1) == b'', m and m.group(0))
    check('the shell gets the answer', await read_until(ws, r'got:\[1;1:') is not None)
    check('a later query passes through', await read_until(ws, r'C\x1b\[6nD') is not None)
    await ws.close()


async def read_to_marker(ws, marker, wait=120.0):
    """All binary messages up to and with `marker`; None at the time-out or the end."""
    loop = asyncio.get_running_loop()
    end = loop.time() + wait
    got = bytearray()
    while True:
        try:
            msg = await asyncio.wait_for(ws.recv(), end - loop.time())
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            print('  output so far: %d bytes, ending %r' % (len(got), bytes(got[-200:])), flush=True)
            return None
        if isinstance(msg, bytes):
            got += msg
            if marker in got[-(len(msg) + len(marker)):]:
                return bytes(got)


def small_window():
    """A socket to the daemon that takes little at a time, so that its sends soon meet a full socket."""
    import socket
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(('127.0.0.1', int(PORT)))
    return s


async def slow():
    # A reader that stops reading: the daemon's writes meet a full socket
    # and must still deliver every byte once, in order, in large chunks
    # (seq) and in small ones (one line per write).
    count, lines = 1500000, 20000
    ws = await connect('?shell=/bin/bash', max_queue=1, sock=small_window())
    await ws.send(b'stty -echo; echo go""ne; seq %d; for ((i=0;i<%d;i++)); do echo x$i; done; echo seq-do""ne\n'
                  % (count, lines))
    await asyncio.sleep(3)
    got = await read_to_marker(ws, b'seq-done\r\n')
    want = b''.join(b'%d\r\n' % i for i in range(1, count + 1)) + b''.join(b'x%d\r\n' % i for i in range(lines))
    body = None
    if got is not None and b'gone\r\n' in got:
        body = got[got.index(b'gone\r\n') + 6:got.rindex(b'seq-done\r\n')]
    check('output held back by a slow reader arrives whole and in order', body == want,
          body is None and 'no output' or 'got %d bytes, wanted %d' % (len(body), len(want)))
    await ws.send(b'echo after-$((40+2))\n')
    check('keystrokes still echo afterwards', await read_until(ws, r'after-42') is not None)
    await ws.send(b'exit 5\n')
    exit_msg, code, reason = await read_end(ws)
    check('the exit message after it', exit_msg == '{"type":"exit","code":5}', exit_msg)
    # Gone while its output is held back.
    ws = await connect('?shell=/bin/bash', max_queue=1, sock=small_window())
    await ws.send(b'echo started; while :; do echo x; done\n')
    await asyncio.sleep(2)
    ws.transport.abort()
    ws = await connect('?shell=/bin/bash')
    await ws.send(b'echo still-$((40+2))\n')
    check('the daemon serves on', await read_until(ws, r'still-42') is not None)
    await ws.close()


def api(method, path, body=None):
    req = urllib.request.Request('http://127.0.0.1:%s%s' % (PORT, path), data=body, method=method,
                                 headers={'Content-Type': 'application/json'})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b'null')


async def approval():
    opening = asyncio.ensure_future(connect('?shell=/bin/bash'))
    asked = None
    for _ in range(200):
        await asyncio.sleep(0.1)
        waiting = await asyncio.get_running_loop().run_in_executor(None, api, 'GET', '/v1/approvals')
        asked = next((a for a in waiting if 'open an interactive terminal (/bin/bash)' in json.dumps(a)), None)
        if asked:
            break
    check('the terminal waits for the person, described', asked is not None)
    check('nothing opened before the answer', not opening.done())
    if not asked:
        opening.cancel()
        return
    await asyncio.get_running_loop().run_in_executor(
        None, api, 'POST', '/v1/approvals/' + asked['id'], b'{"decision":"approve"}')
    ws = await asyncio.wait_for(opening, 30)
    await ws.send(b'echo approved-$((40+2))\n')
    check('the approved terminal runs', await read_until(ws, r'approved-42') is not None)
    await ws.close()


asyncio.run(globals()[SCENARIO]())
sys.exit(1 if failed else 0)
