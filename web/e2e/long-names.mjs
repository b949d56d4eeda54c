// Shared by the long-name journeys (outside journeys/, so the runner does not
// take it for one): a company whose every name is 5,000 characters, every
// screen visited, and the checks that the working area stays in the window.
import { assert, daemonApi, psql } from "./support.mjs";

const LENGTH = 5000;
// No spaces: nothing may wrap it, so only cutting it keeps a box narrow.
export const longName = (tag) => `${tag}-${"WWW가나다라마바".repeat(LENGTH)}`.slice(0, LENGTH);

/** The long-named agent, department, issue, goal, routine, lesson and MCP server, made once per daemon. */
export async function longWorld(ctx) {
  const api = daemonApi(ctx);
  const names = {
    agent: longName("긴에이전트"),
    dept: longName("긴부서"),
    issue: longName("긴이슈"),
    goal: longName("긴목표"),
    routine: longName("긴루틴"),
    lesson: longName("긴교훈"),
    mcp: `long-mcp-${"w".repeat(LENGTH - 9)}`,
  };
  let dept = (await api("GET", "/v1/departments")).find((d) => d.name === names.dept);
  dept ??= await api("POST", "/v1/departments", { name: names.dept, icon: "🧪" });
  let agent = (await api("GET", "/v1/agents")).find((a) => a.name === names.agent);
  if (!agent) {
    agent = await api("POST", "/v1/agents", { name: names.agent, class: "developer" });
    await api("PATCH", `/v1/agents/${agent.id}`, { department_id: dept.id });
    await api("PATCH", `/v1/departments/${dept.id}`, { lead_agent_id: agent.id });
  }
  let issue = (await api("GET", "/v1/issues")).find((i) => i.Title === names.issue);
  issue ??= await api("POST", "/v1/issues", { title: names.issue, priority: "high", department_id: dept.id });
  if (!(await api("GET", "/v1/goals")).some((g) => g.Title === names.goal)) {
    await api("POST", "/v1/goals", { title: names.goal, description: names.goal });
  }
  if (!(await api("GET", "/v1/routines")).some((r) => (r.Name ?? r.name) === names.routine)) {
    await api("POST", "/v1/routines", {
      name: names.routine,
      cron_expr: "0 9 * * 1",
      agent_id: agent.id,
      prompt: names.routine,
      enabled: true,
    });
  }
  // A server that never starts still lists under its name.
  if (!(await api("GET", "/v1/mcp")).some((s) => s.server === names.mcp)) {
    await api("POST", "/v1/mcp/servers", { name: names.mcp, command: "/bin/false" });
  }
  if (psql("SELECT count(*) FROM lessons WHERE agent_id = :'agent'", { agent: agent.id }).trim() === "0") {
    const now = `${BigInt(Date.now()) * 1_000_000n}`;
    psql(
      "INSERT INTO lessons (id, workspace_id, agent_id, lesson, category, source, active, created_at, updated_at)" +
        " VALUES ('long-lesson', :'ws', :'agent', :'text', 'habit', 'e2e', 1, :now, :now)",
      { ws: issue.WorkspaceID, agent: agent.id, text: names.lesson, now },
    );
  }
  return { names, agent, dept, issue };
}

const SETTINGS = [
  "general",
  "account",
  "organization",
  "agents",
  "skills",
  "conversation-history",
  "knowledge",
  "learning",
  "costs",
  "usage",
  "activity",
  "provider",
  "billing",
  "features",
  "connectors",
];

