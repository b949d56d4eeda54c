// @vitest-environment jsdom
// Long and hostile tool texts render as clipped text; a refused assignment says why.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it } from "vitest";
import { json, stubFetch, text } from "@/api/testing";
import { useAgentsStore } from "@/stores/agentsStore";
import SkillsScreen from "./SkillsScreen";

afterEach(() => {
  cleanup();
  useAgentsStore.getState().setAgents([]);
});

describe("SkillsScreen", () => {
  it("a 10 kB description is cut to two lines, markup stays text, a refusal shows its message", async () => {
    useAgentsStore.getState().setAgents([
      {
        id: "a1",
        name: "<b>굵게</b>",
        class: "developer",
        system_prompt: "",
        tools: ["bash"],
        created_at: "",
        allowed_mcp_servers: null,
      },
    ]);
    const calls = stubFetch((url, init) => {
      const path = new URL(url, "http://page/").pathname;
      if (path === "/v1/tools")
        return json([
          { name: "bash", description: "긴 설명 ".repeat(2000), scope: "all", available: true },
          { name: "<i>x</i>", description: "<script>y</script>", scope: "all", available: true },
        ]);
      if (path === "/v1/agents/a1" && init.method === "PATCH") return text("agent is archived; restore before editing\n", 409);
      return text("no", 404);
    });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={client}>
        <MemoryRouter>
          <SkillsScreen />
        </MemoryRouter>
      </QueryClientProvider>,
    );
    const cards = await screen.findAllByTestId("tool-card");
    const [long, hostile] = screen.getAllByTestId("tool-description");
    expect(long!.className).toContain("line-clamp-2");
    expect(long!.textContent!.length).toBe(10_000);
    expect(hostile!.textContent).toBe("<script>y</script>");
    expect(screen.getByText("<i>x</i>")).toBeTruthy();
    expect(screen.getAllByText("<b>굵게</b>").length).toBeGreaterThan(0);
    expect(document.querySelector("script, i, b")).toBeNull();

    fireEvent.click(cards[1]!);
    fireEvent.click(cards[0]!);
    fireEvent.change(screen.getByTestId("tool-assign-agent"), { target: { value: "a1" } });
    fireEvent.click(screen.getByTestId("tool-assign"));
    expect(screen.queryByTestId("tool-assign-bar")).toBeNull();
    expect((await screen.findByTestId("tool-assign-error")).textContent).toContain("409: agent is archived");
    const patch = calls.find((c) => c.init.method === "PATCH")!;
    expect(JSON.parse(String(patch.init.body))).toEqual({ tools: ["bash", "<i>x</i>"] });
  });
});
