// @vitest-environment jsdom
// The chart over hostile answers, and a failed move that shows the daemon's message.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { json, stubFetch, text } from "@/api/testing";
import { OrgChart } from "./OrgChartScreen";

const agents = [
  { id: "boss", name: "Boss", class: "ceo", created_at: "2026-01-01T00:00:00Z" },
  { id: "bare", name: "<b>Bare</b>" }, // no class, no created_at
  { id: "m", name: "Member", class: "developer", department_id: "d1", created_at: "bad time" },
  { id: "junk" }, // no name at all
  "not an agent",
  null,
];
const departments = [
  { id: "d1", name: "<script>x</script>", icon: null, lead_agent_id: "gone" },
  { id: "d2", name: "Empty", icon: "🏢" },
];

function setup(ui: ReactNode, write: (method: string, path: string) => Response) {
  const writes: string[] = [];
  stubFetch((url, init) => {
    const path = new URL(url, "http://page/").pathname;
    const method = init.method ?? "GET";
    if (method !== "GET") {
      writes.push(`${method} ${path} ${String(init.body ?? "")}`);
      return write(method, path);
    }
    if (path === "/v1/agents") return json(agents);
    if (path === "/v1/departments") return json(departments);
    return json([]);
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter>{ui}</MemoryRouter>
    </QueryClientProvider>,
  );
  return writes;
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("OrgChart", () => {
  it("renders hostile records as text and shows a failed move's message", async () => {
    const writes = setup(<OrgChart />, () => text("bad request: unknown department\n", 400));
    const groups = await screen.findAllByTestId("org-group");
    expect(groups.map((g) => g.dataset.groupId)).toEqual(["d1", "d2", ""]);
    for (const g of groups) fireEvent.click(within(g).getByTestId("org-group-header"));
    // The gone lead draws no card; the empty department says so.
    expect(within(groups[1]!).getByText("멤버 없음")).toBeTruthy();
    expect(screen.getByText("<script>x</script>")).toBeTruthy();
    expect(document.querySelector("[data-testid=org-chart] script, [data-testid=org-chart] b")).toBeNull();
    const cards = screen.getAllByTestId("org-card").map((c) => c.dataset.agentId);
    expect(cards).toEqual(["boss", "m", "bare", "junk"]);
    expect(screen.getByTestId("org-count").textContent).toBe("4명");

    fireEvent.contextMenu(screen.getByTitle("<b>Bare</b> ()"));
    fireEvent.click(screen.getByRole("menuitem", { name: "→ 🏢 Empty 으로 이동" }));
    expect(await screen.findByText("이동 실패: 400: bad request: unknown department")).toBeTruthy();
    expect(writes).toEqual(['PATCH /v1/agents/bare {"department_id":"d2"}']);
    // The CEO's menu offers only the chat.
    fireEvent.contextMenu(screen.getByTitle("Boss (ceo)"));
    expect(screen.getAllByRole("menuitem").map((i) => i.textContent)).toEqual(["💬 채팅 열기"]);
  });
});
