import { describe, expect, test } from "vitest";
import { deepLinkTarget } from "../src/model/deeplink";
import { shouldOnboard } from "../src/screens/Computers";

describe("deep-link payloads", () => {
  test.each([
    ["computers", null],
    ["computers/", null],
    ["/computers/", null],
    ["computers/acct.3f9a", "acct.3f9a"],
    ["computers/this-computer", "this-computer"],
    ["computers/acct.a%20b", "acct.a b"],
    ["computers/%E0%A4%A", null],
    ["acct.x", "acct.x"],
    [42, null],
    [null, null],
  ])("%j", (p, id) => expect(deepLinkTarget(p)).toBe(id));
});

describe("first-run dialog", () => {
  test.each([
    ["j8remote-app://localhost/#/", "1", false],
    ["j8remote-app://localhost/?welcome#/", "1", true],
    ["j8remote-app://localhost/#/?x=1&welcome", "1", true],
    ["j8remote-app://localhost/#/welcomes", "1", false],
    ["j8remote-app://localhost/#/", null, true],
  ])("%s with mark %j", (href, mark, open) => expect(shouldOnboard(href, mark)).toBe(open));
});
