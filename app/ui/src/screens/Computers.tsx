// The Computers screen, its cards and the first-run dialog.
import { useEffect, useRef, useState } from "preact/hooks";
import { navigate } from "wouter-preact/use-hash-location";
import { Check, Clipboard, Ellipsis, Folder, Plus, Power, ShieldCheck, WifiOff } from "lucide-preact";
import { invoke } from "../bridge";
import { gate, onboardingOpen, store, useApp, useKey, useSignal } from "../app";
import { KEYS, readKey, writeKey } from "../lib/storage";
import { Computer, LoadResult, onlineSummary, statusSummary, streamAddress } from "../model/computers";
import { actionText, Approval } from "../model/approvals";
import { findWakeRelay, wakeComputer, wakeFailureText } from "../model/wake";
import { InlineApproval } from "./Approvals";
import { startStream, storedPreset, sessions } from "../model/stream";
import { Glyph, Modal, NoteIcon, PageHeader, Spinner } from "../ui/common";
import { StreamButton } from "./Stream";
import type { Issue } from "../lib/errors";

export const computerHref = (id: string, tab?: string) => `#/computers/${encodeURIComponent(id)}${tab ? `/${tab}` : ""}`;

export function ApprovalsBanner() {
  const a = useKey<{ items: Approval[]; issues: Issue[] }>("approvals");
  const items = a.data?.items ?? [];
  if (!items.length) return null;
  const f = items[0];
  return (
    <div class="banner" role="status">
      <ShieldCheck size={16} /> <strong>{items.length === 1 ? "1 request needs you." : `${items.length} requests need you.`}</strong>{" "}
      <span>{`${f.caller} asks ${f.device} to ${actionText(f)}`}</span> <a href="#/approvals">Review</a>
    </div>
  );
}

export function WakeButton({ c, list, small }: { c: Computer; list: Computer[]; small?: boolean }) {
  const { toast } = useApp();
  const [busy, setBusy] = useState(false);
  const known = c.macs.length > 0;
  const relay = busy ? findWakeRelay(c, list) : null;
  return (
    <>
    <button
      class={`btn${small ? " small" : ""}`} disabled={busy || !known}
      title={known ? `Wake ${c.name}` : "J8 learns how to wake a computer while it is online."}
      onClick={async () => {
        setBusy(true);
        try {
          toast(await wakeComputer(c, list), "ok");
        } catch (e) {
          toast(wakeFailureText(e), "danger");
        }
        setBusy(false);
      }}
    >
      {busy ? <Spinner /> : <Power size={15} />} Wake
    </button>
    {relay && <InlineApproval device={relay.id} pattern="/v1/wake" scope="control" />}
    </>
  );
}

function MoreMenu({ c, onToggle }: { c: Computer; onToggle: (open: boolean) => void }) {
  const [open, setOpen] = useState(false);
  const [code, setCode] = useState(false);
  const { openDialog } = useApp();
  const ref = useRef<HTMLDivElement>(null);
  const s = statusSummary(c);
  useEffect(() => {
    invoke<boolean>("j8code_installed").then((v) => setCode(v === true), () => setCode(false));
  }, []);
  const set = (v: boolean) => {
    setOpen(v);
    onToggle(v);
  };
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => !ref.current?.contains(e.target as Node) && set(false);
    document.addEventListener("mousedown", down);
    ref.current?.querySelector<HTMLButtonElement>("[role=menuitem]:not([disabled])")?.focus();
    return () => document.removeEventListener("mousedown", down);
  }, [open]);
  const entries: { label: string; run: () => void; disabled?: boolean; sep?: boolean }[] = [];
  if (c.online && !c.isThisMachine) {
    entries.push({ label: "Take a screenshot", disabled: !!s.clipboard, run: () => openDialog({ kind: "screenshot", device: c.id }) });
    entries.push({ label: "Terminal", disabled: !!s.clipboard, run: () => navigate(`/computers/${encodeURIComponent(c.id)}/terminal`) });
  }
  entries.push({ label: "Details", run: () => navigate(`/computers/${encodeURIComponent(c.id)}`) });
  if (code && c.online) entries.push({ label: "Open in Z8 Ozez", sep: true, run: () => void invoke("j8code_open", { path: `computers/${c.id}` }).catch(() => {}) });
  const key = (e: KeyboardEvent) => {
    if (e.key === "Escape") return set(false);
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const items = [...(ref.current?.querySelectorAll<HTMLButtonElement>("[role=menuitem]:not([disabled])") ?? [])];
    const i = items.indexOf(document.activeElement as HTMLButtonElement);
    const n = items.length;
    items[(i + (e.key === "ArrowDown" ? 1 : -1) + n) % n]?.focus();
  };
  return (
    <div class="menu-wrap" ref={ref} onKeyDown={key}>
      <button class="btn small" aria-haspopup="menu" aria-expanded={open} onClick={() => set(!open)} title="More">
        <Ellipsis size={15} /> More
      </button>
      {open && (
        <div class="menu" role="menu">
          {entries.map((e) => (
            <>
              {e.sep && <hr />}
              <button role="menuitem" key={e.label} disabled={e.disabled} onClick={() => (set(false), e.run())}>
                {e.label}
              </button>
            </>
          ))}
        </div>
      )}
    </div>
  );
}