/** Every screen: its path, what shows it has drawn, and which long name it should show when it shows one. */
export function screens(w) {
  const a = `/a/${encodeURIComponent(w.agent.id)}`;
  const tab = (path, testId) => ({ path: `${a}/${path}`, ready: `[data-testid="${testId}"]`, shows: w.names.agent });
  return [
    { path: "/a", ready: '[data-testid="chat-screen"]' },
    { path: a, ready: '[data-testid="chat-screen"]', shows: w.names.agent },
    tab("dashboard", "agent-dashboard"),
    tab("memory", "agent-memory"),
    tab("instructions", "agent-instructions"),
    tab("skills", "agent-lessons"),
    tab("tools", "agent-tools"),
    { ...tab("magic", "agent-mcp"), shows: w.names.mcp },
    tab("config", "agent-config"),
    { ...tab("runs", "agent-layout"), ready: '[data-testid^="runs-active"]' },
    tab("budget", "agent-budget"),
    {
      path: "/org",
      ready: '[data-testid="org-chart"]',
      shows: w.names.dept,
      // The department opened, so its long-named lead's card shows too.
      then: async (page) => {
        await page.locator(`[data-testid="org-group"][data-group-id="${w.dept.id}"] [data-testid="org-group-header"]`).click();
        await page.locator(`[data-testid="org-group"][data-group-id="${w.dept.id}"][data-open]`).waitFor();
      },
    },
    { path: `/org/${encodeURIComponent(w.agent.id)}`, ready: '[data-testid="org-chart"]', shows: w.names.agent },
    { path: "/activity", ready: '[data-testid="activity-screen"]', shows: w.names.dept },
    { path: "/budget", ready: '[data-testid="cost-overview"]' },
    { path: "/skills", ready: '[data-testid="tool-card"]' },
    { path: "/issues", ready: `[data-testid="issue-card"]`, shows: w.names.issue },
    { path: "/routines", ready: '[data-testid="routine-card"]', shows: w.names.routine },
    { path: "/goals", ready: '[data-testid="goal-card"]', shows: w.names.goal },
    { path: "/lessons", ready: '[data-testid="manual-learning"]', shows: w.names.agent },
    { path: "/approvals", ready: '[data-testid="approvals-screen"]' },
    { path: "/meetings", ready: '[data-testid="meetings-screen"]' },
    { path: "/work-status", ready: '[data-testid="agent-activity"]' },
    { path: "/weftmap", ready: '[data-testid="knowledge-screen"]' },
    ...SETTINGS.map((id) => ({
      path: id === "general" ? "/settings" : `/settings?section=${id}`,
      ready: `[data-testid="settings-main"][data-section="${id}"]`,
      ...(id === "agents"
        ? {
            shows: w.names.agent,
            // The long-named agent's card, not only its row.
            then: (page) => page.locator(`[data-testid="agent-row"][data-agent-id="${w.agent.id}"]`).click(),
          }
        : id === "connectors"
          ? { shows: w.names.mcp }
          : {}),
    })),
  ];
}

/**
 * What is out of the window: the page or its working area scrolling sideways,
 * the composer, the tab bar or the chat header beyond an edge, and any control
 * beyond the left or right edge that no scroller (or pan surface) inside the
 * window can bring back.
 */
function outOfWindow([W, H]) {
  const bad = [];
  const describe = (el) => {
    const r = el.getBoundingClientRect();
    const label = (el.getAttribute("data-testid") || el.getAttribute("aria-label") || el.textContent || "").slice(0, 40);
    return `${el.tagName.toLowerCase()} "${label}" at ${Math.round(r.left)}..${Math.round(r.right)} x ${Math.round(r.top)}..${Math.round(r.bottom)}`;
  };
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
  };
  const root = document.documentElement;
  if (root.scrollWidth > W + 1) bad.push(`the page is ${root.scrollWidth} px wide`);
  const main = document.querySelector('[data-testid="main-area"]') ?? document.querySelector('[data-testid="settings-main"]');
  if (main && main.scrollWidth > main.clientWidth + 1) bad.push(`the working area scrolls sideways (${main.scrollWidth} px)`);
  for (const id of ["composer-input", "agent-tabs", "chat-header", "settings-main"]) {
    for (const el of document.querySelectorAll(`[data-testid="${id}"]`)) {
      if (!shown(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.left < -1 || r.right > W + 1 || r.top < -1 || r.bottom > H + 1) bad.push(`${id} leaves the window: ${describe(el)}`);
    }
  }
  for (const el of document.querySelectorAll('button, select, input, textarea, a[href], [role="menuitem"]')) {
    if (!shown(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.left >= -1 && r.right <= W + 1) continue;
    // Reachable when a scroller around it, inside the window, can bring it in
    // (the one nearest may itself be a column partly out), or it lies on the
    // organisation chart's pan surface, which the user drags.
    let reachable = false;
    for (let p = el.parentElement; p && p !== main && p !== document.body; p = p.parentElement) {
      const pan = p.classList.contains("react-transform-wrapper");
      if (!pan && !/(auto|scroll)/.test(getComputedStyle(p).overflowX)) continue;
      const pr = p.getBoundingClientRect();
      if (pr.left >= -1 && pr.right <= W + 1) {
        reachable = true;
        break;
      }
    }
    if (!reachable) bad.push(`out of reach: ${describe(el)}`);
  }
  return bad;
}

const settle = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)))));

