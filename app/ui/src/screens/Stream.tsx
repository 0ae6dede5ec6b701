// Stream controls, the screen picker, the dock, the card's stream button and the pairing panel.
import { useEffect, useRef, useState } from "preact/hooks";
import { useLocation } from "wouter-preact";
import { Check, Monitor } from "lucide-preact";
import { invoke } from "../bridge";
import { useApp, useKey, useNow, useSignal } from "../app";
import { renameStreamProducts, toApiError } from "../lib/errors";
import { OS, TEXTS } from "../lib/platform";
import { callComputer, capabilities, Computer, LoadResult, pingMs, streamReason } from "../model/computers";
import {
  Display, displayDetail, displayOption, endedText, endStream, Helper, helperKey, loadDisplays, PRESETS, presetOf, sessions,
  setStreamFullscreen, setStreamQuality, shortLabel, startHelper, startStream, stopHelper, storedDisplay, storedPreset, storeDisplay,
  storePreset, streamable, switchDisplay,
} from "../model/stream";
import {
  cancelPairing, dismissPairing, isBusy, PairedDevice, pairedDevices, pairComputer, pairingState, PairingStatus, readPairingStatus,
  removePairedDevice, unpairComputer,
} from "../model/pairing";
import { Chip, Spinner, Switch } from "../ui/common";
import { InlineApproval } from "./Approvals";

function HelperLine({ h, name }: { h: Helper; name: string }) {
  switch (h.status) {
    case "reconnecting":
      return <p><Spinner />{` Connection to ${name} dropped. `}{h.kind === "voice" ? "Reconnecting, and your microphone setting stays on." : "Reconnecting; nothing is lost, new copies sync once it is back."}</p>;
    case "starting":
      return <p><Spinner />{` Starting. If ${name} asks first, approve it below.`}</p>;
    case "error":
      return <p class="warn">{h.reason ? renameStreamProducts(h.reason) : "It stopped."}</p>;
    case "ended":
      return <p>Ended.</p>;
    default:
      return <p><span class="dot on" /> On{h.kind === "clip" && h.last ? ` · ${h.last}` : ""}</p>;
  }
}

const active = (h?: Helper) => !!h && ["starting", "running", "reconnecting"].includes(h.status);

export function ScreenPicker({ c }: { c: Computer }) {
  const store = useSignal(sessions);
  const s = store.streams[c.id];
  const { toast } = useApp();
  const caps = capabilities(c);
  const reports = !c.info || caps.includes("stream_displays") || caps.includes("displays");
  const [read, setRead] = useState<{ list?: Display[]; state: "loading" | "ok" | "unavailable" | "error" }>({ state: "loading" });
  const [choice, setChoice] = useState(storedDisplay(c.id) ?? "");
  const now = useNow(4000);
  useEffect(() => {
    if (!reports || !c.online || c.daemon !== "ok") return;
    const go = () =>
      loadDisplays(c.id, 10000).then(
        (list) => setRead({ list, state: "ok" }),
        (e) => {
          const m = toApiError(e).message.toLowerCase();
          const un = ["404", "501", "unsupported", "no such endpoint", "not available"].some((w) => m.includes(w));
          setRead((r) => ({ list: r.list, state: un ? "unavailable" : "error" }));
        },
      );
    void go();
    const t = setInterval(go, 20000);
    return () => clearInterval(t);
  }, [c.id, reports, c.online, c.daemon]);
  const list = s?.displays ?? read.list;
  const opts = list ? streamable(list) : [];
  const current = s ? s.switching ?? s.display : choice;
  const reconnecting = s?.phase === "reconnecting" && !!s.reconnect?.reason;
  const disabled = reconnecting || s?.phase === "starting" || s?.displaySupported === false;
  let desc: preact.ComponentChildren;
  if (!reports || (read.state === "unavailable" && !list)) desc = `${c.name} does not report its screens yet. Update J8 there to choose one.`;
  else if (read.state === "loading" && !list) desc = <><Spinner />{` Looking at ${c.name}'s screens…`}</>;
  else if (read.state === "error" && !list) desc = `Could not read ${c.name}'s screens right now.`;
  else if (opts.length === 0) desc = `No screen to stream right now. Nobody is signed in at a desktop on ${c.name}.`;
  else if (opts.length === 1) desc = `One screen: ${displayDetail(opts[0])}.`;
  else if (reconnecting) desc = "Waiting for the connection to come back. You can pick a screen again after that.";
  else if (!s?.switching)
    desc = s?.displaySupported === false
      ? `${c.name}'s stream service cannot switch screens yet, so it always shows its default one. Update the J8 Remote host there.`
      : s ? "Pick another screen and the stream switches without closing." : "Choose what you see when the stream starts.";
  else desc = <><Spinner /> Switching screens. This takes about five seconds; the window keeps its last picture.</>;
  const pick = async (v: string) => {
    if (v === current) return;
    storeDisplay(c.id, v);
    setChoice(v);
    if (s) await switchDisplay(c.id, v).catch((e) => toast(toApiError(e).message, "danger"));
  };
  return (
    <div class="row-block">
      <h3>Screen</h3>
      <p class="muted">{desc}</p>
      {opts.length > 1 && (
        <div class="seg">
          <button disabled={disabled} aria-pressed={current === ""} title={`Let ${c.name} choose`} onClick={() => pick("")}>Default</button>
          {opts.map((d) => (
            <button key={d.stream_id} disabled={disabled} aria-pressed={current === d.stream_id} title={displayDetail(d)} onClick={() => pick(d.stream_id!)}>
              {displayOption(d, list!)}
            </button>
          ))}
        </div>
      )}
      {s?.notice && now - s.notice.at < 12000 && !reconnecting && <p class={s.notice.tone === "warn" ? "warn" : "muted"}>{s.notice.text}</p>}
    </div>
  );
}

