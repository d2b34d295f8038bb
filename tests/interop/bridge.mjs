// The remote MCP bridge between two pieces of the official MCP TypeScript
// SDK: a Streamable HTTP server (McpServer, stateless, JSON replies) on
// loopback offers the simulation tools, and
//  1. the SDK's stdio Client spawns `tidewharf mcp serve` with
//     TIDEWHARF_MCP_URL pointing at that server, and initializes, lists and
//     calls tools through the bridge;
//  2. every `tidewharf simulation` subcommand, run against the same server,
//     prints the structured result of its tool.
//
//   node bridge.mjs PATH/TO/tidewharf
//
// Exit status 0 when every check holds; 1 with the failure otherwise.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import http from "node:http";

import { check, deadline, passed, programEnv } from "./checks.mjs";

const binary = process.argv[2];
if (!binary) {
  console.error("usage: node bridge.mjs PATH/TO/tidewharf");
  process.exit(2);
}

let sdk;
try {
  sdk = {
    ...(await import("@modelcontextprotocol/sdk/client/index.js")),
    ...(await import("@modelcontextprotocol/sdk/client/stdio.js")),
    ...(await import("@modelcontextprotocol/sdk/server/mcp.js")),
    ...(await import("@modelcontextprotocol/sdk/server/streamableHttp.js")),
    z: await import("zod"),
  };
} catch (e) {
  console.error(`the MCP SDK is not installed (run npm ci in tests/interop; scripts/test.sh does): ${e.message}`);
  process.exit(1);
}
const { Client, StdioClientTransport, McpServer, StreamableHTTPServerTransport, z } = sdk;

const token = "bridge-interop-secret-token";
deadline("bridge interop", 90);

// ---- the remote endpoint: the simulation tools in their guided flow ----

const jobs = new Map(); // job id -> status polls so far

// Each tool answers with a structured result and the same as text.
function structured(value) {
  return { content: [{ type: "text", text: JSON.stringify(value) }], structuredContent: value };
}

function simulationServer() {
  const server = new McpServer({ name: "simulation-research", version: "2.0.0" });
  const tool = (name, inputSchema, fn) =>
    server.registerTool(name, { description: `${name} (interop)`, inputSchema }, async (args) => fn(args));

  tool("tidewharf_simulation_explore", {}, () =>
    structured({ simulations: ["neural_response", "market_panel"], note: "<ask> & see" }),
  );
  tool("tidewharf_get_neural_response_quota", {}, () => structured({ daily_free_runs_left: 1, paid_credits: 40 }));
  tool("tidewharf_start_neural_response", { request: z.string() }, ({ request }) =>
    structured({ guide_token: "guide-1", request, questions: [{ field: "budget" }, { field: "regions" }] }),
  );
  tool(
    "tidewharf_continue_simulation",
    { guide_token: z.string(), answers: z.record(z.string(), z.unknown()) },
    ({ guide_token, answers }) => structured({ guide_token, answers, complete: true }),
  );
  tool("tidewharf_preview_simulation", { guide_token: z.string() }, ({ guide_token }) =>
    structured({ guide_token, approval_token: "approve-1", credit_estimate: 12.5, free_run: false }),
  );
  const approval = { approval_token: z.string(), approved: z.boolean() };
  tool("tidewharf_run_simulation", approval, ({ approval_token, approved }) => {
    if (approval_token !== "approve-1" || approved !== true) {
      return { content: [{ type: "text", text: "approval token expired" }], isError: true };
    }
    const id = `job-${jobs.size + 1}`;
    jobs.set(id, 0);
    return structured({ job_id: id, status: "queued" });
  });
  tool("tidewharf_check_simulation_state", { job_id: z.string() }, ({ job_id }) => {
    const polls = jobs.get(job_id) ?? 0;
    jobs.set(job_id, polls + 1);
    return structured({ job_id, status: polls === 0 ? "running" : "completed" });
  });
  tool("tidewharf_get_simulation_result", { job_id: z.string() }, ({ job_id }) =>
    structured({ job_id, summary: "Teens in the north prefer option B.", scores: { a: 0.25, b: 0.75 } }),
  );
  return server;
}

