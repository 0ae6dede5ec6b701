// Streams of other computers and the voice and clipboard helpers: the page's session store.
import { invoke, listen } from "../bridge";
import { renameStreamProducts, toApiError } from "../lib/errors";
import { KEYS, readKey, writeKey } from "../lib/storage";
import { Signal } from "../lib/store";
import { asList, asNumber, asText, isObject } from "../lib/values";
import { callComputer, Computer, homeNetworkReason, streamAddress, streamStatus } from "./computers";
import { pairingState, readPairingStatus, pairComputer } from "./pairing";

export interface Preset { id: string; label: string; detail: string; width: number; height: number; fps: number; bitrate_kbps: number }
export const PRESETS: Preset[] = [
  { id: "1080p60", label: "1080p · 60 FPS", detail: "Lowest latency, 20 Mbps", width: 1920, height: 1080, fps: 60, bitrate_kbps: 20000 },
  { id: "1440p120", label: "1440p · 120 FPS", detail: "Smooth motion, 50 Mbps", width: 2560, height: 1440, fps: 120, bitrate_kbps: 50000 },
  { id: "4k60", label: "4K · 60 FPS", detail: "Sharpest image, 80 Mbps", width: 3840, height: 2160, fps: 60, bitrate_kbps: 80000 },
];
export const shortLabel = (p: Preset) => p.label.split(" · ")[0];
export const presetOf = (id: unknown): Preset => PRESETS.find((p) => p.id === id) ?? PRESETS[0];
export const storedPreset = (): Preset => presetOf(readKey(KEYS.preset));
export const storePreset = (id: string) => writeKey(KEYS.preset, presetOf(id).id);
export const storedDisplay = (device: string): string | null => readKey(KEYS.display(device));
export const storeDisplay = (device: string, streamId: string) => writeKey(KEYS.display(device), streamId ? streamId : null);

/** The preset whose size and frame rate equal the reported ones. */
export function presetForSettings(width: number, height: number, fps: number): Preset | undefined {
  return PRESETS.find((p) => p.width === width && p.height === height && p.fps === fps);
}

export interface Display { id: string | number; name: string; x: number; y: number; w: number; h: number; primary: boolean; scale_factor: number; refresh_hz?: number; stream_id?: string }

export function readDisplays(j: unknown): Display[] {
  return asList(j, "displays").filter(isObject).map((d) => ({
    id: typeof d.id === "number" ? d.id : asText(d.id),
    name: asText(d.name, "Display"),
    x: asNumber(d.x),
    y: asNumber(d.y),
    w: asNumber(d.w),
    h: asNumber(d.h),
    primary: d.primary === true,
    scale_factor: asNumber(d.scale_factor, 1),
    refresh_hz: typeof d.refresh_hz === "number" ? d.refresh_hz : undefined,
    stream_id: typeof d.stream_id === "string" ? d.stream_id : undefined,
  }));
}
export const streamable = (list: Display[]) => list.filter((d) => d.stream_id);
export function displayOption(d: Display, list: Display[]): string {
  return d.primary ? "Main screen" : `Screen ${streamable(list).indexOf(d) + 1}`;
}
export function displayDetail(d: Display): string {
  let t = `${d.name.replace(/^\\\\\.\\/, "")} · ${d.w}×${d.h}`;
  if (d.refresh_hz) t += ` · ${Math.round(d.refresh_hz)} Hz`;
  return t;
}
function displayNotice(streamId: string, list: Display[] | undefined): string {
  if (!streamId) return "the default screen";
  const d = (list ?? []).find((x) => x.stream_id === streamId);
  return d ? (d.primary ? "the main screen" : d.name) : streamId;
}

export interface Session {
  device: string; preset: string; pid: number; startedAt: number;
  phase: "starting" | "connected" | "reconnecting";
  display: string; displays?: Display[]; displaySupported?: boolean; switching?: string;
  settings?: { width: number; height: number; fps: number; bitrateKbps: number; codec: string; fullscreen: boolean };
  stats?: { fps: number; bitrateKbps: number; rttMs: number; latencyMs: number; decodeMs: number; droppedFrames: number; width: number; height: number; codec: string };
  reconnect?: { reason?: string; attempt: number; since: number };
  recoveredAt?: number;
  notice?: { text: string; tone: "ok" | "warn"; at: number };
}
export interface Helper {
  kind: "voice" | "clip"; device: string; mode?: "mic" | "speaker" | "duplex"; noImages?: boolean;
  status: "starting" | "running" | "reconnecting" | "ended" | "error"; startedAt: number; id?: string; reason?: string; last?: string;
}
export interface SessionStore {
  streams: Record<string, Session>;
  helpers: Record<string, Helper>;
  dismissed: Record<string, boolean>;
  ended: Record<string, { reason: string; message?: string; at: number }>;
}
export const sessions = new Signal<SessionStore>({ streams: {}, helpers: {}, dismissed: {}, ended: {} });
export const helperKey = (kind: string, device: string) => `${kind}:${device}`;
export let now = () => Date.now();