export function StreamControls({ c, variant }: { c: Computer; variant: "inline" | "dock" }) {
  const st = useSignal(sessions);
  const pairing = useSignal(pairingState)[c.id];
  const { toast } = useApp();
  const s = st.streams[c.id];
  const voice = st.helpers[helperKey("voice", c.id)];
  const clip = st.helpers[helperKey("clip", c.id)];
  const ended = st.ended[c.id];
  const reason = streamReason(c);
  const caps = capabilities(c);
  const canVoice = caps.includes("voice");
  const canClip = caps.includes("clipboard_sync");
  const fast = s?.phase === "reconnecting" || !!s?.recoveredAt;
  const now = useNow(fast ? 1000 : 15000);
  const [rtt, setRtt] = useState<number | null>(null);
  const [preset, setPreset] = useState(storedPreset().id);
  const [step, setStep] = useState<string | null>(null);
  const [images, setImages] = useState(true);
  const [voiceStats, setVoiceStats] = useState<any>(null);
  useEffect(() => {
    if (!c.online || c.daemon !== "ok") return;
    const go = () => pingMs(c.id).then(setRtt, () => setRtt(null));
    void go();
    const t = setInterval(go, 4000);
    return () => clearInterval(t);
  }, [c.id, c.online, c.daemon]);
  useEffect(() => {
    if (voice?.status !== "running") return;
    const go = () => callComputer(c.id, "GET", "/v1/voice").then((r) => setVoiceStats(r.json), () => {});
    void go();
    const t = setInterval(go, 2000);
    return () => clearInterval(t);
  }, [voice?.status, c.id]);
  const reconnecting = s?.phase === "reconnecting";
  const withReason = reconnecting && !!s?.reconnect?.reason;
  const mins = s ? Math.floor((now - s.startedAt) / 60000) : 0;
  const chip = withReason ? <Chip tone="warn"><Spinner size={12} /> Reconnecting</Chip>
    : s?.recoveredAt && now - s.recoveredAt < 8000 ? <Chip tone="ok">Back online</Chip>
      : s ? <Chip tone="ok">{`Streaming · ${shortLabel(presetOf(s.preset))} · ${mins < 1 ? "under a minute" : `${mins} min`}`}</Chip> : <Chip>Not streaming</Chip>;
  const net = s && s.stats && s.stats.fps > 0 && !reconnecting
    ? `${s.stats.width}x${s.stats.height} · ${Math.round(s.stats.fps)} fps · ${(s.stats.bitrateKbps / 1000).toFixed(1)} Mbps · ${Math.round(s.stats.latencyMs)} ms`
    : s?.phase === "starting" ? "Connecting…" : withReason ? "Reconnecting…" : reconnecting ? "Applying your change…" : s ? "Live" : "Network";
  const micOn = active(voice) && (voice!.mode === "mic" || voice!.mode === "duplex");
  const spkOn = active(voice) && (voice!.mode === "speaker" || voice!.mode === "duplex");
  const setVoice = async (mic: boolean, spk: boolean) => {
    if (mic && !micOn && OS === "macos") {
      const m = await invoke<string>("microphone_status").catch(() => "unknown");
      if (m === "denied") {
        toast(TEXTS.allowDenied("J8 Remote"), "danger");
        invoke("open_privacy_pane", { pane: "microphone" }).catch(() => {});
        return;
      }
      if (m === "unknown") {
        try {
          await invoke("microphone_request");
        } catch (e) {
          toast(toApiError(e).message || "Could not ask for the microphone.", "danger");
          return;
        }
      }
    }
    if (!mic && !spk) return stopHelper("voice", c.id);
    await startHelper("voice", c, { mode: mic && spk ? "duplex" : mic ? "mic" : "speaker" });
  };
  const start = async () => {
    storePreset(preset);
    setStep("Starting");
    const r = await startStream(c, preset, setStep);
    setStep(null);
    toast(r.message, r.ok ? "ok" : "danger");
  };
  const choose = async (id: string) => {
    setPreset(id);
    storePreset(id);
    if (s) await setStreamQuality(c.id, id).catch((e) => toast(toApiError(e).message, "danger"));
  };
  const session = voiceStats && Array.isArray(voiceStats.sessions) ? voiceStats.sessions.find((x: any) => x.mode === voice?.mode) ?? voiceStats.sessions[0] : null;
  const vm = voiceStats?.virtual_mic;
  const showEnded = !s && ended && now - ended.at < 600000 && ended.reason !== "user";
  return (
    <section class={`panel stream-controls ${variant}`}>
      <header class="row">
        <h2>{variant === "dock" ? c.name : "Dirure controls"}</h2> {chip}
        {variant === "dock" && (
          <button class="link" onClick={() => sessions.set({ ...sessions.value, dismissed: { ...sessions.value.dismissed, [c.id]: true } })}>Hide stream controls</button>
        )}
      </header>
      <p class="muted">{net} {rtt !== null && <span title={`Round trip to ${c.name}`}>{`${rtt} ms`}</span>}</p>
      {withReason && (
        <p class="callout">
          {s!.reconnect!.reason === "host_ended" ? `${c.name} is restarting its stream service.` : `The connection to ${c.name} dropped.`}
          {" J8 keeps your window and picture and tries again on its own"}
          {s!.reconnect!.attempt > 0 ? ` (try ${s!.reconnect!.attempt}, ${Math.max(1, Math.round((now - s!.reconnect!.since) / 1000))} s so far)` : ""}.
        </p>
      )}
      {showEnded && (
        <div class="callout warn">
          {ended!.reason === "not_paired" && !(ended!.message && /different display/i.test(ended!.message)) ? TEXTS.notPaired : endedText(ended!.reason, ended!.message)}
          {ended!.reason === "not_paired" && (
            <>
              {" "}
              <button class="btn small" disabled={isBusy(c.id) || !!reason} onClick={async () => toast((await pairComputer(c, true)).message)}>
                {isBusy(c.id) && <Spinner />} {pairing?.phase === "waiting" ? `Approve on ${c.name}` : "Pair again"}
              </button>
              {pairing?.phase === "waiting" && <InlineApproval device={c.id} pattern="stream/pair" />}
            </>
          )}
        </div>
      )}
      <div class="row-block">
        <h3>Quality</h3>
        <p class="muted">{withReason ? "Waiting for the connection to come back." : reconnecting ? "Applying: the stream reconnects for a moment." : s ? "Changes apply to the running stream." : presetOf(preset).detail}</p>
        <div class="seg">
          {PRESETS.map((p) => (
            <button key={p.id} disabled={reconnecting} aria-pressed={(s?.preset ?? preset) === p.id} title={p.detail} onClick={() => choose(p.id)}>{shortLabel(p)}</button>
          ))}
        </div>
        {!s ? (
          <button class="btn primary" disabled={!!step || !!reason} title={reason ?? undefined} onClick={start}>
            {step ? <><Spinner /> {step}</> : "Dirure"}
          </button>
        ) : (
          <div class="row">
            <button class="btn" onClick={() => setStreamFullscreen(c.id, !s.settings?.fullscreen).catch((e) => toast(toApiError(e).message, "danger"))}>
              {s.settings?.fullscreen ? "Window" : "Fullscreen"}
            </button>
            <button class="btn" onClick={() => endStream(c.id)}>Stop</button>
          </div>
        )}
      </div>
      {!c.isThisMachine && <ScreenPicker c={c} />}
      <div class="row-block">
        <h3>Microphone</h3>
        <p class="muted">{canVoice ? `Apps on ${c.name} hear your microphone. It goes over your private network and nowhere else.` : `Voice needs a newer J8 on ${c.name}. Update J8 there.`}</p>
        {micOn && voice && <HelperLine h={voice} name={c.name} />}
        {micOn && vm?.state === "ready" && vm.name && <p>{`On ${c.name}, choose ${vm.name} as the input device in the app that should hear you.`}</p>}
        {micOn && vm && vm.state !== "ready" && vm.how_to_use && <p>{renameStreamProducts(String(vm.how_to_use))}</p>}
        {micOn && session && (
          <p class="muted mono">{`${typeof session.rtt_ms === "number" ? `rtt ${Math.round(session.rtt_ms)} ms · ` : ""}jitter ${Number(session.jitter_ms ?? 0).toFixed(1)} ms · lost ${session.lost ?? 0}`}</p>
        )}
        <Switch label="Microphone" on={micOn} disabled={!canVoice} onChange={(v) => setVoice(v, spkOn)} />
      </div>
      <div class="row-block">
        <h3>Speaker only</h3>
        <p class="muted">{s ? "A stream already carries the sound. Close it to listen to this computer without video." : canVoice ? `Hear ${c.name}'s sound here without opening a stream.` : `Voice needs a newer J8 on ${c.name}. Update J8 there.`}</p>
        {spkOn && !micOn && voice && <HelperLine h={voice} name={c.name} />}
        <Switch label="Speaker only" on={spkOn} disabled={!canVoice || !!s} onChange={(v) => setVoice(micOn, v)} />
      </div>
      <div class="row-block">
        <h3>Clipboard sync</h3>
        <p class="muted">{canClip ? "Copy on one computer, paste on the other, both ways while this is on. Large items are skipped, never cut." : `Clipboard sync needs a newer J8 on ${c.name}. Update J8 there.`}</p>
        {clip && <HelperLine h={clip} name={c.name} />}
        {!active(clip) && canClip && (
          <label class="check"><input type="checkbox" checked={images} onChange={(e) => setImages((e.target as HTMLInputElement).checked)} /> Include images</label>
        )}
        <Switch label="Clipboard sync" on={active(clip)} disabled={!canClip} onChange={(v) => (v ? startHelper("clip", c, { noImages: !images }) : stopHelper("clip", c.id))} />
      </div>
      {voice?.status === "starting" && <InlineApproval device={c.id} pattern="voice" />}
      {clip?.status === "starting" && <InlineApproval device={c.id} pattern="clipboard" />}
    </section>
  );
}

