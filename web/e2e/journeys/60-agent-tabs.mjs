// The agent workspace tabs against the real daemon: instructions saved twice
// and restored from a backup, the memory mirror exported and imported, the
// tool groups, and the run ledger after two stub turns with its detail view.
export const name = "agent tabs: instructions with backups, memory mirror, tools, magic, runs";

import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { assert, daemonApi } from "../support.mjs";

// A stdio MCP server of one tool, speaking line-delimited JSON-RPC.
const FAKE_MCP = `
const rl = require("node:readline").createInterface({ input: process.stdin });
const send = (m) => process.stdout.write(JSON.stringify(m) + "\\n");
rl.on("line", (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.id === undefined) return;
  if (m.method === "initialize")
    send({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: m.params?.protocolVersion ?? "2024-11-05", capabilities: { tools: {} }, serverInfo: { name: "fake", version: "1" } } });
  else if (m.method === "tools/list")
    send({ jsonrpc: "2.0", id: m.id, result: { tools: [{ name: "echo_text", description: "<b>echo</b> back", inputSchema: { type: "object", properties: {} } }] } });
  else send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "no such method" } });
});
`;

export async function run(ctx) {
  const api = daemonApi(ctx);
  const agent = await api("POST", "/v1/agents", { name: "탭 점검자", class: "developer" });
  const base = `${ctx.base}/a/${encodeURIComponent(agent.id)}`;
  const page = await ctx.newPage();
  page.on("dialog", (d) => void d.accept());

  // 1. Instructions: SOUL.md saved twice; the newest backup holds the first text; "복원" brings it back.
  await page.goto(`${base}/instructions`);
  await page.getByTestId("agent-instructions").waitFor({ timeout: 20_000 });
  await page.getByTestId("file-soul").click();
  const editor = page.getByTestId("instructions-editor");
  const save = page.getByTestId("instructions-save");
  const saveText = async (text) => {
    await editor.fill(text);
    await save.click();
    await ctx.waitFor("the save", 15, async () => (await save.isDisabled()) && (await editor.inputValue()) === text);
    await ctx.waitFor("the file", 15, async () => (await api("GET", `/v1/agents/${agent.id}/instructions`)).files.soul === text);
  };
  await saveText("# 영혼\n첫 번째 영혼 — 차분함");
  await saveText("# 영혼\n두 번째 영혼 — 대담함");
  await page.getByTestId("file-soul").getByText(/\d+B/).waitFor();
  await page.getByTestId("history-button").click();
  const rows = page.getByTestId("backup-row");
  await rows.first().waitFor({ timeout: 15_000 });
  assert(/^\d\d-\d\d-\d\d \d\d:\d\d:\d\d UTC/.test(await rows.first().innerText()), "the backup row lacks its version label");
  await ctx.screenshot(page, "agent-instructions.png");
  await rows.first().getByRole("button", { name: "복원" }).click();
  await page
    .getByTestId("instructions-status")
    .getByText(/복원됨/)
    .waitFor({ timeout: 15_000 });
  assert((await editor.inputValue()) === "# 영혼\n첫 번째 영혼 — 차분함", "the form does not hold the restored text");
  const restored = await api("GET", `/v1/agents/${agent.id}/instructions`);
  assert(restored.files.soul === "# 영혼\n첫 번째 영혼 — 차분함", `the file holds ${JSON.stringify(restored.files.soul)}`);

  // 2. Memory: a page made through the API is in the document; an edited document imports.
  await api("POST", "/v1/brain-pages", {
    title: "배포 절차",
    body: "원래 사실: 금요일에는 배포하지 않는다.",
    owner_agent_id: agent.id,
    type: "fact",
  });
  await page.getByTestId("agent-tabs").getByRole("link", { name: "기억", exact: true }).click();
  const memory = page.getByTestId("memory-editor");
  await memory.waitFor({ timeout: 15_000 });
  await ctx.waitFor("the exported page", 15, async () => (await memory.inputValue()).includes("원래 사실: 금요일에는"));
  await memory.fill((await memory.inputValue()).replace("원래 사실", "고친 사실"));
  await page.getByTestId("memory-save").click();
  await page
    .getByTestId("memory-status")
    .getByText(/저장됨 · [1-9]\d*개 import/)
    .waitFor({ timeout: 15_000 });
  const pages = await api("GET", `/v1/brain-pages?agent_id=${encodeURIComponent(agent.id)}&include_global=false`);
  assert(
    pages.some((p) => p.body.includes("고친 사실")),
    "the edited body did not reach the brain page",
  );

  // 3. Tools: the groups of the daemon's list; a group opens to its tools.
  await page.getByTestId("agent-tabs").getByRole("link", { name: "도구", exact: true }).click();
  const group = page.getByTestId("tool-group").first();
  await group.waitFor({ timeout: 15_000 });
  await group.getByRole("button").first().click();
  await group.getByTestId("tool-row").first().waitFor();

  // 4. Magic: two configured servers; one off sends the other's name; "기본값" and save sends [].
  const dir = mkdtempSync(path.join(tmpdir(), "velmar-e2e-mcp-"));
  const script = path.join(dir, "fake-mcp.cjs");
  writeFileSync(script, FAKE_MCP);
  for (const n of ["fake-alpha", "fake-beta"])
    await api("POST", "/v1/mcp/servers", { name: n, command: process.execPath, args: [script] });
  // A hired agent starts with its class's list; the empty list is the default (every server).
  await api("PATCH", `/v1/agents/${agent.id}`, { allowed_mcp_servers: [] });
  const stored = async () => (await api("GET", "/v1/agents")).find((a) => a.id === agent.id)?.allowed_mcp_servers;
  await page.getByTestId("agent-tabs").getByRole("link", { name: "마법", exact: true }).click();
  const mcpRow = (n) => page.locator(`[data-testid="mcp-row"][data-server="${n}"]`);
  await mcpRow("fake-beta").waitFor({ timeout: 20_000 });
  await mcpRow("fake-alpha").getByTestId("mcp-toggle").click();
  await mcpRow("fake-alpha").getByText("차단됨").waitFor();
  await ctx.screenshot(page, "agent-magic.png");
  await page.getByTestId("mcp-save").click();
  await ctx.waitFor("the stored list", 15, async () => JSON.stringify(await stored()) === JSON.stringify(["fake-beta"]));
  await page.getByTestId("mcp-save").waitFor({ state: "detached" });
  await mcpRow("fake-alpha").getByTestId("mcp-toggle").click();
  await page.getByTestId("mcp-default").click();
  await page.getByTestId("mcp-save").click();
  await ctx.waitFor("the default list", 15, async () => {
    const v = await stored();
    return v === null || (Array.isArray(v) && v.length === 0);
  });
  await mcpRow("fake-beta").getByRole("button", { name: "도구 보기" }).click();
  await page.getByTestId("mcp-tools-dialog").waitFor();
  await page.getByTestId("mcp-tools-dialog").getByRole("button", { name: "닫기" }).click();
  // Later journeys start from a daemon without custom servers.
  for (const n of ["fake-alpha", "fake-beta"]) await api("DELETE", `/v1/mcp/servers/${n}`);

  // 5. Runs: two stub turns, newest first; the detail shows the run's input.
  for (const input of ["tab-runs 하나", "tab-runs 둘"]) await api("POST", `/v1/agents/${agent.id}/turn`, { input });
  await page.getByTestId("agent-tabs").getByRole("link", { name: "실행 기록", exact: true }).click();
  const runRows = page.getByTestId("run-row");
  await ctx.waitFor("two runs", 20, async () => (await runRows.count()) >= 2);
  await page.getByTestId("runs-active-none").waitFor({ timeout: 15_000 });
  await runRows.first().click();
  const detail = page.getByTestId("run-detail");
  await detail.waitFor();
  assert((await detail.innerText()).includes("tab-runs 둘"), "the first row is not the newest run");
  await ctx.screenshot(page, "agent-runs.png");
  await detail.getByTitle("닫기").click();
  await detail.waitFor({ state: "detached" });
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
