// The dialog host: "Your home", screenshot and clipboard dialogs.
import { useEffect, useRef, useState } from "preact/hooks";
import { Camera, Check, Download, Send } from "lucide-preact";
import { store, useApp, useKey } from "../app";
import { failureText } from "../lib/errors";
import { base64ToBytes } from "../lib/values";
import { Computer, LoadResult } from "../model/computers";
import { sizeText } from "../model/files";
import { captureCreate, captureSave, clipboardGet, clipboardPut, Picture, screenshot } from "../model/capture";
import {
  accountStatus, AccountStatus, approveJoin, denyJoin, homeFailureText, Invite, joinHome, JoinRequest, joinRequests, makeInvite,
} from "../model/account";
import { toApiError } from "../lib/errors";
import { Modal, Spinner, useCopied } from "../ui/common";
import { InlineApproval } from "./Approvals";

export function DialogHost() {
  const { dialog, closeDialog } = useApp();
  const d = useKey<LoadResult>("devices");
  if (!dialog) return null;
  if (dialog.kind === "add") return <HomeDialog onClose={closeDialog} />;
  const c = d.data?.devices.find((x) => x.id === dialog.device);
  if (!c) return null;
  return dialog.kind === "screenshot" ? <ScreenshotDialog c={c} onClose={closeDialog} /> : <ClipboardDialog c={c} onClose={closeDialog} />;
}

function ScreenshotDialog({ c, onClose }: { c: Computer; onClose: () => void }) {
  const { toast } = useApp();
  const [pic, setPic] = useState<Picture | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [saving, setSaving] = useState(false);
  const [copied, markCopied] = useCopied(1800);
  const take = async () => {
    setBusy(true);
    setErr(null);
    setPic(null);
    try {
      setPic(await screenshot(c.id, { scale: 0.6, format: "png" }));
    } catch (e) {
      setErr(failureText(e));
    }
    setBusy(false);
  };
  useEffect(() => void take(), [c.id]);
  const copy = async () => {
    try {
      const blob = new Blob([base64ToBytes(pic!.url.split(",")[1] ?? "") as BlobPart], { type: pic!.mime });
      await navigator.clipboard.write([new ClipboardItem({ [pic!.mime]: blob })]);
      markCopied();
    } catch {
      toast("Could not copy the picture. Use Save instead.", "danger");
    }
  };
  const save = async () => {
    setSaving(true);
    try {
      const cap = await captureCreate(c.id, { format: "png", note: "J8 Remote" });
      const r = await captureSave(c.id, cap.id, "reveal");
      toast(`Saved to your Downloads folder${typeof r?.bytes === "number" ? ` (${sizeText(r.bytes)})` : ""}.`);
    } catch (e) {
      toast(failureText(e), "danger");
    }
    setSaving(false);
  };
  return (
    <Modal
      wide title={`Screenshot · ${c.name}`} onClose={onClose}
      subtitle={pic ? `${pic.width}×${pic.height}${pic.bytes ? ` · ${sizeText(pic.bytes)}` : ""}` : "One picture of its screen."}
      footer={
        <>
          <button class="btn" disabled={busy} onClick={take}>Take another</button>
          <button class="btn" disabled={!pic} onClick={copy}>{copied ? <><Check size={14} /> Copied</> : "Copy"}</button>
          <button class="btn primary" disabled={!pic || saving} onClick={save}>{saving && <Spinner />} Save</button>
        </>
      }
    >
      <div class="shot">
        {pic && <img src={pic.url} alt={`Screen of ${c.name}`} />}
        {busy && <div class="overlay"><Camera size={22} /> {`Taking a screenshot of ${c.name}`}</div>}
        {err && <p class="warn" role="alert">{err}</p>}
      </div>
      {(busy || saving) && <InlineApproval device={c.id} pattern={busy ? "/v1/screenshot" : "/v1/captures"} scope="view" />}
    </Modal>
  );
}

