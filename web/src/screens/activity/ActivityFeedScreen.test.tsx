// @vitest-environment jsdom
// Bad items render; live events join at the top and give way to their fetched records.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { json, streamOf, stubFetch, text } from "@/api/testing";
import { useAgentsStore } from "@/stores/agentsStore";
import ActivityFeedScreen from "./ActivityFeedScreen";

const frame = (type: string, payload: unknown, tenant = "") =>
  `event: ${type}\ndata: ${JSON.stringify({ type, payload, tenant_id: tenant, at: "" })}\n\n`;

function setup(activity: () => unknown, frames: string[] = []) {
  stubFetch((url) => {
    const path = new URL(url, "http://page/").pathname;
    if (path === "/v1/activity") return json(activity());
    if (path === "/v1/departments") return json([{ id: "d1", name: "<b>연구</b>", color: "", sort_order: 0, created_at: "" }]);
    if (path === "/v1/events") return streamOf(frames);
    return text("no", 404);
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <ActivityFeedScreen />
    </QueryClientProvider>,
  );
  return client;
}

afterEach(() => {
  cleanup();
  useAgentsStore.getState().setAgents([]);
});

describe("ActivityFeedScreen", () => {
  it("payloads that are no object, unknown types and markup in names render as text", async () => {
    useAgentsStore.getState().setAgents([
      {
        id: "a1",
        name: "<img src=x onerror=alert(1)>",
        class: "ceo",
        system_prompt: "",
        created_at: "",
        allowed_mcp_servers: null,
      },
    ]);
    setup(() => [
      { id: "3", type: "mcp.ready", tenant_id: "", payload: [1, 2], at: "2026-12-16T10:00:00Z" },
      { id: "2", type: "agent.fired", tenant_id: "", actor_id: "a1", payload: "fired", at: "x" },
      { id: "1", type: "department.created", tenant_id: "", payload: { name: "<script>x</script>" }, at: "" },
    ]);
    const rows = await screen.findAllByTestId("activity-row");
    expect(rows.map((r) => r.dataset.itemId)).toEqual(["3", "2", "1"]);
    expect(rows[0]!.textContent).toContain("◆mcp.ready");
    expect(rows[1]!.textContent).toContain("<img src=x onerror=alert(1)>");
    expect(screen.getByText("<script>x</script>")).toBeTruthy();
    expect(document.querySelector("script, img[src=x]")).toBeNull();
    expect(screen.getByRole("option", { name: "<b>연구</b>" })).toBeTruthy();
    fireEvent.click(rows[1]!.querySelector("button")!);
    expect(screen.getByTestId("activity-payload").textContent).toBe('"fired"');
    fireEvent.click(rows[0]!.querySelector("button")!);
    expect(screen.getAllByTestId("activity-payload").map((p) => p.textContent)).toEqual(["[\n  1,\n  2\n]"]);
  });

  it("live events of catalogue types come first; one whose record is fetched gives way to it", async () => {
    let answer: unknown[] = [];
    const client = setup(
      () => answer,
      [
        frame("mcp.ready", {}),
        frame("turn.started", { tenant_id: "a1", event_id: "ev-1" }, "a1"),
        frame("agent.updated", { agent_id: "a1" }, "a1"),
      ],
    );
    await waitFor(() => expect(screen.getAllByTestId("activity-row")).toHaveLength(2));
    expect(screen.getAllByTestId("activity-row").map((r) => r.dataset.itemId)).toEqual(["live-3", "live-2"]);
    expect(screen.getByTestId("activity-live-dot")).toBeTruthy();
    answer = [{ id: "1", type: "turn.started", tenant_id: "a1", payload: { event_id: "ev-1" }, at: "" }];
    await client.invalidateQueries({ queryKey: ["activity"] });
    await waitFor(() => expect(screen.getAllByTestId("activity-row").map((r) => r.dataset.itemId)).toEqual(["live-3", "1"]));
  });
});
