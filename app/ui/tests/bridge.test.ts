import { describe, expect, test, vi } from "vitest";
import { channel, invoke, listen } from "../src/bridge";
import { installStub, sendChannel, sendChannels, sendEvent } from "../src/bridge-stub";
import { terminalMessage } from "../src/model/terminal";

describe("the bridge", () => {
  test("channel messages are handed on in index order, early ones held, late repeats dropped", async () => {
    installStub();
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    const got: unknown[] = [];
    const ch = channel((m) => {
      got.push(m);
      if (m === "b") throw new Error("a handler's fault stops nothing");
    });
    for (const [i, m] of [[2, "c"], [0, "a"], [0, "again"], [3, "d"], [1, "b"]] as const) sendChannel(ch.channel, i, m);
    expect(got).toEqual(["a", "b", "c", "d"]);
    expect(quiet).toHaveBeenCalledTimes(1);
    quiet.mockRestore();
  });

  test("runs of messages keep their order with single ones, and a terminal's exit and close come after its last output", () => {
    installStub();
    const got: unknown[] = [];
    const ch = channel((m) =>
      terminalMessage(m, {
        onData: (b) => got.push(new TextDecoder().decode(b)),
        onExit: (c) => got.push(["exit", c]),
        onClose: (r) => got.push(["close", r]),
      }),
    );
    const out = (t: string) => ({ kind: "binary", data: btoa(t) });
    // The second run arrives first and waits; a repeat of the first is dropped.
    sendChannels(ch.channel, 4, [out("e"), { kind: "text", data: '{"type":"exit","code":3}' }, { kind: "close", reason: "closed by remote" }]);
    sendChannel(ch.channel, 0, { kind: "open" });
    expect(got).toEqual([]);
    sendChannels(ch.channel, 1, [out("a"), out("b"), out("c")]);
    sendChannels(ch.channel, 1, [out("x")]);
    expect(got).toEqual(["a", "b", "c", "e", ["exit", 3], ["close", "closed by remote"]]);
  });

  test("channels travel as {channel: id} and failures reject with the failure text", async () => {
    const stub = installStub().fail("files_upload", "bad_request: invalid file name");
    const ch = channel();
    const e = (await invoke("files_upload", { id: "t", localPath: "/a", onEvent: ch }).catch((x: Error) => x)) as Error;
    expect([e instanceof Error, e.message]).toEqual([true, "bad_request: invalid file name"]);
    expect(stub.calls[0]).toEqual({ cmd: "files_upload", args: { id: "t", localPath: "/a", onEvent: { channel: ch.channel } } });
  });

  test("events reach listeners until they stop listening", () => {
    const got: unknown[] = [];
    const off = listen("tray-open-approvals", (p) => got.push(p));
    sendEvent("tray-open-approvals", null);
    off();
    sendEvent("tray-open-approvals", 1);
    expect(got).toEqual([null]);
  });
});
