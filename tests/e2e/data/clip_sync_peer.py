#!/usr/bin/python3
"""A clipboard-sync peer of the test's own against the daemon's WebSocket.
  clip_sync_peer.py URL DISPLAY SCENARIO [PNG PNG]
Prints one line per check, "ok <what>" or "FAIL <what>: <detail>", and
exits 1 when a check failed. Scenarios: echo, hostile, replace, kill, image (two PNGs of one size, put
through the API one after the other while the peer listens).
"""
import asyncio, base64, json, os, struct, subprocess, sys, urllib.request, zlib

import websockets

URL, DISPLAY, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3]
failed = False


def check(what, cond, detail=''):
    global failed
    print(('ok ' if cond else 'FAIL ') + what + ('' if cond else ': ' + str(detail)), flush=True)
    failed = failed or not cond


def b3(data):
    out = subprocess.run(['b3sum', '--no-names'], input=data, capture_output=True, check=True).stdout
    return out.decode()[:32]


def xclip_in(text):
    # xclip stays behind as the owner: it must not hold our output open.
    p = subprocess.Popen(['xclip', '-selection', 'clipboard', '-i'], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={**os.environ, 'DISPLAY': DISPLAY})
    p.communicate(text.encode())


def xclip_out():
    return subprocess.run(['xclip', '-selection', 'clipboard', '-o'], capture_output=True,
                          env={**os.environ, 'DISPLAY': DISPLAY}, timeout=20).stdout.decode()


def clip(cid, origin, text, hash_=None):
    return json.dumps({'type': 'clip', 'id': cid, 'origin': origin, 'hash': hash_ or b3(text.encode()),
                       'kind': 'text', 'text': text})


async def next_of(ws, kind, wait=5.0):
    """The next message of that type, skipping others; None at the time-out."""
    loop = asyncio.get_running_loop()
    end = loop.time() + wait
    while True:
        left = end - loop.time()
        if left <= 0:
            return None
        try:
            m = json.loads(await asyncio.wait_for(ws.recv(), left))
        except asyncio.TimeoutError:
            return None
        if m.get('type') == kind:
            return m


async def hello(ws, limits=None):
    h = await next_of(ws, 'hello')
    check('hello first', h is not None and h['version'] == 1 and h['limits']['max_image_pixels'] == 16000000, h)
    await ws.send(json.dumps({'type': 'hello', 'version': 1, 'origin': 'peer',
                              'limits': limits or {'max_text_bytes': 1048576, 'max_image_png_bytes': 8388608,
                                                   'max_image_pixels': 16000000}}))
    return h['origin']


async def echo():
    async with websockets.connect(URL, max_size=None) as ws:
        await hello(ws)
        await ws.send(clip('c1', 'peer', 'from the peer ✓'))
        ack = await next_of(ws, 'ack')
        check('clip applied', ack == {'type': 'ack', 'id': 'c1', 'applied': True}, ack)
        check('clipboard holds it', xclip_out() == 'from the peer ✓', xclip_out())
        back = await next_of(ws, 'clip', 2.0)
        check('not echoed back', back is None, back)
        xclip_in('copied on the daemon side')
        got = await next_of(ws, 'clip', 5.0)
        check('local change sent', got is not None and got['text'] == 'copied on the daemon side'
              and got['hash'] == b3(b'copied on the daemon side') and got['origin'] != 'peer', got)
        await ws.send(json.dumps({'type': 'request'}))
        asked = await next_of(ws, 'clip', 5.0)
        check('request answered', asked is not None and asked['text'] == 'copied on the daemon side', asked)


def bomb_png(w, h):
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(b'\x00' * 64)) + chunk(b'IEND', b''))


