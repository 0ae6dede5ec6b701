import { describe, expect, test, vi } from "vitest";
import { PollingStore } from "../src/lib/store";

describe("the polling store", () => {
  test("two watchers share one timer and one running load", async () => {
    vi.useFakeTimers();
    try {
      const s = new PollingStore();
      let runs = 0;
      let release!: () => void;
      s.define("k", () => new Promise<number>((r) => { runs++; release = () => r(runs); }), 8000);
      const a = s.watch("k", () => {});
      const b = s.watch("k", () => {});
      expect(runs).toBe(1);
      const shared = [s.load("k"), s.load("k")];
      expect(runs).toBe(1);
      release();
      expect(await Promise.all(shared)).toEqual([1, 1]);
      await vi.advanceTimersByTimeAsync(8000);
      expect(runs).toBe(2);
      release();
      a();
      b();
      await vi.advanceTimersByTimeAsync(16000);
      expect(runs).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });

  test("a failure keeps the old data beside the error; an early value shows only without data", async () => {
    const s = new PollingStore();
    let step = 0;
    s.define<string>("k", async (early) => {
      step++;
      early(`early ${step}`);
      if (step === 2) throw new Error("down");
      return `done ${step}`;
    }, 1000);
    const seen: (string | undefined)[] = [];
    s.watch("k", () => seen.push(s.get<string>("k").data));
    await new Promise((r) => setTimeout(r, 0));
    await s.load("k").catch(() => {});
    const e = s.get<string>("k");
    expect([e.data, (e.error as Error).message, e.loading]).toEqual(["done 1", "down", false]);
    expect(seen).toEqual(["early 1", "done 1", "done 1"]);
  });
});
