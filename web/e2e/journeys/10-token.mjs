// The token reaches the page only through the link's fragment or the
// injected script, and only the daemon's own origin ever sees it.
import { createServer } from "node:http";

export const name = "token: link, reload, other origins, no token";

function assert(ok, what) {
  if (!ok) throw new Error(what);
}

/** A second local server on another port that records the headers it is sent. */
async function recordingServer() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ method: req.method, headers: req.headers });
    res.writeHead(200, { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Content-Type": "text/plain" });
    res.end("probe");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    seen,
    port: server.address().port,
    close: () =>
      new Promise((r) => {
        server.close(r);
        server.closeAllConnections();
      }),
  };
}

export async function run(ctx) {
  // The link that scripts/run.sh prints, in a browser without the shell's script.
  const page = await ctx.newPage({ token: false });
  const v1 = [];
  page.on("request", (req) => {
    if (new URL(req.url()).pathname.startsWith("/v1/")) v1.push(req);
  });
  await page.goto(`${ctx.base}/#velmar-token=${ctx.token}`);
  const status = page.getByTestId("daemon-status");
  await status.filter({ hasText: "·" }).waitFor();
  assert((await page.evaluate(() => location.hash)) === "", "the fragment is still in the address");
  assert(!(await page.evaluate(() => location.href)).includes(ctx.token), "the token is in the address");
  assert(v1.length > 0, "no /v1 request was made");
  for (const req of v1) {
    const got = (await req.allHeaders())["x-velmar-local-token"];
    assert(got === ctx.token, `${req.url()} went without the token (${got})`);
    assert(!req.url().includes(ctx.token), `${req.url()} carries the token in its address`);
  }

  // A reload keeps the tab's token.
  v1.length = 0;
  await page.reload();
  await status.filter({ hasText: "·" }).waitFor();
  assert(v1.length > 0 && (await v1[0].allHeaders())["x-velmar-local-token"] === ctx.token, "no token after a reload");

  // Another port of the same host never sees it, nor is it asked to allow it.
  const other = await recordingServer();
  try {
    const body = await page.evaluate((port) => fetch(`http://127.0.0.1:${port}/probe`).then((r) => r.text()), other.port);
    assert(body === "probe", `the other server answered ${body}`);
    assert(other.seen.length > 0, "the other server saw no request");
    for (const r of other.seen) {
      assert(!("x-velmar-local-token" in r.headers), "the other server got the token header");
      assert(
        !String(r.headers["access-control-request-headers"] ?? "").includes("x-velmar-local-token"),
        "a preflight asked for the token header",
      );
    }
  } finally {
    await other.close();
  }

  // The shell's way: the injected script, no fragment.
  const shell = await ctx.newPage({ token: true });
  await shell.goto(ctx.base + "/");
  await shell.getByTestId("daemon-status").filter({ hasText: "·" }).waitFor();
  assert((await shell.evaluate(() => window.__VELMAR_DAEMON_TOKEN_PRESENT__)) === true, "token flag not set");

  // Without any token every /v1 call fails with the daemon's text.
  const bare = await ctx.newPage({ token: false });
  await bare.goto(ctx.base + "/");
  await bare.getByTestId("daemon-status").filter({ hasText: "401" }).waitFor();
  const shown = await bare.getByTestId("daemon-status").textContent();
  assert(shown === "401: velmar token required\n", `the page shows ${JSON.stringify(shown)}`);

  // A malformed fragment leaves the address and installs nothing.
  const malformed = await ctx.newPage({ token: false });
  await malformed.goto(`${ctx.base}/#velmar-token=not-a-token`);
  await malformed.getByTestId("daemon-status").filter({ hasText: "401" }).waitFor();
  assert((await malformed.evaluate(() => location.hash)) === "", "a malformed fragment stayed");
  for (const p of [page, shell, bare, malformed]) assert(p.errors.length === 0, `page errors: ${p.errors.join("; ")}`);
}
