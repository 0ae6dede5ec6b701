// An ACP agent on the SDK's own agent side, playing the scenario named by
// its first argument. Prompts steer it: "ask-edit <path>", "write <path>
// <text>", "read <path>", "ask-exec <command>", "sleep", or plain text.
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";

// The unstable entry: stable ACP plus session/fork.
const sdkPath = process.env.J8_ACP_SDK.replace("/stable/", "/unstable/");
const { agent, ndJsonStream, methods } = await import(pathToFileURL(sdkPath).href);
const scenario = process.argv[2] ?? "basic";

if (scenario === "hang") {
  // Never answers: reads its input until it is killed.
  process.stdin.resume();
  await new Promise(() => {});
}

// Paths go out absolute, joined to the folder the agent runs in without
// normalising; "rel:" sends the rest as it stands.
const abs = (p) => (p.startsWith("rel:") ? p.slice(4) : p.startsWith("/") ? p : `${process.cwd()}/${p}`);
let sessions = 0;
const settings = [];
let resumed = "";
const app = agent({ name: "scripted" })
  .onRequest(methods.agent.initialize, async () => ({
    protocolVersion: 1,
    agentCapabilities:
      scenario === "caps"
        ? { loadSession: true, sessionCapabilities: { resume: {}, fork: {} } }
        : { loadSession: true },
    authMethods:
      scenario === "signin"
        ? [
            { id: "oauth", name: "Log in with Google" },
            { id: "key", name: "Use an API key" },
          ]
        : [],
  }))
  .onRequest(methods.agent.session.new, async ({ params }) => {
    if (scenario === "signin") {
      const { RequestError } = await import(pathToFileURL(sdkPath).href);
      throw new RequestError(-32000, "Authentication required");
    }
    sessions += 1;
    if (scenario === "options") {
      // Settings as configOptions: a mode with a choice that skips
      // questions, a model and an effort it refuses to change.
      return {
        sessionId: `s-${sessions}`,
        configOptions: [
          {
            id: "mode",
            name: "Mode",
            category: "mode",
            type: "select",
            currentValue: "default",
            options: [
              { value: "default", name: "Default" },
              { value: "plan", name: "Plan" },
              { value: "bypassPermissions", name: "Bypass" },
            ],
          },
          {
            id: "model",
            name: "Model",
            category: "model",
            type: "select",
            currentValue: "sonnet",
            options: [
              { value: "sonnet", name: "Sonnet" },
              { value: "opus", name: "Opus" },
            ],
          },
          { id: "effort", name: "Effort", type: "select", currentValue: "low", options: [{ value: "low", name: "Low" }, { value: "high", name: "High" }] },
        ],
      };
    }
    return {
      sessionId: `s-${sessions}`,
      modes: {
        currentModeId: "ask",
        availableModes: [
          { id: "ask", name: "Ask" },
          { id: "plan", name: "Plan" },
          { id: "yolo", name: "YOLO" },
          { id: "bypassPermissions", name: "Bypass" },
        ],
      },
    };
  })
  .onRequest(methods.agent.session.load, async ({ params, client }) => {
    await client.notify(methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: "user_message_chunk", content: { type: "text", text: "earlier question" } },
    });
    return { modes: { currentModeId: "ask", availableModes: [{ id: "ask", name: "Ask" }] } };
  })
  .onRequest(methods.agent.session.setMode, async ({ params }) => {
    settings.push(`mode=${params.modeId}`);
    return {};
  })
  .onRequest(methods.agent.session.setConfigOption, async ({ params }) => {
    if (params.configId === "effort") {
      const { RequestError } = await import(pathToFileURL(sdkPath).href);
      throw new RequestError(-32602, "bad value");
    }
    settings.push(`${params.configId}:${params.value}`);
    return { configOptions: [] };
  })
  .onRequest("session/resume", async ({ params }) => {
    resumed = params.sessionId;
    return { modes: { currentModeId: "ask", availableModes: [{ id: "ask", name: "Ask" }] } };
  })
  .onRequest("session/fork", async ({ params }) => {
    resumed = `fork of ${params.sessionId}`;
    return { sessionId: `${params.sessionId}-fork` };
  })
  .onNotification(methods.agent.session.cancel, async () => {
    cancelled = true;
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const sessionId = params.sessionId;
    const text = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("");
    const say = (t) =>
      client.notify(methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } },
      });
    const [verb, arg, ...rest] = text.split(" ");
    if (verb === "ask-edit" || verb === "ask-exec") {
      const toolCall =
        verb === "ask-edit"
          ? { toolCallId: "c1", title: `Edit ${arg}`, kind: "edit", locations: [{ path: abs(arg) }] }
          : { toolCallId: "c2", title: `Run ${arg}`, kind: "execute", rawInput: { command: [arg, ...rest].join(" ") } };
      await client.notify(methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "tool_call", ...toolCall, status: "pending" },
      });
      const answer = await client.request(methods.client.session.requestPermission, {
        sessionId,
        toolCall,
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "always", name: "Always", kind: "allow_always" },
          { optionId: "reject", name: "Reject", kind: "reject_once" },
        ],
      });
      const outcome = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
      await say(`permission:${outcome}`);
      if (verb === "ask-edit" && outcome !== "reject" && outcome !== "cancelled" && rest.length) {
        try {
          await client.request(methods.client.fs.writeTextFile, { sessionId, path: abs(arg), content: rest.join(" ") });
          await say(" write:ok");
        } catch (e) {
          await say(` write:${e.message}`);
        }
      }
      return { stopReason: outcome === "cancelled" ? "cancelled" : "end_turn" };
    }
    if (verb === "write") {
      try {
        await client.request(methods.client.fs.writeTextFile, { sessionId, path: abs(arg), content: rest.join(" ") });
        await say("write:ok");
      } catch (e) {
        await say(`write:${e.message}`);
      }
      return { stopReason: "end_turn" };
    }
    if (verb === "write-big") {
      try {
        await client.request(methods.client.fs.writeTextFile, { sessionId, path: abs(arg), content: "a".repeat(Number(rest[0])) });
        await say("write:ok");
      } catch (e) {
        await say(`write:${e.message}`);
      }
      return { stopReason: "end_turn" };
    }
    if (verb === "read") {
      try {
        const r = await client.request(methods.client.fs.readTextFile, { sessionId, path: abs(arg) });
        await say(`read:${r.content}`);
      } catch (e) {
        await say(`read:${e.message}`);
      }
      return { stopReason: "end_turn" };
    }
    if (verb === "termjson" || verb === "ask-termjson") {
      // {"command", "args", "env", "outputByteLimit", "kill", "count"}
      const spec = JSON.parse(text.slice(verb.length + 1));
      if (verb === "ask-termjson") {
        const toolCall = {
          toolCallId: "c3",
          title: "Run it",
          kind: "execute",
          rawInput: { command: [spec.command, ...(spec.args ?? [])].join(" ") },
        };
        const answer = await client.request(methods.client.session.requestPermission, {
          sessionId,
          toolCall,
          options: [
            { optionId: "allow", name: "Allow", kind: "allow_once" },
            { optionId: "reject", name: "Reject", kind: "reject_once" },
          ],
        });
        if (answer.outcome.outcome !== "selected" || answer.outcome.optionId !== "allow") {
          await say("permission:refused");
          return { stopReason: "end_turn" };
        }
      }
      const params = { sessionId, command: spec.command, args: spec.args ?? [], env: spec.env ?? [] };
      if (spec.outputByteLimit !== undefined) params.outputByteLimit = spec.outputByteLimit;
      const count = spec.count ?? 1;
      let made = 0;
      let last = "";
      for (let i = 0; i < count; i++) {
        try {
          const { terminalId } = await client.request(methods.client.terminal.create, params);
          made += 1;
          if (count > 1) {
            // "swap": the last place is given back and taken again.
            if (spec.swap && made === count - 1) {
              await client.request(methods.client.terminal.release, { sessionId, terminalId });
              made -= 1;
              spec.swap = false;
              i -= 1;
            }
            continue;
          }
          if (spec.show) {
            // A tool call that shows the terminal.
            await client.notify(methods.client.session.update, {
              sessionId,
              update: { sessionUpdate: "tool_call", toolCallId: "t-show", title: "Shown", kind: "execute", content: [{ type: "terminal", terminalId }] },
            });
          }
          if (spec.peek) {
            const early = await client.request(methods.client.terminal.output, { sessionId, terminalId });
            last = `peek:${early.exitStatus ? "exited" : "running"} `;
          }
          if (spec.kill) {
            await sleep(300);
            await client.request(methods.client.terminal.kill, { sessionId, terminalId });
          }
          const exit = await client.request(methods.client.terminal.waitForExit, { sessionId, terminalId });
          const out = await client.request(methods.client.terminal.output, { sessionId, terminalId });
          // "brief": the counts of a and b in place of the output.
          const shown = spec.brief
            ? `a=${out.output.split("a").length - 1} b=${out.output.split("b").length - 1} ends:${out.output.slice(-1)}`
            : out.output;
          last += `exit:${exit.exitCode ?? exit.signal} len:${out.output.length} trunc:${out.truncated} out:${shown}`;
          await client.request(methods.client.terminal.release, { sessionId, terminalId });
          try {
            await client.request(methods.client.terminal.output, { sessionId, terminalId });
          } catch (e) {
            last += ` after:${e.message}`;
          }
        } catch (e) {
          last = `error:${e.message}`;
        }
      }
      await say(count > 1 ? `made:${made} ${last}` : last);
      return { stopReason: "end_turn" };
    }
    if (verb === "flood") {
      // Many questions at once: those beyond the client's limit are refused.
      // Each refusal is told at once ("refused "), so the test can wait for them.
      const asks = [];
      let busy = 0;
      for (let i = 0; i < Number(arg); i++) {
        asks.push(
          client
            .request(methods.client.session.requestPermission, {
              sessionId,
              toolCall: { toolCallId: `f${i}`, title: `Flood ${i}`, kind: "execute", rawInput: { command: `cmd ${i}` } },
              options: [{ optionId: "allow", name: "Allow", kind: "allow_once" }],
            })
            .catch(async (e) => {
              if (/busy/.test(e?.message ?? "")) {
                busy++;
                await say("refused ");
              }
            }),
        );
      }
      await Promise.allSettled(asks);
      await say(`busy:${busy}`);
      return { stopReason: "end_turn" };
    }
    if (verb === "switch-mode") {
      await client.notify(methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "current_mode_update", currentModeId: arg },
      });
      return { stopReason: "end_turn" };
    }
    if (verb === "env") {
      // The named variables of the agent's own environment.
      await say([arg, ...rest].map((n) => `${n}=${process.env[n] ?? "-"}`).join(" "));
      return { stopReason: "end_turn" };
    }
    if (verb === "stderr") {
      // Many lines on the error output, then the agent ends.
      for (let i = 0; i < Number(arg); i++) process.stderr.write(`line ${i}   \n`);
      await new Promise((r) => process.stderr.write("", r));
      process.exit(4);
    }
    if (verb === "settings") {
      await say(`settings:${settings.join(",")}`);
      return { stopReason: "end_turn" };
    }
    if (verb === "which") {
      await say(`session:${sessionId} resumed:${resumed}`);
      return { stopReason: "end_turn" };
    }
    if (verb === "sleep") {
      await sleep(600000);
    }
    if (verb === "exit") {
      process.exit(3);
    }
    await client.notify(methods.client.session.update, {
      sessionId,
      update: { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "thinking" } },
    });
    await say("Hello");
    await say(", world");
    await client.notify(methods.client.session.update, {
      sessionId,
      update: { sessionUpdate: "plan", entries: [{ content: "Reply", status: "completed", priority: "high" }] },
    });
    return { stopReason: "end_turn" };
  });

let cancelled = false;
const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const conn = app.connect(stream);
await conn.closed;
