// Waiting approval requests of all computers, deciding them, and the log of decisions.
import { invoke } from "../bridge";
import { ApiError, httpError, Issue, toApiError } from "../lib/errors";
import { TEXTS } from "../lib/platform";
import { KEYS, readJson, writeKey } from "../lib/storage";
import { Signal } from "../lib/store";
import { asList, asText, asTime, isObject } from "../lib/values";
import { callComputer, Computer, findComputer, forEachComputer, recentDevices } from "./computers";

export interface Approval {
  uid: string;
  id: string;
  device: string;
  deviceName: string;
  caller: string;
  scope: string;
  endpoint: string;
  summary: string;
  created_at: string;
  expires_at: string;
  redacted: boolean;
  mine: boolean;
  direct: boolean;
}

export const REDACTED = "(only this machine and its registered approvers can read what is being asked)";

export function readApprovals(j: unknown, c: Computer, self: Computer | undefined, now: number): Approval[] {
  const list = asList(j, "approvals");
  const direct = c.route === "direct" && !c.isThisMachine;
  return list.filter(isObject).map((r) => {
    const summary = asText(r.summary);
    const caller = asText(r.caller);
    const mine =
      c.route === "direct"
        ? !!self?.connectId && asText(r.requester_device) === self.connectId
        : !!self && caller.toLowerCase() === self.name.toLowerCase();
    return {
      uid: `${c.id}/${asText(r.id)}`,
      id: asText(r.id),
      device: c.id,
      deviceName: c.name,
      caller,
      scope: asText(r.scope),
      endpoint: asText(r.endpoint),
      summary,
      created_at: asTime(r.created_at) ?? new Date(now).toISOString(),
      expires_at: asTime(r.expires_at) ?? new Date(now + 120000).toISOString(),
      redacted: summary === REDACTED,
      mine,
      direct,
    };
  });
}

export const canDecideHere = (a: Approval) => !(a.redacted && a.direct);

export function requestText(scope: string, endpoint: string): string {
  switch (scope) {
    case "view":
      return "See the screen or clipboard";
    case "files":
      return /^(put|post|patch|delete)\b/i.test(endpoint.trim()) ? "Change files" : "Read files";
    case "run":
      return "Run a command";
    case "control":
      return "Control the mouse and keyboard";
    case "agents":
      return "Run an AI agent";
    case "admin":
      return "Change security settings";
    default:
      return "Do something on this computer";
  }
}

/** The request's text in lower case, as it reads inside a sentence. */
export function actionText(a: Pick<Approval, "scope" | "endpoint">): string {
  return requestText(a.scope, a.endpoint).toLowerCase();
}

export async function listApprovals(): Promise<{ items: Approval[]; issues: Issue[] }> {
  const list = await recentDevices();
  const self = list.find((c) => c.isThisMachine);
  return forEachComputer(async (c) => {
    const r = await callComputer(c.id, "GET", "/v1/approvals");
    return readApprovals(r.json, c, self, Date.now());
  });
}

export function matchesRequest(a: Approval, device: string, pattern?: string | null, scope?: string | null): boolean {
  if (a.device !== device) return false;
  if (a.redacted) return a.mine && (!scope || a.scope === scope);
  return !pattern || a.endpoint.includes(pattern);
}

export async function listApprovers(id: string): Promise<any[]> {
  const r = await callComputer(id, "GET", "/v1/approvers");
  return asList(r.json, "approvers");
}

export async function decideApproval(device: string, id: string, decision: "approve" | "deny", remember?: boolean): Promise<void> {
  const c = await findComputer(device);
  const signed = !c.isThisMachine;
  let r: any;
  try {
    r = await invoke("approver_decide", { ip: c.ip, id, decision, remember: remember ?? false, signed });
  } catch (e) {
    throw toApiError(e, device);
  }
  const status = isObject(r) && typeof r.status === "number" ? r.status : 0;
  if (status < 400) return;
  if (signed && status === 403) {
    const key = await invoke<any>("approver_info").catch(() => null);
    const approvers = await listApprovers(device).catch(() => null);
    if (key && approvers && !approvers.some((a) => isObject(a) && a.fingerprint === key.fingerprint))
      throw new ApiError(
        403,
        "approver_not_registered",
        `${TEXTS.thisMachineCap}'s approver key is not registered on ${device}. Open Settings, Account, and run the one command shown there on ${device}, once.`,
        device,
      );
  }
  throw httpError(status, r.json, r.text, device);
}

// ---- decision log ----
export interface Decided { key: string; device: string; caller: string; scope: string; endpoint: string; summary: string; decision: "approve" | "deny"; at: string }

function readLog(): Decided[] {
  const v = readJson<unknown>(KEYS.decided, []);
  return Array.isArray(v) ? v.filter((e) => isObject(e) && typeof e.key === "string" && e.key && typeof e.at === "string" && e.at) : [];
}

export const decidedLog = new Signal<Decided[]>(readLog());

export function logDecision(a: Approval, decision: "approve" | "deny", at: Date = new Date()): void {
  const entry: Decided = { key: a.uid, device: a.device, caller: a.caller, scope: a.scope, endpoint: a.endpoint, summary: a.summary, decision, at: at.toISOString() };
  const next = [entry, ...decidedLog.value.filter((e) => e.key !== a.uid)].slice(0, 30);
  writeKey(KEYS.decided, JSON.stringify(next));
  decidedLog.set(next);
}

export function earlierToday(log: Decided[], now: Date = new Date()): Decided[] {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  return log.filter((e) => new Date(e.at).getTime() >= midnight).sort((a, b) => new Date(b.at).getTime() - new Date(a.at).getTime());
}

/** Seconds left and the bar's width for a request's countdown. */
export function countdown(a: Pick<Approval, "created_at" | "expires_at">, now: number): { left: number; width: number } {
  const exp = new Date(a.expires_at).getTime();
  const created = new Date(a.created_at).getTime();
  const left = Math.max(0, Math.round((exp - now) / 1000));
  const total = Math.max(1, Math.round((exp - created) / 1000));
  return { left, width: Math.min(100, (left / total) * 100) };
}
