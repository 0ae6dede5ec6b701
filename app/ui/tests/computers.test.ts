import { beforeEach, describe, expect, test } from "vitest";
import { installStub, StubHost } from "../src/bridge-stub";
import {
  callComputer, Computer, computerGlyph, findComputer, isHomeAddress, listDevices, osLabel, resetComputers, sinceText, statusSummary, streamReason,
} from "../src/model/computers";
import { toApiError } from "../src/lib/errors";

const base: Computer = {
  id: "acct.d1", name: "studio", ip: "connect:d1", route: "direct", connectId: "d1", streamIp: "192.168.1.5", os: "linux", osVersion: "",
  online: true, connection: "direct", isThisMachine: false, lastSeen: null, daemon: "ok", macs: [],
};
const c = (o: Partial<Computer>): Computer => ({ ...base, ...o });
const NOW = Date.parse("2026-12-27T12:00:00Z");

describe("status summary", () => {
  test.each([
    ["this computer", c({ isThisMachine: true, connection: "local" }), "this", "This computer", null, false, null, null],
    ["offline, never seen", c({ online: false, daemon: "unreachable" }), "offline", "Not seen recently", null, false, "This computer is offline.", "This computer is offline."],
    ["offline, seen", c({ online: false, lastSeen: "2026-12-27T10:00:00Z" }), "offline", "Last seen 2 hours ago", null, false, "This computer is offline.", "This computer is offline."],
    ["daemon unreachable", c({ daemon: "unreachable" }), "problem", "Linux", "J8 is not answering on this computer. Open J8 there, then it appears here by itself.", true, "J8 is not answering on this computer.", "J8 is not answering on this computer."],
    ["forbidden", c({ daemon: "forbidden" }), "problem", "Linux", "This computer does not trust this device. J8 only talks to computers signed in as the same owner.", true, "This computer does not trust this device.", "This computer does not trust this device."],
    ["relay", c({ connection: "relay", route: undefined }), "relay", "Linux", "Connected through the J8 relay. Streaming and Files need a direct connection.", true, "Files need a direct connection.", null],
    ["locked", c({ info: { kill_switch: true } }), "online", "Linux", "This computer is locked, so it refuses new requests. Unlock it there.", true, null, null],
    ["checking", c({ daemon: "checking" }), "online", "Linux", "Checking J8 on this computer.", true, null, null],
    ["plain", c({ os: "macos", osVersion: "macOS 15.2" }), "online", "macOS 15.2", null, true, null, null],
  ])("%s", (_n, comp, state, sub, note, show, files, clipboard) => {
    const s = statusSummary(comp, NOW);
    expect([s.state, s.sub, s.note?.text ?? null, s.stream.show, s.files, s.clipboard]).toEqual([state, sub, note, show, files, clipboard]);
  });

  test.each([
    [c({ online: false }), "This computer is offline."],
    [c({ isThisMachine: true }), "You cannot stream the computer you are using."],
    [c({ connection: "relay" }), "Streaming needs a direct connection. Video never goes through our servers."],
    [c({ streamIp: null, streamWhy: "host_not_direct" }), "The screen sharing on this computer is not set up for your home network yet. Update J8 there."],
    [c({ streamIp: null, streamWhy: "unsupported" }), "Streaming is not available on that computer."],
    [c({ streamIp: null, streamWhy: "no_lan" }), "J8 has not found this computer on your home network yet. Make sure it is on and on the same network."],
    [c({ info: { capabilities: ["voice"] } }), "Streaming is not available on that computer."],
    [c({ info: { capabilities: ["stream_control"] } }), null],
    [c({}), null],
  ])("stream reason %#", (comp, reason) => expect(streamReason(comp)).toBe(reason));
});

describe("glyph and OS label", () => {
  test.each([
    ["MacBook Pro", "macos", false, undefined, "laptop"],
    ["office", "windows", false, { battery: { percent: 50 } }, "laptop"],
    ["mac-mini", "macos", false, undefined, "mini"],
    ["mini pc", "linux", false, undefined, "mini"],
    ["home nuc", "linux", false, undefined, "mini"],
    ["minimal", "linux", false, undefined, "server"],
    ["tower", "windows", false, undefined, "desktop"],
    ["studio", "macos", true, undefined, "laptop"],
    ["studio", "macos", false, undefined, "desktop"],
  ])("%s %s", (name, os, self, info, glyph) => expect(computerGlyph({ name, os: os as any, isThisMachine: self, info })).toBe(glyph));

  test.each([
    ["macos", "", "macOS"],
    ["windows", "windows", "Windows"],
    ["linux", "Debian GNU/Linux 13", "Debian GNU/Linux 13"],
    ["linux", "LINUX", "Linux"],
  ])("%s %j", (os, v, label) => expect(osLabel({ os: os as any, osVersion: v })).toBe(label));

  test.each([
    [10, "just now"], [50, "1 minute ago"], [150, "3 minutes ago"], [3600, "1 hour ago"], [7 * 3600, "7 hours ago"], [86400 * 3, "3 days ago"], [-30, "just now"],
  ])("%is ago", (s, t) => expect(sinceText(new Date(NOW - s * 1000).toISOString(), NOW)).toBe(t));

  test.each([
    ["192.168.1.2", true], ["10.0.0.1", true], ["172.16.0.1", true], ["172.32.0.1", false], ["100.64.1.2", false],
    ["127.0.0.1", false], ["192.168.01.2", false], ["192.168.1.256", false], ["192.168.1", false],
  ])("%s home %s", (ip, ok) => expect(isHomeAddress(ip)).toBe(ok));
});

