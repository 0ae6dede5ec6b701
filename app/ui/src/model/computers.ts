// The computer list: from the account's devices (or the tailnet), each daemon probed.
import { invoke } from "../bridge";
import { ApiError, deviceIssue, httpError, Issue, toApiError } from "../lib/errors";
import { Os, OS } from "../lib/platform";
import { KEYS, readJson, writeKey } from "../lib/storage";
import { asText, isObject } from "../lib/values";

export interface MacEntry { ip: string; mac: string }
export type DaemonState = "checking" | "ok" | "forbidden" | "unreachable";

export interface Computer {
  id: string;
  name: string;
  ip: string;
  route?: "direct";
  connectId?: string;
  streamIp?: string | null;
  streamWhy?: "no_lan" | "no_host" | "host_not_direct" | "checking" | "unsupported";
  os: Os;
  osVersion: string;
  online: boolean;
  connection: string;
  isThisMachine: boolean;
  lastSeen: string | null;
  daemon: DaemonState;
  daemonError?: string;
  info?: Record<string, any>;
  macs: MacEntry[];
}

export interface LoadResult {
  devices: Computer[];
  problem?: { kind: "direct_down" | "direct_off" | "error"; message: string };
  via: "direct" | "tailnet";
}

export interface DaemonReply { status: number; headers: Record<string, string>; json: any; text: string; b64?: string; ms?: number }

// Caches for the life of the page.
const probedAt = new Map<string, number>();
const infos = new Map<string, Record<string, any>>();
const states = new Map<string, { daemon: DaemonState; daemonError?: string }>();
const streamCache = new Map<string, { at: number; lan: string; status: any }>();
const UNSUPPORTED = { unsupported: true };
let remembered: { list: Computer[]; at: number } = { list: [], at: 0 };
let running: Promise<LoadResult> | null = null;
export let clock = { now: () => Date.now(), sleep: (ms: number) => new Promise<void>((r) => setTimeout(r, ms)) };

/** Forgets every cache (tests). */
export function resetComputers(): void {
  probedAt.clear();
  infos.clear();
  states.clear();
  streamCache.clear();
  remembered = { list: [], at: 0 };
  running = null;
}

export function isHomeAddress(t: unknown): boolean {
  if (typeof t !== "string") return false;
  const m = /^(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})$/.exec(t);
  if (!m) return false;
  const n = m.slice(1).map(Number);
  if (n.some((x) => x > 255)) return false;
  return n[0] === 10 || (n[0] === 172 && n[1] >= 16 && n[1] <= 31) || (n[0] === 192 && n[1] === 168);
}

export function reportedOs(t: unknown): Os {
  const s = asText(t).toLowerCase();
  if (s.includes("mac") || s.includes("darwin")) return "macos";
  if (s.includes("win")) return "windows";
  return "linux";
}

function macsOf(info: Record<string, any> | undefined): MacEntry[] {
  if (!info || !Array.isArray(info.lan)) return [];
  return info.lan
    .filter((e: any) => isObject(e) && typeof e.mac === "string" && e.mac)
    .map((e: any) => ({ ip: asText(e.ip), mac: e.mac }));
}

async function daemonCall(ip: string, method: string, path: string, extra: Record<string, unknown> = {}): Promise<DaemonReply> {
  return invoke<DaemonReply>("daemon_call", { req: { ip, method, path, ...extra } });
}

async function probe(id: string, ip: string): Promise<void> {
  try {
    const r = await daemonCall(ip, "GET", "/v1/info", { timeout_s: 6 });
    probedAt.set(id, clock.now());
    if (r.status === 200 && isObject(r.json)) {
      infos.set(id, r.json);
      states.set(id, { daemon: "ok" });
    } else if (r.status === 403) {
      const msg = isObject(r.json) && typeof r.json.message === "string" && r.json.message ? r.json.message : "That machine does not trust this device.";
      states.set(id, { daemon: "forbidden", daemonError: msg });
    } else if (r.status === 404 || r.status === 501) {
      states.set(id, { daemon: "ok" });
    } else {
      states.set(id, { daemon: "unreachable", daemonError: `j8d answered ${r.status}` });
    }
  } catch (e) {
    probedAt.set(id, clock.now() - 25000);
    states.set(id, { daemon: "unreachable", daemonError: toApiError(e).message });
  }
}

