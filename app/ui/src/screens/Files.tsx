// Two file panes, this computer and the other, with single-file transfers between them.
import { useEffect, useRef, useState } from "preact/hooks";
import { ArrowDown, ArrowLeftRight, ArrowUp, Check, File, Folder, Laptop, ShieldCheck, X } from "lucide-preact";
import { useApp } from "../app";
import { describeError } from "../lib/errors";
import { Computer, osName } from "../model/computers";
import {
  applyTransferEvent, canGoUp, joinPath, listFiles, Listing, localHome, localName, parentPath, pathTrail,
  sizeText, transfer, TransferRequest, TransferRow, transferErrorText,
} from "../model/files";
import { Glyph } from "../ui/common";
import { InlineApproval } from "./Approvals";

const DRAG_TYPE = "application/x-j8-file";

interface PaneProps {
  location: string; title: string; machine: string; icon: preact.ComponentChildren;
  path: string; setPath: (p: string) => void; selected: string | null; setSelected: (n: string | null) => void;
  reload: number; onDrop: (name: string) => void; footer: preact.ComponentChildren; onLoading?: (v: boolean) => void;
}

function FilePane(p: PaneProps) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [over, setOver] = useState(0);
  const current = useRef("");
  useEffect(() => {
    if (!p.path) return;
    const asked = p.path;
    current.current = `${p.location}\n${asked}\n${p.reload}`;
    const mine = current.current;
    setError(null);
    p.onLoading?.(true);
    listFiles(p.location, asked).then(
      (l) => {
        if (current.current !== mine) return;
        p.onLoading?.(false);
        setListing(l);
        if (l.path && l.path !== asked) p.setPath(l.path);
      },
      (e) => {
        if (current.current !== mine) return;
        p.onLoading?.(false);
        setError(e);
        setListing({ path: asked, entries: [] });
      },
    );
  }, [p.location, p.path, p.reload]);
  const open = (name: string) => {
    p.setSelected(null);
    setListing(null);
    p.setPath(joinPath(p.path || "/", name));
  };
  const path = p.path || "/";
  const d = error ? describeError(error) : null;
  return (
    <div
      class={`pane${over > 0 ? " drop" : ""}`}
      onDragEnter={(e) => e.dataTransfer?.types.includes(DRAG_TYPE) && setOver((n) => n + 1)}
      onDragLeave={(e) => e.dataTransfer?.types.includes(DRAG_TYPE) && setOver((n) => Math.max(0, n - 1))}
      onDragOver={(e) => {
        if (e.dataTransfer?.types.includes(DRAG_TYPE)) {
          e.preventDefault();
          e.dataTransfer.dropEffect = "copy";
        }
      }}
      onDrop={(e) => {
        setOver(0);
        const raw = e.dataTransfer?.getData(DRAG_TYPE);
        if (!raw) return;
        e.preventDefault();
        try {
          const j = JSON.parse(raw);
          if (j && typeof j.name === "string" && j.loc !== p.location) p.onDrop(j.name);
        } catch {
          /* ignored */
        }
      }}
    >
      <div class="pane-head">
        {p.icon} <strong>{p.title}</strong> <span class="mono">{p.machine}</span>
      </div>
      <div class="pathbar">
        <button class="icon" disabled={!canGoUp(path)} title="Up one folder" aria-label="Up one folder" onClick={() => p.setPath(parentPath(path)!)}>
          <ArrowUp size={15} />
        </button>
        <span class="mono trail">
          {pathTrail(path).map((c) => (
            <button class="crumb" key={c.path} onClick={() => p.setPath(c.path)}>{c.label}</button>
          ))}
        </span>
      </div>
      <div class="files" role="listbox" aria-label={`${p.title} files`}>
        {!listing && !error ? (
          <p class="muted pad">Loading…</p>
        ) : d ? (
          <div class="empty"><Folder size={22} /><strong>{d.title}</strong><p>{d.message}</p></div>
        ) : listing!.entries.length === 0 ? (
          <div class="empty"><Folder size={22} /><strong>Empty folder</strong><p>Drop files here to transfer</p></div>
        ) : (
          listing!.entries.map((e) => (
            <div
              key={e.name} role="option" tabIndex={0} aria-selected={p.selected === e.name} class={`file${p.selected === e.name ? " sel" : ""}`}
              draggable={e.kind === "file"}
              onDragStart={(ev) => {
                p.setSelected(e.name);
                ev.dataTransfer?.setData(DRAG_TYPE, JSON.stringify({ loc: p.location, name: e.name }));
                if (ev.dataTransfer) ev.dataTransfer.effectAllowed = "copy";
              }}
              onClick={() => p.setSelected(e.name)}
              onDblClick={() => e.kind === "dir" && open(e.name)}
              onKeyDown={(ev) => {
                if (ev.key === " ") (ev.preventDefault(), p.setSelected(e.name));
                if (ev.key === "Enter" && e.kind === "dir") open(e.name);
              }}
            >
              {e.kind === "dir" ? <Folder size={15} /> : <File size={15} />}
              <span class="fname">{e.name}</span>
              <span class="size">{e.kind === "dir" ? "—" : sizeText(e.size)}</span>
              <span class="date">{e.modified ? new Date(e.modified).toLocaleDateString(undefined, { month: "short", day: "numeric" }) : ""}</span>
            </div>
          ))
        )}
      </div>
      <div class="pane-foot">{p.footer}</div>
    </div>
  );
}

