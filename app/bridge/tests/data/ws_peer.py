# A WebSocket stand-in daemon on 127.0.0.1:<port> (python3-websockets),
# one behaviour per path; prints "ready", then what it received.
import asyncio
import http
import sys

import websockets

BURST = 3000


async def handler(ws, path):
    if path.startswith("/v1/echo"):
        async for m in ws:
            print("got", "text" if isinstance(m, str) else "binary", len(m), flush=True)
            await ws.send(m)
            if m == "bye":
                await ws.close(4001, "done here")
                return
    elif path.startswith("/v1/close"):
        await ws.send("hi")
        await ws.send(b"")
        await ws.ping()
        await ws.close(4002, "going away")
    elif path.startswith("/v1/big"):
        try:
            await ws.send(b"x" * (64 * 1024 * 1024 + 1))
            await asyncio.sleep(5)
        except websockets.ConnectionClosed:
            pass
    elif path.startswith("/v1/burst"):
        # Numbered messages as fast as they go, then a Close or a message
        # over the client's limit.
        for i in range(BURST):
            await ws.send(b"%08d" % i * 128)
        try:
            if path.startswith("/v1/burst-big"):
                await ws.send(b"x" * (64 * 1024 * 1024 + 1))
                await asyncio.sleep(5)
            else:
                await ws.close(1000)
        except websockets.ConnectionClosed:
            pass
    elif path.startswith("/v1/drop"):
        await ws.send("last")
        await asyncio.sleep(0.2)
        ws.transport.abort()
    elif path.startswith("/v1/wait"):
        try:
            async for m in ws:
                print("got", "text" if isinstance(m, str) else "binary", len(m), flush=True)
        finally:
            print("closed", ws.close_code, flush=True)


async def refuse(path, headers):
    if path.startswith("/v1/refuse-json"):
        return (http.HTTPStatus.FORBIDDEN, [("Content-Type", "application/json")],
                b'{"error":"forbidden","message":"not from here"}')
    if path.startswith("/v1/refuse-plain"):
        return (http.HTTPStatus.INTERNAL_SERVER_ERROR, [("Content-Type", "text/plain")], b"plain failure")
    if "Origin" in headers:
        return (http.HTTPStatus.FORBIDDEN, [], b"origin")
    print("upgrade", path, headers.get("Host"), flush=True)
    return None


async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), process_request=refuse,
                                max_size=None, compression=None):
        print("ready", flush=True)
        await asyncio.Future()


asyncio.run(main())
