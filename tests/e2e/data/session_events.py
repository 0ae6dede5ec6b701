# Follows a chat's event stream the way a client does, with Python's
# websockets. Modes:
#   follow URL [GO [OPENED]]
#                      prints every message, then "CLOSE <code>" (and the
#                      close reason if any); with GO,
#                      reads nothing until the file GO exists (a slow reader);
#                      with OPENED, creates that file once the stream is open
#   streams URL N      opens N streams and one more, prints the refusal's
#                      status, closes one and opens another ("REOPENED")
import asyncio
import os
import sys

import websockets


async def follow(url, go, opened):
    async with websockets.connect(url, max_size=None, max_queue=1, read_limit=1024, write_limit=1024) as ws:
        print("OPEN", flush=True)
        if opened:
            open(opened, "w").close()
        if go:
            while not os.path.exists(go):
                await asyncio.sleep(0.05)
        try:
            async for m in ws:
                print(m, flush=True)
        except websockets.ConnectionClosed:
            pass
        # A reason, which the daemon never gives, shows after the code.
        reason = f" {ws.close_reason!r}" if ws.close_reason else ""
        print(f"CLOSE {ws.close_code}{reason}", flush=True)


async def streams(url, n):
    held = [await websockets.connect(url) for _ in range(n)]
    try:
        await websockets.connect(url)
        print("ACCEPTED", flush=True)
    except websockets.InvalidStatusCode as e:
        print(f"REFUSED {e.status_code}", flush=True)
    await held.pop().close()
    await asyncio.sleep(0)
    for _ in range(100):
        try:
            held.append(await websockets.connect(url))
            print("REOPENED", flush=True)
            break
        except websockets.InvalidStatusCode:
            await asyncio.sleep(0.05)
    for ws in held:
        await ws.close()


if sys.argv[1] == "follow":
    asyncio.run(follow(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None, sys.argv[4] if len(sys.argv) > 4 else None))
else:
    asyncio.run(streams(sys.argv[2], int(sys.argv[3])))