function update(fn: (s: SessionStore) => void): void {
  const s = sessions.value;
  const next: SessionStore = { streams: { ...s.streams }, helpers: { ...s.helpers }, dismissed: { ...s.dismissed }, ended: { ...s.ended } };
  fn(next);
  sessions.set(next);
}
function patchSession(device: string, fn: (x: Session) => Session): void {
  update((s) => {
    const cur = s.streams[device];
    if (cur) s.streams[device] = fn(cur);
  });
}

// ---- displays ----
const displayCache = new Map<string, { at: number; list: Display[] }>();
const displayRuns = new Map<string, Promise<Display[]>>();
export function loadDisplays(device: string, maxAge = 10000): Promise<Display[]> {
  const c = displayCache.get(device);
  if (c && now() - c.at < maxAge) return Promise.resolve(c.list);
  const r = displayRuns.get(device);
  if (r) return r;
  const run = callComputer(device, "GET", "/v1/displays", { timeout_s: 10 })
    .then((x) => {
      const list = readDisplays(x.json);
      displayCache.set(device, { at: now(), list });
      return list;
    })
    .finally(() => displayRuns.delete(device));
  displayRuns.set(device, run);
  return run;
}

export async function sendDisplayList(device: string): Promise<void> {
  const s = sessions.value.streams[device];
  if (!s?.pid) return;
  let list: Display[];
  try {
    list = await loadDisplays(device, 5000);
  } catch {
    return;
  }
  patchSession(device, (x) => ({ ...x, displays: list }));
  await invoke("stream_command", { pid: s.pid, command: { cmd: "set_displays", displays: list } }).catch(() => {});
}

// ---- viewer events ----
const timers = new Map<string, ReturnType<typeof setInterval>>();
function stopTimer(device: string) {
  const t = timers.get(device);
  if (t !== undefined) clearInterval(t);
  timers.delete(device);
}

export function onStreamEvent(payload: unknown): void {
  if (!isObject(payload) || typeof payload.device !== "string" || !isObject(payload.event)) return;
  const device = payload.device;
  const ev = payload.event;
  const t = now();
  switch (ev.event) {
    case "connected":
    case "settings_changed": {
      patchSession(device, (s) => {
        const settings = {
          width: asNumber(ev.width), height: asNumber(ev.height), fps: asNumber(ev.fps), bitrateKbps: asNumber(ev.bitrate_kbps),
          codec: asText(ev.active_codec ?? ev.codec, "auto"), fullscreen: ev.fullscreen === true,
        };
        const p = presetForSettings(settings.width, settings.height, settings.fps);
        return {
          ...s, settings, phase: "connected", preset: p ? p.id : s.preset,
          display: typeof ev.display === "string" ? ev.display : s.display,
          displaySupported: typeof ev.display_supported === "boolean" ? ev.display_supported : typeof ev.displaySupported === "boolean" ? ev.displaySupported : s.displaySupported,
          recoveredAt: s.reconnect?.reason ? t : s.recoveredAt, reconnect: undefined,
        };
      });
      if (ev.event === "connected") void sendDisplayList(device);
      break;
    }
    case "reconnecting":
      patchSession(device, (s) => {
        const reason = typeof ev.reason === "string" ? ev.reason : undefined;
        return {
          ...s, phase: "reconnecting",
          reconnect: { reason, attempt: asNumber(ev.attempt), since: s.reconnect ? s.reconnect.since : t },
          switching: typeof ev.display === "string" && !reason ? ev.display : s.switching,
        };
      });
      break;
    case "display_changed": {
      const display = typeof ev.display === "string" ? ev.display : "";
      const s = sessions.value.streams[device];
      if (ev.applied !== false) storeDisplay(device, display);
      if (!s) break;
      const text = ev.applied !== false
        ? `Now showing ${displayNotice(display, s.displays)}.`
        : `${device} would not switch to ${displayNotice(asText(ev.requested ?? s.switching), s.displays)}, so J8 went back to ${displayNotice(display, s.displays)}.`;
      patchSession(device, (x) => ({ ...x, display, switching: undefined, notice: { text, tone: ev.applied !== false ? "ok" : "warn", at: t } }));
      break;
    }
    case "ack":
      if (ev.cmd === "set_display" && ev.ok === false) {
        const m = asText(ev.message).toLowerCase();
        const text = m.includes("unknown display")
          ? `${device} no longer lists that screen. Wait a moment for the list to refresh and pick again.`
          : m.includes("cannot switch") || m.includes("not support")
            ? `${device}'s stream service cannot switch screens yet. Update the J8 Remote host there.`
            : m.includes("not streaming") ? "The stream is not running." : "The stream would not switch screens.";
        patchSession(device, (x) => ({ ...x, switching: undefined, notice: { text, tone: "warn", at: t } }));
        displayCache.delete(device);
        void sendDisplayList(device);
      }
      break;
    case "stats":
      patchSession(device, (s) => ({
        ...s,
        stats: {
          fps: asNumber(ev.fps), bitrateKbps: asNumber(ev.bitrate_kbps), rttMs: asNumber(ev.rtt_ms), latencyMs: asNumber(ev.latency_ms),
          decodeMs: asNumber(ev.decode_ms), droppedFrames: asNumber(ev.dropped_frames), width: asNumber(ev.width), height: asNumber(ev.height), codec: asText(ev.codec),
        },
      }));
      break;
    case "disconnected":
      stopTimer(device);
      update((s) => {
        delete s.streams[device];
        s.ended[device] = { reason: typeof ev.reason === "string" ? ev.reason : "ended", message: typeof ev.message === "string" ? ev.message : undefined, at: t };
      });
      break;
  }
}