const posts = [];
let connections = 0;
const endpoint = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", async () => {
    const body = Buffer.concat(chunks).toString("utf8");
    posts.push({ method: req.method, url: req.url, headers: req.headers, body, connection: req.socket.connectionId });
    if (req.headers.authorization !== `Bearer ${token}`) {
      res.writeHead(401, { "Content-Type": "text/plain" }).end("missing or wrong bearer token\n");
      return;
    }
    // Stateless: a fresh server and transport for every request.
    const server = simulationServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on("close", () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, JSON.parse(body));
  });
});
endpoint.on("connection", (socket) => {
  socket.connectionId = ++connections;
});
await new Promise((resolve) => endpoint.listen(0, "127.0.0.1", resolve));
const mcpURL = `http://127.0.0.1:${endpoint.address().port}/mcp`;

const env = programEnv({
  TIDEWHARF_TOKEN: token,
  TIDEWHARF_BASE_URL: "http://127.0.0.1:1",
  TIDEWHARF_MCP_URL: mcpURL,
});

// ---- the checks ----

const sent = () => posts.splice(0);
const toolNames = [
  "tidewharf_simulation_explore",
  "tidewharf_get_neural_response_quota",
  "tidewharf_start_neural_response",
  "tidewharf_continue_simulation",
  "tidewharf_preview_simulation",
  "tidewharf_run_simulation",
  "tidewharf_check_simulation_state",
  "tidewharf_get_simulation_result",
];

// 1. The SDK's stdio client, through the bridge.

const transport = new StdioClientTransport({ command: binary, args: ["mcp", "serve"], env, stderr: "pipe" });
let stderr = "";
transport.stderr.on("data", (d) => (stderr += d));
const client = new Client({ name: "tidewharf-bridge-interop", version: "1.0.0" });

await check("initialize is relayed: the client meets the remote server", async () => {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "simulation-research", version: "2.0.0" });
  assert.ok(client.getServerCapabilities().tools);
  // The initialized notification is not posted; the initialize request is,
  // as the client wrote it.
  const [init, ...more] = sent();
  assert.deepEqual(more, []);
  assert.equal(JSON.parse(init.body).method, "initialize");
  assert.equal(init.body.endsWith("\n"), false);
});

await check("every post carries the bridge's headers and no session", async () => {
  await client.ping();
  const [ping] = sent();
  assert.equal(ping.method, "POST");
  assert.equal(ping.url, "/mcp");
  assert.equal(ping.headers.authorization, `Bearer ${token}`);
  assert.equal(ping.headers.accept, "application/json, text/event-stream");
  assert.equal(ping.headers["content-type"], "application/json");
  assert.equal(ping.headers["mcp-session-id"], undefined);
});

await check("tools/list: the remote tools", async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    toolNames,
  );
  const neural = tools.find((t) => t.name === "tidewharf_start_neural_response");
  assert.deepEqual(neural.inputSchema.required, ["request"]);
  assert.equal(sent().length, 1);
});

await check("tools/call: the remote result, structured content included", async () => {
  const result = await client.callTool({
    name: "tidewharf_start_neural_response",
    arguments: { request: "How would teens react to <b> & \"c\"?" },
  });
  const want = {
    guide_token: "guide-1",
    request: "How would teens react to <b> & \"c\"?",
    questions: [{ field: "budget" }, { field: "regions" }],
  };
  assert.deepEqual(result.structuredContent, want);
  assert.deepEqual(JSON.parse(result.content[0].text), want);
});

await check("a tool error comes back as the remote tool result", async () => {
  const result = await client.callTool({
    name: "tidewharf_run_simulation",
    arguments: { approval_token: "stale", approved: true },
  });
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, "approval token expired");
});

await check("an unknown tool, and a JSON-RPC error of the remote server, reach the client", async () => {
  const unknown = await client.callTool({ name: "no_such_tool", arguments: {} });
  assert.equal(unknown.isError, true);
  assert.match(unknown.content[0].text, /no_such_tool/);
  await assert.rejects(client.listResources(), (e) => e.code === -32601);
});

await check("all of it over one kept-alive connection, and stderr stayed empty", async () => {
  assert.equal(new Set(sent().map((p) => p.connection)).size, 1);
  await client.close();
  assert.equal(stderr, "");
});

// 2. The simulation commands against the same server.

