// Connects the official MCP TypeScript SDK to a running brindlex-server, over
// streamable HTTP or over stdio through `brindlex-server --mcp-stdio`, lists
// the tools and calls a few, one of which returns an image.
//
//   node sdk_client.mjs http  PORT TOKEN
//   node sdk_client.mjs stdio EXE HOME
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const [mode, a, b] = process.argv.slice(2);
let transport;
if (mode === "http") {
  transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${a}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${b}` } },
  });
} else {
  transport = new StdioClientTransport({
    command: a,
    args: ["--mcp-stdio"],
    env: { HOME: b, XDG_DATA_HOME: `${b}/data`, PATH: process.env.PATH ?? "" },
    stderr: "inherit",
  });
}

const client = new Client({ name: "brindlex-sdk-test", version: "1.0.0" });
// The server offers no server-sent event stream and says so with 405, which
// the SDK takes quietly; any other answer to its GET is reported here.
const transportErrors = [];
transport.onerror = (error) => transportErrors.push(String(error));
await client.connect(transport);
check(client.getServerVersion()?.name, "no server name after initialize");

await client.ping();
const { tools } = await client.listTools();
check(tools.length === 18, `expected 18 tools, got ${tools.length}`);
for (const name of ["place_block", "fill", "render_view", "read_region", "undo"]) {
  check(tools.some((t) => t.name === name), `tool ${name} is missing`);
}

const placed = await client.callTool({ name: "place_block", arguments: { x: 1, y: 1, z: 1, id: "minecraft:stone" } });
check(!placed.isError, `place_block failed: ${JSON.stringify(placed.content)}`);
const summary = JSON.parse(placed.content[0].text);
check(summary.blockCount === 1, `summary after place_block: ${placed.content[0].text}`);

const region = await client.callTool({ name: "read_region", arguments: { x1: 0, y1: 0, z1: 0, x2: 2, y2: 2, z2: 2 } });
check(!region.isError && region.content[0].text.includes("stone"), `read_region: ${JSON.stringify(region.content)}`);

const view = await client.callTool({ name: "render_view", arguments: {} });
check(!view.isError, `render_view failed: ${JSON.stringify(view.content)}`);
const image = view.content.find((c) => c.type === "image");
check(image && image.mimeType === "image/png", "render_view returned no PNG image");
const png = Buffer.from(image.data, "base64");
check(png.subarray(1, 4).toString() === "PNG", "the image is not a PNG");

const bad = await client.callTool({ name: "place_block", arguments: { x: 1, y: 1, z: 1, id: "minecraft:stnoe" } });
check(bad.isError, "an unknown block was accepted");

const undone = await client.callTool({ name: "undo", arguments: {} });
check(!undone.isError, `undo failed: ${JSON.stringify(undone.content)}`);

check(transportErrors.length === 0, `transport errors: ${transportErrors.join("; ")}`);
await client.close();
console.log(`${mode}: ${tools.length} tools, place_block, read_region, render_view (${png.length}-byte PNG), undo`);
