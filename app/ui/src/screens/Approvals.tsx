// The Approvals screen and the inline approval other screens show while they wait.
import { useEffect, useState } from "preact/hooks";
import { Check, X } from "lucide-preact";
import { invoke } from "../bridge";
import { store, useApp, useKey, useNow, useSignal } from "../app";
import { approvalFailureText, Issue } from "../lib/errors";
import { TEXTS } from "../lib/platform";
import {
  Approval, canDecideHere, countdown, decideApproval, decidedLog, earlierToday, matchesRequest, requestText,
} from "../model/approvals";
import { Computer, LoadResult, sinceText } from "../model/computers";
import { ErrorPanel, Glyph, IssueStrip, PageHeader, Spinner } from "../ui/common";
import { logDecision } from "../model/approvals";

type Data = { items: Approval[]; issues: Issue[] };

/** Decides one request and tells the person; yields when done. */
export async function decide(a: Approval, decision: "approve" | "deny", remember: boolean, toast: (t: string, tone?: "ok" | "danger") => void): Promise<void> {
  const name = a.deviceName || a.device;
  try {
    await decideApproval(a.device, a.id, decision, remember);
    logDecision(a, decision);
    toast(decision === "deny" ? `Denied on ${name}.` : remember ? `Approved on ${name} and remembered.` : `Approved on ${name}.`, decision === "deny" ? "danger" : "ok");
  } catch (e) {
    toast(approvalFailureText(e), "danger");
  }
  store.load("approvals").catch(() => {});
}

const glyphFor = (list: Computer[] | undefined, id: string) =>
  list?.find((c) => c.id === id) ?? ({ name: id, os: "linux", isThisMachine: false, info: undefined } as Pick<Computer, "name" | "os" | "isThisMachine" | "info">);

export function InlineApproval({ device, pattern, scope = "control" }: { device: string; pattern?: string; scope?: string }) {
  const a = useKey<Data>("approvals");
  const { toast } = useApp();
  const [busy, setBusy] = useState<string | null>(null);
  useEffect(() => {
    store.load("approvals").catch(() => {});
    const t = setInterval(() => store.load("approvals").catch(() => {}), 1500);
    return () => clearInterval(t);
  }, []);
  const r = a.data?.items.find((x) => matchesRequest(x, device, pattern, scope));
  if (!r) return null;
  const name = r.deviceName || r.device;
  if (!canDecideHere(r))
    return (
      <p class="note warn">
        <strong>{`Approve on ${name}.`}</strong>
        {` ${TEXTS.thisMachineCap} cannot read what it is asking, so it is answered on ${name} itself.`}
      </p>
    );
  const go = async (d: "approve" | "deny") => {
    setBusy(d);
    await decide(r, d, false, toast);
    setBusy(null);
  };
  return (
    <div class="callout warn" role="status">
      <strong>{`${r.caller} is asking.`}</strong> <code class="mono">{r.summary || r.endpoint}</code>
      <div class="row">
        <button class="btn small" disabled={!!busy} onClick={() => go("deny")}>{busy === "deny" && <Spinner />} Deny</button>
        <button class="btn small primary" disabled={!!busy} onClick={() => go("approve")}>{busy === "approve" && <Spinner />} Approve</button>
      </div>
    </div>
  );
}

