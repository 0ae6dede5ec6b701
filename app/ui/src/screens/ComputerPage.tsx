// One computer: overview, Files tab and Terminal tab.
import { useEffect, useState } from "preact/hooks";
import { navigate } from "wouter-preact/use-hash-location";
import { Camera, Clipboard, Folder, SquareTerminal, TriangleExclamationPoint, WifiOff } from "lucide-preact";
import { useApp, useKey } from "../app";
import { Computer, LoadResult, osLabel, sinceText, statusSummary, STREAM_UNAVAILABLE, streamReason } from "../model/computers";
import { Glyph, PageHeader, Spinner } from "../ui/common";
import { FilesTab } from "./Files";
import { PairingPanel, StreamControls } from "./Stream";
import { computerHref } from "./Computers";
import type { TerminalStatus } from "./TerminalView";

// The terminal widget is fetched the first time a Terminal tab shows.
let terminalChunk: Promise<typeof import("./TerminalView")> | null = null;
function useTerminalView() {
  const [mod, setMod] = useState<typeof import("./TerminalView") | null>(null);
  useEffect(() => {
    terminalChunk ??= import("./TerminalView");
    terminalChunk.then(setMod, () => (terminalChunk = null));
  }, []);
  return mod?.default ?? null;
}

export function connectionLead(c: Computer): string | null {
  if (c.route === "direct" && !c.isThisMachine)
    return c.connection === "direct"
      ? "Connected on your home network. Streaming and files run at full speed."
      : "Online through J8. Streaming needs a home-network path, which J8 finds when this computer answers.";
  switch (c.connection) {
    case "local": return "This is the computer you are using.";
    case "direct": return "Connected directly. Streaming and files run at full speed.";
    case "peer-relay": return "Connected through one of your own computers. Traffic never touches our servers.";
    case "relay": return "Connected through the J8 relay. Streaming and Files need a direct connection; everything else works.";
    case "unknown": return "Online. The connection settles after the first request.";
    default: return null;
  }
}

export function displayLine(d: any, several: boolean): string {
  let t = `${String(d?.name ?? "").replace(/^\\\\\.\\/, "")} ${d?.w}×${d?.h}`;
  if (typeof d?.refresh_hz === "number" && d.refresh_hz) t += ` · ${Math.round(d.refresh_hz)} Hz`;
  if (several && d?.primary === true) t += " (main)";
  return t;
}

export function UnavailablePanel({ c, reason }: { c: Computer; reason: string }) {
  return (
    <div class="panel unavailable">
      <WifiOff size={20} />
      <div>
        <strong>{`${c.name} cannot do this right now`}</strong>
        <p>{reason}</p>
      </div>
    </div>
  );
}

function Overview({ c }: { c: Computer }) {
  const s = statusSummary(c);
  const { openDialog } = useApp();
  const displays: any[] = Array.isArray(c.info?.displays) ? c.info!.displays : [];
  const lead = c.online
    ? s.state === "problem" ? s.note?.text : connectionLead(c)
    : `Offline. ${c.lastSeen ? `Last seen ${sinceText(c.lastSeen)}. ` : ""}Turn it on, or wake it from the Computers page, and J8 reconnects on its own.`;
  const remote = c.online && c.daemon === "ok" && !c.isThisMachine;
  // A daemon without the stream host service: no controls or pairing that would only fail.
  const noStream = remote && streamReason(c) === STREAM_UNAVAILABLE;
  return (
    <div class="overview">
      <section class="panel">
        <h2>Connection</h2>
        {lead && <p>{lead}</p>}
        <dl>
          <dt>System</dt>
          <dd>{osLabel(c)}{c.info?.arch ? ` (${c.info.arch})` : ""}</dd>
          {displays.length > 0 && (
            <>
              <dt>{displays.length === 1 ? "Screen" : "Screens"}</dt>
              <dd>{displays.map((d, i) => <div key={i}>{displayLine(d, displays.length > 1)}</div>)}</dd>
            </>
          )}
          {c.info?.awake && (
            <>
              <dt>Stays awake</dt>
              <dd>{c.info.awake.enabled ? "Yes, so you can always reach it" : "No, it can fall asleep and go offline"}</dd>
            </>
          )}
          <dt>Wake from here</dt>
          <dd>{c.macs.length ? "Ready. J8 knows how to wake it." : "Not yet. J8 learns this while the computer is online."}</dd>
        </dl>
        <div class="row">
          <button class="btn small" disabled={!!s.files} title={s.files ?? undefined} onClick={() => navigate(`/computers/${encodeURIComponent(c.id)}/files`)}><Folder size={15} /> Files</button>
          <button class="btn small" disabled={!!s.clipboard} title={s.clipboard ?? undefined} onClick={() => openDialog({ kind: "clipboard", device: c.id })}><Clipboard size={15} /> Clipboard</button>
          <button class="btn small" disabled={!!s.clipboard} title={s.clipboard ?? undefined} onClick={() => openDialog({ kind: "screenshot", device: c.id })}><Camera size={15} /> Screenshot</button>
          <button class="btn small" disabled={!!s.clipboard} title={s.clipboard ?? undefined} onClick={() => navigate(`/computers/${encodeURIComponent(c.id)}/terminal`)}><SquareTerminal size={15} /> Terminal</button>
        </div>
      </section>
      {remote && !noStream ? (
        <>
          <StreamControls c={c} variant="inline" />
          <div class="span2"><PairingPanel c={c} /></div>
        </>
      ) : (
        <section class="panel">
          <h2>Dirure</h2>
          <p>{noStream ? STREAM_UNAVAILABLE : s.stream.reason ?? "Streaming is not available here."}</p>
        </section>
      )}
    </div>
  );
}

