// The assistant-host entries of the README, started as a host starts them:
// the SDK's stdio client spawns each entry's command with the entry's
// arguments and environment on top of the SDK's default environment (HOME,
// LOGNAME, PATH, SHELL, TERM, USER), signed in through the session in the
// secret store and without any D-Bus variable, and lastly with the session
// in a file named as the README says, from HOME. Run it inside
// scripts/private-keyring.sh and tests/support/at-run-user.sh, so that the
// session bus is where the login manager puts it, /run/user/UID/bus.
//
//   node host.mjs PATH/TO/tidewharf PATH/TO/README.md
//
// The built program stands in for the entries' /usr/bin/tidewharf, and
// loopback servers for the URLs the entries name. Exit status 0 when every
// check holds; 1 with the failure otherwise.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import { homedir, userInfo } from "node:os";
import { join } from "node:path";

import { check, deadline, importSDK, passed, programEnv } from "./checks.mjs";

const [binary, readme] = process.argv.slice(2);
if (!binary || !readme) {
  console.error("usage: node host.mjs PATH/TO/tidewharf PATH/TO/README.md");
  process.exit(2);
}

const { Client, StdioClientTransport, getDefaultEnvironment, McpServer, StreamableHTTPServerTransport } = await importSDK(
  "client/index.js",
  "client/stdio.js",
  "server/mcp.js",
  "server/streamableHttp.js",
);

deadline("host interop", 90);

for (const name of ["DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"]) {
  if (process.env[name] !== undefined) {
    console.error(`host.mjs: ${name} is set; run it through tests/support/at-run-user.sh`);
    process.exit(2);
  }
}

// ---- the signed-in session, in the secret store on /run/user/UID/bus ----

const accessToken = "host-interop-access-token";
// secret-tool finds no bus of its own without the variables; it is told.
const keyringEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=/run/user/${userInfo().uid}/bus` };
const keyring = (args, input) => execFileSync("secret-tool", args, { env: keyringEnv, input });
const signIn = () =>
  keyring(
    ["store", "--label=tidewharf", "service", "tidewharf-cli", "username", "oauth-session"],
    JSON.stringify({
      access_token: accessToken,
      token_type: "Bearer",
      expires_at: "2999-01-01T00:00:00Z",
      domain: "https://auth.example",
      client_id: "c",
      audience: "https://api.example/",
    }),
  );
const signOut = () => keyring(["clear", "service", "tidewharf-cli", "username", "oauth-session"]);

// ---- the loopback service and remote MCP endpoint ----

const requests = [];
const service = http.createServer((req, res) => {
  requests.push({ target: `${req.method} ${req.url}`, authorization: req.headers.authorization });
  res.writeHead(200, { "Content-Type": "application/json" }).end('{"job_id":"j-1","status":"completed"}');
});
await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));

const posts = [];
const endpoint = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", async () => {
    posts.push({ authorization: req.headers.authorization });
    const server = new McpServer({ name: "remote-endpoint", version: "1.0.0" });
    server.registerTool("tidewharf_get_neural_response_quota", { description: "quota" }, async () => ({
      content: [{ type: "text", text: '{"daily_free_runs_left":1}' }],
    }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on("close", () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, JSON.parse(Buffer.concat(chunks).toString("utf8")));
  });
});
await new Promise((resolve) => endpoint.listen(0, "127.0.0.1", resolve));

const loopback = {
  TIDEWHARF_BASE_URL: `http://127.0.0.1:${service.address().port}`,
  TIDEWHARF_MCP_URL: `http://127.0.0.1:${endpoint.address().port}/mcp`,
};

// ---- the README's entries ----

let entries;
await check("the README has one host configuration, with a local and a relaying entry", async () => {
  const blocks = [...readFileSync(readme, "utf8").matchAll(/```json\n([\s\S]*?)```/g)].map((m) => m[1]);
  const hosts = blocks.filter((b) => b.includes('"mcpServers"'));
  assert.equal(hosts.length, 1);
  entries = JSON.parse(hosts[0]).mcpServers;
  assert.deepEqual(Object.keys(entries), ["tidewharf", "tidewharf-simulations"]);
  for (const entry of Object.values(entries)) {
    assert.equal(entry.command, "/usr/bin/tidewharf");
    assert.deepEqual(entry.args, ["mcp", "serve"]);
    for (const name of Object.keys(entry.env ?? {})) assert.ok(name in loopback, `unexpected variable ${name}`);
  }
  assert.equal(entries.tidewharf.env?.TIDEWHARF_MCP_URL, undefined);
  assert.ok(entries["tidewharf-simulations"].env.TIDEWHARF_MCP_URL);
});

