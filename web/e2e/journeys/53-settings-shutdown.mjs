// The runtime shutdown's two confirmations. The requests never reach the
// daemon: each is answered here after its body is checked.
import { assert } from "../support.mjs";

export const name = "settings: runtime shutdown, graceful then force";

export async function run(ctx) {
  const page = await ctx.newPage();
  const bodies = [];
  const replies = [];
  await page.route("**/v1/daemon/shutdown", async (route) => {
    bodies.push(route.request().postData());
    const r = replies.shift() ?? { status: 500, body: "unexpected" };
    await route.fulfill({ status: r.status, contentType: "application/json", body: r.body });
  });
  const answers = [];
  const asked = [];
  page.on("dialog", (d) => {
    asked.push(d.message());
    return answers.shift() ? d.accept() : d.dismiss();
  });
  const graceful = '{"mode":"graceful","timeout_seconds":30}';
  const force = '{"mode":"force","timeout_seconds":30}';
  const drain =
    '{"accepted":false,"mode":"graceful","drained":false,"active_runs":1,"queued_turns":0,"timeout_seconds":30,"error":"drain_timeout"}';
  const ok = (mode) => `{"accepted":true,"mode":"${mode}","drained":true,"active_runs":0,"queued_turns":0,"timeout_seconds":30}`;
  const line = page.getByTestId("shutdown-line");
  const stop = page.getByRole("button", { name: "완전 종료" });
  const open = async () => {
    await page.goto(ctx.base + "/settings");
    await page.getByText("실행 중", { exact: true }).waitFor();
  };
  const settle = () => page.getByRole("button", { name: "완전 종료" }).waitFor();

  // Cancelling the first question sends nothing.
  await open();
  answers.push(false);
  await stop.click();
  await ctx.waitFor("the first question", 5, () => asked.length === 1);
  await settle();
  assert(bodies.length === 0, "a cancelled shutdown sent a request");
  assert(
    asked[0].startsWith("벨마르를 완전히 종료할까요?\n\n진행 중 실행: 0개\n대기 중 메시지: 0개\n\n"),
    `asked ${JSON.stringify(asked[0])}`,
  );

  // Graceful, accepted.
  answers.push(true);
  replies.push({ status: 200, body: ok("graceful") });
  await stop.click();
  await line.getByText("진행 중 작업을 정리한 뒤 벨마르를 완전히 종료합니다.").waitFor();
  assert(bodies.join("|") === graceful, `bodies ${bodies.join("|")}`);

  // 409, the second question cancelled: the graceful error stays, no force request.
  await open();
  bodies.length = 0;
  answers.push(true, false);
  replies.push({ status: 409, body: drain });
  await stop.click();
  await line.getByText(/^409: .*drain_timeout/).waitFor();
  await settle();
  assert(bodies.join("|") === graceful, `bodies ${bodies.join("|")}`);
  assert(
    asked.at(-1).startsWith("30초 안에 종료되지 않았습니다.\n\n강제로 종료할까요?\n\n409: "),
    `asked ${JSON.stringify(asked.at(-1))}`,
  );

  // 409, then force.
  await open();
  bodies.length = 0;
  answers.push(true, true);
  replies.push({ status: 409, body: drain }, { status: 200, body: ok("force") });
  await stop.click();
  await line.getByText("벨마르를 강제로 종료합니다.").waitFor();
  assert(bodies.join("|") === `${graceful}|${force}`, `bodies ${bodies.join("|")}`);
  assert(page.errors.length === 0, `page errors: ${page.errors.join("; ")}`);
}
