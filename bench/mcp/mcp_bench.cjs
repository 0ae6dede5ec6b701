// Times `j8 mcp` through the MCP SDK's client against the bare calls:
// the `info` tool against curl GET /v1/info on the same daemon (curl's
// whole run, and the exchange alone as curl times it), and
// tools/list against the client's ping round trip. Prints medians and p99s
// in milliseconds as JSON.
//   node mcp_bench.cjs <j8> <peers> <port> <device> <rounds>
'use strict';
const path = require('path');
const { spawnSync } = require('child_process');
const [program, peers, port, device, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 200);
const sdk = path.join(peers, 'modelcontextprotocol-sdk-1.32.3/lib/node_modules/@modelcontextprotocol/sdk/dist/cjs/client');
const { Client } = require(path.join(sdk, 'index.js'));
const { StdioClientTransport } = require(path.join(sdk, 'stdio.js'));

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor((s.length - 1) / 2)], p99: s[Math.min(s.length - 1, Math.floor(s.length * 0.99))] };
};
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

(async () => {
  const transport = new StdioClientTransport({ command: program, args: ['mcp'], env: process.env, stderr: 'ignore' });
  const client = new Client({ name: 'j8-bench', version: '1.0.0' });
  await client.connect(transport);
  const info = [], curl = [], curlHttp = [], list = [], ping = [];
  for (let i = 0; i < 10; i++) {
    await client.callTool({ name: 'info', arguments: { device } });
    await client.listTools();
    await client.ping();
  }
  // Interleaved, so load changes hit both sides alike.
  for (let i = 0; i < rounds; i++) {
    let t = process.hrtime.bigint();
    const r = await client.callTool({ name: 'info', arguments: { device } });
    info.push(ms(t));
    if (r.isError) throw new Error(JSON.stringify(r.content));
    t = process.hrtime.bigint();
    const c = spawnSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{time_total}', `http://127.0.0.1:${port}/v1/info`]);
    curl.push(ms(t));
    const [code, total] = String(c.stdout).split(' ');
    if (code !== '200') throw new Error(`curl: ${c.stdout}`);
    curlHttp.push(Number(total) * 1000);
    t = process.hrtime.bigint();
    await client.listTools();
    list.push(ms(t));
    t = process.hrtime.bigint();
    await client.ping();
    ping.push(ms(t));
  }
  await client.close();
  const out = { info: stats(info), curl: stats(curl), curl_http: stats(curlHttp), list: stats(list), ping: stats(ping) };
  out.info_over_curl = out.info.median / out.curl.median;
  out.info_over_curl_http = out.info.median / out.curl_http.median;
  out.list_over_ping = out.list.median / out.ping.median;
  process.stdout.write(JSON.stringify(out) + '\n');
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