async def hostile():
    async with websockets.connect(URL, max_size=None) as ws:
        own = await hello(ws)
        xclip_in('kept')
        await asyncio.sleep(0.8)
        cases = [
            ('own origin', clip('h1', own, 'mine'), 'duplicate'),
            ('bad hash', clip('h2', 'peer', 'forged', '0' * 32), 'invalid'),
            ('text too large', clip('h3', 'peer', 'x' * 1048577), 'too_large'),
            ('png_b64 too large', json.dumps({'type': 'clip', 'id': 'h4', 'origin': 'peer', 'hash': '',
                                              'kind': 'image', 'png_b64': 'A' * 11184817}), 'too_large'),
        ]
        bomb = bomb_png(5000, 5000)
        cases.append(('png bomb', json.dumps({'type': 'clip', 'id': 'h5', 'origin': 'peer', 'hash': b3(bomb),
                                             'kind': 'image', 'png_b64': base64.b64encode(bomb).decode(),
                                             'width': 1, 'height': 1}), 'invalid'))
        cases.append(('no kind', json.dumps({'type': 'clip', 'id': 'h6', 'origin': 'peer'}), 'invalid'))
        for what, msg, reason in cases:
            await ws.send(msg)
            ack = await next_of(ws, 'ack', 10.0)
            check(what, ack is not None and ack.get('applied') is False and ack.get('reason') == reason, ack)
        await ws.send('not json')
        await ws.send(json.dumps({'type': 'pong'}))
        await ws.send(json.dumps({'type': 'ack', 'id': 'zz', 'applied': True}))
        check('clipboard untouched', xclip_out() == 'kept', xclip_out())
        # The same hash within 5 s is a duplicate, even from another id.
        await ws.send(clip('d1', 'peer', 'twice'))
        first = await next_of(ws, 'ack')
        await ws.send(clip('d2', 'peer', 'twice'))
        second = await next_of(ws, 'ack')
        check('second copy is a duplicate', first.get('applied') is True and second.get('reason') == 'duplicate',
              (first, second))
        await ws.send(json.dumps({'type': 'error', 'code': 'bye', 'message': 'done here'}))
        try:
            await asyncio.wait_for(ws.wait_closed(), 10)
        except asyncio.TimeoutError:
            pass
        check('error ends the session', ws.close_code == 1000 and ws.close_reason == 'bye: done here',
              (ws.close_code, ws.close_reason))


async def replace():
    async with websockets.connect(URL) as first:
        await hello(first)
        async with websockets.connect(URL) as second:
            await hello(second)
            try:
                await asyncio.wait_for(first.wait_closed(), 10)
            except asyncio.TimeoutError:
                pass
            check('older connection replaced', first.close_code == 1000 and
                  first.close_reason == 'replaced by a newer connection from the same device',
                  (first.close_code, first.close_reason))
            await second.send(clip('r1', 'peer', 'still here'))
            ack = await next_of(second, 'ack')
            check('newer connection serves', ack is not None and ack.get('applied') is True, ack)


async def kill():
    async with websockets.connect(URL) as ws:
        await hello(ws)
        print('connected', flush=True)
        sys.stdin.readline()  # the test engages the kill switch
        try:
            await asyncio.wait_for(ws.wait_closed(), 10)
        except asyncio.TimeoutError:
            pass
        check('kill switch closes', ws.close_code == 4423 and ws.close_reason == 'kill switch engaged',
              (ws.close_code, ws.close_reason))
    try:
        async with websockets.connect(URL):
            check('refused while engaged', False, 'connected')
    except websockets.exceptions.InvalidStatusCode as e:
        check('refused while engaged', e.status_code == 423, e.status_code)


def put_png(png):
    url = URL.replace('ws://', 'http://', 1).replace('/v1/clipboard/sync', '/v1/clipboard')
    body = json.dumps({'image_png_b64': base64.b64encode(png).decode()}).encode()
    req = urllib.request.Request(url, data=body, method='PUT', headers={'Content-Type': 'application/json'})
    return urllib.request.urlopen(req, timeout=30).status


async def image():
    first, second = (open(p, 'rb').read() for p in sys.argv[4:6])
    async with websockets.connect(URL, max_size=None) as ws:
        await hello(ws)
        for what, png in (('first', first), ('second, of the same size', second)):
            check('put ' + what, put_png(png) == 200)
            got = await next_of(ws, 'clip', 10.0)
            check('sent the ' + what + ' as it was put', got is not None and got.get('kind') == 'image' and
                  base64.b64decode(got['png_b64']) == png and got['hash'] == b3(png), got and got.get('kind'))
        await ws.send(json.dumps({'type': 'request'}))
        got = await next_of(ws, 'clip', 10.0)
        check('request answered with the second', got is not None and base64.b64decode(got['png_b64']) == second)


asyncio.run({'echo': echo, 'hostile': hostile, 'replace': replace, 'kill': kill,
             'image': image}[SCENARIO]())
sys.exit(1 if failed else 0)