function run(args, runEnv = env) {
  return new Promise((resolve) => {
    execFile(binary, ["simulation", ...args], { env: runEnv }, (error, stdout, stderr) =>
      resolve({ status: error ? error.code : 0, stdout, stderr }),
    );
  });
}

// Runs one subcommand, checks that it called `tool` with `args` and that
// it printed the tool's structured result (indented, keys sorted, <, > and
// & escaped); returns
// that result.
async function simulation(args, tool, toolArgs) {
  sent();
  const r = await run(args);
  assert.equal(r.stderr, "");
  assert.equal(r.status, 0);
  const [call, ...more] = sent();
  assert.deepEqual(more, []);
  assert.deepEqual(JSON.parse(call.body), {
    id: 1,
    jsonrpc: "2.0",
    method: "tools/call",
    params: { arguments: toolArgs, name: tool },
  });
  const printed = JSON.parse(r.stdout);
  const indented = JSON.stringify(sortKeys(printed), null, 2)
    .replaceAll("<", "\\u003c")
    .replaceAll(">", "\\u003e")
    .replaceAll("&", "\\u0026");
  assert.equal(r.stdout, indented + "\n");
  return printed;
}

function sortKeys(v) {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (v && typeof v === "object") {
    return Object.fromEntries(
      Object.keys(v)
        .sort()
        .map((k) => [k, sortKeys(v[k])]),
    );
  }
  return v;
}

await check("simulation explore and quota", async () => {
  assert.deepEqual(await simulation(["explore"], "tidewharf_simulation_explore", {}), {
    note: "<ask> & see",
    simulations: ["neural_response", "market_panel"],
  });
  assert.deepEqual(await simulation(["quota"], "tidewharf_get_neural_response_quota", {}), {
    daily_free_runs_left: 1,
    paid_credits: 40,
  });
});

let guide, approval, job;
await check("simulation neural, continue and preview", async () => {
  const started = await simulation(["neural", "How", "would", "teens", "react"], "tidewharf_start_neural_response", {
    request: "How would teens react",
  });
  guide = started.guide_token;
  assert.equal(guide, "guide-1");
  const answers = { budget: 500, regions: ["north", "south"], a: { b: true } };
  assert.deepEqual(
    await simulation(
      ["continue", guide, "--answer", "budget=500", "--answer", 'regions=["north","south"]', "--answer", "a.b=true"],
      "tidewharf_continue_simulation",
      { guide_token: guide, answers },
    ),
    { guide_token: guide, answers, complete: true },
  );
  const preview = await simulation(["preview", guide], "tidewharf_preview_simulation", { guide_token: guide });
  assert.equal(preview.credit_estimate, 12.5);
  approval = preview.approval_token;
});

await check("simulation run, status until completed, and result", async () => {
  const started = await simulation(["run", approval, "--approve"], "tidewharf_run_simulation", {
    approval_token: approval,
    approved: true,
  });
  assert.equal(started.status, "queued");
  job = started.job_id;
  const args = { job_id: job };
  assert.equal((await simulation(["status", job], "tidewharf_check_simulation_state", args)).status, "running");
  assert.equal((await simulation(["status", job], "tidewharf_check_simulation_state", args)).status, "completed");
  assert.deepEqual(await simulation(["result", job], "tidewharf_get_simulation_result", args), {
    job_id: job,
    summary: "Teens in the north prefer option B.",
    scores: { a: 0.25, b: 0.75 },
  });
});

await check("a refused run: the tool's error, exit status 1, no token shown", async () => {
  sent();
  const r = await run(["run", "stale", "--approve"]);
  assert.equal(r.status, 1);
  assert.equal(r.stdout, "");
  assert.equal(
    r.stderr,
    'error: TideWharf tool could not complete: {"content":[{"type":"text","text":"approval token expired"}],"isError":true}\n',
  );
  assert.equal(sent().length, 1);
});

await check("a wrong token: the endpoint's refusal, no token shown", async () => {
  const r = await run(["explore"], { ...env, TIDEWHARF_TOKEN: "wrong" });
  assert.equal(r.status, 1);
  assert.equal(r.stderr, "error: TideWharf MCP returned HTTP 401: missing or wrong bearer token\n");
  assert.ok(!r.stderr.includes(token));
});

endpoint.close();
console.log(`bridge interop: ${passed()} checks passed`);
