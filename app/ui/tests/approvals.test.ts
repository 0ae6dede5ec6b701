import { beforeEach, describe, expect, test } from "vitest";
import { installStub, StubHost } from "../src/bridge-stub";
import { resetComputers } from "../src/model/computers";
import { Approval, countdown, decidedLog, earlierToday, listApprovals, logDecision, matchesRequest, readApprovals, REDACTED, requestText } from "../src/model/approvals";

describe("request texts", () => {
  test.each([
    ["view", "", "See the screen or clipboard"],
    ["files", "GET /v1/files/list", "Read files"],
    ["files", "  put /v1/files/upload", "Change files"],
    ["files", "DELETE /x", "Change files"],
    ["files", "PUTTING", "Read files"],
    ["run", "", "Run a command"],
    ["control", "", "Control the mouse and keyboard"],
    ["agents", "", "Run an AI agent"],
    ["admin", "", "Change security settings"],
    ["observe", "", "Do something on this computer"],
  ])("%s %j", (scope, ep, text) => expect(requestText(scope, ep)).toBe(text));
});

describe("the approvals of all computers", () => {
  let stub: StubHost;
  beforeEach(() => {
    resetComputers();
    localStorage.clear();
    stub = installStub();
  });

  test("ordered by the computer list, then the daemon's order; failures become issues", async () => {
    stub.on("direct_devices", {
      available: true, self_id: "me", self_name: "desk",
      devices: [{ id: "b", name: "bravo", os: "linux", lan_address: null }, { id: "a", name: "alpha", os: "linux", lan_address: null }, { id: "c", name: "charlie", os: "linux", lan_address: null }],
    });
    const lists: Record<string, unknown> = {
      local: [{ id: "m1", caller: "phone", scope: "view" }],
      "connect:b": { approvals: [{ id: "b2", caller: "x", scope: "run", created_at: 1700000000 }, { id: "b1", caller: "desk", scope: "files" }] },
      "connect:a": [{ id: "a1", caller: "y", scope: "admin", summary: REDACTED, requester_device: "me" }],
    };
    stub.on("daemon_call", ({ req }: any) => {
      if (req.path === "/v1/info") return { status: 200, headers: {}, json: {}, text: "" };
      if (req.ip === "connect:c") return { status: 403, headers: {}, json: { error: "forbidden", message: "not yours" }, text: "" };
      return { status: 200, headers: {}, json: lists[req.ip], text: "" };
    });
    const r = await listApprovals();
    expect(r.items.map((a) => a.uid)).toEqual(["acct.me/m1", "acct.b/b2", "acct.b/b1", "acct.a/a1"]);
    expect(r.items.map((a) => [a.direct, a.redacted, a.mine])).toEqual([[false, false, false], [true, false, false], [true, false, false], [true, true, true]]);
    expect(r.items[1].created_at).toBe("2023-11-14T22:13:20.000Z");
    expect(r.issues).toEqual([{ device: "acct.c", kind: "forbidden", message: "not yours" }]);
  });
});

describe("matching and the log", () => {
  const comp = { id: "acct.x", name: "x", route: "direct", isThisMachine: false } as any;
  const [plain, redacted] = readApprovals([{ id: "1", endpoint: "POST /v1/stream/pair", scope: "control" }, { id: "2", summary: REDACTED, scope: "control" }], comp, undefined, 0);

  test.each([
    [plain, "acct.x", "stream/pair", null, true],
    [plain, "acct.x", "stream/clients", null, false],
    [plain, "acct.y", null, null, false],
    [plain, "acct.x", null, null, true],
    [redacted, "acct.x", "stream/pair", "control", false],
    [{ ...redacted, mine: true }, "acct.x", "stream/pair", "control", true],
    [{ ...redacted, mine: true }, "acct.x", null, "run", false],
  ])("%#", (a, device, pattern, scope, ok) => expect(matchesRequest(a as Approval, device, pattern, scope)).toBe(ok));

  test("31 decisions keep 30; deciding again replaces the entry; today sorts newest first", () => {
    localStorage.clear();
    decidedLog.set([]);
    const mk = (i: number) => ({ ...plain, uid: `acct.x/${i}` });
    for (let i = 0; i < 31; i++) logDecision(mk(i), "approve", new Date(Date.UTC(2026, 11, 27, 9, i)));
    expect(decidedLog.value.length).toBe(30);
    expect(decidedLog.value.some((e) => e.key === "acct.x/0")).toBe(false);
    logDecision(mk(5), "deny", new Date(Date.UTC(2026, 11, 27, 11, 0)));
    expect(decidedLog.value.filter((e) => e.key === "acct.x/5").map((e) => e.decision)).toEqual(["deny"]);
    expect(JSON.parse(localStorage.getItem("j8stream.decided")!).length).toBe(30);
    const today = earlierToday(decidedLog.value, new Date(Date.UTC(2026, 11, 27, 12, 0)));
    expect(today[0].key).toBe("acct.x/5");
    expect(earlierToday(decidedLog.value, new Date(Date.UTC(2026, 11, 29, 12, 0)))).toEqual([]);
  });

  test.each([
    ["2026-01-01T00:00:00Z", "2026-01-01T00:02:00Z", Date.parse("2026-01-01T00:01:00Z"), 60, 50],
    ["2026-01-01T00:00:00Z", "2026-01-01T00:02:00Z", Date.parse("2026-01-01T00:03:00Z"), 0, 0],
    ["2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", Date.parse("2026-01-01T00:00:00Z"), 0, 0],
  ])("countdown %#", (created_at, expires_at, now, left, width) => expect(countdown({ created_at, expires_at }, now)).toEqual({ left, width }));
});