const CHIPS: Record<TerminalStatus, [string, string]> = {
  live: ["Connected", "ok"], waiting: ["Waiting for approval", ""], closed: ["Ended", ""], error: ["Failed", "danger"], connecting: ["Connecting", ""],
};

function TerminalTab({ c }: { c: Computer }) {
  const [st, setSt] = useState<TerminalStatus>("connecting");
  const [h, setH] = useState(() => Math.min(760, Math.max(380, window.innerHeight - 210)));
  useEffect(() => {
    const r = () => setH(Math.min(760, Math.max(380, window.innerHeight - 210)));
    window.addEventListener("resize", r);
    return () => window.removeEventListener("resize", r);
  }, []);
  const [label, tone] = CHIPS[st];
  const View = useTerminalView();
  return (
    <section class="panel terminal-panel" style={{ height: `${h}px` }}>
      <div class="bar">
        <span class={`chip ${tone}`}>{label}</span> <span class="muted">{`A real shell on ${c.name}. It resizes with the window.`}</span>
      </div>
      {View ? <View c={c} onStatus={(s) => setSt(s.status)} /> : <div class="centre"><Spinner size={22} /></div>}
    </section>
  );
}

export function ComputerPage({ id, tab }: { id: string; tab?: string }) {
  const d = useKey<LoadResult>("devices");
  const list = d.data?.devices;
  if (!list) return <section class="screen"><PageHeader title="Loading…" /></section>;
  const c = list.find((x) => x.id === id);
  if (!c)
    return (
      <section class="screen">
        <PageHeader title="Computer not found" back={{ to: "/", label: "Back to Computers" }} />
        <div class="panel unavailable">
          <WifiOff size={20} />
          <div>
            <p>{`No computer named “${id}”.`}</p>
            <a href="#/">Back to Computers</a>
          </div>
        </div>
      </section>
    );
  const s = statusSummary(c);
  const t = tab === "files" || tab === "terminal" ? tab : undefined;
  const title = (
    <>
      <span class="tile"><Glyph c={c} size={16} /></span>{" "}
      {t ? `${t === "files" ? "Files" : "Terminal"} · ${c.name}` : <>{c.name} <span class={`dot${c.online ? " on" : ""}`} title={c.online ? "Online" : "Offline"} /></>}
    </>
  );
  const subtitle = t ? s.sub : `${s.state === "this" ? "This computer · " : ""}${s.state === "offline" ? s.sub : osLabel(c)}`;
  let body;
  if (t === "files") {
    if (s.files)
      body = c.connection === "relay" && c.daemon === "ok" ? (
        <div class="panel warnbox">
          <TriangleExclamationPoint size={20} />
          <div>
            <strong>Files need a direct connection</strong>
            <p>Files only move directly or through a relay you own, never through our servers. When a direct connection is up, this turns on by itself.</p>
          </div>
        </div>
      ) : (
        <UnavailablePanel c={c} reason={s.files} />
      );
    else body = <FilesTab c={c} />;
  } else if (t === "terminal") body = s.clipboard ? <UnavailablePanel c={c} reason={s.clipboard} /> : <TerminalTab key={c.id} c={c} />;
  else body = <Overview c={c} />;
  return (
    <section class="screen">
      <PageHeader
        back={t ? { to: `/computers/${encodeURIComponent(c.id)}`, label: `Back to ${c.name}` } : { to: "/", label: "Back to Computers" }}
        title={title}
        subtitle={subtitle}
      />
      {body}
    </section>
  );
}
export { computerHref };
