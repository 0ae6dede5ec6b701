// An ACP agent on the SDK's own agent side (the pinned SDK under
// build/agent-peers, named by J8_ACP_SDK), steered by its prompts:
// "ask <command>" asks permission to run it and says the answer, "sleep"
// works until the turn is cancelled, "spam <n> <bytes>" sends n tool calls
// of that many bytes each, "env <names>" says those variables of its own
// environment, "write <path> <text>" writes the file through the client
// and says how that went, "mcp" says the MCP servers its session was
// given, "term <command> <args>" opens a terminal running it and says its
// id, "spawn" starts `sleep 1000` as its own child, anything else is
// answered "Hello, world".
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const { agent, ndJsonStream, methods } = await import(pathToFileURL(process.env.J8_ACP_SDK).href);

let wake = null;
let mcpServers = null;
const app = agent({ name: "session-agent" })
  .onRequest(methods.agent.initialize, async () => ({
    protocolVersion: 1,
    agentCapabilities: { loadSession: false },
    authMethods: [],
  }))
  .onRequest(methods.agent.session.new, async ({ params }) => {
    mcpServers = params.mcpServers;
    return { sessionId: "s-1" };
  })
  .onNotification(methods.agent.session.cancel, async () => {
    if (wake) wake();
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const sessionId = params.sessionId;
    const text = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("");
    const update = (u) => client.notify(methods.client.session.update, { sessionId, update: u });
    const say = (t) => update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } });
    const [verb, ...rest] = text.split(" ");
    if (verb === "ask") {
      const toolCall = { toolCallId: "c1", title: `Run ${rest.join(" ")}`, kind: "execute", rawInput: { command: rest.join(" ") } };
      await update({ sessionUpdate: "tool_call", ...toolCall, status: "pending" });
      const answer = await client.request(methods.client.session.requestPermission, {
        sessionId,
        toolCall,
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "reject", name: "Reject", kind: "reject_once" },
        ],
      });
      await say(`permission:${answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled"}`);
      return { stopReason: "end_turn" };
    }
    if (verb === "sleep") {
      await new Promise((r) => (wake = r));
      wake = null;
      return { stopReason: "cancelled" };
    }
    if (verb === "spam") {
      const filler = "x".repeat(Number(rest[1]));
      for (let i = 0; i < Number(rest[0]); i++) {
        await update({ sessionUpdate: "tool_call", toolCallId: `t${i}`, title: `Step ${i}`, kind: "other", status: "completed",
                       content: [{ type: "content", content: { type: "text", text: filler } }] });
      }
      await say("spammed");
      return { stopReason: "end_turn" };
    }
    if (verb === "write") {
      try {
        await client.request(methods.client.fs.writeTextFile, { sessionId, path: rest[0], content: rest.slice(1).join(" ") });
        await say("write:ok");
      } catch (e) {
        await say(`write:error ${e.message}`);
      }
      return { stopReason: "end_turn" };
    }
    if (verb === "term") {
      try {
        const { terminalId } = await client.request(methods.client.terminal.create, { sessionId, command: rest[0], args: rest.slice(1) });
        await say(`term:${terminalId}`);
      } catch (e) {
        await say(`term:error ${e.message}`);
      }
      return { stopReason: "end_turn" };
    }
    if (verb === "spawn") {
      const { spawn } = await import("node:child_process");
      const child = spawn("sleep", ["1000"], { stdio: "ignore" });
      await say(`spawn:${child.pid}`);
      return { stopReason: "end_turn" };
    }
    if (verb === "mcp") {
      await say(`mcp:${JSON.stringify(mcpServers)}`);
      return { stopReason: "end_turn" };
    }
    if (verb === "env") {
      await say(rest.map((n) => `${n}=${process.env[n] ?? "-"}`).join(" "));
      return { stopReason: "end_turn" };
    }
    await say("Hello, world");
    return { stopReason: "end_turn" };
  });

const conn = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await conn.closed;
