// This computer's account status, join requests and the join code, through account_call.
import { invoke } from "../bridge";
import { ApiError, httpError, toApiError } from "../lib/errors";
import { isObject } from "../lib/values";
import { isHomeAddress } from "./computers";

export interface AccountStatus {
  reachable: boolean;
  deviceStatus: "approved" | "pending" | "signed_out";
  role: "none" | "home" | "member";
  deviceName: string | null;
  joinCheck: string | null;
  canInit: boolean;
  mode: string | null;
}

const text = (v: unknown) => (typeof v === "string" && v ? v : null);

export function readAccountStatus(j: unknown): AccountStatus {
  const a = isObject(j) ? j : {};
  const deviceStatus = a.device_status === "approved" || a.device_status === "pending" ? a.device_status : "signed_out";
  return {
    reachable: true,
    deviceStatus,
    role: deviceStatus === "signed_out" ? "none" : a.role === "home" ? "home" : "member",
    deviceName: text(a.device_name),
    joinCheck: deviceStatus === "pending" ? text(a.join_check) : null,
    canInit: a.can_init === true,
    mode: text(a.mode),
  };
}

export const UNREACHABLE_STATUS: AccountStatus = {
  reachable: false, deviceStatus: "signed_out", role: "none", deviceName: null, joinCheck: null, canInit: false, mode: null,
};

export async function accountRequest(method: string, path: string, body: unknown = null): Promise<any> {
  let r: any;
  try {
    r = await invoke("account_call", { method, path, body });
  } catch (e) {
    throw toApiError(e);
  }
  const status = isObject(r) && typeof r.status === "number" ? r.status : 0;
  if (status >= 400) throw httpError(status, r.json, undefined, undefined, "J8");
  return isObject(r) ? r.json : null;
}

export async function accountStatus(): Promise<AccountStatus> {
  try {
    return readAccountStatus(await accountRequest("GET", "/v1/account/status"));
  } catch {
    return UNREACHABLE_STATUS;
  }
}

export interface JoinRequest { id: string; name: string; os: string; fingerprint: string; lanIp: string | null; matchesInvite: boolean }

export function readJoinRequests(j: unknown): JoinRequest[] {
  const list = isObject(j) && Array.isArray(j.pending) ? j.pending : [];
  return list
    .filter((e: any) => isObject(e) && typeof e.id === "string" && /^[A-Za-z0-9_-]{1,64}$/.test(e.id))
    .map((e: any) => ({
      id: e.id,
      name: (typeof e.name === "string" && e.name ? e.name : "A computer").slice(0, 64),
      os: (typeof e.os === "string" ? e.os : "").slice(0, 32),
      fingerprint: (typeof e.fingerprint === "string" ? e.fingerprint : "").slice(0, 32),
      lanIp: isHomeAddress(e.lan_ip) ? e.lan_ip : null,
      matchesInvite: e.matches_invite === true,
    }));
}

export async function joinRequests(): Promise<JoinRequest[]> {
  return readJoinRequests(await accountRequest("GET", "/v1/account/pending"));
}

export function isJoinCode(t: string): boolean {
  const s = t.trim();
  return s.length <= 2048 && /^j8j3\.[A-Za-z0-9_=-]{16,}$/.test(s);
}

export function checkCode(t: string): string | null {
  const s = t.replace(/[\s-]/g, "");
  return /^[A-Za-z0-9]{4}$/.test(s) ? s : null;
}

export interface Invite { id: string; joinCode: string; expiresAt: number | null; addresses: string[] }

export function readInvite(j: unknown): Invite | null {
  if (!isObject(j) || typeof j.join_code !== "string" || !isJoinCode(j.join_code)) return null;
  const e = j.expires_at;
  return {
    id: typeof j.id === "string" ? j.id : "",
    joinCode: j.join_code.trim(),
    expiresAt: typeof e === "number" && Number.isFinite(e) ? (e < 1e12 ? e * 1000 : e) : null,
    addresses: (Array.isArray(j.addresses) ? j.addresses : []).filter((x: unknown) => typeof x === "string").slice(0, 4),
  };
}

export async function makeInvite(): Promise<Invite> {
  const inv = readInvite(await accountRequest("POST", "/v1/account/invite", {}));
  if (!inv) throw new ApiError(0, "bad_response", "J8 did not return a home-network join code.");
  return inv;
}

export async function approveJoin(id: string, typed: string): Promise<void> {
  const code = checkCode(typed);
  if (!code) throw new ApiError(0, "bad_request", "Type the 4 characters shown on the other computer.");
  await accountRequest("POST", `/v1/account/pending/${encodeURIComponent(id)}/approve`, { confirm: code });
}

export async function denyJoin(id: string): Promise<void> {
  await accountRequest("POST", `/v1/account/pending/${encodeURIComponent(id)}/deny`);
}

export function homeFailureText(code: string, message?: string | null): string {
  const m = message ?? "";
  switch (code) {
    case "bad_code":
      return m || "That is not a home-network join code. It starts with j8j3. and comes from Add computer on your Mac.";
    case "forbidden":
      return m || "Not allowed. If you typed the 4-character check wrong several times, make a new code.";
    case "cancelled":
      return "Cancelled.";
    case "timeout":
      return m || "This took too long. Make sure both computers are on the same network and try again.";
    case "unreachable":
      return m || "J8 is not running on this computer. Open it and try again.";
    default:
      return m ? m.replace(/\s+/g, " ").slice(0, 300) : "That did not work. Try again.";
  }
}

export type JoinResult = { ok: true; check: string; name: string } | { ok: false; text: string };

export async function joinHome(code: string): Promise<JoinResult> {
  if (!isJoinCode(code)) return { ok: false, text: homeFailureText("bad_code") };
  try {
    const r: any = await invoke("account_join", { code: code.trim(), name: null });
    if (isObject(r) && r.ok === true) return { ok: true, check: String(r.check ?? ""), name: String(r.name ?? "") };
    return { ok: false, text: homeFailureText(String(r?.error ?? ""), typeof r?.message === "string" ? r.message : null) };
  } catch (e) {
    const a = toApiError(e);
    return { ok: false, text: homeFailureText(a.code, a.message) };
  }
}
