// Paths as texts, folder listings and transfers of single files.
import { channel, closeChannel, invoke } from "../bridge";
import { toApiError } from "../lib/errors";
import { asList, asNumber, asText, asTime, isObject, queryString, randomId } from "../lib/values";
import { callComputer, findComputer } from "./computers";

export function sizeText(bytes: number): string {
  if (!(bytes >= 1024)) return `${Math.round(bytes || 0)} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v >= 100 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}

export interface PathShape { kind: "unc" | "drive" | "tilde" | "posix"; win: boolean; sep: string; segs: string[]; rootSegs: number }

export function pathShape(p: string): PathShape {
  const kind = /^\\\\[^\\]/.test(p) ? "unc" : /^[A-Za-z]:([/\\]|$)/.test(p) ? "drive" : p.startsWith("~") ? "tilde" : "posix";
  const sep = kind === "unc" || (kind === "drive" && p.includes("\\")) ? "\\" : "/";
  return { kind, win: kind === "unc" || kind === "drive", sep, segs: p.split(/[/\\]/).filter(Boolean), rootSegs: kind === "unc" ? 2 : 1 };
}

export function pathPrefix(s: PathShape, n: number): string {
  const segs = s.segs.slice(0, n);
  switch (s.kind) {
    case "unc":
      return `\\\\${segs.join("\\")}`;
    case "drive":
      return segs.join(s.sep) + (n === 1 ? s.sep : "");
    case "tilde":
      return segs.join("/");
    default:
      return `/${segs.join("/")}`;
  }
}

export function joinPath(folder: string, name: string): string {
  if (folder.endsWith("/") || folder.endsWith("\\")) return folder + name;
  return folder + pathShape(folder).sep + name;
}

export function canGoUp(p: string): boolean {
  const s = pathShape(p || "/");
  return s.segs.length > s.rootSegs;
}

export function parentPath(p: string): string | null {
  const s = pathShape(p || "/");
  return canGoUp(p) ? pathPrefix(s, s.segs.length - 1) : null;
}

export interface Crumb { label: string; path: string }
export function pathTrail(p: string): Crumb[] {
  const s = pathShape(p || "/");
  if (s.kind === "unc") {
    if (s.segs.length < 2) return s.segs.length ? [{ label: `\\\\${s.segs[0]}`, path: `\\\\${s.segs[0]}` }] : [];
    const out = [{ label: `\\\\${s.segs[0]}\\${s.segs[1]}`, path: pathPrefix(s, 2) }];
    for (let i = 2; i < s.segs.length; i++) out.push({ label: s.segs[i], path: pathPrefix(s, i + 1) });
    return out;
  }
  return s.segs.map((seg, i) => ({ label: seg, path: pathPrefix(s, i + 1) }));
}

export interface Entry { name: string; kind: "dir" | "symlink" | "file"; size: number; modified?: string }
export interface Listing { path: string; entries: Entry[] }

export async function localHome(): Promise<string> {
  return asText(await invoke("local_home"));
}
export async function localName(): Promise<string> {
  return asText(await invoke("local_hostname"));
}

export function readRemoteListing(asked: string, j: unknown): Listing {
  const raw = asList(j, "entries");
  const entries: Entry[] = raw.filter(isObject).map((e) => ({
    name: asText(e.name),
    kind: e.kind === "dir" || e.kind === "symlink" ? e.kind : "file",
    size: asNumber(e.size),
    modified: asTime(e.modified),
  }));
  let path = asked;
  if (isObject(j) && typeof j.path === "string") path = j.path;
  else if (raw.length && isObject(raw[0]) && typeof raw[0].path === "string") path = parentPath(raw[0].path) ?? "/";
  return { path, entries };
}

export async function listFiles(location: string, path: string): Promise<Listing> {
  if (location === "local") {
    const r = await invoke("local_list", { path });
    return {
      path,
      entries: asList(r).filter(isObject).map((e) => ({ name: e.name, kind: e.kind, size: e.size, modified: e.modified ?? undefined })),
    };
  }
  const r = await callComputer(location, "GET", `/v1/files/list${queryString({ path })}`, { timeout_s: 150 });
  return readRemoteListing(path, r.json);
}

export interface TransferRequest { direction: "up" | "down"; deviceId: string; localPath: string; remotePath: string; name: string }
export type TransferEvent =
  | { type: "hashing" }
  | { type: "progress"; done: number; total: number; bps: number; resumed_from: number }
  | { type: "done"; size: number; verified: string; resumed_from: number; blake3?: string | null }
  | { type: "error"; code: string; message: string }
  | { type: "cancelled" };

/** Starts one transfer; the paths are passed exactly as chosen (the native side guards them). */
export function transfer(req: TransferRequest, onEvent: (e: TransferEvent) => void): { id: string; cancel: () => void } {
  const id = randomId();
  let ended = false;
  const ch = channel<TransferEvent>((e) => {
    if (ended) return;
    if (e.type === "done" || e.type === "error" || e.type === "cancelled") {
      ended = true;
      closeChannel(ch);
    }
    onEvent(e);
  });
  (async () => {
    try {
      const c = await findComputer(req.deviceId);
      if (req.direction === "up")
        await invoke("files_upload", { id, ip: c.ip, localPath: req.localPath, remotePath: req.remotePath, onEvent: ch });
      else await invoke("files_download", { id, ip: c.ip, remotePath: req.remotePath, localDir: req.localPath, name: req.name, onEvent: ch });
    } catch (e) {
      const a = toApiError(e, req.deviceId);
      if (!ended) {
        ended = true;
        closeChannel(ch);
        onEvent({ type: "error", code: a.code, message: a.message });
      }
    }
  })();
  return { id, cancel: () => void invoke("transfer_cancel", { id }).catch(() => {}) };
}

export interface TransferRow {
  id: string;
  req: TransferRequest;
  state: "hashing" | "active" | "done" | "error" | "cancelled";
  fraction: number;
  bps: number;
  resumedFrom: number;
  size?: number;
  verified?: string;
  error?: { code: string; message: string };
  cancel?: () => void;
}

export function applyTransferEvent(row: TransferRow, e: TransferEvent): TransferRow {
  switch (e.type) {
    case "hashing":
      return { ...row, state: "hashing" };
    case "progress":
      return { ...row, state: "active", fraction: e.total ? e.done / e.total : 0, bps: e.bps, resumedFrom: e.resumed_from ?? 0, size: e.total };
    case "done":
      return { ...row, state: "done", fraction: 1, verified: e.verified, size: e.size, resumedFrom: e.resumed_from ?? 0, cancel: undefined };
    case "error":
      return { ...row, state: "error", error: { code: e.code, message: e.message }, cancel: undefined };
    case "cancelled":
      return { ...row, state: "cancelled", cancel: undefined };
    default:
      return row;
  }
}

export function transferErrorText(err: { code: string; message: string }): string {
  if (err.code === "relay_only") return "Only a cloud relay path exists, and files never go through our servers. Bring up a direct path or a peer relay and retry.";
  if (err.code === "checksum_mismatch") return `Checksum mismatch: ${err.message}`;
  return err.message;
}