function Card({ c, list }: { c: Computer; list: Computer[] }) {
  const s = statusSummary(c);
  const { openDialog } = useApp();
  const [raised, setRaised] = useState(false);
  const live = !!useSignal(sessions).streams[c.id];
  return (
    <article id={`computer-${c.id}`} class={`card computer${raised ? " raised" : ""}${live ? " live" : ""}`} data-state={s.state}>
      <div class="top">
        <span class="tile"><Glyph c={c} /></span>
        <div class="names">
          <a href={computerHref(c.id)} class="name">{c.name}</a>
          <span class="sub">{s.sub}</span>
        </div>
        <span class={`chip${c.online ? " ok" : ""}`}>
          <span class={`dot${c.online ? " on" : ""}`} /> {c.online ? "Online" : "Offline"}
        </span>
      </div>
      {s.note && (
        <p class={`note ${s.note.tone}`}>
          <NoteIcon icon={s.note.icon} /> {s.note.text}
        </p>
      )}
      {c.isThisMachine && (
        <p class="muted">
          <Glyph c={c} size={14} /> You're using this computer
        </p>
      )}
      {s.stream.show && <StreamButton c={c} reason={s.stream.reason} />}
      <div class="row actions">
        {!c.online ? (
          <WakeButton c={c} list={list} small />
        ) : c.isThisMachine ? (
          <a class="btn small" href={computerHref(c.id)}>Details</a>
        ) : (
          <>
            <button class="btn small" disabled={!!s.files} title={s.files ?? `Files on ${c.name}`} onClick={() => navigate(`/computers/${encodeURIComponent(c.id)}/files`)}>
              <Folder size={15} /> Files
            </button>
            <button class="btn small" disabled={!!s.clipboard} title={s.clipboard ?? `Clipboard of ${c.name}`} onClick={() => openDialog({ kind: "clipboard", device: c.id })}>
              <Clipboard size={15} /> Clipboard
            </button>
          </>
        )}
        <MoreMenu c={c} onToggle={setRaised} />
      </div>
    </article>
  );
}

const PROBLEMS = {
  direct_off: { title: "This computer is not in your home yet", text: "Join your home and every computer on your J8 account appears here. Streaming goes over your home network.", button: "Join your home" },
  direct_down: { title: "J8 is not running on this computer", text: "Open J8 on this computer, then your computers appear here by themselves." },
  error: { title: "Could not find your computers", text: "J8 could not look up your computers just now." },
} as const;

export function ComputersScreen() {
  const d = useKey<LoadResult>("devices");
  const { openDialog } = useApp();
  const list = d.data?.devices;
  const problem = d.data?.problem;
  const p = problem ? PROBLEMS[problem.kind] ?? PROBLEMS.error : null;
  // When the cards were first drawn, for the page's timing (read by the navigation benchmark).
  const count = list?.length ?? 0;
  useEffect(() => {
    if (count && !performance.getEntriesByName("j8:computers").length) performance.mark("j8:computers", { detail: count });
  }, [count]);
  return (
    <section class="screen">
      <ApprovalsBanner />
      <PageHeader
        title="Computers"
        subtitle={list && !problem ? onlineSummary(list) : problem ? "Not connected" : "Looking for your computers…"}
        actions={<button class="btn" onClick={() => openDialog({ kind: "add" })}><Plus size={15} /> Add computer</button>}
      />
      {p && problem && (
        <div class="panel problem" role="alert">
          <WifiOff size={20} />
          <div>
            <strong>{p.title}</strong>
            <p>{p.text}</p>
            {"button" in p && <button class="btn primary" onClick={() => openDialog({ kind: "add" })}>{p.button}</button>}
            <details>
              <summary>Details</summary>
              <p>{problem.message}</p>
            </details>
          </div>
        </div>
      )}
      {!problem && list && list.length <= 1 && !d.loading && (
        <div class="panel notice">
          <strong>This is your only computer so far</strong>
          <p>Install J8 on another computer and join your home from Add computer. It appears here within seconds.</p>
          <button class="btn" onClick={() => openDialog({ kind: "add" })}>Add computer</button>
        </div>
      )}
      <div class="grid">{(list ?? []).map((c) => <Card key={c.id} c={c} list={list!} />)}</div>
    </section>
  );
}