async function fetchStreamStatus(id: string, ip: string, lan: string): Promise<void> {
  const c = streamCache.get(id);
  if (c && c.lan === lan && clock.now() - c.at < 30000) return;
  try {
    const r = await daemonCall(ip, "GET", "/v1/stream/status", { timeout_s: 5 });
    // 404/501: that daemon has no stream host service; remembered so nothing is offered.
    const status = r.status === 200 && isObject(r.json) ? r.json : r.status === 404 || r.status === 501 ? UNSUPPORTED : null;
    streamCache.set(id, { at: clock.now(), lan, status });
  } catch {
    streamCache.set(id, { at: clock.now() - 25000, lan, status: null });
  }
}

function stale(id: string): boolean {
  const t = probedAt.get(id);
  return t === undefined || clock.now() - t >= 30000;
}

function readMacs(): Record<string, MacEntry[]> {
  const v = readJson<unknown>(KEYS.macs, {});
  return isObject(v) ? (v as Record<string, MacEntry[]>) : {};
}

function applyMacs(list: Computer[]): void {
  const stored = readMacs();
  for (const c of list) {
    const fresh = macsOf(c.info);
    if (fresh.length) stored[c.id] = fresh;
    c.macs = Array.isArray(stored[c.id]) ? stored[c.id] : [];
  }
  writeKey(KEYS.macs, JSON.stringify(stored));
}

interface DirectReply { available?: boolean; reason?: string; detail?: string; self_id?: string; self_name?: string; devices?: any[] }

async function directDevices(): Promise<DirectReply> {
  try {
    const r = await invoke<DirectReply>("direct_devices");
    return isObject(r) ? r : { available: false, reason: "error", detail: "J8 answered with a device list this app does not understand." };
  } catch (e) {
    return { available: false, reason: "error", detail: toApiError(e).message, devices: [] };
  }
}

function selfIdOf(r: DirectReply): string {
  return typeof r.self_id === "string" && r.self_id ? r.self_id : "";
}

function stateOf(id: string) {
  return states.get(id) ?? { daemon: "checking" as DaemonState };
}

async function directList(first: DirectReply, early?: (list: Computer[]) => void): Promise<Computer[]> {
  let reply = first;
  const selfId = selfIdOf(reply);
  const selfKey = selfId ? `acct.${selfId}` : "this-computer";
  const others = () => (Array.isArray(reply.devices) ? reply.devices : []).filter((d) => isObject(d) && typeof d.id === "string" && d.id && d.id !== selfIdOf(reply));
  const targets = [{ id: selfKey, ip: "local" }, ...others().map((d) => ({ id: `acct.${d.id}`, ip: `connect:${d.id}` }))].filter((t) => stale(t.id));
  if (targets.length) {
    // The cards can show at once; computers not probed yet read "checking".
    early?.(buildDirect(reply, selfId, selfKey, others()));
    await Promise.all(targets.map((t) => probe(t.id, t.ip)));
    const again = await directDevices();
    if (again.available) reply = again;
  }
  const devs = others();
  await Promise.all(
    devs
      .filter((d) => {
        const id = `acct.${d.id}`;
        const caps = infos.get(id)?.capabilities;
        return isHomeAddress(d.lan_address) && stateOf(id).daemon === "ok" && Array.isArray(caps) && caps.includes("stream_control");
      })
      .map((d) => fetchStreamStatus(`acct.${d.id}`, `connect:${d.id}`, d.lan_address)),
  );
  return buildDirect(reply, selfId, selfKey, devs);
}

