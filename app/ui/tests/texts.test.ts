import { describe, expect, test } from "vitest";
import { approverCommand } from "../src/screens/Settings";
import { ENTRIES, groupOf, licenseText, noticeEntry } from "../src/model/notices";
import { terminalMessage } from "../src/model/terminal";
import { connectionLead, displayLine } from "../src/screens/ComputerPage";

describe("the approver command line", () => {
  test.each([
    ['desk "main"', 'j8 approver add K --label "desk \\"main\\""'],
    ["a$b`c\\d", 'j8 approver add K --label "a\\$b\\`c\\\\d"'],
    ["", 'j8 approver add K --label "J8 app"'],
  ])("%j", (label, cmd) => expect(approverCommand("K", label)).toBe(cmd));
});

describe("notices", () => {
  test.each([["2.7", "Code adapted into J8"], ["2.1", "Streaming, computer use and network"], ["3.2", "Libraries of the app and its background service"], ["4", "Libraries of this page"], ["9", "Other"]])(
    "section %s", (s, g) => expect(groupOf(s)).toBe(g));

  test("two licences are joined by a ---- line; none points at the source", async () => {
    const two = await licenseText({ name: "x (y)", version: "1", license: "MIT, Apache-2.0", url: "https://e.invalid/x", integration: "dep", obligation: "", role: "", section: "3.1" });
    expect(two.split("\n\n----\n\n").length).toBe(2);
    expect(two).toContain("Copyright (c) the x authors");
    const none = noticeEntry({ name: "z", version: "1", license: "", url: "https://e.invalid/z", integration: "dep", obligation: "", role: "", section: "3.1" });
    expect(none.license).toBe("See source");
    expect(await licenseText(none)).toBe("The license text is published with the source at https://e.invalid/z.");
  });

  test.each([
    ["Geist and Geist Mono", "SIL OPEN FONT LICENSE Version 1.1"],
    ["Preact", "Copyright (c) 2015-present Jason Miller"],
    ["OpenSSL", "Apache License"],
    ["GTK", "GNU Lesser General Public License (LGPL-2.1+)"],
    ["wouter-preact", "unlicense.org"],
  ])("%s", async (name, words) => expect(await licenseText(ENTRIES.find((e) => e.name === name)!)).toContain(words));

  test("every listed part has a text", async () => {
    for (const e of ENTRIES) expect((await licenseText(e)).length).toBeGreaterThan(40);
  });
});

describe("terminal messages", () => {
  const run = (msg: unknown) => {
    const got: unknown[] = [];
    terminalMessage(msg, { onData: (b) => got.push(["data", new TextDecoder().decode(b)]), onExit: (c) => got.push(["exit", c]), onClose: (r) => got.push(["close", r]) });
    return got;
  };
  test.each([
    [{ kind: "binary", data: "aGk=" }, [["data", "hi"]]],
    [{ kind: "text", data: '{"type":"exit","code":0}' }, [["exit", 0]]],
    [{ kind: "text", data: '{"type":"exit"}' }, [["exit", undefined]]],
    [{ kind: "text", data: "not json" }, []],
    [{ kind: "close", reason: "idle timeout" }, [["close", "idle timeout"]]],
    [{ kind: "open" }, []],
  ])("%j", (m, want) => expect(run(m)).toEqual(want));
});

describe("computer page texts", () => {
  test.each([
    [{ name: "\\\\.\\DISPLAY1", w: 2560, h: 1440, refresh_hz: 59.95, primary: true }, true, "DISPLAY1 2560×1440 · 60 Hz (main)"],
    [{ name: "eDP-1", w: 1920, h: 1080, refresh_hz: 0, primary: true }, false, "eDP-1 1920×1080"],
  ])("display %#", (d, several, t) => expect(displayLine(d, several)).toBe(t));

  test.each([
    [{ route: "direct", isThisMachine: false, connection: "direct" }, "Connected on your home network. Streaming and files run at full speed."],
    [{ route: "direct", isThisMachine: false, connection: "unknown" }, "Online through J8. Streaming needs a home-network path, which J8 finds when this computer answers."],
    [{ route: "direct", isThisMachine: true, connection: "local" }, "This is the computer you are using."],
    [{ connection: "peer-relay" }, "Connected through one of your own computers. Traffic never touches our servers."],
    [{ connection: "satellite" }, null],
  ])("lead %#", (c, t) => expect(connectionLead(c as any)).toBe(t));
});
