// The official MCP client, unmodified, against the gateway's /mcp with a
// client token: connect, list the tools of the reference server behind the
// gateway, call its echo tool.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL("/mcp", process.env.HALYX_BASE_URL);
const transport = new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { Authorization: `Bearer ${process.env.HALYX_TOKEN}` } },
});
const client = new Client({ name: "halyx-test", version: "1" });
await client.connect(transport);

const { tools } = await client.listTools();
const echo = tools.find((t) => t.name === "hlx_everything__echo");
if (!echo) {
  console.error("no echo tool among", tools.map((t) => t.name));
  process.exit(1);
}
const result = await client.callTool({ name: echo.name, arguments: { message: "hello through the gateway" } });
const text = result.content?.[0]?.text ?? "";
if (result.isError || !text.includes("hello through the gateway")) {
  console.error("unexpected result", JSON.stringify(result));
  process.exit(1);
}
await client.close();
console.log("ok:", tools.length, "tools,", text);
