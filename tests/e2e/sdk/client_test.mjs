// Drives the built server with the official MCP TypeScript SDK client over
// its stdio transport: the handshake, the tool list and the greeting tool,
// as a real MCP client sees them. Exits non-zero when a check fails.
import assert from "node:assert/strict";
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

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
