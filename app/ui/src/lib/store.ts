// The polling store: one entry per key, one running load per key, timers only while watched.
export interface Entry<T> { data?: T; error?: unknown; loading: boolean; at: number }

interface Slot<T> {
  entry: Entry<T>;
  loader: (early: (v: T) => void) => Promise<T>;
  period: number;
  running?: Promise<T>;
  watchers: Set<() => void>;
  timer?: ReturnType<typeof setInterval>;
}

export class PollingStore {
  private slots = new Map<string, Slot<any>>();
  now: () => number = () => Date.now();

  /** A loader may hand over an early value before it ends; it shows only while there is no data yet. */
  define<T>(key: string, loader: (early: (v: T) => void) => Promise<T>, period: number): void {
    this.slots.set(key, { entry: { loading: true, at: 0 }, loader, period, watchers: new Set() });
  }
  get<T>(key: string): Entry<T> {
    return this.slot<T>(key).entry;
  }
  private slot<T>(key: string): Slot<T> {
    const s = this.slots.get(key);
    if (!s) throw new Error(`no store key ${key}`);
    return s;
  }
  load<T>(key: string): Promise<T> {
    const s = this.slot<T>(key);
    if (s.running) return s.running;
    const run = (async () => {
      try {
        const data = await s.loader((v) => {
          if (s.entry.data !== undefined) return;
          s.entry = { ...s.entry, data: v };
          for (const w of [...s.watchers]) w();
        });
        s.entry = { data, loading: false, at: this.now() };
        return data;
      } catch (error) {
        s.entry = { data: s.entry.data, error, loading: false, at: this.now() };
        throw error;
      } finally {
        s.running = undefined;
        for (const w of [...s.watchers]) w();
      }
    })();
    s.running = run;
    return run;
  }
  private quietLoad(key: string): void {
    this.load(key).catch(() => {});
  }
  watch(key: string, fn: () => void): () => void {
    const s = this.slot(key);
    s.watchers.add(fn);
    if (s.watchers.size === 1) {
      if (this.now() - s.entry.at > s.period / 2 || s.entry.at === 0) this.quietLoad(key);
      s.timer = setInterval(() => this.quietLoad(key), s.period);
    }
    return () => {
      if (!s.watchers.delete(fn)) return;
      if (s.watchers.size === 0 && s.timer !== undefined) {
        clearInterval(s.timer);
        s.timer = undefined;
      }
    };
  }
}

/** A value that tells its watchers when it changes. */
export class Signal<T> {
  private fns = new Set<(v: T) => void>();
  constructor(private v: T) {}
  get value(): T {
    return this.v;
  }
  set(v: T): void {
    this.v = v;
    for (const f of [...this.fns]) f(v);
  }
  watch(fn: (v: T) => void): () => void {
    this.fns.add(fn);
    return () => this.fns.delete(fn);
  }
}
