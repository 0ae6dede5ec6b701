import { describe, expect, test } from "vitest";
import { applyTransferEvent, canGoUp, joinPath, parentPath, pathTrail, readRemoteListing, sizeText, TransferRow } from "../src/model/files";

describe("sizeText", () => {
  test.each([
    [0, "0 B"], [1, "1 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [153600, "150 KB"], [102400, "100 KB"],
    [101376, "99.0 KB"], [1048576, "1.0 MB"], [5 * 1024 ** 3, "5.0 GB"], [2 * 1024 ** 4, "2.0 TB"], [3000 * 1024 ** 4, "3000 TB"],
  ])("%i bytes", (n, t) => expect(sizeText(n)).toBe(t));
});

describe("paths as texts", () => {
  test.each([
    // path, can go up, parent, crumbs [label, path]
    ["C:\\Users\\ana", true, "C:\\Users", [["C:", "C:\\"], ["Users", "C:\\Users"], ["ana", "C:\\Users\\ana"]]],
    ["C:\\", false, null, [["C:", "C:\\"]]],
    ["C:/Users", true, "C:/", [["C:", "C:/"], ["Users", "C:/Users"]]],
    ["\\\\server\\share\\docs", true, "\\\\server\\share", [["\\\\server\\share", "\\\\server\\share"], ["docs", "\\\\server\\share\\docs"]]],
    ["\\\\server\\share", false, null, [["\\\\server\\share", "\\\\server\\share"]]],
    ["~", false, null, [["~", "~"]]],
    ["~/src", true, "~", [["~", "~"], ["src", "~/src"]]],
    ["/", false, null, []],
    ["", false, null, []],
    ["/usr/lib", true, "/usr", [["usr", "/usr"], ["lib", "/usr/lib"]]],
  ])("%j", (p, up, parent, crumbs) => {
    expect([canGoUp(p), parentPath(p), pathTrail(p).map((x) => [x.label, x.path])]).toEqual([up, parent, crumbs]);
  });

  test.each([
    ["C:\\", "a.txt", "C:\\a.txt"],
    ["C:\\Users", "a.txt", "C:\\Users\\a.txt"],
    ["/home/ana", "a.txt", "/home/ana/a.txt"],
    ["/", "a.txt", "/a.txt"],
    ["~", "..", "~/.."],
    ["/srv", "a\\b", "/srv/a\\b"],
  ])("join %j %j", (f, n, out) => expect(joinPath(f, n)).toBe(out));
});

describe("remote listings", () => {
  test.each([
    ["a bare list", "~", [{ name: "x.bin", path: "/data/x.bin", kind: "file", size: "12" }], "/data"],
    ["an object with a path", "~", { path: "/home/ana", entries: [] }, "/home/ana"],
    ["no path anywhere", "/srv", { entries: [{ name: "a" }] }, "/srv"],
  ])("%s", (_n, asked, j, path) => expect(readRemoteListing(asked, j).path).toBe(path));

  test("entries are read with defaults", () => {
    const l = readRemoteListing("/", { entries: [{ name: "d", kind: "dir", size: 0, modified: 1700000000 }, { name: "l", kind: "symlink" }, { name: "p", kind: "pipe", size: 5 }] });
    expect(l.entries).toEqual([
      { name: "d", kind: "dir", size: 0, modified: "2023-11-14T22:13:20.000Z" },
      { name: "l", kind: "symlink", size: 0, modified: undefined },
      { name: "p", kind: "file", size: 5, modified: undefined },
    ]);
  });
});

describe("transfer rows", () => {
  const row: TransferRow = { id: "t", req: { direction: "up", deviceId: "d", localPath: "/a", remotePath: "~/a", name: "a" }, state: "hashing", fraction: 0, bps: 0, resumedFrom: 0, cancel: () => {} };
  test.each([
    [{ type: "progress", done: 50, total: 200, bps: 10, resumed_from: 20 }, "active", 0.25, true],
    [{ type: "progress", done: 50, total: 0, bps: 10, resumed_from: 0 }, "active", 0, true],
    [{ type: "done", size: 200, verified: "ok", resumed_from: 0 }, "done", 1, false],
    [{ type: "error", code: "changed", message: "m" }, "error", 0, false],
    [{ type: "cancelled" }, "cancelled", 0, false],
  ])("%j", (e, state, fraction, cancellable) => {
    const r = applyTransferEvent(row, e as any);
    expect([r.state, r.fraction, r.cancel !== undefined]).toEqual([state, fraction, cancellable]);
  });
});
