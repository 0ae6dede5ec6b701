import { describe, expect, test } from "vitest";
import { render } from "preact";
import { installStub } from "../src/bridge-stub";
import { AppProvider } from "../src/app";
import { SignInScreen } from "../src/screens/SignIn";

const settle = () => new Promise((r) => setTimeout(r, 30));

describe("the sign-in screen", () => {
  test("an earlier sign-in run that fails late cannot take the screen from the newer run", async () => {
    const stub = installStub();
    let fail!: (e: Error) => void;
    stub.on("login_start", () => new Promise((_, reject) => (fail = reject)));
    stub.on("login_cancel", null);
    stub.on("account_call", { status: 200, json: { device_status: "signed_out" } });
    const root = document.createElement("div");
    document.body.appendChild(root);
    render(<AppProvider><SignInScreen /></AppProvider>, root);
    await settle();
    const email = root.querySelector("input[type=email]") as HTMLInputElement;
    email.value = "ana@example.com";
    email.dispatchEvent(new Event("input", { bubbles: true }));
    await settle();
    (root.querySelector("form") as HTMLFormElement).dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await settle();
    expect(root.textContent).toContain("Sending…");
    // The code step never came; a new run starts, then the old one fails.
    stub.on("login_start", () => new Promise(() => {}));
    const s = (root.querySelector("form") as HTMLFormElement);
    s.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await settle();
    fail(new Error("unreachable: the first run gave up"));
    await settle();
    expect(root.textContent).not.toContain("Signing in did not work");
    expect(root.textContent).toContain("Sending…");
    expect(stub.callsOf("login_start").length).toBe(2);
    render(null, root);
  });
});
