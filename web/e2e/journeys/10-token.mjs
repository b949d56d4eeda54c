// The token reaches the page only through the link's fragment or the
// injected script, and only the daemon's own origin ever sees it.
import { createServer } from "node:http";

export const name = "token: link, reload, other origins, no token";

const TOKEN_LINE = "벨마르 토큰이 없어 데몬에 연결할 수 없습니다. 실행 스크립트가 출력한 주소로 다시 여세요.";
/** The main chat appears once the agent list came back: the token worked. */
const loaded = (page) => page.getByTestId("chat-screen").waitFor();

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
  await loaded(page);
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
  await loaded(page);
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
  await loaded(shell);
  assert((await shell.evaluate(() => window.__VELMAR_DAEMON_TOKEN_PRESENT__)) === true, "token flag not set");

  // Without any token the shell says why it is empty, in one line.
  const bare = await ctx.newPage({ token: false });
  await bare.goto(ctx.base + "/");
  const line = bare.getByTestId("token-missing");
  await line.waitFor();
  const shown = await line.textContent();
  assert(shown === TOKEN_LINE, `the page shows ${JSON.stringify(shown)}`);
  assert((await bare.getByTestId("token-missing").count()) === 1, "the token line shows more than once");

  // A malformed fragment leaves the address and installs nothing.
  const malformed = await ctx.newPage({ token: false });
  await malformed.goto(`${ctx.base}/#velmar-token=not-a-token`);
  await malformed.getByTestId("token-missing").waitFor();
  assert((await malformed.evaluate(() => location.hash)) === "", "a malformed fragment stayed");
  for (const p of [page, shell, bare, malformed]) assert(p.errors.length === 0, `page errors: ${p.errors.join("; ")}`);
}
