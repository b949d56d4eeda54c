// The organisation chart, bundled for the browser benchmark over a generated
// company: the daemon's two lists answered from memory.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { OrgChart } from "@/screens/org/OrgChartScreen";

function company(agents: number, departments: number) {
  const depts = Array.from({ length: departments }, (_, i) => ({
    id: `d${i}`,
    name: `부서 ${i}`,
    icon: "💻",
    lead_agent_id: `a${i}`,
    color: "",
    sort_order: i,
    created_at: "2026-01-01T00:00:00Z",
  }));
  const list = [{ id: "ceo", name: "CEO", class: "ceo", created_at: "2026-01-01T00:00:00Z", system_prompt: "" }];
  for (let i = 0; i < agents; i++) {
    list.push({
      id: `a${i}`,
      name: `에이전트 ${i}`,
      class: i % 25 === 0 ? "cto" : "developer",
      created_at: new Date(Date.UTC(2026, 0, 1) + i * 60_000).toISOString(),
      system_prompt: "",
      ...(i % 40 === 39 ? { archived: true } : {}),
      ...(i % 30 === 29 ? {} : { department_id: `d${i % departments}` }),
    } as (typeof list)[number]);
  }
  return { depts, list };
}

let root: Root | null = null;
const frame = () => new Promise<number>((r) => requestAnimationFrame(r));

/** Mounts the chart; with `open` every group is opened by its header. Resolves with the number of cards drawn. */
export async function mount(agents: number, departments: number, open: boolean) {
  const { depts, list } = company(agents, departments);
  globalThis.fetch = async (input: RequestInfo | URL) => {
    const url = new URL(String(input), "http://bench/");
    const body = url.pathname === "/v1/departments" ? depts : url.pathname === "/v1/agents" ? list : [];
    return new Response(JSON.stringify(body), { headers: { "Content-Type": "application/json" } });
  };
  root?.unmount();
  document.body.innerHTML = '<div id="root" style="height: 900px"></div>';
  root = createRoot(document.getElementById("root")!);
  const client = new QueryClient({ defaultOptions: { queries: { retry: false, refetchInterval: false } } });
  root.render(
    <QueryClientProvider client={client}>
      <MemoryRouter>
        <OrgChart />
      </MemoryRouter>
    </QueryClientProvider>,
  );
  for (let i = 0; i < 600 && document.querySelectorAll('[data-testid="org-group"]').length === 0; i++) await frame();
  if (open) {
    for (const h of document.querySelectorAll<HTMLButtonElement>('[data-testid="org-group-header"]')) h.click();
  }
  await frame();
  await frame();
  return document.querySelectorAll('[data-testid="org-card"]').length;
}

const deltas: number[] = [];
let recording = false;

export async function startFrames() {
  deltas.length = 0;
  recording = true;
  let last = await frame();
  const loop = (t: number) => {
    deltas.push(t - last);
    last = t;
    if (recording) requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
}

export async function stopFrames() {
  await frame();
  recording = false;
  const sorted = deltas.slice().sort((a, b) => a - b);
  const p95 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))] ?? 0;
  // The content's transform, so the runner can tell the gesture moved the chart.
  const transform = document.querySelector<HTMLElement>(".react-transform-component")?.style.transform ?? "";
  return { frames: deltas.length, p95, max: sorted[sorted.length - 1] ?? 0, transform };
}
