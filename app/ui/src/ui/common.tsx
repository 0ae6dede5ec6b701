// Display pieces every screen shares. Texts from other computers are always children (text), never markup.
import { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import {
  Ban, Check, CircleCheck, Cloud, Hourglass, Laptop, LoaderCircle, Lock, Monitor, Server, ServerOff,
  ShieldExclamationPoint, TriangleExclamationPoint, Unplug, WifiOff, Cpu,
} from "lucide-preact";
import { describeError, ErrorKind, Issue, toApiError } from "../lib/errors";
import { computerGlyph, Computer } from "../model/computers";
import { windowApi } from "../native/lazy";

export function KindIcon({ kind, size = 18 }: { kind: ErrorKind; size?: number }) {
  switch (kind) {
    case "unavailable": return <Ban size={size} />;
    case "forbidden":
    case "permission_required": return <ShieldExclamationPoint size={size} />;
    case "locked": return <Lock size={size} />;
    case "unreachable": return <ServerOff size={size} />;
    case "relay_only": return <WifiOff size={size} />;
    case "dependency": return <Unplug size={size} />;
    default: return <TriangleExclamationPoint size={size} />;
  }
}

export function Spinner({ size = 16 }: { size?: number }) {
  return <LoaderCircle size={size} class="spin" aria-hidden="true" />;
}

export function ErrorPanel({ error, retry }: { error: unknown; retry?: () => void }) {
  const a = toApiError(error);
  const d = describeError(a);
  const msg = a.code === "permission_required" && a.pane ? `${d.message} Someone at that computer has to allow it in ${a.pane}.` : d.message;
  return (
    <div class="panel error-panel" role="alert" data-kind={d.kind} data-code={a.code}>
      <KindIcon kind={d.kind} size={22} />
      <div>
        <strong>{d.title}</strong>
        <p>{msg}</p>
        {retry && <button class="btn" onClick={retry}>Try again</button>}
      </div>
    </div>
  );
}

export function IssueStrip({ issues, what }: { issues: Issue[]; what: string }) {
  if (!issues.length) return null;
  return (
    <div class="issues">
      {issues.map((i) => (
        <div class="issue" key={i.device} data-kind={i.kind}>
          <KindIcon kind={i.kind} size={15} />
          <strong>{i.device}</strong>{" "}
          <span>{i.kind === "unavailable" ? `${what} are not available on this computer yet.` : i.kind === "forbidden" ? `Blocked by policy: ${i.message}` : i.message}</span>
        </div>
      ))}
    </div>
  );
}

export function Modal(props: { title: string; subtitle?: string; onClose: () => void; wide?: boolean; footer?: ComponentChildren; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(props.onClose);
  close.current = props.onClose;
  // Focus moves into the dialog once, when it opens; a new close action never steals it back.
  useEffect(() => {
    const k = (e: KeyboardEvent) => e.key === "Escape" && close.current();
    window.addEventListener("keydown", k);
    ref.current?.focus();
    return () => window.removeEventListener("keydown", k);
  }, []);
  return (
    <div class="backdrop" onMouseDown={(e) => e.target === e.currentTarget && close.current()}>
      <div class={`dialog${props.wide ? " wide" : ""}`} role="dialog" aria-modal="true" aria-label={props.title} tabIndex={-1} ref={ref}>
        <header>
          <h2>{props.title}</h2>
          {props.subtitle && <p class="sub">{props.subtitle}</p>}
        </header>
        <div class="body">{props.children}</div>
        {props.footer && <footer>{props.footer}</footer>}
      </div>
    </div>
  );
}

const drag = (e: MouseEvent) => {
  if (e.button !== 0 || (e.target as HTMLElement).closest("button,a,input,select,textarea")) return;
  windowApi().then((w) => w.startDragging()).catch(() => {});
};

export function PageHeader(props: { back?: { to: string; label: string }; title: ComponentChildren; subtitle?: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <header class="page-header" onMouseDown={drag}>
      {props.back && (
        <a class="back" href={`#${props.back.to}`} aria-label={props.back.label} title={props.back.label}>
          ←
        </a>
      )}
      <div class="titles">
        <h1>{props.title}</h1>
        {props.subtitle && <p class="sub">{props.subtitle}</p>}
      </div>
      {props.actions && <div class="actions">{props.actions}</div>}
    </header>
  );
}

export { drag as dragWindow };

export function Glyph({ c, size = 18 }: { c: Pick<Computer, "name" | "os" | "isThisMachine" | "info">; size?: number }) {
  const g = computerGlyph(c);
  return g === "laptop" ? <Laptop size={size} /> : g === "mini" ? <Cpu size={size} /> : g === "server" ? <Server size={size} /> : <Monitor size={size} />;
}

export function NoteIcon({ icon }: { icon: "alert" | "lock" | "cloud" | "wait" }) {
  return icon === "cloud" ? <Cloud size={15} /> : icon === "lock" ? <Lock size={15} /> : icon === "wait" ? <Hourglass size={15} class="spin" /> : <TriangleExclamationPoint size={15} />;
}

export function Chip({ tone, children }: { tone?: "ok" | "danger" | "warn"; children: ComponentChildren }) {
  return <span class={`chip${tone ? ` ${tone}` : ""}`}>{children}</span>;
}

export function Switch({ label, on, disabled, onChange }: { label: string; on: boolean; disabled?: boolean; onChange: (v: boolean) => void }) {
  return (
    <button type="button" role="switch" aria-checked={on} aria-label={label} class={`switch${on ? " on" : ""}`} disabled={disabled} onClick={() => onChange(!on)}>
      <span />
    </button>
  );
}

export function Done({ text }: { text: string }) {
  return (
    <span class="done">
      <CircleCheck size={15} /> {text}
    </span>
  );
}
export { Check };

/** A text with **bold** parts (only for the page's own fixed texts). */
export function Bolded({ text }: { text: string }) {
  const parts = text.split("**");
  return <>{parts.map((p, i) => (i % 2 ? <strong key={i}>{p}</strong> : p))}</>;
}

/** A "Copied" mark that clears itself after `ms`. */
export function useCopied(ms: number): [boolean, () => void] {
  const [copied, setCopied] = useState(false);
  const t = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(t.current), []);
  return [copied, () => {
    setCopied(true);
    clearTimeout(t.current);
    t.current = setTimeout(() => setCopied(false), ms);
  }];
}