export function onStreamExit(pid: unknown): void {
  const e = Object.values(sessions.value.streams).find((s) => s.pid === pid);
  if (!e) return;
  stopTimer(e.device);
  update((s) => void delete s.streams[e.device]);
}

export function onStreamEnded(p: unknown): void {
  if (!isObject(p) || typeof p.device !== "string") return;
  const device = p.device;
  const prev = sessions.value.ended[device];
  if (prev && now() - prev.at < 3000) return;
  const reason = p.code === 2 ? "not_paired" : p.code === 3 ? "connect_failed" : "ended";
  update((s) => void (s.ended[device] = { reason, message: typeof p.message === "string" ? p.message : undefined, at: now() }));
}

// ---- helpers ----
function findHelperKey(id: unknown): string | undefined {
  return Object.keys(sessions.value.helpers).find((k) => sessions.value.helpers[k].id === id && id !== undefined);
}
export function onHelperStarted(p: unknown): void {
  if (!isObject(p) || (p.kind !== "voice" && p.kind !== "clip") || typeof p.device !== "string") return;
  const key = helperKey(p.kind, p.device);
  if (sessions.value.helpers[key]?.id === p.id) return;
  update((s) => void (s.helpers[key] = { kind: p.kind, device: p.device, mode: p.mode, noImages: p.no_images === true, status: "starting", startedAt: now(), id: asText(p.id) }));
}
export function onHelperError(p: unknown): void {
  if (!isObject(p) || (p.kind !== "voice" && p.kind !== "clip") || typeof p.device !== "string") return;
  const reason = toApiError(p.error, p.device).message;
  update((s) => void (s.helpers[helperKey(p.kind, p.device)] = { kind: p.kind, device: p.device, status: "error", reason, startedAt: now() }));
}
export function helperLineStatus(h: Helper, raw: string): Helper["status"] {
  const line = raw.trim();
  const l = line.toLowerCase();
  const up = h.kind === "voice" ? l.startsWith("voice session") : /^(connected to|clipboard sync: reconnected to)/.test(l.replace(/^\W+/, ""));
  const down = l.includes("reconnecting") || l.includes("cannot reconnect") || l.includes("connection lost");
  if (up && (h.status === "starting" || h.status === "reconnecting")) return "running";
  if (!up && down && h.status !== "starting") return "reconnecting";
  return h.status;
}
export function onHelperLine(p: unknown): void {
  if (!isObject(p)) return;
  const key = findHelperKey(p.id);
  if (!key) return;
  const line = asText(p.line).trim();
  update((s) => {
    const h = s.helpers[key];
    s.helpers[key] = { ...h, status: helperLineStatus(h, line), last: line ? renameStreamProducts(line) : h.last };
  });
}
export function onHelperExit(p: unknown): void {
  if (!isObject(p)) return;
  const key = findHelperKey(p.id);
  if (!key) return;
  update((s) => {
    const h = s.helpers[key];
    const ok = p.code === 0 || (p.signal !== null && p.signal !== undefined);
    s.helpers[key] = ok ? { ...h, status: "ended" } : { ...h, status: "error", reason: h.last || `j8 stopped with code ${typeof p.code === "number" ? p.code : "?"}` };
  });
}

