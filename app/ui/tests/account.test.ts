import { describe, expect, test } from "vitest";
import { checkCode, homeFailureText, isJoinCode, readAccountStatus, readJoinRequests } from "../src/model/account";
import { failedKind, initial, onSignInEvent, triesLeftOf, validEmail } from "../src/model/signin";
import { readHosting, StreamerNotifier } from "../src/model/hosting";

describe("account status", () => {
  test.each([
    [{ signed_in: false, device_status: "signed_out", mode: "direct", role: null, can_init: true }, { deviceStatus: "signed_out", role: "none", deviceName: null, joinCheck: null, canInit: true, mode: "direct" }],
    [{ device_status: "pending", role: "member", device_name: "desk", join_check: "7KQ2" }, { deviceStatus: "pending", role: "member", deviceName: "desk", joinCheck: "7KQ2", canInit: false, mode: null }],
    [{ device_status: "approved", role: "home", join_check: "7KQ2", device_name: "" }, { deviceStatus: "approved", role: "home", deviceName: null, joinCheck: null, canInit: false, mode: null }],
  ])("%j", (j, want) => expect(readAccountStatus(j)).toEqual({ reachable: true, ...want }));

  test("join requests with a bad id are dropped", () => {
    const r = readJoinRequests({ pending: [{ id: "a/b" }, { id: "ok-1", name: "x".repeat(80), lan_ip: "100.64.0.1", matches_invite: true }] });
    expect(r.map((x) => [x.id, x.name.length, x.lanIp, x.matchesInvite])).toEqual([["ok-1", 64, null, true]]);
  });

  test.each([
    ["j8j3." + "a".repeat(16), true], ["j8j3." + "a".repeat(15), false], ["  j8j3.abc_DEF-123=4567  ", true], ["j8j2." + "a".repeat(20), false], ["j8j3." + "a".repeat(20) + "!", false],
  ])("join code %j", (c, ok) => expect(isJoinCode(c)).toBe(ok));

  test.each([["7k-q 2", "7kq2"], ["7KQ", null], ["7KQ22", null], ["7K!2", null]])("check %j", (t, c) => expect(checkCode(t)).toBe(c));

  test.each([
    ["bad_code", "", "That is not a home-network join code. It starts with j8j3. and comes from Add computer on your Mac."],
    ["forbidden", "", "Not allowed. If you typed the 4-character check wrong several times, make a new code."],
    ["cancelled", "whatever", "Cancelled."],
    ["timeout", "", "This took too long. Make sure both computers are on the same network and try again."],
    ["unreachable", "", "J8 is not running on this computer. Open it and try again."],
    ["other", "a\n\n  b", "a b"],
    ["other", "", "That did not work. Try again."],
  ])("home failure %s", (c, m, t) => expect(homeFailureText(c, m)).toBe(t));
});

describe("sign-in", () => {
  const code = { ...initial("a@b.co"), screen: "code" as const };
  test.each([
    [{ event: "code_rejected", tries_left: 25 }, "code", "wrong_code", 10],
    [{ event: "code_rejected", tries_left: -1 }, "code", "wrong_code", 0],
    [{ event: "failed", kind: "Busy" }, "email", "failed", null],
    [{ event: "failed", kind: "not-set-up" }, "email", "failed", null],
    [{ event: "failed", kind: "busy" }, "email", "busy", null],
    [{ event: "failed", kind: "weird_kind" }, "email", "failed", null],
    [{ event: "expired" }, "email", "expired", null],
    [{ event: "waiting_for_approval" }, "signing", null, null],
    [{ event: "approved" }, "done", null, null],
  ])("%j", (ev, screen, problem, tries) => {
    const s = onSignInEvent(code, ev);
    expect([s.screen, s.problem, s.triesLeft, s.email]).toEqual([screen, problem, tries, "a@b.co"]);
  });

  test.each([
    [" Ana@Example.COM ", "ana@example.com"], ["a@b", null], ["@b.co", null], ["a@@b.co", null], ["-a@b.co", null], ["a@.b.co", null],
    ["a@b.co.", null], ["a b@c.de", null], ["a\"b@c.de", null], ["a@b:c.de", null], ["a".repeat(65) + "@b.co", null], ["a".repeat(64) + "@b.co", "a".repeat(64) + "@b.co"],
  ])("e-mail %j", (e, v) => expect(validEmail(e)).toBe(v));

  test.each([[3.7, 3], ["3", 0], [Infinity, 0]])("tries %j", (v, n) => expect(triesLeftOf(v)).toBe(n));
  test.each([["a".repeat(33), "failed"], ["", "failed"]])("kind %j", (v, k) => expect(failedKind(v)).toBe(k));
});

describe("being streamed", () => {
  test.each([
    [{ streaming_now: ["desk", "desk", "", " desk ", "\u200bdesk"] }, { active: true, names: ["desk"] }],
    [{ streaming_now: [], session_active: true }, { active: true, names: null }],
    [{ streaming_now: [] }, { active: false, names: [] }],
    [{ session_active: false }, { active: false, names: [] }],
    [{}, { active: null, names: null }],
  ])("%j", (st, h) => expect(readHosting(st)).toEqual(h));

  test("a second computer joining produces one notice naming only it", () => {
    const n = new StreamerNotifier();
    expect([
      n.feed({ active: true, names: ["a"] }),
      n.feed({ active: true, names: ["a"] }),
      n.feed({ active: true, names: ["a", "b"] }),
      n.feed({ active: false, names: [] }),
      n.feed({ active: true, names: null }),
      n.feed({ active: true, names: ["c"] }),
    ]).toEqual(["a is streaming this computer.", null, "b is streaming this computer.", null, "Someone is streaming this computer.", null]);
  });
});
