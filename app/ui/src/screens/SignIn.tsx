// The sign-in gate and the e-mail sign-in screen.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { navigate } from "wouter-preact/use-hash-location";
import { channel, closeChannel, invoke } from "../bridge";
import { gate, store, useApp, useSignal } from "../app";
import { toApiError } from "../lib/errors";
import { KEYS, readKey } from "../lib/storage";
import { Spinner } from "../ui/common";
import { accountStatus, AccountStatus } from "../model/account";
import { initial, onSignInEvent, problemText, SignInState, startProblem, validCode, validEmail } from "../model/signin";

export function gateFor(s: AccountStatus, onboarded: boolean): "login" | "app" {
  if (s.reachable && s.role === "none") return "login";
  if (!s.reachable && !onboarded) return "login";
  return "app";
}
const onboarded = () => readKey(KEYS.onboarded) === "1";

let started = false;
export async function startGate(): Promise<void> {
  if (started) return;
  started = true;
  gate.set("checking");
  gate.set(gateFor(await accountStatus(), onboarded()));
}

export function toApp(): void {
  gate.set("app");
}

export function SignInScreen() {
  const [s, setS] = useState<SignInState>(initial());
  const { openDialog } = useApp();
  const ref = useRef(s);
  ref.current = s;
  const [code, setCode] = useState("");
  const chRef = useRef<ReturnType<typeof channel> | null>(null);
  const g = useSignal(gate);

  // While the e-mail step shows, the status is asked again every 3 s.
  useEffect(() => {
    if (s.screen !== "email" || g !== "login") return;
    const t = setInterval(async () => {
      const st = await accountStatus();
      if (st.reachable && gateFor(st, onboarded()) === "app") toApp();
    }, 3000);
    return () => clearInterval(t);
  }, [s.screen, g]);

  useEffect(() => () => void invoke("login_cancel").catch(() => {}), []);
  // Emptied in the same task as the change, so no early key press is lost.
  useLayoutEffect(() => setCode(""), [s.screen === "code", s.problem]);
  useEffect(() => {
    if (s.screen === "done") {
      toApp();
      store.load("devices").catch(() => {});
      navigate("/");
    }
  }, [s.screen]);

  // Only the latest sign-in run may change the screen; an earlier one's events and failure are dropped.
  const run = useRef(0);
  const stop = () => {
    run.current++;
    if (chRef.current) closeChannel(chRef.current);
    chRef.current = null;
  };
  const start = async (email: string, resent: boolean) => {
    stop();
    const mine = run.current;
    setS({ ...initial(email), screen: "sending", resent });
    const ch = channel((ev) => setS((cur) => onSignInEvent(cur, ev)));
    chRef.current = ch;
    try {
      await invoke("login_start", { email, onEvent: ch });
    } catch (e) {
      if (run.current === mine) setS(initial(email, startProblem(toApiError(e).code)));
    }
  };
  const send = (e: Event) => {
    e.preventDefault();
    const v = validEmail(s.email);
    if (!v) return setS(initial(s.email, "bad_email"));
    void start(v, false);
  };
  const submitCode = async (raw: string) => {
    const c = validCode(raw);
    if (!c || ref.current.screen !== "code") return;
    setS((cur) => ({ ...cur, screen: "checking", problem: null }));
    try {
      await invoke("login_code", { code: c });
    } catch (e) {
      setS(initial(ref.current.email, startProblem(toApiError(e).code)));
    }
  };
  const change = async () => {
    stop();
    setS(initial(s.email));
    await invoke("login_cancel").catch(() => {});
  };

  let body;
  if (s.screen === "sending" && s.resent)
    body = (
      <>
        <h1>Sending a new code…</h1>
        <p>
          <Spinner /> One moment.
        </p>
      </>
    );
  else if (s.screen === "email" || s.screen === "sending")
    body = (
      <form onSubmit={send}>
        <h1>Sign in to J8</h1>
        <p class="lead">Enter the email address of your J8 account. We send you a 6-digit code.</p>
        <label>
          Email
          <input
            type="email" autoFocus value={s.email} placeholder="you@example.com" disabled={s.screen === "sending"}
            aria-invalid={s.problem === "bad_email"} onInput={(e) => setS({ ...s, email: (e.target as HTMLInputElement).value })}
          />
        </label>
        {s.problem && <p class="warn" role="alert">{problemText(s.problem)}</p>}
        <button class="btn primary" type="submit" disabled={s.screen === "sending"}>
          {s.screen === "sending" ? "Sending…" : "Send code"}
        </button>
        <div class="links">
          {(s.problem === "unreachable" || s.problem === "not_set_up") && (
            <button type="button" class="link" onClick={() => openDialog({ kind: "add" })}>Use a join code instead</button>
          )}
          <button type="button" class="link" onClick={toApp}>Not now</button>
        </div>
      </form>
    );
  else if (s.screen === "code" || s.screen === "checking")
    body = (
      <form onSubmit={(e) => (e.preventDefault(), void submitCode(code))}>
        <h1>Check your email</h1>
        <p class="lead">If {s.email} has an J8 account, we sent it a 6-digit code.</p>
        <label>
          Code
          <input
            inputMode="numeric" autoComplete="one-time-code" maxLength={7} placeholder="000000" value={code} autoFocus
            aria-invalid={s.problem === "wrong_code"}
            onInput={(e) => {
              const v = (e.target as HTMLInputElement).value.replace(/\D/g, "").slice(0, 6);
              setCode(v);
              if (v.length === 6 && ref.current.screen === "code") void submitCode(v);
            }}
          />
        </label>
        {s.problem && (
          <p class="warn" role="alert">
            {problemText(s.problem)}
            {s.problem === "wrong_code" && s.triesLeft !== null && ` ${s.triesLeft === 1 ? "1 try left." : `${s.triesLeft} tries left.`}`}
          </p>
        )}
        {s.resent && !s.problem && <p>We sent a new code.</p>}
        <button class="btn primary" type="submit" disabled={!validCode(code) || s.screen === "checking"}>
          {s.screen === "checking" ? "Checking…" : "Continue"}
        </button>
        <div class="links">
          <button type="button" class="link" disabled={s.screen === "checking"} onClick={() => void start(s.email, true)}>Send a new code</button>
          <button type="button" class="link" onClick={change}>Change email</button>
        </div>
      </form>
    );
  else
    body = (
      <>
        <h1>Finishing sign-in…</h1>
        <p>
          <Spinner /> One moment.
        </p>
      </>
    );
  return (
    <div class="signin">
      <div class="card">
        <div class="logo big" aria-label="J8">
          J<b>8</b>
        </div>
        {body}
      </div>
    </div>
  );
}