function buildDirect(reply: DirectReply, selfId: string, selfKey: string, devs: any[]): Computer[] {
  const self: Computer = {
    id: selfKey,
    name: typeof reply.self_name === "string" && reply.self_name ? reply.self_name : "This computer",
    ip: "local",
    route: "direct",
    connectId: selfId || undefined,
    streamIp: null,
    os: OS,
    osVersion: asText(infos.get(selfKey)?.os),
    online: true,
    connection: "local",
    isThisMachine: true,
    lastSeen: null,
    ...stateOf(selfKey),
    info: infos.get(selfKey),
    macs: [],
  };
  const list = [self];
  for (const d of devs) {
    const id = `acct.${d.id}`;
    const st = stateOf(id);
    const online = st.daemon !== "unreachable";
    const lan = isHomeAddress(d.lan_address) ? (d.lan_address as string) : null;
    const cache = streamCache.get(id);
    const status = cache && lan && cache.lan === lan ? cache.status : null;
    let streamIp: string | null = null;
    let why: Computer["streamWhy"];
    const info = infos.get(id);
    const noHost = st.daemon === "ok" && info && !(Array.isArray(info.capabilities) && info.capabilities.includes("stream_control"));
    if (online && (noHost || status === UNSUPPORTED)) why = "unsupported";
    else if (!online || !lan) why = "no_lan";
    else if (!status) why = "no_host";
    else if (status.bind_mode === "direct" && status.bind_address === lan) streamIp = lan;
    else why = "host_not_direct";
    if (!streamIp && !probedAt.has(id)) why = "checking";
    const c: Computer = {
      id,
      name: asText(d.name) || d.id,
      ip: `connect:${d.id}`,
      route: "direct",
      connectId: d.id,
      streamIp,
      os: reportedOs(d.os),
      osVersion: asText(infos.get(id)?.os),
      online,
      connection: lan && online ? "direct" : "unknown",
      isThisMachine: false,
      lastSeen: null,
      daemon: st.daemon,
      info: infos.get(id),
      macs: [],
    };
    if (!streamIp) c.streamWhy = why;
    if (st.daemon !== "ok") c.daemonError = st.daemon === "unreachable" ? "Offline" : st.daemonError;
    list.push(c);
  }
  applyMacs(list);
  return list;
}

function tailnetRecords(reply: any): Computer[] {
  const devs = Array.isArray(reply?.devices) ? reply.devices : [];
  return devs
    .filter((d: any) => isObject(d) && typeof d.ip === "string" && d.ip)
    .map((d: any) => {
      const id = asText(d.name);
      const offline = d.online !== true;
      const st = offline ? { daemon: "unreachable" as DaemonState, daemonError: "Offline" } : stateOf(id);
      const c: Computer = {
        id,
        name: id,
        ip: d.ip,
        os: (["macos", "windows", "linux"].includes(d.os) ? d.os : "linux") as Os,
        osVersion: asText(infos.get(id)?.os),
        online: !offline,
        connection: d.connection === "offline" ? "unknown" : asText(d.connection, "unknown"),
        isThisMachine: d.is_self === true,
        lastSeen: typeof d.last_seen === "string" ? d.last_seen : null,
        daemon: st.daemon,
        info: infos.get(id),
        macs: [],
      };
      if (st.daemon !== "ok" && st.daemonError) c.daemonError = st.daemonError;
      return c;
    });
}

async function tailnetList(): Promise<Computer[]> {
  let reply = await invoke<any>("tailscale_status");
  let list = tailnetRecords(reply);
  applyMacs(list);
  const targets = list.filter((c) => c.online && stale(c.id));
  if (targets.length) {
    await Promise.all(targets.map((c) => probe(c.id, c.ip)));
    if (targets.some((c) => !c.isThisMachine && (c.connection === "relay" || c.connection === "unknown"))) {
      await clock.sleep(450);
      try {
        reply = await invoke<any>("tailscale_status");
      } catch {
        /* the first reply stays */
      }
    }
    list = tailnetRecords(reply);
    applyMacs(list);
  }
  return list;
}

async function loadOnce(early?: (r: LoadResult) => void): Promise<LoadResult> {
  const direct = await directDevices();
  let result: LoadResult;
  if (direct.available === true) {
    result = { devices: await directList(direct, early && ((devices) => early({ devices, via: "direct" }))), via: "direct" };
  } else {
    try {
      result = { devices: await tailnetList(), via: "tailnet" };
    } catch {
      const kind = direct.reason === "j8d_down" ? "direct_down" : direct.reason === "connect_off" ? "direct_off" : "error";
      result = { devices: [], via: "direct", problem: { kind, message: direct.detail || "J8 could not read your account." } };
    }
  }
  remembered = { list: result.devices, at: clock.now() };
  return result;
}

/** Loads the list; `early` may receive the list before its computers are probed. */
export function listDevices(early?: (r: LoadResult) => void): Promise<LoadResult> {
  if (!running) running = loadOnce(early).finally(() => (running = null));
  return running;
}

