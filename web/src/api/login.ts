// The login link's trade: a single-use code for the daemon token. The one
// request the page makes before it has a token.
import { parseJson, send } from "./http";

/** The token for a live code; null when the daemon refused the code. */
export async function exchangeLoginCode(code: string): Promise<string | null> {
  const res = await send("/login", { method: "POST", body: { code } });
  if (!res.ok) {
    void res.body?.cancel().catch(() => undefined);
    return null;
  }
  const answer = await parseJson<{ token?: unknown }>(res);
  return typeof answer.token === "string" && answer.token.trim() !== "" ? answer.token.trim() : null;
}
