#!/usr/bin/env node
// The page's asset store size: every file of app/ui's build, brotli at the
// highest quality (as the shell's packer stores them), against the 385,471
// stored bytes of the reference store. Target: ratio ours/reference <= 1.2.
// Usage: node bench/ui/asset_bytes.mjs [dist folder]   (default app/ui/dist;
// build it first with `npx vite build` in app/ui)
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { fileURLToPath } from "node:url";

const REFERENCE = 385471;
const root = process.argv[2] ?? join(fileURLToPath(new URL(".", import.meta.url)), "../../app/ui/dist");
const files = [];
const walk = (d) => {
  for (const n of readdirSync(d)) {
    const p = join(d, n);
    if (statSync(p).isDirectory()) walk(p);
    else files.push(p);
  }
};
walk(root);
let stored = 0;
let raw = 0;
const rows = files.sort().map((p) => {
  const body = readFileSync(p);
  const br = brotliCompressSync(body, { params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: body.length } }).length;
  stored += br;
  raw += body.length;
  return [`/${relative(root, p)}`, body.length, br];
});
for (const [k, n, br] of rows) console.log(`${String(br).padStart(9)} ${String(n).padStart(9)}  ${k}`);
console.log(`assets ${rows.length}, stored ${stored} bytes (brotli), ${raw} bytes decompressed`);
console.log(`ratio ours/reference ${(stored / REFERENCE).toFixed(3)} (target <= 1.2; reference ${REFERENCE})`);
process.exitCode = stored / REFERENCE <= 1.2 ? 0 : 1;