export function StreamDock() {
  const st = useSignal(sessions);
  const d = useKey<LoadResult>("devices");
  const [loc] = useLocation();
  const list = d.data?.devices;
  if (!list) return null;
  const shown = Object.values(st.streams).filter((s) => !st.dismissed[s.device] && !loc.startsWith(`/computers/${encodeURIComponent(s.device)}`));
  if (!shown.length) return null;
  return (
    <aside class="dock">
      {shown.map((s) => {
        const c = list.find((x) => x.id === s.device);
        return c ? <StreamControls key={c.id} c={c} variant="dock" /> : null;
      })}
    </aside>
  );
}

export function StreamButton({ c, reason }: { c: Computer; reason: string | null }) {
  const st = useSignal(sessions);
  const { toast } = useApp();
  const s = st.streams[c.id];
  const [steps, setSteps] = useState<string[] | null>(null);
  const launch = useRef(0);
  const abort = useRef<AbortController | null>(null);
  if (s)
    return (
      <div class="stream-bar">
        <Monitor size={15} /> {s.phase === "reconnecting" ? "Reconnecting" : s.phase === "starting" ? "Opening stream" : "Streaming now"}
        <button class="btn small" onClick={() => sessions.set({ ...sessions.value, dismissed: { ...sessions.value.dismissed, [c.id]: false } })}>Controls</button>
        <button class="btn small" onClick={() => endStream(c.id)}>Stop</button>
      </div>
    );
  if (steps) {
    const cur = steps[steps.length - 1] ?? "Starting";
    return (
      <div class="launch" role="status" aria-live="polite">
        <header class="row"><strong>Opening stream</strong>
          <button class="btn small" onClick={() => {
            abort.current?.abort();
            launch.current++;
            setSteps(null);
            cancelPairing(c);
          }}>Cancel</button>
        </header>
        <div class="bar"><span style={{ width: `${Math.min(88, 24 + 20 * steps.length)}%` }} /></div>
        <ul>
          {steps.slice(0, -1).slice(-2).map((t) => <li key={t}><Check size={13} /> {t}</li>)}
          <li><Spinner size={13} /> {cur}</li>
          {cur !== "Opening the stream" && <li class="muted">Opening the stream window</li>}
        </ul>
        {cur.startsWith("Waiting for approval") && <InlineApproval device={c.id} pattern="stream/pair" />}
      </div>
    );
  }
  return (
    <button class="btn primary large" disabled={!!reason} title={reason ?? `Dirure ${c.name}`} onClick={async () => {
      const mine = ++launch.current;
      const ctl = new AbortController();
      abort.current = ctl;
      setSteps([]);
      const r = await startStream(c, storedPreset().id, (t) => mine === launch.current && setSteps((x) => [...(x ?? []).filter((y) => y !== t), t]), ctl.signal);
      if (mine !== launch.current) return;
      setSteps(null);
      if (!ctl.signal.aborted) toast(r.message, r.ok ? "ok" : "danger");
    }}>
      Dirure
    </button>
  );
}

