"""The peer of the terminal measure: python3-websockets typing `cat FILE`
into /v1/terminal on 127.0.0.1:7313 and reading the output to its end
marker; prints the seconds it took."""
import asyncio
import sys
import time

import websockets

END = b"BRIDGE-BENCH-END"


async def main(path):
    async with websockets.connect("ws://127.0.0.1:7313/v1/terminal?shell=/bin/sh&cols=200&rows=50",
                                  max_size=None, compression=None, origin=None) as ws:
        start = time.monotonic()
        # The marker is split in the typed line, which the shell echoes.
        await ws.send(("stty -echo; cat '%s'; echo BRIDGE-BENCH-''END\n" % path).encode())
        tail, total, messages = b"", 0, 0
        while True:
            m = await ws.recv()
            if isinstance(m, str):
                continue
            total += len(m)
            messages += 1
            tail = (tail + m)[-64:]
            if END in tail:
                break
        print("%.3f" % (time.monotonic() - start))
        print(total, "bytes of output in", messages, "messages", file=sys.stderr)


asyncio.run(main(sys.argv[1]))
