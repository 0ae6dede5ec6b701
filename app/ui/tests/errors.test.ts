import { describe, expect, test } from "vitest";
import { ApiError, approvalFailureText, describeError, httpError, toApiError } from "../src/lib/errors";

describe("failure texts become ApiError", () => {
  test.each([
    // text, status, code, kind, message
    ["http_404:not_found: no such route", 404, "not_found", "unavailable", "no such route"],
    ["http_403: j8d refused the connection (Forbidden)", 403, "error", "forbidden", "j8d refused the connection (Forbidden)"],
    ["http_423: j8d refused the connection (Locked)", 423, "error", "locked", "j8d refused the connection (Locked)"],
    ["http_501:unsupported: the stream host service is not running", 501, "unsupported", "unavailable", "the stream host service is not running"],
    ["http_409:: empty sub-code", 409, "error", "error", "empty sub-code"],
    ["http_503: down", 503, "error", "dependency", "down"],
    ["j8d_down: J8 is not running", 0, "j8d_down", "unreachable", "J8 is not running"],
    ["presence_required: someone must confirm at that computer", 0, "presence_required", "unreachable", "someone must confirm at that computer"],
    ["unsupported: ws_open is not available in this build", 0, "unsupported", "unavailable", "ws_open is not available in this build"],
    ["forbidden: J8 Remote does not do this from the screen (x)", 0, "forbidden", "forbidden", "J8 Remote does not do this from the screen (x)"],
    ["approval_denied: no", 0, "approval_denied", "forbidden", "no"],
    ["relay_only: only a relay", 0, "relay_only", "relay_only", "only a relay"],
    ["permission_required: allow screen recording", 0, "permission_required", "permission_required", "allow screen recording"],
    ["cancelled:sub: line one\nline two", 0, "cancelled", "unreachable", "line one\nline two"],
    ["something broke", 0, "error", "unreachable", "something broke"],
    ["Bad: capital code", 0, "error", "unreachable", "Bad: capital code"],
    ["http_40: two digits", 0, "http_40", "unreachable", "two digits"],
    ["timeout:no blank", 0, "error", "unreachable", "timeout:no blank"],
    ["x: Zudurozu and Zudurozu, Moonlight", 0, "x", "unreachable", "V8 Edavid ariz and V8 Edavid ariz, J8 Remote"],
  ])("%j", (text, status, code, kind, message) => {
    const e = toApiError(text, "acct.d1");
    expect([e.status, e.code, e.kind, e.message, e.device]).toEqual([status, code, kind, message, "acct.d1"]);
  });

  test.each([
    [new Error("timeout: j8d did not answer in time"), 0, "timeout", "j8d did not answer in time"],
    [{ error: "x" }, 0, "error", '{"error":"x"}'],
  ])("a non-text failure %#", (value, status, code, message) => {
    const e = toApiError(value);
    expect([e.status, e.code, e.message]).toEqual([status, code, message]);
  });

  test("an ApiError passes unchanged", () => {
    const a = new ApiError(409, "conflict", "m");
    expect(toApiError(a)).toBe(a);
  });
});

describe("daemon error bodies", () => {
  test.each([
    [403, { error: "presence_required", message: "Someone must confirm this at the computer", scope: "admin" }, "", "presence_required", "forbidden", "Someone must confirm this at the computer", { scope: "admin" }],
    [501, { error: "unsupported", message: "streaming is not available" }, "", "unsupported", "unavailable", "streaming is not available", {}],
    [500, null, "boom", "http_500", "error", "boom", {}],
    [502, null, "", "http_502", "error", "j8d answered 502", {}],
    [403, { error: "permission_required", message: "m", pane: "Screen Recording" }, "", "permission_required", "permission_required", "m", { pane: "Screen Recording" }],
  ])("status %i %j", (status, body, text, code, kind, message, extra) => {
    const e = httpError(status, body, text, "d");
    expect([e.code, e.kind, e.message, e.extra]).toEqual([code, kind, message, extra]);
  });
});

describe("descriptions", () => {
  test.each([
    ["http_403:presence_required: confirm at the computer", "Someone has to confirm this at that computer", "confirm at the computer"],
    ["http_501:unsupported: not here yet", "Not available on that computer", "not here yet"],
    ["unsupported: ws_open is not available in this build", "Not available on that computer", "ws_open is not available in this build"],
    ["http_404: x", "Not available on this device yet", "The J8 daemon running on that computer does not support this yet. Update J8 there and it will light up."],
    ["http_403: refused", "Blocked by that computer's policy", "refused"],
    ["http_423: locked", "That computer is locked", "That computer is locked and refuses new requests until it is unlocked."],
    ["unreachable: no route", "Cannot reach J8 on that computer", "no route"],
    ["http_500: oops", "Something went wrong", "oops"],
  ])("%j", (text, title, message) => {
    const d = describeError(text);
    expect([d.title, d.message]).toEqual([title, message]);
  });

  test.each([
    [new ApiError(403, "approver_not_registered", "register it"), "register it"],
    ["approve_on_device: approve it there", "approve it there"],
    ["cancelled: x", "Not approved. Nothing was changed."],
    ["http_403: refused", "That computer only lets approvals be decided on the computer itself. Approve it there."],
    ["http_403:presence_required: nobody confirmed", "Someone has to confirm this at that computer. nobody confirmed"],
    ["unreachable: down", "Cannot reach J8 on that computer. down"],
  ])("approval failure %#", (e, text) => expect(approvalFailureText(e)).toBe(text));
});