export function FilesTab({ c }: { c: Computer }) {
  const { toast } = useApp();
  const [hostName, setHostName] = useState("this computer");
  const [localPath, setLocalPath] = useState("");
  const [remotePath, setRemotePath] = useState("~");
  const [selL, setSelL] = useState<string | null>(null);
  const [selR, setSelR] = useState<string | null>(null);
  const [reloadL, setReloadL] = useState(0);
  const [reloadR, setReloadR] = useState(0);
  const [rows, setRows] = useState<TransferRow[]>([]);
  const [remoteLoading, setRemoteLoading] = useState(false);
  useEffect(() => {
    localHome().then(setLocalPath, () => {});
    localName().then((n) => n && setHostName(n), () => {});
  }, []);
  useEffect(() => {
    setRemotePath("~");
    setSelR(null);
  }, [c.id]);

  const start = (req: TransferRequest, replaces?: string) => {
    const t = transfer(req, (e) => {
      setRows((rs) => rs.map((r) => (r.id === t.id ? applyTransferEvent(r, e) : r)));
      if (e.type === "done") {
        if (req.direction === "down") setReloadL((n) => n + 1);
        else setReloadR((n) => n + 1);
        toast(`${req.name} ${req.direction === "down" ? `downloaded from ${c.name}` : `sent to ${c.name}`}${e.verified === "ok" ? " and verified." : "."}`);
      }
    });
    setRows((rs) => [{ id: t.id, req, state: "hashing", fraction: 0, bps: 0, resumedFrom: 0, cancel: t.cancel } as TransferRow, ...rs.filter((r) => r.id !== replaces)].slice(0, 8));
  };
  // Names and folders go to the commands exactly as listed; the native side checks them.
  const send = (name: string) => start({ direction: "up", deviceId: c.id, localPath: joinPath(localPath, name), remotePath: joinPath(remotePath, name), name });
  const download = (name: string) => start({ direction: "down", deviceId: c.id, localPath, remotePath: joinPath(remotePath, name), name });

  return (
    <div class="files-tab">
      <div class="panes">
        <FilePane
          location="local" title="This computer" machine={hostName} icon={<Laptop size={16} />}
          path={localPath} setPath={setLocalPath} selected={selL} setSelected={setSelL} reload={reloadL} onDrop={download}
          footer={<button class="btn primary" disabled={!selL} onClick={() => selL && send(selL)}><ArrowUp size={15} /> {`Send to ${c.name}`}</button>}
        />
        <ArrowLeftRight size={18} class="between" />
        <FilePane
          location={c.id} title={c.name} machine={osName(c.os)} icon={<Glyph c={c} size={16} />}
          path={remotePath} setPath={setRemotePath} selected={selR} setSelected={setSelR} reload={reloadR} onDrop={send} onLoading={setRemoteLoading}
          footer={<button class="btn primary" disabled={!selR} onClick={() => selR && download(selR)}><ArrowDown size={15} /> Download to this computer</button>}
        />
      </div>
      {/* A computer whose policy asks first holds the request: show it, not an endless "Loading…". */}
      {(remoteLoading || rows.some((r) => r.state === "hashing")) && <InlineApproval device={c.id} pattern="/v1/files" scope="files" />}
      <section class="panel transfers">
        <h2>Transfers</h2>
        <p class="muted">Drag a file to the other pane, or select and use the button. Direct and encrypted, resumable, checked after the copy, never through our servers.</p>
        {rows.length === 0 ? (
          <p class="muted">No transfers yet.</p>
        ) : (
          rows.map((r) => {
            const pct = Math.round(r.fraction * 100);
            return (
              <div class={`transfer ${r.state}`} key={r.id}>
                {r.req.direction === "up" ? <ArrowUp size={15} /> : <ArrowDown size={15} />}
                <div class="grow">
                  <div>
                    <strong>{r.req.name}</strong> <span class="muted">{`${r.req.direction === "up" ? "→" : "←"} ${c.name}`}</span>
                  </div>
                  <div
                    class={`bar${r.state === "hashing" ? " indeterminate" : ""}${r.state === "done" ? " success" : ""}`} role="progressbar"
                    aria-label={`Transfer of ${r.req.name}`} aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}
                  >
                    <span style={{ width: `${r.state === "hashing" ? 35 : pct}%` }} />
                  </div>
                  {r.resumedFrom > 0 && <span class="muted">{`Resumed from ${sizeText(r.resumedFrom)}`}</span>}
                  {r.state === "error" && r.error && <p class="warn">{transferErrorText(r.error)}</p>}
                </div>
                <span class="status">
                  {r.state === "hashing" ? "Checking…" : r.state === "active" ? `${pct}% · ${sizeText(r.bps)}/s` : r.state === "done" ? (r.verified === "ok" ? <><ShieldCheck size={14} /> Verified</> : <><Check size={14} /> Done</>) : r.state === "cancelled" ? "Cancelled" : "Failed"}
                </span>
                {(r.state === "active" || r.state === "hashing") && (
                  <button class="icon" aria-label={`Cancel ${r.req.name}`} onClick={() => r.cancel?.()}><X size={15} /></button>
                )}
                {(r.state === "error" || r.state === "cancelled") && r.error?.code !== "relay_only" && (
                  <button class="btn small" title="Resume from where it stopped" onClick={() => start(r.req, r.id)}>Resume</button>
                )}
              </div>
            );
          })
        )}
      </section>
    </div>
  );
}
