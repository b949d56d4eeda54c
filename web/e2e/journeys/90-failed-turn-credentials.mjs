// A model endpoint whose address carries credentials (user information and a
// key in its query) and a turn that cannot reach it: the chat and the
// activity screen show the failure, and neither credential reaches the page.
// Last of the journeys: it leaves an agent and changed settings behind only
// for as long as it runs.
import { once } from "node:events";
import net from "node:net";
import { assert, daemonApi } from "../support.mjs";

export const name = "failed turn: the endpoint's credentials stay out of the chat and the activity screen";

// A loopback port nothing listens on.
async function closedPort() {
  const probe = net.createServer();
  probe.listen(0, "127.0.0.1");
  await once(probe, "listening");
  const { port } = probe.address();
  await new Promise((r) => probe.close(r));
  return port;
}

export async function run(ctx) {
  const api = daemonApi(ctx);
  const port = await closedPort();
  const password = "PwE2eLeak31";
  const queryKey = "QkE2eLeak47";
  const apiKey = "sk-" + "e2eleakkey".repeat(4);
  const secrets = [password, queryKey, apiKey];
  await api("PUT", "/v1/settings", {
    keys: { openai: apiKey },
    endpoints: { openai: `http://e2euser:${password}@127.0.0.1:${port}/v1?api_key=${queryKey}` },
  });
  const agent = await api("POST", "/v1/agents", {
    name: "Leak probe",
    role: "engineer",
    system_prompt: "Answer briefly.",
    provider: "openai",
  });
  try {
    const page = await ctx.newPage();
    await page.goto(`${ctx.base}/a/${agent.id}`);
    await page.locator(`[data-testid="chat-screen"][data-agent-id="${agent.id}"]`).waitFor({ timeout: 20_000 });
    const input = page.getByTestId("composer-input");
    await input.fill("leak-probe hello");
    await input.press("Enter");
    // The failure shows, naming where the call went.
    const failure = page.getByTestId("chat-bubble").filter({ hasText: `127.0.0.1:${port}` });
    await failure.first().waitFor({ timeout: 30_000 });
    await ctx.screenshot(page, "failed-turn-chat.png");
    const bubble = await failure.first().innerText();
    assert(bubble.includes("api_key=[REDACTED]"), `the failure does not show the masked address: ${bubble}`);
    const noSecrets = async (where) => {
      const html = await page.content();
      for (const s of secrets) assert(!html.includes(s), `${s} is on the ${where}`);
    };
    await noSecrets("chat page");

    await page.goto(`${ctx.base}/activity`);
    // Its row shows the start of the error (the first 100 characters).
    await page.getByText("127.0.0.1", { exact: false }).first().waitFor({ timeout: 20_000 });
    await ctx.screenshot(page, "failed-turn-activity.png");
    await noSecrets("activity page");
    assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
  } finally {
    await api("DELETE", `/v1/agents/${agent.id}`);
    await api("PUT", "/v1/settings", { keys: {}, endpoints: {} });
  }
}
