// An MCP client as users run one: the official SDK client starts the server
// given as the first argument with the transport's default environment (no
// env is passed), calls dev_agents_status once and prints, as one JSON line,
// the tool result and the names of the Herdr variables the server was started
// with. client_test.mjs runs it in the environments it wants to test.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const bin = process.argv[2];
const transport = new StdioClientTransport({ command: bin, args: ["serve"], stderr: "pipe" });
const client = new Client({ name: "tovrik-agents-client", version: "1.0.0" });
const timer = setTimeout(() => {
  console.error("timed out");
  process.exit(1);
}, 30_000);

await client.connect(transport);
const serverVariables = readFileSync(`/proc/${transport.pid}/environ`, "utf8")
  .split("\0")
  .map((entry) => entry.split("=")[0])
  .filter((name) => name.startsWith("HERDR_"));
const result = await client.callTool({ name: "dev_agents_status", arguments: {} });
await client.close();
clearTimeout(timer);
console.log(JSON.stringify({ serverVariables, result }));