export function PairingPanel({ c }: { c: Computer }) {
  const { toast } = useApp();
  const state = useSignal(pairingState)[c.id];
  const [status, setStatus] = useState<PairingStatus | null>(null);
  const [statusErr, setStatusErr] = useState<string | null>(null);
  const [devs, setDevs] = useState<{ list?: PairedDevice[]; state: "loading" | "ok" | "unavailable" | "error" }>({ state: "loading" });
  const [confirm, setConfirm] = useState<null | { text: string; yes: string; no: string; run: () => void }>(null);
  const supports = !c.info || capabilities(c).includes("stream_pairing");
  const reason = streamReason(c);
  const busy = state?.phase === "working" || state?.phase === "waiting";
  const read = () => {
    setStatus(null);
    setStatusErr(null);
    readPairingStatus(c).then(setStatus, (e) => setStatusErr(toApiError(e).message));
    if (!supports) return setDevs({ state: "unavailable" });
    setDevs({ state: "loading" });
    pairedDevices(c).then((list) => setDevs({ list, state: "ok" }), (e) => setDevs({ state: toApiError(e).kind === "unavailable" ? "unavailable" : "error" }));
  };
  useEffect(read, [c.id]);
  useEffect(() => {
    if (state?.phase === "done") read();
  }, [state?.phase]);
  const chip = !status && !statusErr ? <Chip><Spinner size={12} /> Checking</Chip> : status?.paired ? <Chip tone="ok"><Check size={12} /> Paired</Chip> : status && !status.reachable ? <Chip tone="warn">Cannot check</Chip> : <Chip>Not paired</Chip>;
  if (!supports)
    return (
      <section class="panel">
        <header class="row"><h2>Pairing</h2> {chip}</header>
        <p>{`${c.name} runs an older J8 that cannot pair from here yet. Update J8 on it and this lights up on its own.`}</p>
      </section>
    );
  const checking = !status && !statusErr;
  const pair = async (force: boolean) => {
    const r = await pairComputer(c, force);
    if (r.code !== "cancelled") toast(r.message, r.ok ? "ok" : "danger");
  };
  const verbIng = state?.kind === "pair" ? `Pairing with ${c.name}` : state?.kind === "unpair" ? `Unpairing from ${c.name}` : `Removing ${state?.target ?? "it"}`;
  return (
    <section class="panel pairing">
      <header class="row"><h2>Pairing</h2> {chip}</header>
      <p>
        {status?.paired ? (
          <>{`${TEXTS.thisMachineCap} can open ${c.name}'s screen`}{status.name && <> as <strong>{status.name}</strong></>}.</>
        ) : (
          `Pairing lets ${TEXTS.thisMachine} see and control ${c.name}'s screen. Someone at ${c.name} approves it once, and you never see a code.`
        )}
      </p>
      {statusErr && <p class="warn">{`Could not read the pairing: ${statusErr}`}</p>}
      {status && !status.reachable && !status.paired && <p class="warn">{`${c.name}'s stream service did not answer${status.detail ? ` (${status.detail})` : ""}. Start it there, then try again.`}</p>}
      {!busy && (
        <div class="row">
          {!status?.paired ? (
            <>
              <button class="btn primary" disabled={checking || !!reason} title={reason ?? undefined} onClick={() => pair(false)}>{`Pair with ${c.name}`}</button>
              {reason && <span class="muted">{`${reason.replace(/\.$/, "")}.`}</span>}
            </>
          ) : (
            <>
              <button class="btn" disabled={!!reason} onClick={() => setConfirm({
                text: `${TEXTS.thisMachineCap} will no longer be able to open ${c.name}'s screen. ${c.name} asks its owner first.`, yes: "Unpair", no: "Keep paired",
                run: async () => {
                  const r = await unpairComputer(c);
                  toast(r.message, r.ok ? "ok" : "danger");
                },
              })}>Unpair this computer</button>
              <button class="btn" disabled={!!reason} title="Run the pairing again, for example after reinstalling the stream host" onClick={() => pair(true)}>Pair again</button>
            </>
          )}
        </div>
      )}
      {busy && (
        <div class="callout">
          {state!.phase === "working" ? (
            <><strong>{verbIng}</strong> · starting</>
          ) : (
            <><strong>{`Approve on ${c.name}`}</strong>{state!.kind === "pair" ? ` · it is asking whether ${TEXTS.thisMachine} may see its screen` : " · it is asking before it removes a pairing"}. Open J8 there, or approve below.</>
          )}
          {state!.kind !== "remove" && <> <button class="btn small" onClick={() => cancelPairing(c)}>Cancel</button></>}
          {state!.phase === "waiting" && <InlineApproval device={c.id} pattern={state!.kind === "pair" ? "stream/pair" : "stream/clients"} />}
        </div>
      )}
      {state && !busy && (state.phase === "failed" || state.kind !== "remove") && (
        <p class={state.phase === "failed" ? "warn" : ""}>
          {state.message} <button class="link" onClick={() => dismissPairing(c.id)}>Dismiss</button>
        </p>
      )}
      {confirm && (
        <div class="callout" role="alertdialog">
          <p>{confirm.text}</p>
          <button class="btn" onClick={() => (confirm.run(), setConfirm(null))}>{confirm.yes}</button> <button class="btn" onClick={() => setConfirm(null)}>{confirm.no}</button>
        </div>
      )}
      <h3>{`Paired with ${c.name}`}</h3>
      {devs.state === "loading" ? (
        <p><Spinner />{` Asking ${c.name}…`}</p>
      ) : devs.state === "unavailable" ? (
        <p class="muted">{`${c.name} does not list its paired devices yet.`}</p>
      ) : devs.state === "error" ? (
        <p class="warn">{`Could not read the list from ${c.name}. `}<button class="link" onClick={read}>Try again</button></p>
      ) : !devs.list!.length ? (
        <p class="muted">{`No device is paired with ${c.name} yet.`}</p>
      ) : (
        <ul class="paired">
          {devs.list!.map((d) => {
            const me = !!status?.name && d.name === status.name;
            return (
              <li key={d.uuid}>
                {d.name} {me && <Chip>This computer</Chip>} {d.enabled === false && <Chip>Off</Chip>}{" "}
                {me ? <span class="muted">Use Unpair above</span> : (
                  <button class="btn small" disabled={busy} onClick={() => setConfirm({
                    text: `${c.name} asks its owner first.`, yes: "Remove", no: "Keep",
                    run: async () => {
                      const r = await removePairedDevice(c, d);
                      toast(r.message, r.ok ? "ok" : "danger");
                    },
                  })}>Remove</button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {status?.fingerprint && <p class="muted">{`${TEXTS.thisMachineCap}'s pairing id starts with ${status.fingerprint} (for support).`}</p>}
    </section>
  );
}
