// Settings: account and approver key, appearance, this computer, and the notices.
import { useEffect, useState } from "preact/hooks";
import { Check, ChevronDown, ChevronRight } from "lucide-preact";
import { invoke } from "../bridge";
import { onboardingOpen, useApp, useKey, useTheme } from "../app";
import { toApiError } from "../lib/errors";
import { OS, TEXTS } from "../lib/platform";
import { KEYS, readKey, writeKey } from "../lib/storage";
import { isObject } from "../lib/values";
import { LoadResult } from "../model/computers";
import { listApprovers } from "../model/approvals";
import { AREAS, ENTRIES, licenseText, NoticeEntry, SOURCE_URL, STREAM_SOURCE_URL } from "../model/notices";
import { windowApi, openUrl } from "../native/lazy";
import { Bolded, Chip, PageHeader, Spinner, Switch, useCopied } from "../ui/common";

export function approverCommand(pubkey: string, label: string): string {
  const l = (label || "J8 app").replace(/["\\$`]/g, (ch) => `\\${ch}`);
  return `j8 approver add ${pubkey} --label "${l}"`;
}

export function defaultLabel(host: string): string {
  const h = host.replace(/\.local$/, "");
  return `J8 Remote (${h || TEXTS.thisMachine})`;
}

function ApproverPanels({ list }: { list: LoadResult | undefined }) {
  const { toast } = useApp();
  const [key, setKey] = useState<{ pubkey: string; fingerprint: string } | null>(null);
  const [keyErr, setKeyErr] = useState<string | null>(null);
  const [label, setLabelState] = useState(readKey(KEYS.approverLabel) ?? "");
  const [cli, setCli] = useState(false);
  const [regs, setRegs] = useState<Record<string, "checking" | "registered" | "missing" | "unknown">>({});
  const [result, setResult] = useState<{ text: string; ok: boolean } | null>(null);
  const [registering, setRegistering] = useState(false);
  const [confirmReset, setConfirmReset] = useState(false);
  const [copiedKey, markKey] = useCopied(1600);
  const [copiedCmd, markCmd] = useCopied(1600);
  const self = list?.devices.find((c) => c.isThisMachine);
  const others = (list?.devices ?? []).filter((c) => c.online && c.daemon === "ok" && !c.isThisMachine);
  useEffect(() => {
    invoke<any>("approver_info").then(setKey, (e) => setKeyErr(toApiError(e).message));
    if (readKey(KEYS.approverLabel) === null)
      invoke<string>("local_hostname").then((h) => setLabelState(defaultLabel(typeof h === "string" ? h.trim() : "")), () => setLabelState(defaultLabel("")));
    invoke<any>("j8_status").then((s) => setCli(isObject(s) && s.found === true), () => setCli(false));
  }, []);
  const check = () => {
    if (!key) return;
    setRegs(Object.fromEntries(others.map((c) => [c.id, "checking"])));
    for (const c of others)
      listApprovers(c.id).then(
        (a) => setRegs((r) => ({ ...r, [c.id]: a.some((x) => isObject(x) && x.fingerprint === key.fingerprint) ? "registered" : "missing" })),
        () => setRegs((r) => ({ ...r, [c.id]: "unknown" })),
      );
  };
  useEffect(check, [key, list]);
  const setLabel = (v: string) => {
    const t = v.slice(0, 64);
    setLabelState(t);
    writeKey(KEYS.approverLabel, t);
  };
  if (keyErr) return <p class="warn">{`Could not open the key: ${keyErr}`}</p>;
  if (!key) return <p><Spinner /> Making your key…</p>;
  const cmd = approverCommand(key.pubkey, label.trim());
  const register = async () => {
    setRegistering(true);
    try {
      const r: any = await invoke("j8_approver_add", { pubkey: key.pubkey, label: label.trim() });
      const ok = r?.ok === true;
      setResult({ text: r?.output ? String(r.output) : ok ? "Registered." : `j8 exited with ${r?.code}`, ok });
      if (ok) toast("Registered this key on this computer.");
    } catch (e) {
      setResult({ text: toApiError(e).message, ok: false });
    }
    setRegistering(false);
  };
  const reset = async () => {
    setConfirmReset(false);
    try {
      setKey(await invoke("approver_reset"));
      toast("Made a new approver key. Register it on each computer again.");
    } catch (e) {
      toast(toApiError(e).message, "danger");
    }
  };
  const chips = { registered: ["Registered", "ok"], missing: ["Not registered", "warn"], unknown: ["Unknown", ""], checking: ["Checking", ""] } as const;
  const texts = { registered: TEXTS.approverRegistered, missing: "Not registered. Run the command above on that computer.", unknown: "Could not read that computer's approver list.", checking: "Checking…" };
  return (
    <>
      <div class="panel">
        <header class="row"><h3>{TEXTS.approverTitle}</h3> <Chip tone="ok"><Check size={12} /> Key ready</Chip></header>
        <p><Bolded text={TEXTS.approverLead} /></p>
        <div class="setting">
          <div><strong>Public key</strong><p class="muted">{`Fingerprint ${key.fingerprint}. ${TEXTS.approverPrivate}`}</p></div>
          <button class="btn small" onClick={() => navigator.clipboard?.writeText(key.pubkey).then(markKey, () => {})}>{copiedKey ? "Copied" : "Copy key"}</button>
        </div>
        <pre class="mono select">{key.pubkey}</pre>
        <div class="setting">
          <div><strong>Name on the other computer</strong><p class="muted">Shown in that computer's list of approver keys.</p></div>
          <input maxLength={64} value={label} onInput={(e) => setLabel((e.target as HTMLInputElement).value)} aria-label="Name on the other computer" />
        </div>
        <h4>Run this once on each computer</h4>
        <div class="codebox"><pre class="mono select">{cmd}</pre><button class="btn small" onClick={() => navigator.clipboard?.writeText(cmd).then(markCmd, () => {})}>{copiedCmd ? "Copied" : "Copy command"}</button></div>
        <p class="muted">Only a person at that computer can add a key, so no other device can add one remotely. Over SSH is fine, because then it runs there.</p>
      </div>
      <div class="panel">
        <header class="row"><h3>Where this key is registered</h3> <button class="btn small" onClick={check}>Re-check</button></header>
        <p class="muted">Each computer keeps its own list of keys it accepts.</p>
        {others.length === 0 ? (
          <p>No other computer is reachable right now.</p>
        ) : (
          others.map((c) => {
            const st = regs[c.id] ?? "checking";
            return (
              <div class="setting" key={c.id}>
                <div><strong>{c.name}</strong><p class="muted">{texts[st]}</p></div>
                <Chip tone={(chips[st][1] || undefined) as any}>{chips[st][0]}</Chip>
              </div>
            );
          })
        )}
      </div>
      <div class="panel">
        <h3>On this computer</h3>
        <div class="setting">
          <div>
            <strong>{`Register on ${self?.name ?? TEXTS.thisMachine}`}</strong>
            <p class="muted">{cli ? "Adds this key to this computer's own list. Needed only if another J8 app should approve requests that arrive at this computer." : "The j8 command line tool was not found on this computer."}</p>
          </div>
          <button class="btn small" disabled={!cli || !label.trim() || registering} onClick={register}>{registering && <Spinner />} Register here</button>
        </div>
        {result && <pre class={`mono result${result.ok ? "" : " failed"}`}>{result.text}</pre>}
        <div class="setting">
          <div><strong>Make a new key</strong><p class="muted">{TEXTS.approverNewKey}</p></div>
          {confirmReset ? (
            <span><button class="btn small danger" onClick={reset}>Yes, replace it</button> <button class="btn small" onClick={() => setConfirmReset(false)}>Cancel</button></span>
          ) : (
            <button class="btn small" onClick={() => setConfirmReset(true)}>Replace key</button>
          )}
        </div>
      </div>
    </>
  );
}

function Account({ list, loading }: { list: LoadResult | undefined; loading: boolean }) {
  const self = list?.devices.find((c) => c.isThisMachine);
  const owner = self?.info?.owner;
  const caller = self?.info?.caller;
  const [open, setOpen] = useState(false);
  return (
    <section class="panel">
      <h2>Account</h2>
      <div class="setting">
        <div>
          <strong>Signed in as</strong>
          <p class="muted">
            {owner ? `${TEXTS.thisMachineCap} is ${self!.name}. Your other computers must be signed in as the same account to talk to it.` : loading ? "Looking…" : `J8 is not answering on ${TEXTS.thisMachine}, so it cannot tell who you are signed in as yet.`}
          </p>
        </div>
        <span>{owner ? String(owner) : loading ? "" : "Unknown"}</span>
      </div>
      {caller && self && caller !== self.name && (
        <div class="setting"><div><strong>Name your other computers see</strong><p class="muted">Shown in their lists of who asked.</p></div><span>{String(caller)}</span></div>
      )}
      <button class="disclosure" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDown size={15} /> : <ChevronRight size={15} />} Approver key
      </button>
      <p class="muted">{`The key that lets ${TEXTS.thisMachine} approve requests that arrive at your other computers.`}</p>
      {open && <ApproverPanels list={list} />}
    </section>
  );
}

function StreamingRow() {
  const { toast } = useApp();
  const [st, setSt] = useState<any>(null);
  const [enabling, setEnabling] = useState(false);
  const [fail, setFail] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const read = () =>
    invoke<any>("stream_setup_status").then(setSt, (e) => setSt({ os: OS, state: "unsupported", address: null, holders: [], message: toApiError(e).message }));
  useEffect(() => {
    void read();
    const f = () => !enabling && void read();
    window.addEventListener("focus", f);
    return () => window.removeEventListener("focus", f);
  }, [enabling]);
  const enable = async () => {
    setFail(null);
    setNote(null);
    setEnabling(true);
    try {
      const r: any = await invoke("stream_setup_enable");
      if (r?.status) setSt(r.status);
      if (r?.ok) {
        setNote(typeof r.note === "string" ? r.note : null);
        toast("Streaming is on");
      } else setFail(r?.message || "Streaming could not be turned on.");
    } catch (e) {
      const a = toApiError(e);
      if (a.code !== "cancelled") setFail(a.message);
    }
    setEnabling(false);
    void read();
  };
  let desc: preact.ComponentChildren, chip: preact.ComponentChildren = null, action: preact.ComponentChildren = null;
  const holders: any[] = Array.isArray(st?.holders) ? st.holders : [];
  const check = <button class="btn small" onClick={() => void read()}>Check again</button>;
  const enableBtn = (t: string) => <button class="btn small primary" onClick={enable}>{t}</button>;
  const notEnabled = OS === "windows"
    ? "Lets your other computers stream this one over your home network. J8 sets your network to Private, lets J8 through the Windows firewall on your home network only, and installs V8 Edavid Ariz. Windows will ask you to allow this once."
    : "Lets your other computers stream this one over your home network. J8 installs V8 Edavid Ariz for your account. If this computer has a firewall, you may be asked for your password once.";
  if (enabling) [desc, chip] = ["Setting up streaming. This can take a minute.", <Chip><Spinner size={12} /> Working</Chip>];
  else if (!st) [desc, chip] = ["Checking this computer.", <Chip>Checking</Chip>];
  else
    switch (st.state) {
      case "unsupported":
        [desc, chip] = [st.message || "Streaming cannot be turned on from this copy of J8 Remote.", <Chip>Not available</Chip>];
        break;
      case "needs_j8":
        [desc, chip, action] = ["J8 is not running on this computer. Open J8, then check again.", <Chip>Not enabled</Chip>, check];
        break;
      case "enabled":
        desc = <>{`Your other computers can stream this one over your home network${st.address ? ` (${st.address})` : ""}.`}{note && <><br /><span class="mono">{note}</span></>}</>;
        chip = <Chip tone="ok">Enabled</Chip>;
        break;
      case "other":
        [desc, chip] = ["Streaming is already set up another way on this computer. J8 Remote leaves it as it is.", <Chip>Set up</Chip>];
        break;
      default:
        if (fail) [desc, chip, action] = [fail, <Chip tone="danger">Failed</Chip>, holders.length ? check : enableBtn("Try again")];
        else if (holders.length)
          [desc, chip, action] = [`Another program is using a port streaming needs: ${holders.map((h) => `${h.process} (port ${h.port})`).join(", ")}. Close it, then check again. J8 does not close other programs.`, <Chip>Not enabled</Chip>, check];
        else if (st.state === "stopped") [desc, chip, action] = ["Streaming is set up but not running on this computer. Enabling it again starts it.", <Chip>Not running</Chip>, enableBtn("Enable streaming")];
        else [desc, chip, action] = [notEnabled, <Chip>Not enabled</Chip>, enableBtn("Enable streaming")];
    }
  return (
    <div class="setting">
      <div><strong>Streaming</strong><p class="muted">{desc}</p></div>
      <span>{chip} {action}</span>
    </div>
  );
}

function MacRows() {
  const { toast } = useApp();
  const [mic, setMic] = useState("unknown");
  const [asking, setAsking] = useState(false);
  const [asked, setAsked] = useState(readKey(KEYS.localNetworkAsked) === "1");
  const read = () => invoke<string>("microphone_status").then((v) => setMic(String(v)), () => setMic("unknown"));
  useEffect(() => {
    void read();
    const t = setInterval(read, 2500);
    window.addEventListener("focus", read);
    return () => (clearInterval(t), window.removeEventListener("focus", read));
  }, []);
  return (
    <>
      <div class="setting">
        <div>
          <strong>Microphone</strong>
          <p class="muted">{mic === "denied" ? TEXTS.allowDenied("J8 Remote") : "Only asked when you turn the microphone on in the stream controls. You can allow it ahead of time here."}</p>
        </div>
        <span>
          <Chip tone={mic === "granted" ? "ok" : undefined}>{mic === "granted" ? <><Check size={12} /> Allowed</> : mic === "denied" ? "Not allowed" : "Not asked yet"}</Chip>{" "}
          {mic === "denied" ? (
            <button class="btn small" onClick={() => invoke("open_privacy_pane", { pane: "microphone" }).catch((e) => toast(toApiError(e).message, "danger"))}>Open System Settings</button>
          ) : mic !== "granted" ? (
            <button class="btn small" disabled={asking} onClick={async () => {
              setAsking(true);
              await invoke("microphone_request").catch((e) => toast(toApiError(e).message, "danger"));
              setAsking(false);
              void read();
            }}>{asking && <Spinner />} Allow</button>
          ) : null}
        </span>
      </div>
      <div class="setting">
        <div>
          <strong>Local network</strong>
          <p class="muted">macOS asks before an app can reach other computers on your network. J8 Remote needs this to find and stream them. macOS does not let apps read the answer, so there is no status here.</p>
        </div>
        <span>
          {asked && <><Chip>Asked</Chip> <button class="btn small" onClick={() => invoke("open_privacy_pane", { pane: "local network" }).catch((e) => toast(toApiError(e).message, "danger"))}>Open System Settings</button></>}{" "}
          <button class="btn small" onClick={() => {
            writeKey(KEYS.localNetworkAsked, "1");
            setAsked(true);
            invoke("local_network_request").catch((e) => toast(toApiError(e).message, "danger"));
          }}>{asked ? "Ask again" : "Allow"}</button>
        </span>
      </div>
    </>
  );
}

function ThisComputer() {
  const { toast } = useApp();
  const [login, setLogin] = useState<boolean | null>(null);
  useEffect(() => {
    invoke<boolean>("login_item_status").then((v) => setLogin(v === true), () => setLogin(false));
  }, []);
  return (
    <section class="panel">
      <h2>{TEXTS.thisMachineCap}</h2>
      <div class="setting">
        <div><strong>Open at login</strong><p class="muted">{TEXTS.startAtLoginDesc}</p></div>
        <Switch label="Open J8 Remote at login" on={login === true} disabled={login === null} onChange={async (v) => {
          setLogin(v);
          try {
            await invoke("login_item_set_enabled", { on: v });
          } catch (e) {
            setLogin(!v);
            toast(`Could not change open at login: ${toApiError(e).message}`, "danger");
          }
        }} />
      </div>
      {OS !== "macos" && <StreamingRow />}
      {OS === "macos" && <MacRows />}
    </section>
  );
}

function About() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    windowApi().then((w) => w.appVersion()).then((v) => setVersion(typeof v === "string" && v ? v : "0.1.0"), () => setVersion("0.1.0"));
  }, []);
  return (
    <section class="panel about">
      <div class="logo big" aria-label="J8">J<b>8</b></div>
      <div>
        <strong>{`J8 Remote ${version ?? ""}`}</strong>
        <p>Dirure your computers, send files and clipboard, and approve requests.</p>
        <button class="btn small" onClick={() => onboardingOpen.set(true)}>Show the welcome again</button>
      </div>
    </section>
  );
}

