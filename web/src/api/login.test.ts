import { afterEach, describe, expect, it, vi } from "vitest";
import { exchangeLoginCode } from "./login";
import { stubFetch } from "./testing";

afterEach(() => vi.unstubAllGlobals());

describe("exchangeLoginCode", () => {
  it.each([
    { name: "a live code", status: 200, body: '{"token":"abc"}', want: "abc" },
    { name: "spent or expired", status: 401, body: "login code expired or already used\n", want: null },
    { name: "refused origin", status: 403, body: "origin not allowed\n", want: null },
    { name: "an answer without a token", status: 200, body: "{}", want: null },
  ])("$name", async ({ status, body, want }) => {
    const calls = stubFetch(() => new Response(body, { status }));
    expect(await exchangeLoginCode("c0de")).toBe(want);
    expect(calls).toHaveLength(1);
    expect(calls[0]?.url).toBe("/v1/login");
    expect(calls[0]?.init.method).toBe("POST");
    expect(calls[0]?.init.body).toBe('{"code":"c0de"}');
  });
});
