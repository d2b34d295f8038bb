// `tidewharf mcp serve` under the official MCP TypeScript SDK client: the
// SDK spawns the program over stdio against a loopback service that records
// every request, and each step checks what the SDK hands back. Any
// rejection by the SDK (a reply that fails its schema, a protocol version
// it refuses, a time-out) fails the run.
//
//   node interop.mjs PATH/TO/tidewharf
//
// Exit status 0 when every check holds; 1 with the failure otherwise.

import assert from "node:assert/strict";
import http from "node:http";

import { check, deadline, passed, programEnv } from "./checks.mjs";

const binary = process.argv[2];
if (!binary) {
  console.error("usage: node interop.mjs PATH/TO/tidewharf");
  process.exit(2);
}

let sdk;
try {
  sdk = {
    ...(await import("@modelcontextprotocol/sdk/client/index.js")),
    ...(await import("@modelcontextprotocol/sdk/client/stdio.js")),
  };
} catch (e) {
  console.error(`the MCP SDK is not installed (run npm ci in tests/interop; scripts/test.sh does): ${e.message}`);
  process.exit(1);
}
const { Client, StdioClientTransport } = sdk;

const token = "interop-secret-token";
deadline("interop", 90);

// ---- the loopback service ----

const replies = {
  "GET /workflow/jobs/j-1": [200, '{"status":"completed","job_id":"j-1","steps":[{"n":1.0,"note":"<ok>"}]}'],
  "POST /workflow/run": [200, '{"job_id":"j-2","status":"queued"}'],
  "GET /persona-cohorts": [200, '[{"cohort_id":"c1"},{"cohort_id":"c2"}]'],
  "GET /workflow/jobs/gone": [404, '{"detail":"Not found"}'],
};
const requests = [];
let connections = 0;
const service = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    requests.push({
      method: req.method,
      target: req.url,
      headers: req.headers,
      body: Buffer.concat(chunks).toString("utf8"),
      connection: req.socket.connectionId,
    });
    const [status, body] = replies[`${req.method} ${req.url}`] ?? [500, '{"detail":"unexpected request"}'];
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(body);
  });
});
service.on("connection", (socket) => {
  socket.connectionId = ++connections;
});
await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));
const baseURL = `http://127.0.0.1:${service.address().port}`;

const env = programEnv({ TIDEWHARF_TOKEN: token, TIDEWHARF_BASE_URL: baseURL });

// ---- the checks ----

const sent = () => requests.splice(0);

const transport = new StdioClientTransport({ command: binary, args: ["mcp", "serve"], env, stderr: "pipe" });
let stderr = "";
transport.stderr.on("data", (d) => (stderr += d));
const client = new Client({ name: "tidewharf-interop", version: "1.0.0" });

await check("initialize: the SDK accepts the server and its protocol version", async () => {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "tidewharf", version: "0.3.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
});

await check("ping", async () => {
  assert.deepEqual(await client.ping(), {});
});

await check("tools/list: the 17 tools in catalogue order", async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    [
      "tidewharf.workflow.capabilities",
      "tidewharf.workflow.plan",
      "tidewharf.workflow.run",
      "tidewharf.workflow.status",
      "tidewharf.workflow.result",
      "tidewharf.workflow.recipes",
      "tidewharf.persona.catalog.status",
      "tidewharf.persona.catalog.dimensions",
      "tidewharf.persona.sample",
      "tidewharf.persona.cohort.create",
      "tidewharf.persona.cohort.get",
      "tidewharf.persona.cohort.list",
      "tidewharf.persona.session.create",
      "tidewharf.persona.session.get",
      "tidewharf.persona.session.list",
      "tidewharf.persona.session.turn",
      "tidewharf.persona.session.complete",
    ],
  );
  const status = tools.find((t) => t.name === "tidewharf.workflow.status");
  assert.equal(status.description, "Get workflow status, step outputs, and errors.");
  assert.deepEqual(status.inputSchema, {
    additionalProperties: false,
    properties: { job_id: { description: "Workflow job identifier", type: "string" } },
    required: ["job_id"],
    type: "object",
  });
  assert.deepEqual(tools.find((t) => t.name === "tidewharf.persona.session.create").inputSchema, {
    additionalProperties: true,
    type: "object",
  });
  assert.deepEqual(sent(), []);
});