function ClipboardDialog({ c, onClose }: { c: Computer; onClose: () => void }) {
  const { toast } = useApp();
  const [sending, setSending] = useState(false);
  const [getting, setGetting] = useState(false);
  const [sent, setSent] = useState<string | null>(null);
  const [value, setValue] = useState<any>(null);
  const [err, setErr] = useState<string | null>(null);
  const [copied, markCopied] = useCopied(1800);
  useEffect(() => {
    setSent(null);
    setValue(null);
    setErr(null);
  }, [c.id]);
  const send = async () => {
    setSending(true);
    setErr(null);
    setSent(null);
    let text: string;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      setErr("J8 Remote was not allowed to read your clipboard. Copy something and try again.");
      setSending(false);
      return;
    }
    if (!text) {
      setErr("Your clipboard has no text in it.");
      setSending(false);
      return;
    }
    try {
      await clipboardPut(c.id, { text });
      setSent(`Sent ${text.length} character${text.length === 1 ? "" : "s"} to ${c.name}.`);
    } catch (e) {
      setErr(failureText(e));
    }
    setSending(false);
  };
  const get = async () => {
    setGetting(true);
    setErr(null);
    setValue(null);
    try {
      setValue(await clipboardGet(c.id));
    } catch (e) {
      setErr(failureText(e));
    }
    setGetting(false);
  };
  const copy = async () => {
    try {
      if (value.kind === "text") {
        if (!navigator.clipboard) throw new Error("no clipboard");
        await navigator.clipboard.writeText(String(value.text ?? ""));
      } else {
        await navigator.clipboard.write([new ClipboardItem({ "image/png": new Blob([base64ToBytes(value.image_png_b64) as BlobPart], { type: "image/png" }) })]);
      }
      markCopied();
    } catch {
      toast("Could not copy. Select the text and copy it by hand.", "danger");
    }
  };
  const text: string = value?.kind === "text" ? String(value.text ?? "") : "";
  return (
    <Modal title={`Clipboard · ${c.name}`} subtitle="Move what you copied between the two computers, one time." onClose={onClose} footer={<button class="btn" onClick={onClose}>Close</button>}>
      <section>
        <h3>{`Send my clipboard to ${c.name}`}</h3>
        <p class="muted">J8 reads your clipboard when you press the button, and only then.</p>
        <button class="btn primary" disabled={sending} onClick={send}>{sending ? <Spinner /> : <Send size={15} />} Send</button>
        {sent && <p role="status"><Check size={14} /> {sent}</p>}
      </section>
      <section>
        <h3>{`Get ${c.name}'s clipboard`}</h3>
        <p class="muted">You see it first, then choose to copy it.</p>
        <button class="btn" disabled={getting} onClick={get}>{getting ? <Spinner /> : <Download size={15} />} Get</button>
        {value?.kind === "empty" && <p>Its clipboard is empty.</p>}
        {value?.kind === "text" && <pre class="mono clip">{text.slice(0, 1600)}{text.length > 1600 ? "\n…" : ""}</pre>}
        {value?.kind === "image" && value.image_png_b64 && <img class="clip" src={`data:image/png;base64,${value.image_png_b64}`} alt={`Image on ${c.name}'s clipboard`} />}
        {value && value.kind !== "empty" && (
          <div class="row">
            <button class="btn small" onClick={copy}>{copied ? <><Check size={14} /> Copied</> : "Copy"}</button>
            {value.kind === "text" && <span class="muted">{`${text.length} characters`}</span>}
          </div>
        )}
      </section>
      {(sending || getting) && <InlineApproval device={c.id} pattern="/v1/clipboard" scope="view" />}
      {err && <p class="warn" role="alert">{err}</p>}
    </Modal>
  );
}

// ---- Your home ----
function HomeDialog({ onClose }: { onClose: () => void }) {
  const d = useKey<LoadResult>("devices");
  const [looking, setLooking] = useState(false);
  const n = d.data?.devices.length;
  return (
    <Modal
      title="Your home" subtitle="Add a computer to your home, or join one. Nothing leaves your home network." onClose={onClose}
      footer={
        <>
          <button class="btn" disabled={looking} onClick={() => (setLooking(true), store.load("devices").catch(() => {}).finally(() => setLooking(false)))}>
            {looking && <Spinner />} Look again
          </button>
          <button class="btn primary" onClick={onClose}>Done</button>
        </>
      }
    >
      <HomePanel />
      <p class="muted">
        {`J8 sees ${n === undefined ? "your computers" : `${n} ${n === 1 ? "computer" : "computers"} on your account right now`}. Streaming and files go straight between your computers and never through our servers.`}
      </p>
    </Modal>
  );
}

