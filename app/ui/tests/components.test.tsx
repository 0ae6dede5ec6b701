import { describe, expect, test, vi } from "vitest";
import { render } from "preact";
import { Modal } from "../src/ui/common";
import { store, useKey } from "../src/app";

describe("the dialog frame", () => {
  test("a new close action keeps the focus where the person put it; Escape and the backdrop close", async () => {
    const root = document.createElement("div");
    document.body.appendChild(root);
    const first = vi.fn();
    const draw = (onClose: () => void) =>
      render(<Modal title="Your home" onClose={onClose}><input id="code" /></Modal>, root);
    draw(first);
    const settle = () => new Promise((r) => setTimeout(r, 40));
    await settle();
    expect(document.activeElement?.getAttribute("role")).toBe("dialog");
    const input = document.getElementById("code") as HTMLInputElement;
    input.focus();
    const second = vi.fn();
    draw(second);
    await settle();
    expect(document.activeElement).toBe(input);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    (root.querySelector(".backdrop") as HTMLElement).dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([0, 2]);
    render(null, root);
  });
});

describe("screens reading the store", () => {
  test("a load that ends between drawing and subscribing still shows", async () => {
    store.define("race", async () => "fresh", 60000);
    function Shows() {
      const k = useKey<string>("race");
      return <p>{k.data ?? "Loading…"}</p>;
    }
    const root = document.createElement("div");
    render(<Shows />, root);
    expect(root.textContent).toBe("Loading…");
    await store.load("race");
    await new Promise((r) => setTimeout(r, 60));
    expect(root.textContent).toBe("fresh");
    render(null, root);
  });
});
