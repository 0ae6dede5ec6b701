// Pairing this computer's stream viewer with another computer's stream host.
import { invoke } from "../bridge";
import { ApiError, renameStreamProducts, toApiError } from "../lib/errors";
import { TEXTS } from "../lib/platform";
import { Signal } from "../lib/store";
import { asList, asText, isObject } from "../lib/values";
import { listApprovals, matchesRequest } from "./approvals";
import { callComputer, Computer, homeNetworkReason, streamAddress } from "./computers";

export interface PairingState { kind: "pair" | "unpair" | "remove"; phase: "working" | "waiting" | "done" | "failed"; startedAt: number; code?: string; message?: string; target?: string }
export const pairingState = new Signal<Record<string, PairingState>>({});
export const isBusy = (id: string) => ["working", "waiting"].includes(pairingState.value[id]?.phase ?? "");

function setState(id: string, s: PairingState | null): void {
  const next = { ...pairingState.value };
  if (s) next[id] = s;
  else delete next[id];
  pairingState.set(next);
}

export interface PairingStatus { identity?: string; name?: string; fingerprint?: string; reachable: boolean; paired: boolean; detail?: string }
export interface PairedDevice { name: string; uuid: string; enabled?: boolean }
export interface OpResult { ok: boolean; code?: string; message: string }

export async function readPairingStatus(c: Computer): Promise<PairingStatus> {
  const addr = streamAddress(c);
  if (!addr) throw new ApiError(0, "no_address", homeNetworkReason(c) ?? `J8 has no safe address for ${c.name} yet.`, c.id);
  const r: any = await invoke("stream_pair_status", { ip: addr.ip, connectId: addr.connectId ?? c.connectId ?? null });
  const o = isObject(r) ? r : {};
  return {
    identity: typeof o.identity === "string" ? o.identity : undefined,
    name: typeof o.name === "string" && o.name ? o.name : undefined,
    fingerprint: typeof o.fingerprint === "string" && o.fingerprint ? o.fingerprint : undefined,
    reachable: o.reachable === true,
    paired: o.paired === true,
    detail: typeof o.detail === "string" && o.detail ? o.detail : undefined,
  };
}

export async function pairedDevices(c: Computer): Promise<PairedDevice[]> {
  const r = await callComputer(c.id, "GET", "/v1/stream/clients", { timeout_s: 10 });
  return asList(r.json, "clients")
    .filter((d) => isObject(d) && typeof d.uuid === "string" && d.uuid)
    .map((d) => ({ name: asText(d.name), uuid: d.uuid, enabled: typeof d.enabled === "boolean" ? d.enabled : undefined }));
}

export function pairingFailureText(code: string, n: string, m: string | undefined, verb: "Pairing" | "Unpairing" | "Removing it"): string {
  switch (code) {
    case "approval_denied": return `${n} said no. Nothing changed.`;
    case "approval_timeout": return `Nobody approved on ${n} in time. Try again when someone is at that computer.`;
    case "wrong_pin": return "The pairing code did not match. Try again.";
    case "busy": return `${n} is pairing another device right now. Give it a minute and try again.`;
    case "unreachable": return `Could not reach the stream service on ${n}. Make sure it is running there.`;
    case "locked": return `${n} is locked. Unlock it there first.`;
    case "forbidden": return `${n} does not let ${TEXTS.thisMachine} do that.`;
    case "unavailable": return `The stream service on ${n} is not ready yet.`;
    case "not_installed": return "The stream viewer is not part of this build yet.";
    case "conflict": return `${n} lists that device under a different name now. Refresh the list and try again.`;
    case "not_found": return "That device was already removed.";
    case "cancelled": return "Cancelled.";
    case "no_address": return m || "J8 has not found this computer on your home network yet.";
    default: return m ? `${verb} did not finish: ${renameStreamProducts(m)}` : `${verb} did not finish.`;
  }
}

export function watchPairingApproval(c: Computer, pattern: string, action: () => void): () => void {
  let stopped = false;
  const tick = async () => {
    try {
      const { items } = await listApprovals();
      if (!stopped && items.some((a) => matchesRequest(a, c.id, pattern, "control"))) action();
    } catch {
      /* ignored */
    }
  };
  const t = setInterval(tick, 1800);
  return () => {
    stopped = true;
    clearInterval(t);
  };
}