/** Opens every screen at the size and asserts it; a screenshot of each. */
export async function walkScreens(ctx, page, w, [W, H]) {
  const failures = [];
  for (const s of screens(w)) {
    const started = Date.now();
    const before = failures.length;
    // Inside the app, as its own links go: one page load for the whole walk.
    if (!page.url().startsWith(ctx.base)) await page.goto(ctx.base + s.path);
    else await page.evaluate((to) => (history.pushState(null, "", to), dispatchEvent(new PopStateEvent("popstate"))), s.path);
    await page.locator(s.ready).first().waitFor({ state: "attached", timeout: 20_000 });
    if (s.shows) {
      // The name is drawn (cut), and its whole text is there as a tooltip.
      const tooltip = await page
        .waitForFunction((text) => [...document.querySelectorAll("[title]")].some((el) => el.title === text), s.shows, {
          timeout: 8_000,
        })
        .then(() => true)
        .catch(() => false);
      if (!tooltip) failures.push(`${s.path}: no tooltip holds the whole name ${s.shows.slice(0, 12)}…`);
    }
    await settle(page);
    if (s.then) await s.then(page);
    await settle(page);
    const slug =
      s.path
        .replace(w.agent.id, "agent")
        .replace(/^\//, "")
        .replace(/[^a-z0-9]+/gi, "-")
        .slice(0, 60) || "root";
    await page.screenshot({ path: `${ctx.outDir}/long-${W}-${slug}.png` });
    const bad = await page.evaluate(outOfWindow, [W, H]);
    if (bad.length > 0) failures.push(`${s.path}: ${bad.slice(0, 4).join("; ")}`);
    if (process.env.E2E_VERBOSE) console.log(`${s.path} ${Date.now() - started} ms`, failures.slice(before).join("\n"));
  }
  return failures;
}

/** The dialogs whose fields list the long names: each opened, checked and closed. */
export async function walkDialogs(ctx, page, w, [W, H]) {
  const failures = [];
  const dialogs = [
    { path: "/issues", open: "+ 새 이슈" },
    { path: "/routines", open: "+ 새 루틴" },
    { path: "/goals", open: "+ 새 목표" },
  ];
  for (const d of dialogs) {
    await page.goto(ctx.base + d.path);
    const opener = page.getByRole("button", { name: d.open });
    await opener.waitFor({ timeout: 20_000 });
    await opener.click();
    await page.getByRole("dialog").waitFor();
    await settle(page);
    await page.screenshot({ path: `${ctx.outDir}/long-${W}-dialog-${d.path.slice(1)}.png` });
    const bad = await page.evaluate(outOfWindow, [W, H]);
    if (bad.length > 0) failures.push(`${d.path} dialog: ${bad.slice(0, 4).join("; ")}`);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
  }
  assert(w.names.agent.length === LENGTH, "the names are not 5,000 characters");
  return failures;
}