// ---- onboarding ----
export function shouldOnboard(href: string, mark: string | null): boolean {
  return /[?&]welcome\b/.test(href) || mark !== "1";
}

export function finishOnboarding(): void {
  writeKey(KEYS.onboarded, "1");
  onboardingOpen.set(false);
}

function OnboardRow({ c, list }: { c: Computer; list: Computer[] }) {
  const s = statusSummary(c);
  const { toast } = useApp();
  const [busy, setBusy] = useState<string | null>(null);
  let line;
  if (c.isThisMachine) line = <>This computer {c.online && <span class="chip ok"><Check size={12} /> Ready</span>}</>;
  else if (!c.online)
    line = (
      <>
        Offline. It shows up here when it wakes.{" "}
        <button class="btn small" disabled={!!busy || !c.macs.length} onClick={async () => {
          setBusy("Waking");
          try { toast(await wakeComputer(c, list), "ok"); } catch (e) { toast(e instanceof Error ? e.message : String(e), "danger"); }
          setBusy(null);
        }}>Wake</button>
      </>
    );
  else if (s.note && s.state !== "online") line = s.note.text;
  else {
    const t = c.route === "direct" ? (streamAddress(c) ? "Online on your home network" : "Online") : c.connection === "peer-relay" ? "Online through one of your computers" : c.connection === "direct" ? "Online, direct connection" : "Online";
    line = (
      <>
        {t}{" "}
        {s.stream.show && !s.stream.reason && (
          <button class="btn small" disabled={!!busy} onClick={async () => {
            setBusy("Opening");
            const r = await startStream(c, storedPreset().id, (st) => setBusy(st));
            toast(r.message, r.ok ? "ok" : "danger");
            setBusy(null);
          }}>{busy ? "Opening…" : "Try streaming"}</button>
        )}
      </>
    );
  }
  return (
    <li class="onboard-row">
      <Glyph c={c} /> <strong>{c.name}</strong> {!c.isThisMachine && <span class={`dot${c.online ? " on" : ""}`} />} <span>{line}</span>
    </li>
  );
}

export function Onboarding() {
  const open = useSignal(onboardingOpen);
  const g = useSignal(gate);
  const checked = useRef(false);
  const [step, setStep] = useState(0);
  const d = useKey<LoadResult>("devices");
  const { openDialog } = useApp();
  useEffect(() => {
    if (g !== "app" || checked.current) return;
    checked.current = true;
    if (shouldOnboard(window.location.href, readKey(KEYS.onboarded))) onboardingOpen.set(true);
  }, [g]);
  useEffect(() => {
    if (open) {
      setStep(0);
      store.load("devices").catch(() => {});
    }
  }, [open]);
  if (!open || g !== "app") return null;
  const list = d.data?.devices;
  const problem = d.data?.problem;
  return (
    <Modal title={step === 0 ? "Your computers" : "You're ready"} onClose={finishOnboarding}>
      <ol class="steps">
        <li class={step === 0 ? "current" : "past"}>{step > 0 && <Check size={12} />} Your computers</li>
        <li class={step === 1 ? "current" : ""}>Done</li>
      </ol>
      {step === 0 ? (
        <>
          <button class="link skip" onClick={finishOnboarding}>Skip for now</button>
          <p class="lead">These computers are in your J8 account. Streaming goes over your home network. Try one to check it works.</p>
          {problem ? (
            <div class="panel problem">
              <strong>J8 cannot see your computers yet</strong>
              <p>
                {problem.kind === "direct_off"
                  ? "This computer is not in your home yet. Join your home from Add computer and they appear here."
                  : problem.kind === "direct_down"
                    ? "J8 is not running on this computer. Open it and they appear here."
                    : "Check your private network and they appear here."}
              </p>
            </div>
          ) : list ? (
            <ul class="onboard">{list.map((c) => <OnboardRow key={c.id} c={c} list={list} />)}</ul>
          ) : (
            <p><Spinner /> Looking for your computers…</p>
          )}
          <div class="row">
            <button class="btn" onClick={() => openDialog({ kind: "add" })}>Add another computer</button>
            <button class="btn primary" onClick={() => setStep(1)}>Continue</button>
          </div>
        </>
      ) : (
        <>
          <div class="big-check"><Check size={40} /></div>
          <p class="lead">Dirure opens a computer's screen in its own window. Files, Clipboard and Wake are on the same card.</p>
          <button class="btn primary" onClick={() => (finishOnboarding(), navigate("/"))}>Try streaming</button>
        </>
      )}
    </Modal>
  );
}