export async function stopHelper(kind: "voice" | "clip", device: string): Promise<void> {
  const key = helperKey(kind, device);
  const h = sessions.value.helpers[key];
  if (h?.id) await invoke("helper_stop", { id: h.id }).catch(() => {});
  update((s) => void delete s.helpers[key]);
}

export async function startHelper(kind: "voice" | "clip", c: Computer, opts: { mode?: Helper["mode"]; noImages?: boolean }): Promise<void> {
  await stopHelper(kind, c.id);
  const key = helperKey(kind, c.id);
  update((s) => void (s.helpers[key] = { kind, device: c.id, mode: opts.mode, noImages: opts.noImages, status: "starting", startedAt: now() }));
  try {
    const id = await invoke("helper_start", { spec: { kind, device: c.id, mode: opts.mode ?? null, no_images: opts.noImages ?? false, connect_id: c.connectId ?? null } });
    update((s) => {
      if (s.helpers[key]) s.helpers[key] = { ...s.helpers[key], id: asText(id) };
    });
  } catch (e) {
    update((s) => {
      if (s.helpers[key]) s.helpers[key] = { ...s.helpers[key], status: "error", reason: toApiError(e).message };
    });
  }
}

let listening = false;
/** Subscribes the stream and helper events once for the life of the page. */
export function startStreamListeners(): void {
  if (listening) return;
  listening = true;
  listen("stream-event", onStreamEvent);
  listen("stream-exit", onStreamExit);
  listen("stream-ended", onStreamEnded);
  listen("helper-started", onHelperStarted);
  listen("helper-error", onHelperError);
  listen("helper-line", onHelperLine);
  listen("helper-exit", onHelperExit);
}

// ---- start and commands ----
export interface StartResult { ok: boolean; message: string; pid?: number }

export function hostCheck(c: Computer, st: any, targetIp: string): string | null {
  if (!isObject(st)) return null;
  const n = c.name;
  if (st.installed === false) return `The V8 Edavid ariz is not installed on ${n}. It is needed on the computer you want to view.`;
  if (st.running === false) return `The V8 Edavid ariz is not running on ${n}. Start it there and try again.`;
  if (st.min_version_ok === false) return `The V8 Edavid ariz on ${n} is older than the minimum safe version. Update it first.`;
  const bound = "bound_to_stream_address" in st ? st.bound_to_stream_address : st.bound_to_tailnet;
  if (bound === false)
    return `The V8 Edavid ariz on ${n} is listening beyond the ${c.route === "direct" ? "home" : "private"} network, so J8 will not stream from it. Fix its bind address first.`;
  if (c.route === "direct" && ((st.bind_mode !== undefined && st.bind_mode !== "direct") || (st.bind_address !== undefined && st.bind_address !== targetIp)))
    return `The V8 Edavid ariz on ${n} is not on its home-network address, so nothing was sent.`;
  return null;
}

export async function startStream(c: Computer, presetId: string, step: (t: string) => void, signal?: AbortSignal): Promise<StartResult> {
  const res = await startSequence(c, presetId, step);
  if (signal?.aborted) {
    if (res.pid) await invoke("stream_stop", { pid: res.pid }).catch(() => {});
    return { ok: false, message: "Cancelled." };
  }
  if (res.ok) {
    const device = c.id;
    update((s) => {
      s.streams[device] = { device, preset: presetOf(presetId).id, pid: res.pid ?? 0, startedAt: now(), phase: "starting", display: storedDisplay(device) ?? "" };
      delete s.ended[device];
      s.dismissed[device] = false;
    });
    stopTimer(device);
    timers.set(device, setInterval(() => (sessions.value.streams[device] ? void sendDisplayList(device) : stopTimer(device)), 20000));
  }
  return res;
}

