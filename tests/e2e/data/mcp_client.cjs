// Drives the real `j8 mcp` as MCP clients do: the MCP SDK's Client over its
// stdio transport (1.x), the 2.x client, or raw JSON-RPC lines where the test
// must see the wire itself. Prints one JSON object with what it saw.
//   node mcp_client.cjs <scenario> <args JSON>
// Environment: J8_PROGRAM, MCP_PEERS (the build/agent-peers folder),
// MCP_CHILD_ENV (JSON: the environment of `j8 mcp`).
'use strict';
const path = require('path');
const { spawn } = require('child_process');

const peers = process.env.MCP_PEERS;
const sdkRoot = path.join(peers, 'modelcontextprotocol-sdk-1.32.3/lib/node_modules/@modelcontextprotocol/sdk');
const ajvRoot = path.join(peers, 'ajv-8.20.0/lib/node_modules/ajv');
const client2Root = path.join(peers, 'modelcontextprotocol-client-2.6.0/lib/node_modules/@modelcontextprotocol/client');
const program = process.env.J8_PROGRAM;
const childEnv = JSON.parse(process.env.MCP_CHILD_ENV || '{}');

function sdkClient() {
  const { Client } = require(path.join(sdkRoot, 'dist/cjs/client/index.js'));
  const { StdioClientTransport } = require(path.join(sdkRoot, 'dist/cjs/client/stdio.js'));
  const transport = new StdioClientTransport({ command: program, args: ['mcp'], env: childEnv, stderr: 'inherit' });
  const client = new Client({ name: 'j8-e2e', version: '1.0.0' });
  return { client, transport };
}

function text(result) {
  return (result.content || []).filter((c) => c.type === 'text').map((c) => c.text);
}

