// The page around every screen: sidebar, banners, routes, dialogs, toasts and the page-wide effects.
import { useEffect, useRef, useState } from "preact/hooks";
import { Route, Router, Switch, useLocation } from "wouter-preact";
import { navigate, useHashLocation } from "wouter-preact/use-hash-location";
import { Check, Monitor, Settings as Gear, ShieldCheck, TriangleExclamationPoint, Laptop } from "lucide-preact";
import { invoke, listen } from "../bridge";
import { AppProvider, gate, onboardingOpen, store, ThemeProvider, useApp, useKey, useSignal } from "../app";
import { dragWindow, Spinner } from "../ui/common";
import { LoadResult } from "../model/computers";
import { actionText, Approval } from "../model/approvals";
import { Hosting, StreamerNotifier, stopHostStream, streamingText, trayText } from "../model/hosting";
import { deepLinkTarget } from "../model/deeplink";
import { startStreamListeners } from "../model/stream";
import { notify } from "../native/lazy";
import { startGate } from "./SignIn";
import { SignInScreen } from "./SignIn";
import { ComputersScreen, Onboarding } from "./Computers";
import { ComputerPage } from "./ComputerPage";
import { ApprovalsScreen } from "./Approvals";
import { SettingsScreen } from "./Settings";
import { DialogHost } from "./Dialogs";
import { StreamDock } from "./Stream";
import type { Issue } from "../lib/errors";

type ApprovalsData = { items: Approval[]; issues: Issue[] };

function Brand() {
  return (
    <div class="brand" onMouseDown={dragWindow}>
      <span class="logo" aria-label="J8">
        J<b>8</b>
      </span>
      <span class="word">Remote</span>
    </div>
  );
}

function Sidebar() {
  const [loc] = useLocation();
  const devices = useKey<LoadResult>("devices");
  const approvals = useKey<ApprovalsData>("approvals");
  const list = devices.data?.devices;
  const online = list?.filter((c) => c.online).length ?? 0;
  const waiting = approvals.data?.items.length ?? 0;
  const status = !list ? "Looking for your computers" : list.length === 0 ? "No computers found" : `${online} of ${list.length} computer${list.length === 1 ? "" : "s"} online`;
  return (
    <nav class="sidebar" aria-label="Primary">
      <Brand />
      <a href="#/" class={loc === "/" ? "active" : ""} aria-current={loc === "/" ? "page" : undefined}>
        <Laptop size={16} /> Computers
      </a>
      <a href="#/approvals" class={loc === "/approvals" ? "active" : ""} aria-current={loc === "/approvals" ? "page" : undefined}>
        <ShieldCheck size={16} /> Approvals
        {waiting > 0 && (
          <span class="badge" aria-label={`${waiting} waiting for you`}>
            {waiting}
          </span>
        )}
      </a>
      <div class="grow" />
      <a href="#/settings" class={loc === "/settings" ? "active" : ""}>
        <Gear size={16} /> Settings
      </a>
      <div class="net" title="Computers reachable on your private network">
        <span class={`dot${online > 0 ? " on" : ""}`} /> {status}
      </div>
    </nav>
  );
}

function StreamingBanner() {
  const hosting = useKey<Hosting | null>("hosting");
  const { toast } = useApp();
  const [busy, setBusy] = useState(false);
  if (!hosting.data?.active) return null;
  const stop = async () => {
    setBusy(true);
    try {
      toast(await stopHostStream(), "ok");
    } catch (e) {
      toast((e as Error).message, "danger");
    }
    setBusy(false);
    store.load("hosting").catch(() => {});
  };
  return (
    <div class="banner live" role="status">
      <Monitor size={16} /> <strong>{streamingText(hosting.data.names)}</strong>
      <button class="btn small" disabled={busy} onClick={stop} title="Ends the stream now. The other computer can start it again.">
        Stop
      </button>
    </div>
  );
}