async function startSequence(c: Computer, presetId: string, step: (t: string) => void): Promise<StartResult> {
  try {
    const env: any = await invoke("stream_env");
    if (!isObject(env) || env.installed !== true) return { ok: false, message: "The stream viewer is not part of this build yet." };
    const addr = streamAddress(c);
    if (!addr) return { ok: false, message: homeNetworkReason(c) ?? `J8 has no safe address for ${c.name} yet.` };
    step("Checking the stream host");
    try {
      const bad = hostCheck(c, await streamStatus(c.id), addr.ip);
      if (bad) return { ok: false, message: bad };
    } catch (e) {
      const a = toApiError(e);
      if (!a.unavailable && a.kind !== "dependency") return { ok: false, message: a.message };
    }
    step("Checking pairing");
    const paired = await readPairingStatus(c).then((s) => s.paired === true).catch(() => false);
    if (!paired) {
      step(`Pairing with ${c.name}`);
      const tick = setInterval(() => {
        if (pairingState.value[c.id]?.phase === "waiting") step(`Waiting for approval on ${c.name}`);
      }, 800);
      const r = await pairComputer(c, false).finally(() => clearInterval(tick));
      if (!r.ok) return { ok: false, message: r.message };
    }
    let display: string | null = storedDisplay(c.id);
    if (display) {
      const list = await loadDisplays(c.id, 5000).catch(() => null);
      if (!list || !streamable(list).some((d) => d.stream_id === display)) display = null;
    }
    step("Opening the stream");
    const pid = await invoke("stream_start", { ip: addr.ip, preset: presetOf(presetId).id, device: c.id, name: c.name, display, connectId: addr.connectId ?? c.connectId ?? null });
    return { ok: true, message: `Streaming ${c.name}.`, pid: typeof pid === "number" ? pid : 0 };
  } catch (e) {
    const a = toApiError(e, c.id);
    if (a.code === "forbidden" || a.status === 403) return { ok: false, message: `${c.name} did not allow pairing: ${a.message}` };
    if (a.code === "bad_request" && a.status === 400) return { ok: false, message: `Pairing did not complete: ${a.message}` };
    return { ok: false, message: a.message };
  }
}

export async function endStream(device: string): Promise<void> {
  const s = sessions.value.streams[device];
  stopTimer(device);
  if (s?.pid) await invoke("stream_stop", { pid: s.pid }).catch(() => {});
  update((x) => void delete x.streams[device]);
}

export async function setStreamQuality(device: string, presetId: string): Promise<void> {
  const s = sessions.value.streams[device];
  if (!s?.pid) return;
  const p = presetOf(presetId);
  await invoke("stream_command", { pid: s.pid, command: { cmd: "set_quality", width: p.width, height: p.height, fps: p.fps, bitrate_kbps: p.bitrate_kbps } });
}

export async function setStreamFullscreen(device: string, fullscreen: boolean): Promise<void> {
  const s = sessions.value.streams[device];
  if (!s?.pid) return;
  await invoke("stream_command", { pid: s.pid, command: { cmd: "set_fullscreen", fullscreen } });
}

export async function switchDisplay(device: string, streamId: string): Promise<void> {
  const s = sessions.value.streams[device];
  if (!s?.pid) return;
  if (s.displaySupported === false) throw new Error(`${device}'s stream service cannot switch displays. Update the J8 Remote host there.`);
  storeDisplay(device, streamId);
  patchSession(device, (x) => ({ ...x, switching: streamId, notice: undefined }));
  try {
    await invoke("stream_command", { pid: s.pid, command: { cmd: "set_display", display: streamId } });
  } catch (e) {
    patchSession(device, (x) => ({ ...x, switching: undefined }));
    throw e;
  }
}

export function endedText(reason: string, message?: string): string {
  const m = message ? ` (${message})` : "";
  if (message && /different display/i.test(message))
    return "Another viewer is already showing a different screen of this computer. Switch to that screen from there, or close that viewer first.";
  switch (reason) {
    case "connect_failed":
      return renameStreamProducts(`Could not reach the stream host.${m}`);
    case "connection_lost":
      return renameStreamProducts(`The connection to the stream host was lost.${m}`);
    case "host_ended":
      return "The stream host ended the session.";
    case "window_closed":
      return "The stream window was closed.";
    default:
      return renameStreamProducts(`The stream ended (${reason}).${m}`);
  }
}