// Starts an entry as a host does; only the URLs it names lead to loopback.
async function start(entry) {
  const env = {};
  for (const [name, value] of Object.entries(entry.env ?? {})) env[name] = loopback[name] ?? value;
  const transport = new StdioClientTransport({ command: binary, args: entry.args, env: programEnv(env), stderr: "pipe" });
  let stderr = "";
  transport.stderr.on("data", (d) => (stderr += d));
  const ended = new Promise((resolve) => transport.stderr.on("end", resolve));
  const client = new Client({ name: "tidewharf-host-interop", version: "1.0.0" });
  return {
    client,
    connected: client.connect(transport),
    // Everything the server wrote on standard error, once it has ended.
    stderr: async () => {
      await ended;
      return stderr;
    },
  };
}

await check("the host's environment holds no D-Bus variable", async () => {
  assert.deepEqual(
    Object.keys(getDefaultEnvironment()).filter((n) => n.startsWith("DBUS") || n.startsWith("XDG")),
    [],
  );
});

await check("signed out: the local entry ends with its one error line on standard error", async () => {
  const { client, connected, stderr } = await start(entries.tidewharf);
  await assert.rejects(connected);
  await client.close();
  assert.equal(await stderr(), "error: not signed in; run tidewharf auth login\n");
});

signIn();

await check("local entry: initialize, the 17 tools, and a tool call with the session's token", async () => {
  const { client, connected, stderr } = await start(entries.tidewharf);
  await connected;
  assert.equal(client.getServerVersion().name, "tidewharf");
  const { tools } = await client.listTools();
  assert.equal(tools.length, 17);
  const result = await client.callTool({ name: "tidewharf.workflow.status", arguments: { job_id: "j-1" } });
  assert.deepEqual(result.structuredContent, { job_id: "j-1", status: "completed" });
  assert.deepEqual(requests.splice(0), [{ target: "GET /workflow/jobs/j-1", authorization: `Bearer ${accessToken}` }]);
  await client.close();
  assert.equal(await stderr(), "");
});

await check("relaying entry: the remote endpoint's tools instead of the local ones", async () => {
  const { client, connected, stderr } = await start(entries["tidewharf-simulations"]);
  await connected;
  assert.equal(client.getServerVersion().name, "remote-endpoint");
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ["tidewharf_get_neural_response_quota"],
  );
  const result = await client.callTool({ name: "tidewharf_get_neural_response_quota", arguments: {} });
  assert.deepEqual(result.content, [{ type: "text", text: '{"daily_free_runs_left":1}' }]);
  assert.ok(posts.length >= 3);
  for (const post of posts) assert.equal(post.authorization, `Bearer ${accessToken}`);
  await client.close();
  assert.equal(await stderr(), "");
});

signOut();

await check("local entry with the session in a file named from the home directory, as the README says", async () => {
  const file = "~/.config/tidewharf/session.json";
  assert.ok(readFileSync(readme, "utf8").includes(`"TIDEWHARF_SESSION_FILE": "${file}"`));
  mkdirSync(join(homedir(), ".config/tidewharf"), { recursive: true, mode: 0o700 });
  const session = { access_token: "file-access-token", token_type: "Bearer", expires_at: "2999-01-01T00:00:00Z" };
  writeFileSync(join(homedir(), ".config/tidewharf/session.json"), JSON.stringify(session), { mode: 0o600 });
  const entry = { ...entries.tidewharf, env: { ...entries.tidewharf.env, TIDEWHARF_SESSION_FILE: file } };
  const { client, connected, stderr } = await start(entry);
  await connected;
  await client.callTool({ name: "tidewharf.workflow.status", arguments: { job_id: "j-1" } });
  assert.deepEqual(requests.splice(0), [{ target: "GET /workflow/jobs/j-1", authorization: "Bearer file-access-token" }]);
  await client.close();
  assert.equal(await stderr(), "");
});

service.close();
endpoint.close();
console.log(`host interop: ${passed()} checks passed`);