async function runOp(c: Computer, kind: "pair" | "unpair", pattern: string, call: (addr: { ip: string; connectId?: string }) => Promise<any>, okText: (r: any) => string): Promise<OpResult> {
  if (isBusy(c.id)) return { ok: false, code: "busy", message: "Already working on it." };
  const startedAt = Date.now();
  setState(c.id, { kind, phase: "working", startedAt });
  const stop = watchPairingApproval(c, pattern, () => {
    const s = pairingState.value[c.id];
    if (s?.kind === kind && s.phase === "working") setState(c.id, { ...s, phase: "waiting" });
  });
  const verb = kind === "pair" ? "Pairing" : "Unpairing";
  let res: OpResult;
  const addr = streamAddress(c);
  if (!addr) res = { ok: false, code: "no_address", message: pairingFailureText("no_address", c.name, homeNetworkReason(c) ?? `J8 has no safe address for ${c.name} yet.`, verb) };
  else {
    try {
      const r: any = await call(addr);
      if (isObject(r) && r.ok === true) res = { ok: true, message: okText(r) };
      else {
        const code = asText(r?.error) || "failed";
        res = { ok: false, code, message: pairingFailureText(code, c.name, typeof r?.message === "string" ? r.message : undefined, verb) };
      }
    } catch (e) {
      const a = toApiError(e, c.id);
      res = { ok: false, code: a.code, message: pairingFailureText(a.code, c.name, a.message, verb) };
    }
  }
  stop();
  if (res.code === "cancelled") setState(c.id, null);
  else setState(c.id, { kind, phase: res.ok ? "done" : "failed", startedAt, code: res.code, message: res.message });
  return res;
}

export function pairComputer(c: Computer, force = false): Promise<OpResult> {
  return runOp(c, "pair", "stream/pair", (a) => invoke("stream_pair", { device: c.id, ip: a.ip, force, connectId: a.connectId ?? c.connectId ?? null }),
    (r) => (r.already_paired === true ? `Already paired with ${c.name}.` : `Paired with ${c.name}.`));
}

export function unpairComputer(c: Computer): Promise<OpResult> {
  return runOp(c, "unpair", "stream/clients", (a) => invoke("stream_unpair", { device: c.id, ip: a.ip, connectId: a.connectId ?? c.connectId ?? null }),
    () => `${c.name} no longer knows ${TEXTS.thisMachine}.`);
}

export async function removePairedDevice(c: Computer, d: PairedDevice): Promise<OpResult> {
  if (isBusy(c.id)) return { ok: false, code: "busy", message: "Already working on it." };
  const startedAt = Date.now();
  setState(c.id, { kind: "remove", phase: "working", startedAt, target: d.name });
  const stop = watchPairingApproval(c, "stream/clients", () => {
    const s = pairingState.value[c.id];
    if (s?.kind === "remove" && s.phase === "working") setState(c.id, { ...s, phase: "waiting" });
  });
  try {
    await callComputer(c.id, "DELETE", `/v1/stream/clients/${encodeURIComponent(d.uuid)}?name=${encodeURIComponent(d.name)}`, { timeout_s: 200 });
    const message = `Removed ${d.name} from ${c.name}.`;
    setState(c.id, { kind: "remove", phase: "done", startedAt, message, target: d.name });
    return { ok: true, message };
  } catch (e) {
    const a = toApiError(e, c.id);
    const message = pairingFailureText(a.code, c.name, a.message, "Removing it");
    setState(c.id, { kind: "remove", phase: "failed", startedAt, code: a.code, message, target: d.name });
    return { ok: false, code: a.code, message };
  } finally {
    stop();
  }
}

export function cancelPairing(c: Computer): void {
  const s = pairingState.value[c.id];
  if (!s) return;
  if (s.kind === "remove") setState(c.id, null);
  else void invoke("stream_pair_cancel", { device: c.id }).catch(() => {});
}

export function dismissPairing(id: string): void {
  if (!isBusy(id)) setState(id, null);
}
