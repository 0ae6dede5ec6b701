// Test stub of the native host: records every call and plays scripted answers.
import { setHost } from "./bridge";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);
export interface Call { cmd: string; args: Record<string, unknown> }

export class StubHost {
  calls: Call[] = [];
  private answers = new Map<string, Answer[]>();
  private fallback = new Map<string, Answer>();

  /** Every call of cmd answers this (a function gets the args; a thrown Error rejects). */
  on(cmd: string, answer: Answer): this {
    this.fallback.set(cmd, answer);
    return this;
  }
  /** The next call of cmd answers this, once. */
  once(cmd: string, answer: Answer): this {
    const q = this.answers.get(cmd) ?? [];
    q.push(answer);
    this.answers.set(cmd, q);
    return this;
  }
  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw new Error(text);
    });
  }
  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
  async postMessage(msg: { cmd: string; args: Record<string, unknown> }): Promise<unknown> {
    this.calls.push(msg);
    const q = this.answers.get(msg.cmd);
    const a = q && q.length ? q.shift() : this.fallback.has(msg.cmd) ? this.fallback.get(msg.cmd) : undefined;
    if (a === undefined && !(q || this.fallback.has(msg.cmd))) throw new Error(`unsupported: ${msg.cmd} is not scripted`);
    return typeof a === "function" ? await (a as (x: Record<string, unknown>) => unknown)(msg.args) : a;
  }
}

export function installStub(): StubHost {
  const s = new StubHost();
  setHost(s);
  return s;
}

/** Plays a native → page channel message. */
export function sendChannel(id: number, index: number, msg: unknown): void {
  (window as any).__j8_native.channel(id, index, msg);
}
/** Plays a run of native → page channel messages, as the shell sends a busy socket's frames. */
export function sendChannels(id: number, first: number, msgs: unknown[]): void {
  (window as any).__j8_native.channels(id, first, msgs);
}
export function sendEvent(name: string, payload: unknown): void {
  (window as any).__j8_native.event(name, payload);
}
