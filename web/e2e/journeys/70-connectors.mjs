// The connectors section: a custom stdio MCP server (written here, two tools)
// added through the dialog, its tools and environment; the two-key preset
// saved and one key retyped without losing the other; a preset switched on
// and removed.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { assert, daemonApi } from "../support.mjs";

export const name = "settings: connectors (MCP servers)";

// Newline-framed JSON-RPC over stdio: initialize and tools/list, nothing more.
const SERVER = `
const readline = require("node:readline");
const tools = [
  { name: "echo_text", description: "Echoes the text back.", inputSchema: { type: "object", properties: { text: { type: "string" } } } },
  { name: "add_numbers", description: "Adds two numbers.", inputSchema: { type: "object", properties: { a: { type: "number" }, b: { type: "number" } } } },
];
const reply = (id, result) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id, result }) + "\\n");
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.id === undefined) return;
  if (m.method === "initialize") reply(m.id, { protocolVersion: m.params?.protocolVersion ?? "2024-11-05", capabilities: { tools: {} }, serverInfo: { name: "e2e-tools", version: "1" } });
  else if (m.method === "tools/list") reply(m.id, { tools });
  else if (m.method === "tools/call") reply(m.id, { content: [{ type: "text", text: "ok" }] });
  else process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "no such method" } }) + "\\n");
});
`;

export async function run(ctx) {
  const api = daemonApi(ctx);
  const dir = mkdtempSync(path.join(tmpdir(), "velmar-e2e-mcp-"));
  const script = path.join(dir, "server.cjs");
  writeFileSync(script, SERVER);

  const page = await ctx.newPage();
  await page.goto(ctx.base + "/settings?section=connectors");
  await page.getByRole("heading", { name: "커넥터" }).waitFor();
  await page.getByText("없음 — 추천에 없는 서버는 직접 추가하세요.").waitFor();

  // A custom server through the dialog.
  await page.getByRole("button", { name: "+ 직접 추가" }).click();
  const dialog = page.getByTestId("add-connector-dialog");
  await dialog.getByLabel("이름").fill("e2e-tools");
  await dialog.getByLabel("명령").fill(process.execPath);
  await dialog.getByLabel("인자 (공백 구분)").fill(`  ${script}  `);
  await dialog.getByRole("button", { name: "추가", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  const row = page.getByTestId("custom-row-e2e-tools");
  await ctx.waitFor("the custom server's two tools", 30, async () => {
    if ((await row.getByText("2 도구").count()) === 1) return true;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    return false;
  });
  await row.getByRole("button", { name: "도구", exact: true }).click();
  const tools = page.getByTestId("mcp-tools-dialog");
  await tools.getByText("echo_text", { exact: true }).waitFor();
  await tools.getByText("add_numbers", { exact: true }).waitFor();
  await tools.getByText("2 도구").waitFor();
  await page.keyboard.press("Escape");
  await tools.waitFor({ state: "detached" });

  // Its environment as two lines: a new server opens in editing mode, without "취소".
  await row.getByRole("button", { name: /환경변수/ }).click();
  const env = page.getByTestId("custom-env-e2e-tools");
  assert((await env.getByRole("button", { name: "취소" }).count()) === 0, "취소 shown with no stored key");
  await env.locator("textarea").fill("API_TOKEN=abc\n\n  DEBUG = 1  \n");
  await env.getByRole("button", { name: "저장", exact: true }).click();
  await env.getByText("박혀있는 키 (2):").waitFor({ timeout: 15_000 });
  assert((await env.getByTestId("stored-key").count()) === 2, "not two stored keys");
  const listed = (await api("GET", "/v1/mcp")).find((s) => s.server === "e2e-tools");
  assert(JSON.stringify(listed.env_keys) === '["API_TOKEN","DEBUG"]', `env keys ${JSON.stringify(listed.env_keys)}`);

  // The two-key preset: both saved, then one retyped; both stay.
  const slack = page.getByTestId("preset-row-slack");
  await slack.getByRole("button", { name: "활성화" }).click();
  const slackEnv = page.getByTestId("preset-env-slack");
  await slackEnv.waitFor({ timeout: 15_000 });
  const inputs = slackEnv.locator('input[type="password"]');
  assert((await inputs.count()) === 2, "the two key inputs are not shown at once");
  await inputs.nth(0).fill("xoxb-first");
  await inputs.nth(1).fill("T-first");
  await slackEnv.getByRole("button", { name: "저장", exact: true }).click();
  await ctx.waitFor("both keys stored", 15, async () => (await slackEnv.getByText("✓ 저장됨").count()) === 2);
  await slackEnv.getByRole("button", { name: "변경" }).nth(1).click();
  await slackEnv.getByPlaceholder("(새 값)").fill("T-second");
  await slackEnv.getByRole("button", { name: "저장", exact: true }).click();
  await ctx.waitFor("the retyped key saved", 15, async () => (await slackEnv.getByText("✓ 저장됨").count()) === 2);
  const slackListed = (await api("GET", "/v1/mcp")).find((s) => s.server === "slack");
  assert(
    JSON.stringify(slackListed.env_keys) === '["SLACK_BOT_TOKEN","SLACK_TEAM_ID"]',
    `slack keys ${JSON.stringify(slackListed.env_keys)}`,
  );
  // Shown only under "추천", never as a custom row.
  assert((await page.getByTestId("custom-row-slack").count()) === 0, "a preset's server listed as custom");
  await page.setViewportSize({ width: 1280, height: 1400 });
  await ctx.screenshot(page, "settings-connectors.png");
  await page.setViewportSize({ width: 1280, height: 800 });

  // A preset without keys switched on and removed.
  const memory = page
    .locator('[data-testid^="preset-row-"]')
    .filter({ hasNot: page.getByText("env 필요") })
    .first();
  const id = (await memory.getAttribute("data-testid")).slice("preset-row-".length);
  await memory.getByRole("button", { name: "활성화" }).click();
  await page.locator(`[data-testid="preset-row-${id}"][data-active="true"]`).waitFor({ timeout: 15_000 });
  assert((await memory.getByRole("button", { name: /토큰/ }).count()) === 0, "a token button on a preset without keys");
  await memory.getByRole("button", { name: "제거" }).click();
  await page.locator(`[data-testid="preset-row-${id}"][data-active="false"]`).waitFor({ timeout: 15_000 });
  assert(!(await api("GET", "/v1/mcp")).some((s) => s.server === id), "the removed preset is still configured");

  for (const s of ["e2e-tools", "slack"]) await api("DELETE", `/v1/mcp/servers/${s}`);
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