function Viewer() {
  const { toast } = useApp();
  const [env, setEnv] = useState<any>(null);
  const [field, setField] = useState("");
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    invoke<any>("stream_env").then((e) => (setEnv(e), setField(e?.configured ?? "")), () => setEnv(null));
  }, []);
  const save = async (p: string) => {
    setSaving(true);
    try {
      const e: any = await invoke("stream_set_client", { path: p });
      setEnv(e);
      setField(e?.configured ?? "");
      toast(p ? "J8 Remote will use that viewer." : "Back to the automatic search.");
    } catch (e) {
      toast(toApiError(e).message, "danger");
    }
    setSaving(false);
  };
  const installed = env?.installed === true;
  return (
    <section class="panel">
      <h2>Dirure viewer</h2>
      {installed ? (
        <><header class="row"><strong>The stream viewer is installed</strong> <Chip tone="ok">Ready</Chip></header><p class="muted">{`Using ${env.path}.`}</p></>
      ) : (
        <><strong>The stream viewer is not part of this build yet</strong><p class="muted">J8 Remote looks for j8-stream-view inside the app (Contents/Helpers).{env?.can_configure ? " A path can be set below." : ""}</p></>
      )}
      {env?.can_configure === true && (
        <div class="row">
          <input class="mono" aria-label="Dirure viewer path" placeholder="/path/to/j8-stream-view (optional)" value={field} onInput={(e) => setField((e.target as HTMLInputElement).value)} />
          <button class="btn small" disabled={saving || field.trim() === (env.configured ?? "")} onClick={() => save(field.trim())}>Use this path</button>
          {env.configured && <button class="btn small" onClick={() => save("")}>Reset</button>}
        </div>
      )}
    </section>
  );
}