/** Notifications for new approval requests, tray counts, being-streamed notices, tray and deep-link events. */
function Effects() {
  const devices = useKey<LoadResult>("devices");
  const approvals = useKey<ApprovalsData>("approvals");
  const hosting = useKey<Hosting | null>("hosting");
  const seen = useRef<Set<string> | null>(null);
  const notifier = useRef(new StreamerNotifier());

  useEffect(() => {
    const items = approvals.data?.items;
    if (!items) return;
    const first = seen.current === null;
    if (first) seen.current = new Set();
    for (const a of items) {
      if (seen.current!.has(a.uid)) continue;
      seen.current!.add(a.uid);
      if (first && Date.now() - new Date(a.created_at).getTime() > 30000) continue;
      const dn = a.deviceName || a.device;
      const body = a.redacted
        ? `${a.caller} wants to ${actionText(a)}. Answer it on ${dn}.`
        : `${a.caller} wants to ${actionText(a)}: ${a.summary || a.endpoint}`;
      notify(`Approval needed on ${dn}`, body);
    }
  }, [approvals.data]);

  useEffect(() => {
    const list = devices.data?.devices ?? [];
    invoke("tray_update", {
      online: list.filter((c) => c.online).length,
      total: list.length,
      approvals: approvals.data?.items.length ?? 0,
      streaming: trayText(hosting.data),
    }).catch(() => {});
  }, [devices.data, approvals.data, hosting.data]);

  useEffect(() => {
    const t = notifier.current.feed(hosting.data);
    if (t) notify("J8 Remote", `${t} Open J8 Remote from the tray to stop it.`);
  }, [hosting.data]);

  useEffect(() => {
    const offs = [
      listen("j8stream-open", (p) => {
        navigate("/");
        const id = deepLinkTarget(p);
        if (id === null) return;
        setTimeout(() => {
          const el = document.getElementById(`computer-${id}`);
          if (!el) return;
          el.scrollIntoView?.({ behavior: "smooth", block: "center" });
          el.dataset.highlight = "flash";
          setTimeout(() => delete el.dataset.highlight, 1800);
        }, 350);
      }),
      listen("tray-open-approvals", () => navigate("/approvals")),
      listen("tray-stop-stream", async () => {
        let text: string;
        try {
          text = await stopHostStream();
        } catch (e) {
          text = (e as Error).message;
        }
        notify("J8 Remote", text);
      }),
    ];
    return () => offs.forEach((f) => f());
  }, []);
  return null;
}

function Toasts() {
  const { toasts } = useApp();
  return (
    <div class="toasts" role="status" aria-live="polite">
      {toasts.map((t) => (
        <div class={`toast ${t.tone}`} key={t.id}>
          {t.tone === "danger" ? <TriangleExclamationPoint size={15} /> : <Check size={15} />} <span>{t.text}</span>
        </div>
      ))}
    </div>
  );
}

function Redirect() {
  useEffect(() => navigate("/", { replace: true }), []);
  return null;
}

function Routes() {
  return (
    <Switch>
      <Route path="/" component={ComputersScreen} />
      <Route path="/computers/:id/:tab?">{(p: { id: string; tab?: string }) => <ComputerPage id={decodeURIComponent(p.id)} tab={p.tab} />}</Route>
      <Route path="/approvals" component={ApprovalsScreen} />
      <Route path="/settings" component={SettingsScreen} />
      <Route>
        <Redirect />
      </Route>
    </Switch>
  );
}

function Layout() {
  const g = useSignal(gate);
  useEffect(() => {
    startStreamListeners();
    startGate();
  }, []);
  return (
    <div class="frame">
      <div class="ambient" aria-hidden="true" />
      {g === "checking" && (
        <div class="centre">
          <Spinner size={22} />
        </div>
      )}
      {g === "login" && <SignInScreen />}
      {g === "app" && (
        <>
          <Sidebar />
          <main class="main">
            <StreamingBanner />
            <Routes />
          </main>
          <StreamDock />
          <Onboarding />
        </>
      )}
      <DialogHost />
      <Toasts />
      <Effects />
    </div>
  );
}

export function Shell() {
  return (
    <Router hook={useHashLocation}>
      <ThemeProvider>
        <AppProvider>
          <Layout />
        </AppProvider>
      </ThemeProvider>
    </Router>
  );
}

export { onboardingOpen };
