// Whether someone streams this computer, and the texts and notifications about it.
import { ApiError, toApiError } from "../lib/errors";
import { isObject } from "../lib/values";
import { callComputer, recentDevices } from "./computers";

export interface Hosting { active: boolean | null; names: string[] | null }

let backoffUntil = 0;

export function readHosting(st: unknown): Hosting {
  const s = isObject(st) ? st : {};
  let names: string[] | null = null;
  if (Array.isArray(s.streaming_now)) {
    const seen = new Set<string>();
    names = [];
    for (const e of s.streaming_now) {
      const t = String(e ?? "").replace(/[\p{Cc}\p{Cf}]/gu, "").trim().slice(0, 64);
      if (!t || seen.has(t)) continue;
      seen.add(t);
      names.push(t);
      if (names.length === 8) break;
    }
  }
  if (names && names.length) return { active: true, names };
  if (s.session_active === true) return { active: true, names: null };
  if (s.session_active === false || (names && names.length === 0)) return { active: false, names: [] };
  return { active: null, names: null };
}

export async function hostStreaming(): Promise<Hosting | null> {
  if (Date.now() < backoffUntil) return null;
  const self = (await recentDevices()).find((c) => c.isThisMachine);
  if (!self || !self.online || self.daemon !== "ok") return null;
  let st: unknown;
  try {
    st = (await callComputer(self.id, "GET", "/v1/stream/status", { timeout_s: 8 })).json;
  } catch (e) {
    // A daemon without the stream host service answers 501: nothing to show, ask again later.
    if (toApiError(e).unavailable) {
      backoffUntil = Date.now() + 60000;
      return null;
    }
    throw e;
  }
  if (!isObject(st) || st.installed === false) {
    backoffUntil = Date.now() + 60000;
    return null;
  }
  return readHosting(st);
}

export function streamingText(names: string[] | null): string {
  if (!names || names.length === 0) return "Someone is streaming this computer.";
  if (names.length === 1) return `${names[0]} is streaming this computer.`;
  if (names.length === 2) return `${names[0]} and ${names[1]} are streaming this computer.`;
  return `${names.length} computers are streaming this computer.`;
}

export function trayText(h: Hosting | null | undefined): string | null {
  return h?.active ? streamingText(h.names).replace(/\.$/, "") : null;
}

/** Yields the text to notify when a new computer starts streaming this one. */
export class StreamerNotifier {
  private on = false;
  private told = new Set<string>();
  feed(h: Hosting | null | undefined): string | null {
    if (!h || h.active === null) return null;
    if (!h.active) {
      this.on = false;
      this.told.clear();
      return null;
    }
    const names = h.names ?? [];
    if (!this.on) {
      this.on = true;
      names.forEach((n) => this.told.add(n));
      return streamingText(h.names);
    }
    const hadNone = this.told.size === 0;
    const fresh = names.filter((n) => !this.told.has(n));
    fresh.forEach((n) => this.told.add(n));
    if (!fresh.length || hadNone) return null;
    return streamingText(fresh);
  }
}

export async function stopHostStream(): Promise<string> {
  try {
    const self = (await recentDevices()).find((c) => c.isThisMachine);
    if (!self) throw new ApiError(0, "no_device", "J8 cannot find this computer.");
    await callComputer(self.id, "POST", "/v1/stream/stop", { timeout_s: 20 });
    return "The stream was stopped.";
  } catch (e) {
    throw new Error(`Could not stop the stream: ${toApiError(e).message}`);
  }
}