function Detail({ a, list }: { a: Approval; list: Computer[] | undefined }) {
  const { toast } = useApp();
  const now = useNow(1000);
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  useEffect(() => setRemember(false), [a.uid]);
  const name = a.deviceName || a.device;
  const self = list?.find((c) => c.isThisMachine)?.name ?? TEXTS.thisMachine;
  const text = requestText(a.scope, a.endpoint);
  const here = canDecideHere(a);
  const cd = countdown(a, now);
  const go = async (d: "approve" | "deny") => {
    setBusy(d);
    await decide(a, d, d === "approve" && remember, toast);
    setBusy(null);
  };
  return (
    <section class="panel detail" aria-label={`${a.caller} is asking ${name}: ${text}`}>
      <p><Glyph c={glyphFor(list, a.device)} /> <strong>{a.caller}</strong> asks <strong>{name}</strong> to</p>
      <h2>{text}</h2>
      <pre class="mono command">{a.scope === "run" ? "$ " : ""}{a.summary || a.endpoint}</pre>
      <dl>
        <dt>On</dt><dd>{name}</dd>
        <dt>Asked by</dt><dd>{a.caller}</dd>
        <dt>Request</dt><dd class="mono">{a.endpoint}</dd>
      </dl>
      {!here ? (
        <p class="note"><strong>{`Decide it on ${name}`}</strong> {`${name} does not let ${self} read what this asks, so it cannot be answered from here. Open J8 on ${name} and answer it there.`}</p>
      ) : (
        <p class="note"><strong>{TEXTS.presenceTitle(self)}</strong> {TEXTS.presenceBody(self)}</p>
      )}
      <div class="countdown"><span style={{ width: `${cd.width}%` }} /></div>
      <p class="muted">{`Asked ${sinceText(a.created_at, now)}. Refused automatically in ${cd.left} s if nobody answers.`}</p>
      {here && !a.direct && (
        <label class="check">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember((e.target as HTMLInputElement).checked)} />
          {` Always allow this for ${a.caller}`}
        </label>
      )}
      {here && (
        <div class="row">
          <button class="btn large" disabled={!!busy} onClick={() => go("deny")}>{busy === "deny" && <Spinner />} Deny</button>
          <button class="btn large primary" disabled={!!busy} onClick={() => go("approve")}>{busy === "approve" && <Spinner />} Approve</button>
        </div>
      )}
    </section>
  );
}

export function ApprovalsScreen() {
  const a = useKey<Data>("approvals");
  const d = useKey<LoadResult>("devices");
  const log = useSignal(decidedLog);
  const now = useNow(15000);
  const [sel, setSel] = useState<string | null>(null);
  const [code, setCode] = useState(false);
  useEffect(() => {
    invoke<boolean>("j8code_installed").then((v) => setCode(v === true), () => setCode(false));
  }, []);
  const items = a.data?.items;
  const list = d.data?.devices;
  const selected = items?.find((x) => x.uid === sel) ?? items?.[0];
  const today = earlierToday(log, new Date(now));
  return (
    <section class="screen">
      <PageHeader
        title="Approvals"
        subtitle={items?.length ? `${items.length} waiting. Requests stay here until you decide.` : items ? "Nothing waiting" : "Loading…"}
      />
      <IssueStrip issues={a.data?.issues ?? []} what="Approvals" />
      {a.error !== undefined && !a.data ? <ErrorPanel error={a.error} retry={a.reload} /> : null}
      <div class="approvals">
        <div class="col" aria-label="Waiting">
          {items && items.length === 0 ? (
            <div class="empty">
              <strong>You're all caught up</strong>
              <p>When a computer's policy says ask and something wants to act, the request shows up here.</p>
            </div>
          ) : (
            (items ?? []).map((x) => (
              <button class={`req${selected?.uid === x.uid ? " sel" : ""}`} key={x.uid} onClick={() => setSel(x.uid)}>
                <Glyph c={glyphFor(list, x.device)} /> <strong>{x.device}</strong> <span class="muted">{sinceText(x.created_at, now)}</span>
                <span class="req-text">{requestText(x.scope, x.endpoint)}</span>
                <code class="mono">{x.summary || x.endpoint}</code>
              </button>
            ))
          )}
          {today.length > 0 && (
            <>
              <h3>Earlier today</h3>
              {today.map((e) => {
                const t = new Date(e.at);
                const sameDay = t.toDateString() === new Date(now).toDateString();
                return (
                  <div class="req past" key={e.key}>
                    <Glyph c={glyphFor(list, e.device)} /> <strong>{e.device}</strong>{" "}
                    <span class="muted">{sameDay ? t.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }) : t.toLocaleString()}</span>
                    <span class="req-text">{requestText(e.scope, e.endpoint)}</span>
                    <span>{e.decision === "approve" ? <><Check size={13} /> Approved</> : <><X size={13} /> Denied</>}</span>
                  </div>
                );
              })}
            </>
          )}
        </div>
        <div class="col">{selected && <Detail a={selected} list={list} />}</div>
      </div>
      {code && (
        <p class="muted foot">
          Agents ask here too. To see what an agent is doing,{" "}
          <button class="link" onClick={() => void invoke("j8code_open", { path: "approvals" }).catch(() => {})}>open Z8 Ozez</button>.
        </p>
      )}
    </section>
  );
}
