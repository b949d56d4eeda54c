// @vitest-environment jsdom
// The tabs against a recorded daemon: what a save sends, and bad answers.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it } from "vitest";
import { json, stubFetch } from "@/api/testing";
import { useAgentsStore } from "@/stores/agentsStore";
import McpAccessTab from "./McpAccessTab";

afterEach(cleanup);

function mount(path: string, element: ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[path]}>
        <Routes>
          <Route path="/a/:id/*" element={element} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

describe("McpAccessTab", () => {
  it("switching one server off from the default saves the other; 기본값 saves []", async () => {
    let stored: string[] | null = null;
    const agent = () => ({ id: "a1", name: "에이", class: "developer", allowed_mcp_servers: stored });
    useAgentsStore.getState().setAgents([agent() as never]);
    const patches: unknown[] = [];
    stubFetch(async (url, init) => {
      if (url.includes("/v1/mcp"))
        return json([
          { server: "alpha", tools: [{ name: "mcp__alpha__x", raw_name: "x", description: "" }], env_keys: [] },
          { server: "<b>beta</b>", tools: [], env_keys: null },
        ]);
      if (init.method === "PATCH") {
        const body = JSON.parse(String(init.body));
        patches.push(body);
        stored = body.allowed_mcp_servers;
        return json(agent());
      }
      return json([agent()]);
    });
    mount("/a/a1/magic", <McpAccessTab />);
    const row = async (name: string) => (await screen.findByText(name)).closest("li")!;
    fireEvent.click((await row("alpha")).querySelector("[data-testid=mcp-toggle]")!);
    await waitFor(() => expect((screen.getByText("alpha").closest("li") as HTMLElement).dataset.on).toBe("false"));
    expect((screen.getByText("<b>beta</b>").closest("li") as HTMLElement).dataset.on).toBe("true");
    fireEvent.click(screen.getByTestId("mcp-save"));
    await waitFor(() => expect(patches).toEqual([{ allowed_mcp_servers: ["<b>beta</b>"] }]));
    await waitFor(() => expect(screen.queryByTestId("mcp-save")).toBeNull());
    fireEvent.click((await row("alpha")).querySelector("[data-testid=mcp-toggle]")!);
    fireEvent.click(screen.getByTestId("mcp-default"));
    fireEvent.click(screen.getByTestId("mcp-save"));
    await waitFor(() => expect(patches.at(-1)).toEqual({ allowed_mcp_servers: [] }));
  });
});
