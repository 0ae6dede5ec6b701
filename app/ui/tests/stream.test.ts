import { beforeEach, describe, expect, test } from "vitest";
import {
  displayDetail, displayOption, endedText, helperLineStatus, hostCheck, onStreamEvent, PRESETS, presetForSettings, presetOf, readDisplays,
  sessions, shortLabel, storedPreset,
} from "../src/model/stream";

describe("stream presets", () => {
  test.each([
    ["1080p60", "1080p · 60 FPS", "1080p", "Lowest latency, 20 Mbps", 1920, 1080, 60, 20000],
    ["1440p120", "1440p · 120 FPS", "1440p", "Smooth motion, 50 Mbps", 2560, 1440, 120, 50000],
    ["4k60", "4K · 60 FPS", "4K", "Sharpest image, 80 Mbps", 3840, 2160, 60, 80000],
  ])("%s", (id, label, short, detail, w, h, fps, kbps) => {
    const p = presetOf(id);
    expect([p.id, p.label, shortLabel(p), p.detail, p.width, p.height, p.fps, p.bitrate_kbps]).toEqual([id, label, short, detail, w, h, fps, kbps]);
    expect(presetForSettings(w, h, fps)?.id).toBe(id);
  });

  test("order", () => expect(PRESETS.map((p) => p.id)).toEqual(["1080p60", "1440p120", "4k60"]));

  test.each([[null, "1080p60"], ["4k60", "4k60"], ["8k30", "1080p60"], ["", "1080p60"]])("stored %j reads %s", (v, id) => {
    if (v === null) localStorage.removeItem("j8stream.preset");
    else localStorage.setItem("j8stream.preset", v);
    expect(storedPreset().id).toBe(id);
  });
});

describe("viewer events", () => {
  beforeEach(() => sessions.set({ streams: { d: { device: "d", preset: "1080p60", pid: 7, startedAt: 0, phase: "starting", display: "" } }, helpers: {}, dismissed: {}, ended: {} }));

  test("settings of 2560×1440 at 120 fps select 1440p120; two reconnects keep the first since", () => {
    onStreamEvent({ device: "d", event: { event: "connected", width: 2560, height: 1440, fps: 120, bitrate_kbps: 50000 } });
    expect([sessions.value.streams.d.preset, sessions.value.streams.d.phase, sessions.value.streams.d.settings?.codec]).toEqual(["1440p120", "connected", "auto"]);
    onStreamEvent({ device: "d", event: { event: "reconnecting", reason: "network", attempt: 1 } });
    const since = sessions.value.streams.d.reconnect!.since;
    onStreamEvent({ device: "d", event: { event: "reconnecting", reason: "network", attempt: 2 } });
    expect([sessions.value.streams.d.reconnect!.since, sessions.value.streams.d.reconnect!.attempt]).toEqual([since, 2]);
    onStreamEvent({ device: "d", event: { event: "disconnected", reason: "host_ended" } });
    expect([sessions.value.streams.d, sessions.value.ended.d.reason]).toEqual([undefined, "host_ended"]);
  });
});

describe("stream texts", () => {
  const comp = { name: "studio", route: "direct" } as any;
  test.each([
    [{ installed: false }, "The V8 Edavid ariz is not installed on studio. It is needed on the computer you want to view."],
    [{ running: false }, "The V8 Edavid ariz is not running on studio. Start it there and try again."],
    [{ bound_to_tailnet: false }, "The V8 Edavid ariz on studio is listening beyond the home network, so J8 will not stream from it. Fix its bind address first."],
    [{ bound_to_stream_address: true, bound_to_tailnet: false, bind_mode: "direct", bind_address: "192.168.1.5" }, null],
    [{ bind_mode: "direct", bind_address: "192.168.1.6" }, "The V8 Edavid ariz on studio is not on its home-network address, so nothing was sent."],
    [{}, null],
  ])("host check %#", (st, t) => expect(hostCheck(comp, st, "192.168.1.5")).toBe(t));

  test.each([
    ["connect_failed", "timeout", "Could not reach the stream host. (timeout)"],
    ["host_ended", undefined, "The stream host ended the session."],
    ["weird", "Moonlight quit", "The stream ended (weird). (J8 Remote quit)"],
    ["connection_lost", "a Different Display is shown", "Another viewer is already showing a different screen of this computer. Switch to that screen from there, or close that viewer first."],
  ])("ended %s", (r, m, t) => expect(endedText(r, m)).toBe(t));

  test.each([
    ["voice", "starting", "Voice session up", "running"],
    ["voice", "starting", "connection lost", "starting"],
    ["voice", "running", "connection lost", "reconnecting"],
    ["clip", "reconnecting", "** Clipboard sync: reconnected to studio", "running"],
    ["clip", "running", "copied 3 bytes", "running"],
  ])("%s %s + %j", (kind, status, line, out) => expect(helperLineStatus({ kind, status, device: "d", startedAt: 0 } as any, line)).toBe(out));

  test("display names", () => {
    const list = readDisplays({ displays: [{ id: 1, name: "\\\\.\\DISPLAY1", w: 2560, h: 1440, refresh_hz: 59.95, primary: true, stream_id: "s1" }, { id: 2, w: 1920, h: 1080, stream_id: "s2" }, { id: 3, w: 1, h: 1 }] });
    expect(list.map((d) => [displayOption(d, list), displayDetail(d)]).slice(0, 2)).toEqual([["Main screen", "DISPLAY1 · 2560×1440 · 60 Hz"], ["Screen 2", "Display · 1920×1080"]]);
  });
});

