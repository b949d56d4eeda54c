// @vitest-environment jsdom
// Bad and edge answers: the screen stays usable and says what happened.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { json, stubFetch, text } from "@/api/testing";
import { KnowledgeScreen } from "./KnowledgeScreen";

function setup(status: unknown, graph: () => Response, search: unknown = []) {
  const calls = stubFetch((url) => {
    const path = new URL(url, "http://page/").pathname;
    if (path === "/v1/knowledge/status") return json(status);
    if (path === "/v1/knowledge/search") return json(search);
    if (path === "/v1/weftmap/graph.html") return graph();
    return text("no", 404);
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <KnowledgeScreen />
    </QueryClientProvider>,
  );
  return calls;
}

afterEach(cleanup);

describe("KnowledgeScreen", () => {
  it("missing counts read 0, an unparsed time shows raw, a failed page fetch shows its message", async () => {
    setup({ graph_available: true, graph_updated_at: "어제쯤", weftmap_bin_ready: false }, () => text("nope\n", 500), [
      { title: "<b>표</b>", type: "note", body: "<script>x</script>", tags: "a,b" },
    ]);
    expect((await screen.findByTestId("knowledge-updated-at")).textContent).toBe("마지막 생성: 어제쯤");
    expect(screen.getByText("helper 없음")).toBeTruthy();
    expect(screen.getByTestId("knowledge-rebuild").hasAttribute("disabled")).toBe(true);
    expect(screen.getByTestId("knowledge-stat-기억").textContent).toContain("0");
    expect((await screen.findByTestId("knowledge-frame-error")).textContent).toContain("500: nope");
    expect(await screen.findByText("<script>x</script>")).toBeTruthy();
    expect(screen.queryByTestId("knowledge-tag")).toBeNull();
  });

  it("a page is shown sandboxed without same-origin; above the cap the notice replaces the dirty text", async () => {
    const calls = setup(
      { graph_available: true, graph_updated_at: "2026-12-16T10:00:00Z", weftmap_bin_ready: true, dirty: false },
      () => new Response("<p>x</p></script><script>parent.x=1</script>", { status: 200 }),
    );
    const frame = await screen.findByTestId("knowledge-frame");
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
    expect(frame.getAttribute("srcdoc")).toContain("parent.x=1");
    expect(calls.filter((c) => c.url.startsWith("/v1/weftmap/graph.html?v=2026-12-16T10%3A00%3A00Z")).length).toBe(1);
    cleanup();
    setup(
      {
        graph_available: false,
        dirty: true,
        weftmap_bin_ready: true,
        last_rebuild_output: "Skipped graph.html: Graph has 5001 nodes - too large for HTML viz. Reduce input size.",
      },
      () => text("no", 404),
    );
    await waitFor(() => expect(screen.getByTestId("knowledge-cap").textContent).toContain("5001개"));
    expect(screen.queryByTestId("knowledge-dirty-notice")).toBeNull();
    expect(screen.getByTestId("knowledge-dirty-badge")).toBeTruthy();
  });
});
