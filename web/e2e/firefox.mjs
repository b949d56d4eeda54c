// The smoke journey in Firefox ESR (Debian's firefox-esr), driven through
// WebDriver BiDi by the pinned puppeteer-core: the shell and every route
// render with no page error. Run by run.mjs beside the chromium journeys
// against the same daemon; the page gets the token as in chromium.
import puppeteer from "puppeteer-core";

import { daemonApi } from "./support.mjs";

const SECTIONS = [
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
const TABS = [
  ["", "chat-screen"],
  ["dashboard", "agent-dashboard"],
  ["memory", "agent-memory"],
  ["instructions", "agent-instructions"],
  ["skills", "agent-lessons"],
  ["tools", "agent-tools"],
  ["magic", "agent-mcp"],
  ["config", "agent-config"],
  ["runs", "agent-layout"],
  ["budget", "agent-budget"],
];
const MAIN = [
  ["/a", "chat-screen"],
  ["/org", "org-chart"],
  ["/activity", "activity-screen"],
  ["/budget", "cost-overview"],
  ["/skills", "main-area"],
  ["/issues", "issue-board"],
  ["/routines", "main-area"],
  ["/goals", "main-area"],
  ["/lessons", "manual-learning"],
  ["/approvals", "approvals-screen"],
  ["/meetings", "meetings-screen"],
  ["/work-status", "agent-activity"],
  ["/weftmap", "knowledge-screen"],
];

export const name = "firefox: the shell and every route render with no page error";

export async function runFirefoxSmoke({ base, token, injectScript, executablePath, outDir }) {
  const agent = await daemonApi({ base, token })("POST", "/v1/agents", { name: "파이어폭스 확인", class: "researcher" });
  const routes = [
    ...MAIN,
    ...TABS.map(([tab, id]) => [`/a/${agent.id}${tab ? `/${tab}` : ""}`, id]),
    ...SECTIONS.map((s) => [s === "general" ? "/settings" : `/settings?section=${s}`, "settings-main"]),
  ];

  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath,
    headless: true,
    protocol: "webDriverBiDi",
    timeout: 60_000,
    // No updates, no telemetry, nothing fetched from outside.
    extraPrefsFirefox: {
      "app.update.enabled": false,
      "browser.shell.checkDefaultBrowser": false,
      "datareporting.policy.dataSubmissionEnabled": false,
      "network.captive-portal-service.enabled": false,
      "browser.safebrowsing.malware.enabled": false,
      "browser.safebrowsing.phishing.enabled": false,
    },
  });
  const errors = [];
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(20_000);
    await page.setViewport({ width: 1400, height: 900 });
    page.on("pageerror", (e) => errors.push(String(e?.message ?? e)));
    await page.evaluateOnNewDocument(`${injectScript}\nwindow.__velmarInstallToken(${JSON.stringify(token)});`);
    // The shell first: the sidebar and the master chat.
    await page.goto(`${base}/`);
    await page.waitForSelector('[data-testid="sidebar"]');
    await page.waitForSelector('[data-testid="chat-screen"]');
    await page.waitForFunction(() => location.pathname === "/a");
    await page.screenshot({ path: `${outDir}/firefox-shell.png` });
    for (const [i, [route, testId]] of routes.entries()) {
      // Most routes as the app's own links reach them; every fifth as a load of its own.
      if (i % 5 === 0) await page.goto(base + route);
      else await page.evaluate((to) => (history.pushState(null, "", to), dispatchEvent(new PopStateEvent("popstate"))), route);
      await page.waitForSelector(`[data-testid="${testId}"]`);
      if (!route.startsWith("/settings")) await page.waitForSelector('[data-testid="sidebar"]');
      if (errors.length > 0) throw new Error(`${route}: page errors: ${errors.join("; ")}`);
    }
    // A turn streams its answer in Firefox too.
    await page.goto(`${base}/a/${agent.id}`);
    await page.waitForSelector('[data-testid="composer-input"]');
    await page.type('[data-testid="composer-input"]', "chat-hello");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.body.innerText.includes("hello-from-bash"), { timeout: 30_000 });
    await page.screenshot({ path: `${outDir}/firefox-chat.png` });
    if (errors.length > 0) throw new Error(`page errors: ${errors.join("; ")}`);
  } finally {
    await browser.close().catch(() => undefined);
  }
}
