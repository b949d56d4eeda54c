// @vitest-environment jsdom
// The agent list and the hire dialog over hostile answers; failed writes show
// the daemon's message.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { json, stubFetch, text } from "@/api/testing";
import AgentListPanel from "./AgentListPanel";

const agents = [
  { id: "boss", name: "Boss", class: "ceo" },
  { id: "bare", name: "<b>Bare</b>" }, // no class, no created_at
  { id: "m", class: "cto", department_id: "gone", archived_at: "x" },
  42,
];
const classes = [
  {
    id: "long",
    label: "Long",
    emoji: "📜",
    tier: "lead",
    department: "",
    description: "설명 ".repeat(2500),
    default_tools: null,
  },
  { id: "plain", label: "Plain", department: "sales", baseline_skills: [], primary_skills: [] },
];

function setup() {
  const writes: string[] = [];
  stubFetch((url, init) => {
    const path = new URL(url, "http://page/").pathname;
    const method = init.method ?? "GET";
    if (method !== "GET") {
      writes.push(`${method} ${path} ${String(init.body ?? "")}`);
      if (path === "/v1/agents") return text("bad request: unknown class plain\n", 400);
      return text("agent is archived; restore before editing\n", 409);
    }
    if (path === "/v1/agents") return json(agents);
    if (path === "/v1/departments") return json([{ id: "d1", name: "<i>D</i>", icon: null }]);
    if (path === "/v1/classes") return json(classes);
    return json([]);
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter>
        <AgentListPanel />
      </MemoryRouter>
    </QueryClientProvider>,
  );
  return writes;
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("AgentListPanel", () => {
  it("renders hostile records and shows failed save and fire messages", async () => {
    setup();
    const rows = await screen.findAllByTestId("agent-row");
    // The executive of a deleted department is a freelancer.
    expect(rows.map((r) => r.dataset.agentId)).toEqual(["boss", "bare", "m"]);
    expect(screen.getByText("<i>D</i>")).toBeTruthy();
    fireEvent.click(rows[1]!);
    const card = screen.getByTestId("agent-card");
    expect(card.dataset.agentId).toBe("bare");
    fireEvent.click(within(card).getByTestId("agent-card-save"));
    expect(await within(card).findByText("저장 실패: 409: agent is archived; restore before editing")).toBeTruthy();
    fireEvent.click(within(card).getByTestId("agent-card-fire"));
    fireEvent.click(screen.getByTestId("confirm-ok"));
    expect(await within(card).findByText(/^해고 실패: 409/)).toBeTruthy();
    expect(document.querySelector("[data-testid=agent-list] b, [data-testid=agent-list] i")).toBeNull();
  });

  it("hires from classes with missing lists and keeps the dialog open on the daemon's refusal", async () => {
    const writes = setup();
    fireEvent.click(await screen.findByTestId("agent-hire"));
    const groups = await screen.findAllByTestId("hire-class-group");
    expect(groups.map((g) => g.dataset.department)).toEqual(["", "sales"]);
    fireEvent.change(screen.getByTestId("hire-class-search"), { target: { value: "long" } });
    const row = screen.getByTestId("hire-class");
    expect(row.querySelector(".line-clamp-2")?.textContent?.length).toBe(7500);
    fireEvent.click(row);
    expect(screen.getByTestId("hire-class-facts").textContent).toBe("도구 0개 · 권한  · 스킬 0개");
    fireEvent.change(screen.getByTestId("hire-name"), { target: { value: " Bot " } });
    fireEvent.click(screen.getByTestId("hire-submit"));
    expect(await screen.findByText("400: bad request: unknown class plain")).toBeTruthy();
    expect(screen.getByTestId("hire-dialog")).toBeTruthy();
    expect(writes).toEqual(['POST /v1/agents {"name":"Bot","class":"long"}']);
  });
});