// Raw JSON-RPC: lines in, every line out, until `until` says enough.
function raw(lines, { waitMs = 3000, closeAfterMs } = {}) {
  return new Promise((resolve) => {
    const child = spawn(program, ['mcp'], { env: childEnv, stdio: ['pipe', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const timers = [];
    for (const l of lines) {
      timers.push(setTimeout(() => child.stdin.write(JSON.stringify(l.msg) + '\n'), l.atMs || 0));
    }
    timers.push(setTimeout(() => child.stdin.end(), closeAfterMs ?? waitMs));
    child.on('exit', (code) => {
      const answers = out.split('\n').filter((x) => x).map((x) => JSON.parse(x));
      resolve({ code, answers });
    });
  });
}

const init = (version, id = 1) => ({
  msg: { jsonrpc: '2.0', id, method: 'initialize', params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '1' } } },
});
const initialized = { msg: { jsonrpc: '2.0', method: 'notifications/initialized' } };

const scenarios = {
  // The agreed version per requested one, and what the server says of itself.
  async versions(args) {
    const out = {};
    for (const v of args.versions) {
      const r = await raw([init(v)], { waitMs: 500 });
      out[v] = r.answers[0].result;
    }
    return out;
  },

  // The SDK's own handshake, then the catalogue; ajv compiles every schema.
  async catalogue() {
    const { client, transport } = sdkClient();
    await client.connect(transport);
    const server = { version: client.getServerVersion(), instructions: client.getInstructions(), capabilities: client.getServerCapabilities() };
    const list = await client.listTools();
    const Ajv2020 = require(path.join(ajvRoot, 'dist/2020.js')).default;
    const ajv = new Ajv2020({ strict: false });
    const compiled = list.tools.map((t) => {
      try {
        ajv.compile(t.inputSchema);
        return null;
      } catch (e) {
        return `${t.name}: ${e.message}`;
      }
    }).filter((x) => x);
    await client.close();
    return { server, tools: list.tools, ajvFailures: compiled };
  },

  // Per record an argument table; ajv and the server's reader must agree,
  // and a refusal must be worded as the reader words it.
  async agree() {
    const { client, transport } = sdkClient();
    await client.connect(transport);
    const list = await client.listTools();
    const Ajv2020 = require(path.join(ajvRoot, 'dist/2020.js')).default;
    const ajv = new Ajv2020({ strict: false });
    const expected = { string: 'a string', boolean: 'a boolean', uint32: 'u32', uint64: 'u64', int64: 'i64', float: 'f32', double: 'f64', array: 'a sequence', object: 'a map' };
    const kindOf = (s) => s.format || (Array.isArray(s.type) ? s.type[0] : s.type);
    const good = (s) => {
      const t = Array.isArray(s.type) ? s.type[0] : s.type;
      if (t === 'string') return '/nonexistent-j8-mcp-e2e';
      if (t === 'boolean') return true;
      if (t === 'integer' || t === 'number') return 5;
      if (t === 'array') return ['a'];
      if (t === 'object') return { A: 'b' };
    };
    const rows = [];
    for (const tool of list.tools) {
      const s = tool.inputSchema;
      const props = Object.entries(s.properties || {});
      if (!props.length) continue;
      const valid = {};
      for (const [name, p] of props) valid[name] = name.includes('device') ? 'nosuch-device' : good(p);
      const first = props[0];
      const firstRequired = (s.required || [])[0];
      const cases = [{ label: 'valid', args: valid }];
      const wrong = { ...valid };
      const firstKind = Array.isArray(first[1].type) ? first[1].type[0] : first[1].type;
      wrong[first[0]] = firstKind === 'string' ? 7 : 'x';
      cases.push({ label: 'wrong type', args: wrong, text: firstKind === 'string' ? `invalid type: integer \`7\`, expected ${expected[kindOf(first[1])]}` : `invalid type: string "x", expected ${expected[kindOf(first[1])]}` });
      const missing = { ...valid };
      delete missing[firstRequired];
      cases.push({ label: 'missing', args: missing, text: `missing field \`${firstRequired}\`` });
      const nul = { ...valid, [firstRequired]: null };
      cases.push({ label: 'null', args: nul, text: `invalid type: null, expected ${expected[kindOf(s.properties[firstRequired])]}` });
      cases.push({ label: 'unknown member', args: { ...valid, zz_unknown: { deep: [1, null] } } });
      const ints = props.filter(([, p]) => (Array.isArray(p.type) ? p.type[0] : p.type) === 'integer');
      if (ints.length) cases.push({ label: '5.0 for an integer', args: { ...valid, [ints[0][0]]: 5.0 } });
      for (const optional of props.filter(([n]) => !(s.required || []).includes(n)).slice(0, 1))
        cases.push({ label: 'null optional', args: { ...valid, [optional[0]]: null } });
      for (const c of cases) {
        const ajvOk = ajv.validate(s, c.args);
        const r = await client.callTool({ name: tool.name, arguments: c.args });
        const t = text(r)[0] || '';
        const readerRefused = r.isError && t.startsWith('failed to deserialize parameters: ');
        const row = { tool: tool.name, label: c.label, ajvOk, readerOk: !readerRefused };
        if (c.text && readerRefused && t !== `failed to deserialize parameters: ${c.text}`) row.wording = `${t} != ${c.text}`;
        if (readerRefused && r.content.length !== 1) row.footer = 'a parameter failure carries a footer';
        rows.push(row);
      }
    }
    await client.close();
    return { rows };
  },

  // Calls of each family through the SDK; progress during a copy.
  async calls(args) {
    const { client, transport } = sdkClient();
    await client.connect(transport);
    const out = {};
    for (const call of args.calls) {
      const progress = [];
      const opts = call.progress ? { onprogress: (p) => progress.push(p), timeout: 600000 } : { timeout: 600000 };
      const r = await client.callTool({ name: call.name, arguments: call.arguments }, undefined, opts);
      out[call.label] = { isError: !!r.isError, content: r.content, progress };
    }
    await client.close();
    return out;
  },

  // Raw lines: what the wire carries, for cancellation and the `_meta` rules.
  async raw(args) {
    return raw(args.lines, { waitMs: args.waitMs, closeAfterMs: args.closeAfterMs });
  },

  // The 2.x client: its handshake, the list and one call.
  async client2(args) {
    const { Client } = require(path.join(client2Root, 'dist/index.cjs'));
    const { StdioClientTransport } = require(path.join(client2Root, 'dist/stdio.cjs'));
    const transport = new StdioClientTransport({ command: program, args: ['mcp'], env: childEnv, stderr: 'inherit' });
    const client = new Client({ name: 'j8-e2e-2', version: '2.0.0' }, { versionNegotiation: { mode: { pin: '2026-07-28' } } });
    await client.connect(transport);
    const list = await client.listTools();
    const r = await client.callTool({ name: args.call.name, arguments: args.call.arguments });
    const out = { protocolVersion: transport.protocolVersion ?? client.getNegotiatedProtocolVersion?.() ?? null, server: client.getServerVersion(), tools: list.tools.length, call: { isError: !!r.isError, content: r.content } };
    await client.close();
    return out;
  },
};

(async () => {
  const [scenario, argText] = process.argv.slice(2);
  try {
    const result = await scenarios[scenario](JSON.parse(argText || '{}'));
    process.stdout.write(JSON.stringify(result) + '\n');
    process.exit(0);
  } catch (e) {
    process.stdout.write(JSON.stringify({ failure: String(e && e.stack || e) }) + '\n');
    process.exit(1);
  }
})();