import { installStub } from "../src/bridge-stub";
import { resetComputers, listDevices } from "../src/model/computers";
import { endStream, startStream, storeDisplay } from "../src/model/stream";

describe("starting a stream", () => {
  const studio = {
    id: "acct.d1", name: "studio", ip: "connect:d1", route: "direct", connectId: "d1", streamIp: "192.168.1.5", os: "linux", osVersion: "",
    online: true, connection: "direct", isThisMachine: false, lastSeen: null, daemon: "ok", macs: [], info: { capabilities: ["stream_control"] },
  } as any;
  const setup = (over: Record<string, unknown> = {}) => {
    resetComputers();
    localStorage.clear();
    sessions.set({ streams: {}, helpers: {}, dismissed: {}, ended: {} });
    const stub = installStub()
      .on("direct_devices", { available: true, self_id: "me", self_name: "desk", devices: [{ id: "d1", name: "studio", os: "linux", lan_address: "192.168.1.5" }] })
      .on("daemon_call", ({ req }: any) => ({
        status: 200, headers: {}, text: "",
        json: req.path === "/v1/stream/status" ? { bind_mode: "direct", bind_address: "192.168.1.5", installed: true, running: true }
          : req.path === "/v1/displays" ? { displays: [{ id: 1, w: 1, h: 1, primary: true, stream_id: "s1" }] } : { capabilities: ["stream_control"] },
      }))
      .on("stream_env", { installed: true })
      .on("stream_pair_status", { paired: true, reachable: true })
      .on("stream_start", 4242)
      .on("stream_stop", true);
    for (const [k, v] of Object.entries(over)) stub.on(k, v);
    return stub;
  };

  test.each([
    [{ stream_env: { installed: false } }, studio, false, "The stream viewer is not part of this build yet."],
    [{}, { ...studio, streamIp: null, streamWhy: "no_host" }, false, "The screen sharing on this computer did not answer. Make sure it is installed and running there."],
    [{ daemon_call: { status: 200, headers: {}, text: "", json: { installed: false } } }, studio, false, "The V8 Edavid ariz is not installed on studio. It is needed on the computer you want to view."],
    [{ daemon_call: { status: 501, headers: {}, text: "", json: { error: "unsupported", message: "no stream host" } } }, studio, true, "Streaming studio."],
    [{ stream_start: () => { throw new Error("forbidden: paired devices only"); } }, studio, false, "studio did not allow pairing: paired devices only"],
  ])("%j", async (over, comp, ok, message) => {
    setup(over);
    await listDevices();
    const r = await startStream(comp, "1080p60", () => {});
    expect([r.ok, r.message]).toEqual([ok, message]);
  });

  test("a stored screen no longer listed starts the default one and stays stored; cancelling after the start stops that viewer", async () => {
    const stub = setup();
    await listDevices();
    storeDisplay("acct.d1", "gone");
    const steps: string[] = [];
    const r = await startStream(studio, "4k60", (t) => steps.push(t));
    expect([r.ok, r.pid, stub.callsOf("stream_start")[0].args.display, localStorage.getItem("j8stream.display.acct.d1")]).toEqual([true, 4242, null, "gone"]);
    expect(steps).toEqual(["Checking the stream host", "Checking pairing", "Opening the stream"]);
    expect(sessions.value.streams["acct.d1"]).toMatchObject({ pid: 4242, preset: "4k60", phase: "starting" });
    const ctl = new AbortController();
    ctl.abort();
    const c = await startStream(studio, "1080p60", () => {}, ctl.signal);
    expect([c.ok, c.message, stub.callsOf("stream_stop").map((x) => x.args)]).toEqual([false, "Cancelled.", [{ pid: 4242 }]]);
    await endStream("acct.d1");
    expect(sessions.value.streams["acct.d1"]).toBeUndefined();
  });
});