export async function recentDevices(maxAge = 20000): Promise<Computer[]> {
  if (remembered.list.length && clock.now() - remembered.at < maxAge) return remembered.list;
  return (await listDevices()).devices;
}

export function rememberedDevices(): Computer[] {
  return remembered.list;
}

export async function findComputer(id: string): Promise<Computer> {
  let c = remembered.list.find((x) => x.id === id);
  if (!c) c = (await listDevices()).devices.find((x) => x.id === id);
  if (!c) throw new ApiError(0, "no_device", `No machine named ${id}.`, id);
  if (!c.online) throw new ApiError(0, "unreachable", `${c.name} is offline.`, id);
  return c;
}

export interface CallOptions { body?: unknown; raw?: string; timeout_s?: number; binary?: boolean }

export async function callComputer(id: string, method: string, path: string, opts: CallOptions = {}): Promise<DaemonReply> {
  const c = await findComputer(id);
  const req: Record<string, unknown> = { ip: c.ip, method, path };
  for (const k of ["body", "raw", "timeout_s", "binary"] as const) if (opts[k] !== undefined) req[k] = opts[k];
  let r: DaemonReply;
  try {
    r = await invoke<DaemonReply>("daemon_call", { req });
  } catch (e) {
    throw toApiError(e, id);
  }
  if (!isObject(r)) throw new ApiError(0, "error", "j8d answered nothing", id);
  if (r.status >= 400) throw httpError(r.status, r.json, r.text, id);
  return r;
}

export async function forEachComputer<T>(op: (c: Computer) => Promise<T[]>): Promise<{ items: T[]; issues: Issue[] }> {
  const list = (await recentDevices(20000)).filter((c) => c.online && c.daemon === "ok");
  const results = await Promise.allSettled(list.map(op));
  const items: T[] = [];
  const issues: Issue[] = [];
  results.forEach((r, i) => {
    if (r.status === "fulfilled") items.push(...r.value);
    else issues.push(deviceIssue(list[i].id, r.reason));
  });
  issues.sort((a, b) => (a.device < b.device ? -1 : a.device > b.device ? 1 : 0));
  return { items, issues };
}

export async function pingMs(id: string): Promise<number> {
  const r = await callComputer(id, "GET", "/v1/info", { timeout_s: 6 });
  return typeof r.ms === "number" ? r.ms : 0;
}

export async function streamStatus(id: string): Promise<any> {
  return (await callComputer(id, "GET", "/v1/stream/status")).json;
}

// ---- texts ----

export type Glyph = "laptop" | "mini" | "server" | "desktop";

export function computerGlyph(c: Pick<Computer, "name" | "os" | "isThisMachine" | "info">): Glyph {
  const n = c.name.toLowerCase();
  if ((c.info && c.info.battery !== undefined && c.info.battery !== null) || /book|laptop|notebook/.test(n)) return "laptop";
  if (/\bmini\b/.test(n) || n.includes("-mini") || n.includes("mini-") || /\bnuc\b/.test(n) || n.includes("-nuc")) return "mini";
  if (c.os === "linux") return "server";
  if (c.os === "macos" && c.isThisMachine) return "laptop";
  return "desktop";
}

const OS_NAMES: Record<Os, string> = { macos: "macOS", windows: "Windows", linux: "Linux" };
export function osName(os: string): string {
  return OS_NAMES[os as Os] ?? "Linux";
}

export function osLabel(c: Pick<Computer, "os" | "osVersion">): string {
  const name = osName(c.os);
  return c.osVersion && c.osVersion.toLowerCase() !== name.toLowerCase() ? c.osVersion : name;
}

export function sinceText(time: string | number | Date, now: number = Date.now()): string {
  const t = new Date(time).getTime();
  const s = Math.max(0, (now - t) / 1000);
  if (!Number.isFinite(s) || s < 45) return "just now";
  let n: number, unit: string;
  if (s < 3600) [n, unit] = [Math.max(1, Math.round(s / 60)), "minute"];
  else if (s < 86400) [n, unit] = [Math.round(s / 3600), "hour"];
  else [n, unit] = [Math.round(s / 86400), "day"];
  return `${n} ${unit}${n === 1 ? "" : "s"} ago`;
}

