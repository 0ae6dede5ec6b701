// The e-mail sign-in: its state machine, the e-mail check and the problem texts.
export type Screen = "email" | "sending" | "code" | "checking" | "signing" | "done";
export interface SignInState { screen: Screen; email: string; problem: string | null; triesLeft: number | null; resent: boolean }

export const initial = (email = "", problem: string | null = null): SignInState => ({ screen: "email", email, problem, triesLeft: null, resent: false });

export const PROBLEMS: Record<string, string> = {
  bad_email: "That does not look like an email address.",
  wrong_code: "That code is not right. Check it and try again.",
  unreachable: "J8 cannot reach the sign-in service. Check your internet connection and try again.",
  not_set_up: "Signing in by email is not available yet.",
  busy: "Too many tries. Wait a few minutes and try again.",
  too_many_codes: "Too many wrong codes. Send a new code.",
  expired: "That code has run out. Send a new one.",
  removed: "This computer was removed from your account. Add it again from another computer.",
  untrusted: "J8 could not check the sign-in, so it did not accept it. Start again.",
  stopped: "Signing in stopped. Try again.",
  no_j8: "J8 is missing on this computer. Reinstall J8 Remote.",
  failed: "Signing in did not work. Try again.",
};
const EVENT_PROBLEMS = new Set(["unreachable", "not_set_up", "busy", "too_many_codes", "expired", "removed", "untrusted", "stopped", "failed"]);

export function problemText(p: string | null): string | null {
  return p === null ? null : PROBLEMS[p] ?? PROBLEMS.failed;
}

export function validEmail(raw: string): string | null {
  const e = raw.trim().toLowerCase();
  const at = e.indexOf("@");
  if (at <= 0 || e.indexOf("@", at + 1) !== -1) return null;
  const local = e.slice(0, at);
  const domain = e.slice(at + 1);
  if (local.length > 64 || local.startsWith("-")) return null;
  if (domain.length < 3 || domain.length > 255 || !domain.includes(".") || domain.startsWith(".") || domain.endsWith(".")) return null;
  if (!/^[\x21-\x7e]+$/.test(e) || /["'\\<>(),;:[\]`]/.test(e)) return null;
  return e;
}

export function validCode(raw: string): string | null {
  if (raw.length > 64) return null;
  const s = raw.replace(/[\s-]/g, "");
  return /^\d{6}$/.test(s) ? s : null;
}

export function triesLeftOf(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.min(10, Math.floor(v)) : 0;
}

export function failedKind(v: unknown): string {
  return typeof v === "string" && /^[a-z_]{1,32}$/.test(v) ? v : "failed";
}

/** The state after one event of the sign-in channel. */
export function onSignInEvent(s: SignInState, ev: unknown): SignInState {
  if (!ev || typeof ev !== "object") return s;
  const e = ev as Record<string, unknown>;
  if (s.screen === "email" || s.screen === "done") return s;
  switch (e.event) {
    case "code_needed":
      return { ...s, screen: "code", problem: null, triesLeft: null };
    case "code_rejected":
      return { ...s, screen: "code", problem: "wrong_code", triesLeft: triesLeftOf(e.tries_left) };
    case "signed_in":
    case "approved":
      return { ...s, screen: "done", problem: null };
    case "waiting_for_approval":
      return { ...s, screen: "signing", problem: null };
    case "expired":
      return initial(s.email, "expired");
    case "failed": {
      const k = failedKind(e.kind);
      return initial(s.email, EVENT_PROBLEMS.has(k) ? k : "failed");
    }
    default:
      return s;
  }
}

/** The problem of a rejected login_start or login_code. */
export function startProblem(code: string): string {
  return code === "bad_email" ? "bad_email" : code === "not_found" ? "no_j8" : code === "bad_code" ? "wrong_code" : "failed";
}
