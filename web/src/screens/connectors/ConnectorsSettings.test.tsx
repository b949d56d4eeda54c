// @vitest-environment jsdom
// Row states and bad answers of the MCP routes.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { json, stubFetch, text } from "@/api/testing";
import { ConnectorsSettings } from "./ConnectorsSettings";

const presets = [
  { id: "plain", label: "Plain", description: "no keys", command: "npx" }, // no args, no env
  { id: "keyed", label: "Keyed", description: "two keys", command: "npx", args: [], env: null, needs_env: ["A_KEY", "B_KEY"] },
  { id: "bad", label: "Bad", description: "junk keys", command: "npx", needs_env: "A_KEY", homepage: "javascript:alert(1)" },
];
const servers = [
  { server: "plain", tools: null, env_keys: null },
  { server: "keyed", tools: [{ name: "mcp__keyed__t", raw_name: "t", description: "" }], env_keys: ["A_KEY"] },
  { server: "mine", tools: "junk", env_keys: "not a list" },
];

function setup() {
  const calls: { method: string; path: string; body: unknown }[] = [];
  stubFetch((url, init) => {
    const path = new URL(url, "http://page/").pathname;
    const method = init.method ?? "GET";
    if (method !== "GET") {
      calls.push({ method, path, body: init.body ? JSON.parse(String(init.body)) : null });
      if (method === "DELETE") return text("server not found: mine\n", 404);
      return json({ server: "keyed", env_keys: ["A_KEY", "B_KEY"] });
    }
    if (path === "/v1/mcp/presets") return json(presets);
    if (path === "/v1/mcp") return json(servers);
    return text("no", 404);
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <ConnectorsSettings />
    </QueryClientProvider>,
  );
  return calls;
}

afterEach(cleanup);

describe("ConnectorsSettings", () => {
  it("shows each row in its state and survives junk fields", async () => {
    setup();
    const plain = await screen.findByTestId("preset-row-plain");
    await waitFor(() => expect(plain.dataset.active).toBe("true"));
    // Active without needs_env: no token button; tools null counts as none.
    expect(within(plain).queryByText(/토큰/)).toBeNull();
    expect(within(plain).getByText("0 도구")).toBeTruthy();
    // Active with needs_env: the token toggle.
    const keyed = screen.getByTestId("preset-row-keyed");
    expect(within(keyed).getByText("1 도구")).toBeTruthy();
    expect(within(keyed).getByRole("button", { name: /토큰/ })).toBeTruthy();
    // needs_env not a list: no keys; a non-web homepage: no link.
    const bad = screen.getByTestId("preset-row-bad");
    expect(within(bad).queryByText("env 필요")).toBeNull();
    expect(within(bad).queryByRole("link")).toBeNull();
    // Servers named like a preset are only under "추천".
    const custom = screen.getByTestId("connectors-custom");
    expect(within(custom).queryByTestId("custom-row-plain")).toBeNull();
    expect(within(custom).queryByTestId("custom-row-keyed")).toBeNull();
    // A custom row with no stored key opens its editor editing, without "취소".
    const mine = within(custom).getByTestId("custom-row-mine");
    fireEvent.click(within(mine).getByRole("button", { name: /환경변수/ }));
    expect(within(mine).getByPlaceholderText(/API_TOKEN=abc/)).toBeTruthy();
    expect(within(mine).queryByRole("button", { name: "취소" })).toBeNull();
  });

  it("sends stored keys not retyped with the keep marker, and shows a failed removal", async () => {
    const calls = setup();
    const keyed = await screen.findByTestId("preset-row-keyed");
    fireEvent.click(within(keyed).getByRole("button", { name: /토큰/ }));
    expect(within(keyed).getByText("✓ 저장됨")).toBeTruthy();
    fireEvent.change(within(keyed).getByPlaceholderText("토큰 / API 키"), { target: { value: " b-value " } });
    fireEvent.click(within(keyed).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(calls.length).toBe(1));
    expect(calls[0]).toEqual({
      method: "PUT",
      path: "/v1/mcp/servers/keyed/env",
      body: { env: { A_KEY: "__VELMAR_SECRET_UNCHANGED__", B_KEY: "b-value" } },
    });
    const mine = screen.getByTestId("custom-row-mine");
    fireEvent.click(within(mine).getByRole("button", { name: "제거" }));
    expect(await within(mine).findByText(/제거 실패: 404: server not found: mine/)).toBeTruthy();
  });
});
