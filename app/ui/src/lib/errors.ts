// The page's failure record and how failure texts become one.
import { isObject } from "./values";

export type ErrorKind =
  | "permission_required" | "unavailable" | "dependency" | "locked"
  | "relay_only" | "forbidden" | "unreachable" | "error";

export function renameStreamProducts(text: string): string {
  return text.split("Zudurozu").join("V8 Edavid ariz").split("Moonlight").join("J8 Remote");
}

export class ApiError extends Error {
  status: number;
  code: string;
  device?: string;
  extra: Record<string, unknown>;
  constructor(status: number, code: string, message: string, device?: string, extra: Record<string, unknown> = {}) {
    super(renameStreamProducts(message));
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.device = device;
    this.extra = extra;
  }
  get pane(): string | undefined {
    return typeof this.extra.pane === "string" ? this.extra.pane : undefined;
  }
  get unavailable(): boolean {
    return this.status === 404 || this.status === 501 || this.code === "unsupported";
  }
  get kind(): ErrorKind {
    if (this.code === "permission_required") return "permission_required";
    if (this.unavailable) return "unavailable";
    if (this.status === 503 || this.code === "unavailable") return "dependency";
    if (this.code === "locked" || this.status === 423) return "locked";
    if (this.code === "relay_only") return "relay_only";
    if (this.status === 403 || ["forbidden", "approval_denied", "approval_timeout"].includes(this.code)) return "forbidden";
    if (this.status === 0) return "unreachable";
    return "error";
  }
}

const FAILURE = /^([a-z0-9_]+)(?::([a-z_]*))?: ([\s\S]*)$/;

export function toApiError(e: unknown, device?: string): ApiError {
  if (e instanceof ApiError) return e;
  let text: string;
  if (typeof e === "string") text = e;
  else if (e instanceof Error) text = e.message;
  else {
    try {
      text = JSON.stringify(e) ?? String(e);
    } catch {
      text = String(e);
    }
  }
  const m = FAILURE.exec(text);
  if (!m) return new ApiError(0, "error", text, device);
  const [, code, sub, message] = m;
  const http = /^http_(\d{3})$/.exec(code);
  if (http) return new ApiError(Number(http[1]), sub ? sub : "error", message, device);
  return new ApiError(0, code, message, device);
}

/** The failure of a daemon answer with status >= 400. */
export function httpError(status: number, body: unknown, text: string | undefined, device?: string, fallback = "j8d"): ApiError {
  const b = isObject(body) ? body : {};
  const code = typeof b.error === "string" && b.error ? b.error : `http_${status}`;
  const message =
    typeof b.message === "string" && b.message ? b.message : text && text.trim() ? text : `${fallback} answered ${status}`;
  const extra: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(b)) if (k !== "error" && k !== "message") extra[k] = v;
  return new ApiError(status, code, message, device, extra);
}

export interface Issue { device: string; kind: ErrorKind; message: string }
export function deviceIssue(device: string, e: unknown): Issue {
  const a = toApiError(e, device);
  return { device, kind: a.kind, message: a.message };
}

export interface ErrorDescription { kind: ErrorKind; title: string; message: string }

export function describeError(e: unknown): ErrorDescription {
  const a = toApiError(e);
  const k = a.kind;
  // The daemon's two codes that carry their own sentence.
  if (a.code === "presence_required")
    return { kind: k, title: "Someone has to confirm this at that computer", message: a.message };
  if (a.code === "unsupported") return { kind: k, title: "Not available on that computer", message: a.message };
  switch (k) {
    case "permission_required":
      return { kind: k, title: "That computer needs a permission", message: a.message };
    case "dependency":
      return { kind: k, title: "A service that J8 needs on that computer is not reachable", message: a.message };
    case "unavailable":
      return {
        kind: k,
        title: "Not available on this device yet",
        message: "The J8 daemon running on that computer does not support this yet. Update J8 there and it will light up.",
      };
    case "forbidden":
      return { kind: k, title: "Blocked by that computer's policy", message: a.message };
    case "locked":
      return { kind: k, title: "That computer is locked", message: "That computer is locked and refuses new requests until it is unlocked." };
    case "relay_only":
      return {
        kind: k,
        title: "Only a cloud relay path is available",
        message: "Bulk data never goes through our servers. Bring up a direct path or a peer relay and try again.",
      };
    case "unreachable":
      return { kind: k, title: "Cannot reach J8 on that computer", message: a.message };
    default:
      return { kind: k, title: "Something went wrong", message: a.message };
  }
}

/** Title, full stop, blank, message: the text of a failed single action. */
export function failureText(e: unknown): string {
  const d = describeError(e);
  return `${d.title}. ${d.message}`;
}

export function approvalFailureText(e: unknown): string {
  const a = toApiError(e);
  if (a.code === "approver_not_registered" || a.code === "approve_on_device") return a.message;
  if (a.code === "cancelled") return "Not approved. Nothing was changed.";
  if (a.code === "presence_required") return failureText(a);
  if (a.kind === "forbidden") return "That computer only lets approvals be decided on the computer itself. Approve it there.";
  return failureText(a);
}