describe("the direct list", () => {
  let stub: StubHost;
  beforeEach(() => {
    resetComputers();
    localStorage.clear();
    stub = installStub();
  });

  const info = (caps: string[], extra: object = {}) => ({ status: 200, headers: {}, json: { os: "Linux", capabilities: caps, ...extra }, text: "" });

  test("records, probes and stream addresses", async () => {
    stub.on("direct_devices", {
      available: true, self_id: "", self_name: "",
      devices: [
        { id: "d1", name: "studio", os: "Darwin", lan_address: "192.168.1.5" },
        { id: "d2", name: "relayed", os: "Windows", lan_address: "100.64.1.2" },
        { id: "d3", name: "old", os: "linux", lan_address: "192.168.1.9" },
        { id: "d4", name: "gone", os: "linux", lan_address: null },
      ],
    });
    stub.on("daemon_call", ({ req }: any) => {
      if (req.path === "/v1/stream/status") return { status: 501, headers: {}, json: { error: "unsupported", message: "no" }, text: "" };
      if (req.ip === "connect:d3") return { status: 404, headers: {}, json: null, text: "" };
      if (req.ip === "connect:d4") throw new Error("unreachable: no route to host");
      return info(["stream_control"], { lan: [{ ip: "192.168.1.5", mac: "aa:bb:cc:dd:ee:ff" }, { ip: "fe80::1" }] });
    });
    const r = await listDevices();
    const by = Object.fromEntries(r.devices.map((d) => [d.id, d]));
    expect(r.via).toBe("direct");
    expect(r.devices.map((d) => d.id)).toEqual(["this-computer", "acct.d1", "acct.d2", "acct.d3", "acct.d4"]);
    expect([by["this-computer"].name, by["this-computer"].ip, by["this-computer"].isThisMachine]).toEqual(["This computer", "local", true]);
    expect([by["acct.d1"].os, by["acct.d1"].streamIp, by["acct.d1"].streamWhy, by["acct.d1"].macs]).toEqual(["macos", null, "unsupported", [{ ip: "192.168.1.5", mac: "aa:bb:cc:dd:ee:ff" }]]);
    expect([by["acct.d2"].streamWhy, by["acct.d2"].connection]).toEqual(["no_lan", "unknown"]);
    expect([by["acct.d3"].daemon, by["acct.d3"].info]).toEqual(["ok", undefined]);
    expect([by["acct.d4"].online, by["acct.d4"].daemonError]).toEqual([false, "Offline"]);
    expect(JSON.parse(localStorage.getItem("j8stream.macs")!)["acct.d1"]).toEqual([{ ip: "192.168.1.5", mac: "aa:bb:cc:dd:ee:ff" }]);
  });

  test("the list shows before its computers are probed, reading checking", async () => {
    stub.on("direct_devices", { available: true, self_id: "me", self_name: "desk", devices: [{ id: "d1", name: "studio", os: "linux", lan_address: "192.168.1.5" }] });
    stub.on("daemon_call", info([]));
    const early: Computer[][] = [];
    const r = await listDevices((x) => early.push(x.devices));
    expect(early.length).toBe(1);
    expect(early[0].map((d) => [d.id, d.daemon, d.streamWhy ?? null])).toEqual([["acct.me", "checking", null], ["acct.d1", "checking", "checking"]]);
    expect(r.devices.map((d) => [d.id, d.daemon])).toEqual([["acct.me", "ok"], ["acct.d1", "ok"]]);
    const again: unknown[] = [];
    await listDevices((x) => again.push(x));
    expect(again).toEqual([]); // probed less than 30 s ago: nothing to wait for
  });

  test("no list and no tailnet gives the direct problem", async () => {
    stub.on("direct_devices", { available: false, reason: "connect_off", detail: "This computer is not connected to your J8 account yet." });
    stub.fail("tailscale_status", "tailscale_missing: not installed");
    const r = await listDevices();
    expect(r).toEqual({ devices: [], via: "direct", problem: { kind: "direct_off", message: "This computer is not connected to your J8 account yet." } });
  });

  test("an unknown id loads once more, then fails", async () => {
    stub.on("direct_devices", { available: true, self_id: "me", self_name: "desk", devices: [] });
    stub.on("daemon_call", info([]));
    await listDevices();
    const before = stub.callsOf("direct_devices").length;
    const e = await findComputer("acct.nope").catch((x) => x);
    expect([e.code, e.message, stub.callsOf("direct_devices").length > before]).toEqual(["no_device", "No machine named acct.nope.", true]);
  });

  test("a daemon's refusal carries its code and names the computer", async () => {
    stub.on("direct_devices", { available: true, self_id: "me", self_name: "desk", devices: [] });
    stub.on("daemon_call", ({ req }: any) =>
      req.path === "/v1/wake" ? { status: 403, headers: {}, json: { error: "presence_required", message: "Someone must confirm at desk" }, text: "" } : info([]),
    );
    await listDevices();
    const e = toApiError(await callComputer("acct.me", "POST", "/v1/wake", { body: { mac: "x" } }).catch((x) => x));
    expect([e.status, e.code, e.device, e.message]).toEqual([403, "presence_required", "acct.me", "Someone must confirm at desk"]);
    const call = stub.callsOf("daemon_call").at(-1)!;
    expect(call.args).toEqual({ req: { ip: "local", method: "POST", path: "/v1/wake", body: { mac: "x" } } });
  });
});