function Entry({ e }: { e: NoticeEntry }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState<string | null>(null);
  const toggle = () => {
    setOpen(!open);
    if (text === null) licenseText(e).then(setText, () => setText("The license text could not be loaded."));
  };
  return (
    <div class="notice">
      <button class="disclosure" aria-expanded={open} onClick={toggle}>
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />} <strong>{e.name}</strong> {e.version} <Chip>{e.license}</Chip> <span class="muted">{e.role}</span>
      </button>
      {open && (
        <div class="notice-body">
          {e.offer && <p>{e.offer} <button class="link" onClick={() => openUrl(STREAM_SOURCE_URL)}>Source and notices</button></p>}
          <p>{`${e.integration}. Obligations: ${e.obligation || "none"}.`}</p>
          <p><button class="link" onClick={() => openUrl(e.source)}>Source code</button> <span class="mono">{e.source}</span></p>
          <pre class="mono select licence">{text ?? "Loading…"}</pre>
        </div>
      )}
    </div>
  );
}

function Licences() {
  const groups: string[] = [];
  for (const e of ENTRIES) if (!groups.includes(e.group)) groups.push(e.group);
  return (
    <section class="panel">
      <header class="row"><h2>Open-source licenses</h2> <button class="btn small" onClick={() => openUrl(SOURCE_URL)}>Source code</button></header>
      <p>
        J8 Remote is built on open-source software. Each program keeps its own license; the full texts are below. The streaming parts are GPL-3.0 programs that J8 Remote starts as separate processes. Source for any version J8 distributes: <span class="mono">{SOURCE_URL}</span> (placeholder until the repository is public).
      </p>
      <details>
        <summary>Where each part is used</summary>
        {AREAS.map((a) => (
          <p key={a.area}><strong>{a.area}</strong>{`: ${a.parts} (${a.how}${/^(\*\*)?Yes/.test(a.gpl) ? ", GPL source published" : ""})`}</p>
        ))}
      </details>
      {groups.map((g) => (
        <div key={g}>
          <h3>{g}</h3>
          {ENTRIES.filter((e) => e.group === g).map((e) => <Entry key={e.id} e={e} />)}
        </div>
      ))}
    </section>
  );
}

export function SettingsScreen() {
  const d = useKey<LoadResult>("devices");
  const { pref, setPref } = useTheme();
  return (
    <section class="screen settings">
      <PageHeader title="Settings" subtitle="Your account, how it looks, and this computer." />
      <Account list={d.data} loading={d.loading} />
      <section class="panel">
        <h2>Appearance</h2>
        <div class="setting">
          <div><strong>Theme</strong><p class="muted">System follows your computer's light or dark setting.</p></div>
          <div class="seg">
            {(["light", "dark", "system"] as const).map((t) => (
              <button key={t} aria-pressed={pref === t} onClick={() => setPref(t)}>{t[0].toUpperCase() + t.slice(1)}</button>
            ))}
          </div>
        </div>
      </section>
      <ThisComputer />
      <About />
      <Viewer />
      <Licences />
    </section>
  );
}
