// Page-wide state: the polling store, toasts, the one dialog, the theme and the gate.
import { createContext } from "preact";
import { useCallback, useContext, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { KEYS, readKey, writeKey } from "./lib/storage";
import { PollingStore, Signal } from "./lib/store";
import { OS } from "./lib/platform";
import { listDevices, LoadResult } from "./model/computers";
import { listApprovals } from "./model/approvals";
import { hostStreaming, Hosting } from "./model/hosting";
import { windowApi } from "./native/lazy";
import type { Approval } from "./model/approvals";
import type { Issue } from "./lib/errors";

export const store = new PollingStore();
store.define<LoadResult>("devices", listDevices, 8000);
store.define<{ items: Approval[]; issues: Issue[] }>("approvals", listApprovals, 4000);
store.define<Hosting | null>("hosting", hostStreaming, 6000);

export function useKey<T>(key: string): { data?: T; error?: unknown; loading: boolean; reload: () => void } {
  const [, tick] = useState(0);
  const e = store.get<T>(key);
  const drawn = useRef(e);
  drawn.current = e;
  useEffect(() => {
    const off = store.watch(key, () => tick((n) => n + 1));
    // A load that ended between drawing and subscribing would be missed until the next one.
    if (store.get(key) !== drawn.current) tick((n) => n + 1);
    return off;
  }, [key]);
  return { data: e.data, error: e.error, loading: e.loading && e.data === undefined, reload: () => void store.load(key).catch(() => {}) };
}

export function useSignal<T>(s: Signal<T>): T {
  const [v, setV] = useState(s.value);
  useEffect(() => {
    setV(s.value);
    return s.watch(setV);
  }, [s]);
  return v;
}

export function useNow(period: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), period);
    return () => clearInterval(t);
  }, [period]);
  return now;
}

// ---- toasts and the dialog ----
export interface Toast { id: number; text: string; tone: "ok" | "danger" }
export interface Dialog { kind: "add" | "clipboard" | "screenshot"; device?: string }
interface AppCtx {
  toasts: Toast[];
  toast: (text: string, tone?: "ok" | "danger") => void;
  dialog: Dialog | null;
  openDialog: (d: Dialog) => void;
  closeDialog: () => void;
}
const Ctx = createContext<AppCtx>(null as unknown as AppCtx);
export const useApp = () => useContext(Ctx);

export function AppProvider({ children }: { children: preact.ComponentChildren }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const counter = useRef(0);
  const toast = useCallback((text: string, tone: "ok" | "danger" = "ok") => {
    const id = ++counter.current;
    setToasts((t) => [...t.slice(-3), { id, text, tone }]);
    setTimeout(() => setToasts((t) => t.filter((x) => x.id !== id)), tone === "danger" ? 6500 : 4200);
  }, []);
  const closeDialog = useCallback(() => setDialog(null), []);
  const value = useMemo(() => ({ toasts, toast, dialog, openDialog: setDialog, closeDialog }), [toasts, toast, dialog, closeDialog]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

// ---- theme ----
export type ThemePref = "light" | "dark" | "system";
export const readThemePref = (): ThemePref => {
  const t = readKey(KEYS.theme);
  return t === "light" || t === "dark" ? t : "system";
};
const prefersDark = () => {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
};
interface ThemeCtx { pref: ThemePref; resolved: "light" | "dark"; setPref: (p: ThemePref) => void }
const TCtx = createContext<ThemeCtx>({ pref: "system", resolved: "light", setPref: () => {} });
export const useTheme = () => useContext(TCtx);

export function ThemeProvider({ children }: { children: preact.ComponentChildren }) {
  const [pref, setPrefState] = useState<ThemePref>(readThemePref);
  const [dark, setDark] = useState(prefersDark);
  useEffect(() => {
    let mq: MediaQueryList | null = null;
    try {
      mq = window.matchMedia("(prefers-color-scheme: dark)");
    } catch {
      return;
    }
    const on = () => setDark(mq!.matches);
    mq.addEventListener?.("change", on);
    return () => mq!.removeEventListener?.("change", on);
  }, []);
  const resolved = pref === "system" ? (dark ? "dark" : "light") : pref;
  useEffect(() => {
    document.documentElement.dataset.theme = resolved;
  }, [resolved]);
  useEffect(() => {
    if (OS === "macos") return;
    windowApi()
      .then((w) => w.setTheme(pref === "system" ? null : pref))
      .catch(() => {});
  }, [pref]);
  const setPref = (p: ThemePref) => {
    writeKey(KEYS.theme, p);
    setPrefState(p);
  };
  return <TCtx.Provider value={{ pref, resolved, setPref }}>{children}</TCtx.Provider>;
}

// ---- the sign-in gate and the onboarding flag ----
export const gate = new Signal<"checking" | "login" | "app">("checking");
export const onboardingOpen = new Signal<boolean>(false);