function HomePanel() {
  const { toast } = useApp();
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const [requests, setRequests] = useState<JoinRequest[]>([]);
  const [mode, setMode] = useState<"add" | "join" | null>(null);
  const [invite, setInvite] = useState<Invite | null>(null);
  const [making, setMaking] = useState(false);
  const [warn, setWarn] = useState<string | null>(null);
  const [joinCheck, setJoinCheck] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const [joining, setJoining] = useState(false);
  const prev = useRef<string | null>(null);
  const ask = async () => {
    const s = await accountStatus();
    setStatus(s);
    setMode((m) => m ?? (s.role === "home" ? "add" : "join"));
    if (prev.current === "pending" && s.deviceStatus === "approved") {
      toast("This computer joined your home.");
      store.load("devices").catch(() => {});
    }
    prev.current = s.deviceStatus;
    if (s.role === "home") joinRequests().then(setRequests, () => {});
    else setRequests([]);
  };
  useEffect(() => {
    void ask();
    const t = setInterval(ask, 3000);
    return () => clearInterval(t);
  }, []);
  if (!status) return <p><Spinner /> Asking J8 on this computer…</p>;
  if (!status.reachable)
    return (
      <ol class="steps-text">
        <li><strong>Open J8</strong> on this computer. It is not running right now.</li>
        <li><strong>Come back</strong> here to add computers to your home or join one.</li>
      </ol>
    );
  const make = async () => {
    setMaking(true);
    setWarn(null);
    try {
      setInvite(await makeInvite());
    } catch (e) {
      const a = toApiError(e);
      setWarn(homeFailureText(a.code, a.message));
    }
    setMaking(false);
  };
  const join = async () => {
    if (!code.trim() || joining) return;
    setJoining(true);
    setWarn(null);
    const c = code;
    setCode("");
    const r = await joinHome(c);
    if (r.ok) setJoinCheck(r.check);
    else setWarn(r.text || "That did not work.");
    setJoining(false);
    void ask();
  };
  const matching = requests.filter((r) => r.matchesInvite);
  return (
    <div class="home">
      <div class="seg" role="tablist">
        <button role="tab" aria-selected={mode === "add"} onClick={() => setMode("add")}>Add a computer</button>
        <button role="tab" aria-selected={mode === "join"} onClick={() => setMode("join")}>Join your home</button>
      </div>
      {mode === "add" ? (
        status.role !== "home" ? (
          status.role === "none" ? (
            <p class="note">This computer is not in a home yet. Set up your home on the computer that will approve the others (your Mac), then add this one from there. On that Mac run <code>z8 idadar init</code> once.</p>
          ) : (
            <p class="note">Only the computer that owns your home makes join codes. Open J8 Remote on that computer to add one.</p>
          )
        ) : (
          <>
            <p class="lead">Make a code, then on the other computer open J8 Remote, choose Join your home and paste it. The code works once, for ten minutes, on your home network only.</p>
            {!invite ? (
              <>
                <button class="btn primary" disabled={making} onClick={make}>{making && <Spinner />} Make a join code</button>
                {making && <p class="muted">Confirm on this computer when it asks.</p>}
              </>
            ) : (
              <div class="codebox">
                <code class="mono">{invite.joinCode}</code>
                <button class="btn small" onClick={() => navigator.clipboard?.writeText(invite.joinCode).then(() => toast("Join code copied."), () => {})}>Copy</button>
              </div>
            )}
            {warn && <p class="warn" role="alert">{warn}</p>}
            {matching.map((r) => <JoinItem key={r.id} r={r} onDone={ask} />)}
            {invite && matching.length === 0 && <p><Spinner /> Waiting for the other computer to ask to join…</p>}
          </>
        )
      ) : status.role === "home" ? (
        <p class="note">This computer owns your home. To add another computer, use Add a computer.</p>
      ) : status.deviceStatus === "approved" ? (
        <p>{status.deviceName ? `${status.deviceName} is in your home. Its computers appear on the Computers page.` : "This computer is in your home. Its computers appear on the Computers page."}</p>
      ) : status.deviceStatus === "pending" || joinCheck ? (
        <>
          <p>On your owner computer, J8 now shows this computer. When it asks, type:</p>
          <p class="check mono">{status.joinCheck ?? joinCheck ?? "····"}</p>
          <p><Spinner /> Waiting for approval on your owner computer…</p>
        </>
      ) : (
        <>
          <p class="lead">On your owner computer open J8 Remote, choose Add a computer and make a code. Paste it here. This computer must be on the same home network.</p>
          <label>
            Join code
            <input class="mono" placeholder="j8j3.…" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} onKeyDown={(e) => e.key === "Enter" && void join()} />
          </label>
          <button class="btn primary" disabled={joining || !code.trim()} onClick={join}>{joining && <Spinner />} Join your home</button>
          {warn && <p class="warn" role="alert">{warn}</p>}
        </>
      )}
    </div>
  );
}

function JoinItem({ r, onDone }: { r: JoinRequest; onDone: () => void }) {
  const { toast } = useApp();
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState<"approve" | "deny" | null>(null);
  const [warn, setWarn] = useState<string | null>(null);
  const act = async (what: "approve" | "deny") => {
    setBusy(what);
    setWarn(null);
    try {
      if (what === "approve") {
        await approveJoin(r.id, typed);
        toast(`${r.name} joined your home.`);
        store.load("devices").catch(() => {});
      } else {
        await denyJoin(r.id);
        toast(`${r.name} was turned away.`);
      }
      onDone();
    } catch (e) {
      const a = toApiError(e);
      setWarn(homeFailureText(a.code, a.message));
    }
    setBusy(null);
  };
  return (
    <div class="join-item">
      <strong>{r.name}</strong>
      <p>
        {`${r.name}${r.os ? ` (${r.os})` : ""} asked to join${r.lanIp ? ` from ${r.lanIp} on your home network` : ""}`}
        {r.fingerprint && ` · ${r.fingerprint}`}
      </p>
      <label>
        Type the 4 characters it shows
        <input maxLength={9} placeholder="7KQ2" spellcheck={false} autoComplete="off" value={typed} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
      </label>
      <div class="row">
        <button class="btn primary" disabled={!!busy || !typed} onClick={() => act("approve")}>{busy === "approve" && <Spinner />} Approve</button>
        <button class="btn" disabled={!!busy} onClick={() => act("deny")}>Not this one</button>
      </div>
      {busy === "approve" && <p class="muted">Confirm on this computer when it asks.</p>}
      {warn && <p class="warn" role="alert">{warn}</p>}
    </div>
  );
}
