// The terminal widget wired to a shell on the other computer (a chunk of its own).
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "preact/hooks";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { useTheme } from "../app";
import { describeError, ErrorDescription } from "../lib/errors";
import { OS } from "../lib/platform";
import { Computer } from "../model/computers";
import { openTerminal, TerminalSession } from "../model/terminal";
import { openUrl } from "../native/lazy";
import { Spinner } from "../ui/common";

export type TerminalStatus = "connecting" | "waiting" | "live" | "closed" | "error";

const DARK = {
  background: "#00000000", foreground: "#e6e6e9", cursor: "#FF6A00", selectionBackground: "#ff6a0055",
  black: "#1b1d23", red: "#ff6b6b", green: "#5fd38d", yellow: "#f2c94c", blue: "#6ea8fe", magenta: "#c792ea", cyan: "#5ccfe6", white: "#d0d3da",
  brightBlack: "#6b7080", brightRed: "#ff8787", brightGreen: "#7ee2a8", brightYellow: "#ffd866", brightBlue: "#8fbfff", brightMagenta: "#d7a9f5", brightCyan: "#8be9fd", brightWhite: "#ffffff",
};
const LIGHT = {
  background: "#ffffff00", foreground: "#1f2328", cursor: "#FF6A00", selectionBackground: "#ff6a0040",
  black: "#24292f", red: "#cf222e", green: "#116329", yellow: "#7d4e00", blue: "#0550ae", magenta: "#8250df", cyan: "#1b7c83", white: "#6e7781",
  brightBlack: "#57606a", brightRed: "#a40e26", brightGreen: "#1a7f37", brightYellow: "#633c01", brightBlue: "#218bff", brightMagenta: "#a475f9", brightCyan: "#3192aa", brightWhite: "#8c959f",
};

/** Whether a key is the copy or paste chord this page handles itself (not on macOS). */
export function clipboardChord(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey" | "type">): "copy" | "paste" | null {
  if (OS === "macos" || e.type !== "keydown" || e.altKey || e.metaKey) return null;
  const k = e.key.toLowerCase();
  if ((e.ctrlKey && e.shiftKey && k === "c") || (e.ctrlKey && !e.shiftKey && k === "insert")) return "copy";
  if ((e.ctrlKey && e.shiftKey && k === "v") || (e.shiftKey && !e.ctrlKey && k === "insert")) return "paste";
  return null;
}

export default function TerminalView({ c, onStatus }: { c: Computer; onStatus: (s: { status: TerminalStatus; detail?: string }) => void }) {
  const host = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const [status, setStatus] = useState<TerminalStatus>("connecting");
  const [err, setErr] = useState<ErrorDescription | null>(null);
  const [run, setRun] = useState(0);
  const { resolved } = useTheme();

  useEffect(() => onStatus({ status, detail: err?.message }), [status, err]);
  useEffect(() => {
    if (termRef.current) termRef.current.options.theme = resolved === "dark" ? DARK : LIGHT;
  }, [resolved]);

  useEffect(() => {
    let torn = false;
    let session: TerminalSession | null = null;
    let cur: TerminalStatus = "connecting";
    const set = (s: TerminalStatus) => {
      cur = s;
      if (!torn) setStatus(s);
    };
    set("connecting");
    setErr(null);
    const term = new Terminal({
      fontFamily: '"Geist Mono Variable", "Geist Mono", ui-monospace, Menlo, monospace',
      fontSize: 13,
      lineHeight: 1.35,
      cursorBlink: true,
      cursorStyle: "bar",
      allowTransparency: true,
      scrollback: 5000,
      theme: resolved === "dark" ? DARK : LIGHT,
      // OSC 8 links open only on a click, and only through the app's guarded opener (https only).
      linkHandler: { activate: (_e, uri) => void openUrl(uri, false), allowNonHttpProtocols: false },
    });
    termRef.current = term;
    // A remote shell must never write this computer's clipboard: OSC 52 is swallowed.
    term.parser.registerOscHandler(52, () => true);
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host.current!);
    term.attachCustomKeyEventHandler((e) => {
      const chord = clipboardChord(e);
      if (chord === "copy") {
        const sel = term.getSelection();
        if (sel) navigator.clipboard?.writeText(sel).catch(() => {});
        return false;
      }
      if (chord === "paste") {
        navigator.clipboard?.readText().then((t) => t && term.paste(t)).catch(() => {});
        return false;
      }
      return true;
    });
    try {
      fit.fit();
    } catch {
      /* ignored */
    }
    const waitTimer = setTimeout(() => cur === "connecting" && set("waiting"), 2500);
    const subs: { dispose(): void }[] = [];
    let observer: ResizeObserver | null = null;
    openTerminal(c.id, { cols: term.cols, rows: term.rows }, {
      onData: (b) => term.write(b),
      onExit: (code) => {
        term.write(`\r\n\x1b[2m[process exited${code !== undefined ? ` with code ${code}` : ""}]\x1b[0m\r\n`);
        set("closed");
      },
      onClose: () => {
        if (!torn && (cur === "live" || cur === "connecting" || cur === "waiting")) set("closed");
      },
    }).then(
      (s) => {
        if (torn) return s.close();
        session = s;
        set("live");
        s.resize(term.cols, term.rows);
        term.focus();
        subs.push(term.onData((d) => s.send(d)));
        subs.push(term.onBinary((d) => s.send(Uint8Array.from(d, (ch) => ch.charCodeAt(0) & 0xff))));
        subs.push(term.onResize(({ cols, rows }) => s.resize(cols, rows)));
        if (typeof ResizeObserver !== "undefined") {
          observer = new ResizeObserver(() => {
            try {
              fit.fit();
            } catch {
              /* ignored */
            }
          });
          observer.observe(host.current!);
        }
      },
      (e) => {
        if (torn) return;
        setErr(describeError(e));
        set("error");
      },
    );
    return () => {
      torn = true;
      clearTimeout(waitTimer);
      subs.forEach((x) => x.dispose());
      observer?.disconnect();
      session?.close();
      term.dispose();
      termRef.current = null;
    };
  }, [c.id, run]);

  return (
    <div class="terminal-wrap">
      <div class="terminal-host" role="group" aria-label={`Terminal on ${c.name}`} ref={host} />
      {(status === "connecting" || status === "waiting") && (
        <div class="overlay">
          <Spinner size={20} /> <span>{status === "waiting" ? `Waiting for approval on ${c.name}` : `Connecting to ${c.name}`}</span>
          {status === "waiting" && <p>This computer asks before opening a terminal. Approve it from Approvals or on that computer. It times out after 120 seconds.</p>}
        </div>
      )}
      {status === "error" && err && (
        <div class="overlay solid" role="alert">
          <strong>{err.title}</strong>
          <p>{err.message}</p>
          <button class="btn" onClick={() => setRun((n) => n + 1)}>Try again</button>
        </div>
      )}
      {status === "closed" && (
        <div class="overlay bottom">
          <strong>Session ended</strong> <span>The connection to the terminal closed.</span>
          <button class="btn small" onClick={() => setRun((n) => n + 1)}>New session</button>
        </div>
      )}
    </div>
  );
}
