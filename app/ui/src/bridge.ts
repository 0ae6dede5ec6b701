// The page's one road to native code. Page → native through the script
// message handler "j8"; native → page through window.__j8_native.
type Json = unknown;

export interface NativeHost {
  postMessage(msg: { cmd: string; args: Record<string, unknown> }): Promise<Json>;
}

export interface Channel<T = Json> {
  readonly channel: number;
  onmessage: (msg: T) => void;
}

interface ChannelState {
  next: number;
  held: Map<number, Json>;
  ch: Channel<any>;
}

const channels = new Map<number, ChannelState>();
const listeners = new Map<string, Set<(payload: Json) => void>>();
let nextChannelId = 1;
let host: NativeHost | null = null;

function nativeHost(): NativeHost | null {
  if (host) return host;
  const w = window as any;
  const h = w?.webkit?.messageHandlers?.j8;
  return h && typeof h.postMessage === "function" ? h : null;
}

/** True when the page runs inside the app (its script bridge is present). */
export function inApp(): boolean {
  return nativeHost() !== null;
}

/** Replaces the native host (the test stub). */
export function setHost(h: NativeHost | null): void {
  host = h;
  installReceiver();
}

// Channels travel as {channel: id}; the native side only sees the number.
function wireArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) {
    if (v && typeof v === "object" && (v as any).__j8channel === true) out[k] = { channel: (v as Channel).channel };
    else if (v !== undefined) out[k] = v;
  }
  return out;
}

/** Invokes one app command; rejects with an Error whose message is the failure text. */
export async function invoke<T = Json>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = nativeHost();
  if (!h) throw new Error("unreachable: J8 Remote's bridge is not available");
  try {
    return (await h.postMessage({ cmd, args: wireArgs(args) })) as T;
  } catch (e) {
    if (e instanceof Error) throw e;
    throw new Error(typeof e === "string" ? e : JSON.stringify(e));
  }
}

/** A new channel; its messages reach onmessage strictly in index order. */
export function channel<T = Json>(onmessage: (msg: T) => void = () => {}): Channel<T> {
  installReceiver();
  const id = nextChannelId++;
  const ch = { channel: id, onmessage, __j8channel: true } as Channel<T> & { __j8channel: true };
  channels.set(id, { next: 0, held: new Map(), ch });
  return ch;
}

/** Forgets a channel (late messages for it are dropped). */
export function closeChannel(ch: Channel<any>): void {
  channels.delete(ch.channel);
}

function deliver(id: number, index: number, msg: Json): void {
  const st = channels.get(id);
  if (!st || !Number.isInteger(index) || index < st.next) return;
  st.held.set(index, msg);
  while (st.held.has(st.next)) {
    const m = st.held.get(st.next);
    st.held.delete(st.next);
    st.next++;
    try {
      st.ch.onmessage(m);
    } catch (e) {
      console.error(e);
    }
  }
}

// A run of messages first, first + 1, ... in one call from the shell.
function deliverAll(id: number, first: number, msgs: Json): void {
  if (!Array.isArray(msgs) || !Number.isInteger(first)) return;
  msgs.forEach((m, i) => deliver(id, first + i, m));
}

function emit(name: string, payload: Json): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

/** Subscribes to an app event; yields the function that ends the subscription. */
export function listen<T = Json>(event: string, fn: (payload: T) => void): () => void {
  installReceiver();
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const f = fn as (p: Json) => void;
  set.add(f);
  return () => {
    set!.delete(f);
  };
}

let installed = false;
function installReceiver(): void {
  if (installed || typeof window === "undefined") return;
  installed = true;
  const w = window as any;
  // Frozen so that nothing on the page can swap the receiver out.
  Object.defineProperty(w, "__j8_native", {
    value: Object.freeze({ channel: deliver, channels: deliverAll, event: emit }),
    writable: false,
    configurable: false,
  });
}

installReceiver();
