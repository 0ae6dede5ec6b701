// The SDK's own client() starting the same scripted agent and doing
// "initialize" and "session/new": prints the mean seconds of a start.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const [root, roundsText, cwd] = process.argv.slice(2);
const sdk = `${root}/build/agent-peers/lib/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js`;
const { client, ndJsonStream, methods } = await import(pathToFileURL(sdk).href);
const rounds = Number(roundsText ?? 20);
let total = 0;
for (let i = 0; i < rounds; i++) {
  const start = process.hrtime.bigint();
  const child = spawn("node", [`${root}/j8-acp/tests/data/scripted_agent.mjs`, "basic"], {
    env: { ...process.env, J8_ACP_SDK: sdk },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const stream = ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  await client({ name: "bench" }).connectWith(stream, async (ctx) => {
    await ctx.request(methods.agent.initialize, {
      protocolVersion: 1,
      clientCapabilities: { fs: { readTextFile: true, writeTextFile: true }, terminal: true },
    });
    await ctx.request(methods.agent.session.new, { cwd, mcpServers: [] });
  });
  total += Number(process.hrtime.bigint() - start) / 1e9;
  child.kill("SIGKILL");
  await new Promise((r) => child.once("exit", r));
}
console.log((total / rounds).toFixed(6));
