// The comparison peer of bench/mcp.sh: the local MCP server written with
// the official MCP TypeScript SDK (its low-level Server over the stdio
// transport), offering the same 17 tools and sending the same requests,
// over one keep-alive HTTP agent, as `tidewharf mcp serve` does.
//
//   TIDEWHARF_BASE_URL=... TIDEWHARF_TOKEN=... PEER_TOOLS=tools.json node server.mjs
//
// PEER_TOOLS holds the `tools` list exactly as `tidewharf mcp serve`
// answers tools/list, so both serve one catalogue. The work per call is
// kept the same: the request body is written with sorted keys, the reply
// read through a 16 MiB limit, checked as JSON, given back as text and, for
// an object, decoded as structuredContent; failures become isError results
// with the same messages.

import { readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const baseURL = (process.env.TIDEWHARF_BASE_URL ?? "").replace(/\/+$/, "");
const token = process.env.TIDEWHARF_TOKEN ?? "";
const tenant = [
  ["Subdomain", process.env.TIDEWHARF_SUBDOMAIN],
  ["Domain", process.env.TIDEWHARF_DOMAIN],
  ["X-Orbinthal-Identity", process.env.TIDEWHARF_IDENTITY_TOKEN],
].filter(([, v]) => v);
const tools = JSON.parse(readFileSync(process.env.PEER_TOOLS, "utf8"));
const limit = 16 << 20;
const secure = baseURL.startsWith("https:");
const agent = new (secure ? https : http).Agent({ keepAlive: true, maxSockets: 1 });

// [method, path, what the arguments give]: "body" the arguments object,
// "turn" the identifier and the rest as body, "id" only the identifier.
const routes = {
  "tidewharf.workflow.capabilities": ["GET", "/workflow/capabilities"],
  "tidewharf.workflow.plan": ["POST", "/workflow/plan", "body"],
  "tidewharf.workflow.run": ["POST", "/workflow/run", "body"],
  "tidewharf.workflow.status": ["GET", "/workflow/jobs/%s", "id", "job_id"],
  "tidewharf.workflow.result": ["GET", "/workflow/jobs/%s/result", "id", "job_id"],
  "tidewharf.workflow.recipes": ["GET", "/workflow/recipes"],
  "tidewharf.persona.catalog.status": ["GET", "/persona-cohorts/status"],
  "tidewharf.persona.catalog.dimensions": ["GET", "/persona-cohorts/dimensions", "query"],
  "tidewharf.persona.sample": ["POST", "/persona-cohorts/sample", "body"],
  "tidewharf.persona.cohort.create": ["POST", "/persona-cohorts", "body"],
  "tidewharf.persona.cohort.get": ["GET", "/persona-cohorts/%s", "id", "cohort_id"],
  "tidewharf.persona.cohort.list": ["GET", "/persona-cohorts"],
  "tidewharf.persona.session.create": ["POST", "/persona-sessions", "body"],
  "tidewharf.persona.session.get": ["GET", "/persona-sessions/%s", "id", "session_id"],
  "tidewharf.persona.session.list": ["GET", "/persona-sessions"],
  "tidewharf.persona.session.turn": ["POST", "/persona-sessions/%s/turns", "turn", "session_id"],
  "tidewharf.persona.session.complete": ["POST", "/persona-sessions/%s/complete", "id", "session_id"],
};

function sortedJSON(v) {
  if (Array.isArray(v)) return `[${v.map(sortedJSON).join(",")}]`;
  if (v !== null && typeof v === "object") {
    return `{${Object.keys(v)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${sortedJSON(v[k])}`)
      .join(",")}}`;
  }
  return JSON.stringify(v);
}

function requiredID(args, member) {
  const id = args?.[member];
  if (typeof id !== "string" || id === "" || /[/?#]/.test(id)) {
    throw new Error(`${member} is required and must be a safe identifier`);
  }
  return id;
}

function queryEscape(s) {
  return encodeURIComponent(s)
    .replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)
    .replace(/%20/g, "+");
}

function send(method, path, body) {
  const headers = { Accept: "application/json", Authorization: `Bearer ${token}` };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  for (const [k, v] of tenant) headers[k] = v;
  return new Promise((resolve, reject) => {
    const req = (secure ? https : http).request(baseURL + path, { method, headers, agent }, (res) => {
      const chunks = [];
      let size = 0;
      res.on("data", (c) => {
        if (size < limit) chunks.push(c.subarray(0, limit - size));
        size += c.length;
      });
      res.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        if (res.statusCode < 200 || res.statusCode > 299) {
          let detail = text.trim().slice(0, 2000);
          try {
            const v = JSON.parse(text);
            if (v !== null && typeof v === "object" && !Array.isArray(v) && "detail" in v) detail = sortedJSON(v.detail);
          } catch {}
          reject(new Error(`TideWharf returned HTTP ${res.statusCode}: ${detail}`));
          return;
        }
        let value;
        try {
          value = JSON.parse(text);
        } catch {
          reject(new Error(`TideWharf returned a non-JSON response (${res.headers["content-type"] ?? ""})`));
          return;
        }
        resolve({ text, value });
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(body === undefined ? undefined : body);
  });
}

async function invoke(name, args) {
  if (args !== undefined && args !== null && (typeof args !== "object" || Array.isArray(args))) {
    throw new Error("invalid tool arguments: expected an object");
  }
  if (args === undefined) args = {};
  const route = routes[name];
  if (!route) throw new Error(`unknown TideWharf tool ${JSON.stringify(name)}`);
  const [method, path, shape, member] = route;
  switch (shape) {
    case "body":
      return send(method, path, sortedJSON(args));
    case "id":
      return send(method, path.replace("%s", requiredID(args, member)));
    case "turn": {
      const id = requiredID(args, member);
      const { [member]: _, ...rest } = args;
      return send(method, path.replace("%s", id), sortedJSON(rest));
    }
    case "query": {
      const q = args?.query;
      return send(method, typeof q === "string" && q !== "" ? `${path}?query=${queryEscape(q)}` : path);
    }
    default:
      return send(method, path);
  }
}

const server = new Server({ name: "tidewharf", version: "0.3.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  try {
    const { text, value } = await invoke(request.params.name, request.params.arguments);
    const result = { content: [{ type: "text", text }] };
    if (value !== null && typeof value === "object" && !Array.isArray(value)) result.structuredContent = value;
    return result;
  } catch (e) {
    return { content: [{ type: "text", text: e.message }], isError: true };
  }
});
await server.connect(new StdioServerTransport());
