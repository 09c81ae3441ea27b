// Drives the built server with the official MCP TypeScript SDK client over
// its stdio transport: the handshake, the tool list and the greeting tool,
// as a real MCP client sees them; then the agent status from a client that
// runs in a Herdr pane but starts the server with its default environment.
// Exits non-zero when a check fails.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const bin = process.env.TOVRIK_BIN;
if (!bin) {
  console.error("TOVRIK_BIN is not set");
  process.exit(2);
}

const transport = new StdioClientTransport({ command: bin, args: ["serve"], stderr: "pipe" });
const client = new Client({ name: "tovrik-sdk-test", version: "1.0.0" });

let passed = 0;
let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok   ${name}`);
  } catch (err) {
    failed++;
    console.log(`FAIL ${name}: ${err && err.stack ? err.stack : err}`);
  }
}

const greeting = (name) => ({
  content: [{ type: "text", text: `Hello ${name}, this comes from Dorvantel MCP.` }],
});

const timer = setTimeout(() => {
  console.error("timed out");
  process.exit(1);
}, 60_000);

try {
  await client.connect(transport);

  await check("initialize reports the server", async () => {
    assert.deepEqual(client.getServerVersion(), { name: "tovrik-mcp", version: "0.3.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  });

  await check("ping", async () => {
    assert.deepEqual(await client.ping(), {});
  });

  await check("lists the four tools in order", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ["tovrik_ping", "web_search", "dev_agents_status", "dev_agent_message"],
    );
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.tovrik_ping.inputSchema, {
      type: "object",
      properties: { name: { type: "string", description: "Name to greet" } },
    });
    assert.deepEqual(byName.web_search.inputSchema.required, ["query"]);
    const message = byName.dev_agent_message.inputSchema;
    assert.deepEqual(message.required, ["target", "message"]);
    assert.equal(message.additionalProperties, false);
    assert.equal(message.properties.message.maxLength, 8000);
    assert.equal(byName.dev_agents_status.inputSchema.additionalProperties, false);
    for (const t of tools) assert.equal(typeof t.description, "string");
  });

  await check("tovrik_ping without a name greets Tovrik", async () => {
    assert.deepEqual(await client.callTool({ name: "tovrik_ping", arguments: {} }), greeting("Tovrik"));
  });

  await check("tovrik_ping without arguments greets Tovrik", async () => {
    assert.deepEqual(await client.callTool({ name: "tovrik_ping" }), greeting("Tovrik"));
  });

  await check("tovrik_ping with a name greets it as given", async () => {
    assert.deepEqual(
      await client.callTool({ name: "tovrik_ping", arguments: { name: " Ada <&> " } }),
      greeting(" Ada <&> "),
    );
  });

  await check("calls in flight together all come back", async () => {
    const names = Array.from({ length: 50 }, (_, i) => `n${i}`);
    const results = await Promise.all(
      names.map((name) => client.callTool({ name: "tovrik_ping", arguments: { name } })),
    );
    assert.deepEqual(results, names.map(greeting));
  });

  await check("an unknown tool is a JSON-RPC error", async () => {
    await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (err) => {
      assert.equal(err.code, -32602);
      assert.match(err.message, /Unknown tool: no_such_tool/);
      return true;
    });
  });
} catch (err) {
  failed++;
  console.log(`FAIL connect: ${err && err.stack ? err.stack : err}`);
} finally {
  await client.close().catch(() => {});
  clearTimeout(timer);
}

// The Herdr binding. The SDK starts a server with HOME, LOGNAME, PATH, SHELL,
// TERM and USER only, so the server must find its pane through its parent:
// agents_client.mjs, started here with the environment of the case, is that
// parent. The fake herdr on its PATH reads scenario.json beside itself.
const here = dirname(fileURLToPath(import.meta.url));
const fakes = join(here, "..", "..", "fakes");
const work = mkdtempSync(join(tmpdir(), "tovrik-sdk-"));
symlinkSync(join(fakes, "herdr"), join(work, "herdr"));
const status = {
  client: { session: "main", protocol: 2 },
  server: { running: true, compatible: true, endpoint_compatible: true, session: "main", protocol: 2 },
};
const writer = {
  agent: "claude", name: "writer", agent_status: "idle", cwd: "/srv/api", pane_id: "w1:p2",
  terminal_id: "t2", agent_session: { kind: "claude", source: "hook", value: "s-w1:p2" },
};
writeFileSync(join(work, "scenario.json"), JSON.stringify({ responses: {
  "status --json": { stdout: status },
  "agent list": { stdout: { result: { type: "agent_list", agents: [writer] } } },
} }));
const NOT_IN_PANE =
  "start Tovrik MCP inside an existing Herdr pane with its inherited session environment";
const PANE = { HERDR_ENV: "1", HERDR_SESSION: "main", HERDR_PANE_ID: "w1:p1" };

// Runs the SDK client under `variables` (plus PATH with the fake herdr and
// HOME) and returns what it printed and the herdr runs it caused.
function clientIn(variables) {
  for (const log of ["herdr.log", "herdr.env.log"]) rmSync(join(work, log), { force: true });
  const env = { PATH: `${work}:${process.env.PATH}`, HOME: process.env.HOME ?? work, ...variables };
  const run = spawnSync(process.execPath, [join(here, "agents_client.mjs"), bin],
                        { env, encoding: "utf8", timeout: 60_000 });
  assert.equal(run.status, 0, run.stderr);
  const lines = (name) => existsSync(join(work, name))
    ? readFileSync(join(work, name), "utf8").trim().split("\n").map((l) => JSON.parse(l))
    : [];
  return { ...JSON.parse(run.stdout), herdr: lines("herdr.log"), herdrEnv: lines("herdr.env.log") };
}

try {
  await check("a client in a Herdr pane gets the status with its default environment", async () => {
    const got = clientIn(PANE);
    assert.deepEqual(got.serverVariables, [], "the SDK passed Herdr variables on");
    assert.equal(got.result.isError, undefined, JSON.stringify(got.result));
    const report = JSON.parse(got.result.content[0].text);
    assert.deepEqual(report.agents.map((a) => [a.name, a.project, a.status]),
                     [["writer", "api", "idle"]]);
    assert.deepEqual(got.herdr, [["--session", "main", "status", "--json"],
                                 ["--session", "main", "agent", "list"]]);
    // herdr itself is told the pane, as it would be inside it.
    assert.deepEqual(got.herdrEnv, [PANE, PANE]);
  });

  const unbound = (got) => {
    assert.deepEqual(got.result, { content: [{ type: "text", text: NOT_IN_PANE }], isError: true });
    assert.deepEqual(got.herdr, []);
  };
  // From inside a Herdr pane this test's own process is such an ancestor.
  if (Object.keys(PANE).some((name) => name in process.env)) {
    console.log("skip a client outside any pane: this test runs inside a Herdr pane");
  } else {
    await check("a client outside any pane gets the unbound error", async () => {
      unbound(clientIn({}));
    });
    await check("an ancestor's malformed binding binds nothing", async () => {
      unbound(clientIn({ ...PANE, HERDR_ENV: "true" }));
    });
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
