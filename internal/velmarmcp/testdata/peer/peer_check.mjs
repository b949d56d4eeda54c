// The peer check: the official MCP TypeScript SDK client drives
// `velmar -mcp-stdio` over stdio against the fake daemon of the test that
// starts this script. Arguments: the velmar binary, the body the fake daemon
// answers list_issues with. The environment carries the server's settings.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { CallToolResultSchema } from "@modelcontextprotocol/sdk/types.js";

const [velmar, listBody] = process.argv.slice(2);
const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
}

const transport = new StdioClientTransport({
  command: velmar,
  args: ["-mcp-stdio"],
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "velmar-peer-check", version: "1.0.0" });
await client.connect(transport);
check(client.getServerVersion()?.name === "velmar-control-plane", "server name");

const { tools } = await client.listTools();
check(tools.length === 59, `59 tools, got ${tools.length}`);
check(tools[0]?.name === "list_issues" && tools[58]?.name === "write_file", "table order");
check(tools.every((t) => t.inputSchema?.type === "object" && typeof t.description === "string"), "tool shapes");

const listed = await client.callTool({ name: "list_issues", arguments: { status: "open" } });
check(!listed.isError && listed.content[0]?.text === listBody, `list_issues: ${JSON.stringify(listed)}`);
// A list answer passes the SDK's result schema (structuredContent must be an
// object) and carries the list as its items.
check(CallToolResultSchema.safeParse(listed).success, `list_issues schema: ${JSON.stringify(listed)}`);
check(JSON.stringify(listed.structuredContent?.items) === JSON.stringify(JSON.parse(listBody)),
  `list_issues structuredContent: ${JSON.stringify(listed.structuredContent)}`);

const deleted = await client.callTool({ name: "delete_issue", arguments: { id: "issue-1", confirm: true } });
check(!deleted.isError && deleted.content[0]?.type === "text" && deleted.content[0]?.text === "",
  `delete_issue: ${JSON.stringify(deleted)}`);

const refused = await client.callTool({ name: "run_pr_task_checks", arguments: { id: "p1" } });
check(refused.isError === true &&
  refused.content[0]?.text === 'permission_denied: mcp tool "run_pr_task_checks" requires exec but mode is workspace-write',
  `run_pr_task_checks: ${JSON.stringify(refused)}`);

const written = await client.callTool({ name: "write_file", arguments: { path: "notes/peer.md", content: "안녕" } });
let answer = {};
try {
  answer = JSON.parse(written.content[0]?.text ?? "");
} catch {
  // reported below
}
check(!written.isError && answer.bytes === 6 && String(answer.path).endsWith("/notes/peer.md"),
  `write_file: ${JSON.stringify(written)}`);

await client.close();
if (failures.length > 0) {
  console.log("peer check: FAILED\n  " + failures.join("\n  "));
  process.exit(1);
}
console.log("peer check: ok");