export function onlineSummary(list: Computer[]): string {
  return `${list.filter((c) => c.online).length} of ${list.length} online`;
}

export const STREAM_UNAVAILABLE = "Streaming is not available on that computer.";

export function homeNetworkReason(c: Computer): string | null {
  if (c.route !== "direct" || c.streamIp) return null;
  switch (c.streamWhy) {
    case "host_not_direct":
      return "The screen sharing on this computer is not set up for your home network yet. Update J8 there.";
    case "no_host":
      return "The screen sharing on this computer did not answer. Make sure it is installed and running there.";
    case "checking":
      return "Checking the connection to this computer.";
    case "unsupported":
      return STREAM_UNAVAILABLE;
    default:
      return "J8 has not found this computer on your home network yet. Make sure it is on and on the same network.";
  }
}

export function streamReason(c: Computer): string | null {
  if (!c.online) return "This computer is offline.";
  if (c.isThisMachine) return "You cannot stream the computer you are using.";
  if (c.connection === "relay") return "Streaming needs a direct connection. Video never goes through our servers.";
  if (c.daemon === "unreachable") return "J8 is not answering on this computer.";
  if (c.daemon === "forbidden") return "This computer does not trust this device.";
  // A daemon without the stream host service: nothing is offered that would fail.
  if (c.daemon === "ok" && c.info && !(Array.isArray(c.info.capabilities) && c.info.capabilities.includes("stream_control"))) return STREAM_UNAVAILABLE;
  return homeNetworkReason(c);
}

export function streamAddress(c: Computer): { ip: string; connectId?: string } | null {
  if (c.route === "direct") return c.streamIp && c.connectId ? { ip: c.streamIp, connectId: c.connectId } : null;
  const ip = c.streamIp || c.ip;
  return ip ? { ip } : null;
}

export interface Note { text: string; tone: "warn" | "neutral"; icon: "alert" | "lock" | "cloud" | "wait" }
export interface Summary {
  state: "this" | "offline" | "problem" | "relay" | "online";
  online: boolean;
  sub: string;
  note: Note | null;
  stream: { show: boolean; reason: string | null };
  files: string | null;
  clipboard: string | null;
}

export function statusSummary(c: Computer, now: number = Date.now()): Summary {
  if (c.isThisMachine)
    return { state: "this", online: c.online, sub: "This computer", note: null, stream: { show: false, reason: null }, files: null, clipboard: null };
  if (!c.online) {
    const off = "This computer is offline.";
    return {
      state: "offline",
      online: false,
      sub: c.lastSeen ? `Last seen ${sinceText(c.lastSeen, now)}` : "Not seen recently",
      note: null,
      stream: { show: false, reason: null },
      files: off,
      clipboard: off,
    };
  }
  let state: Summary["state"] = "online";
  let note: Note | null = null;
  if (c.daemon === "unreachable") {
    state = "problem";
    note = { text: "J8 is not answering on this computer. Open J8 there, then it appears here by itself.", tone: "warn", icon: "alert" };
  } else if (c.daemon === "forbidden") {
    state = "problem";
    note = { text: "This computer does not trust this device. J8 only talks to computers signed in as the same owner.", tone: "warn", icon: "lock" };
  } else if (c.connection === "relay") {
    state = "relay";
    note = { text: "Connected through the J8 relay. Streaming and Files need a direct connection.", tone: "neutral", icon: "cloud" };
  } else if (c.info?.kill_switch === true) {
    note = { text: "This computer is locked, so it refuses new requests. Unlock it there.", tone: "warn", icon: "lock" };
  } else if (c.daemon === "checking") {
    note = { text: "Checking J8 on this computer.", tone: "neutral", icon: "wait" };
  }
  const clipboard = c.daemon === "unreachable" ? "J8 is not answering on this computer." : c.daemon === "forbidden" ? "This computer does not trust this device." : null;
  const files = clipboard ?? (c.connection === "relay" && c.daemon === "ok" ? "Files need a direct connection." : null);
  return { state, online: true, sub: osLabel(c), note, stream: { show: true, reason: streamReason(c) }, files, clipboard };
}

export function capabilities(c: Computer): string[] {
  const caps = c.info?.capabilities;
  return Array.isArray(caps) ? caps.filter((x: unknown) => typeof x === "string") : [];
}