await check("a GET tool: the reply as text and as structured content", async () => {
  const result = await client.callTool({ name: "tidewharf.workflow.status", arguments: { job_id: "j-1" } });
  assert.deepEqual(result, {
    content: [{ type: "text", text: replies["GET /workflow/jobs/j-1"][1] }],
    structuredContent: { job_id: "j-1", status: "completed", steps: [{ n: 1, note: "<ok>" }] },
  });
  const [req, ...more] = sent();
  assert.deepEqual(more, []);
  assert.equal(`${req.method} ${req.target}`, "GET /workflow/jobs/j-1");
  assert.equal(req.body, "");
  assert.equal(req.headers["content-type"], undefined);
  assert.equal(req.headers.authorization, `Bearer ${token}`);
});

await check("a POST tool: the arguments as the request body", async () => {
  const result = await client.callTool({
    name: "tidewharf.workflow.run",
    arguments: { goal: "Compare <a> & <b>", max_steps: 2, inputs: { b: 1, a: [true, null] } },
  });
  assert.deepEqual(result.structuredContent, { job_id: "j-2", status: "queued" });
  const [req] = sent();
  assert.equal(`${req.method} ${req.target}`, "POST /workflow/run");
  assert.equal(req.headers["content-type"], "application/json");
  assert.equal(
    req.body,
    '{"goal":"Compare \\u003ca\\u003e \\u0026 \\u003cb\\u003e","inputs":{"a":[true,null],"b":1},"max_steps":2}',
  );
});

await check("a list tool: an array reply comes as text alone", async () => {
  const result = await client.callTool({ name: "tidewharf.persona.cohort.list", arguments: {} });
  assert.deepEqual(result, { content: [{ type: "text", text: '[{"cohort_id":"c1"},{"cohort_id":"c2"}]' }] });
  assert.equal(sent().length, 1);
});

await check("a failing tool: an error result, not a protocol error", async () => {
  const result = await client.callTool({ name: "tidewharf.workflow.status", arguments: { job_id: "gone" } });
  assert.deepEqual(result, {
    content: [{ type: "text", text: 'TideWharf returned HTTP 404: "Not found"' }],
    isError: true,
  });
  assert.equal(sent().length, 1);
  const unsafe = await client.callTool({ name: "tidewharf.workflow.status", arguments: { job_id: "../x" } });
  assert.deepEqual(unsafe, {
    content: [{ type: "text", text: "job_id is required and must be a safe identifier" }],
    isError: true,
  });
  assert.deepEqual(sent(), []);
});

await check("every call went over one kept-alive connection, and stderr stayed empty", async () => {
  assert.equal(connections, 1);
  await client.close();
  assert.equal(stderr, "");
});

// The control: this SDK does reject a tool result whose structuredContent
// is not an object, so the list step above would have failed had the
// server sent one.
await check("control: the SDK rejects an array as structuredContent", async () => {
  const peer = `
    const rl = require("node:readline").createInterface({ input: process.stdin });
    rl.on("line", (line) => {
      const m = JSON.parse(line);
      if (m.id === undefined) return;
      const result = m.method === "initialize"
        ? { protocolVersion: "2025-03-26", capabilities: { tools: {} }, serverInfo: { name: "control", version: "0" } }
        : { content: [{ type: "text", text: "[]" }], structuredContent: [] };
      process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id: m.id, result }) + "\\n");
    });`;
  const control = new Client({ name: "tidewharf-interop-control", version: "1.0.0" });
  await control.connect(new StdioClientTransport({ command: process.execPath, args: ["-e", peer] }));
  await assert.rejects(control.callTool({ name: "any", arguments: {} }));
  await control.close();
});

service.close();
console.log(`interop: ${passed()} checks passed`);
