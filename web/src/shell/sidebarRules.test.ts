import { describe, expect, it } from "vitest";
import type { Agent, Department } from "@/api/types";
import type { LiveEvent } from "@/events/hub";
import { classBadge } from "@/lib/agentClass";
import {
  busyChange,
  displayName,
  groupAgents,
  leadLine,
  masterAgent,
  parsePins,
  pinnedAgents,
  providerBadge,
  togglePin,
} from "./sidebarRules";

const agent = (id: string, extra: Partial<Agent> = {}): Agent => ({
  id,
  name: id,
  class: "worker",
  system_prompt: "",
  created_at: "2026-01-01T00:00:00Z",
  allowed_mcp_servers: null,
  ...extra,
});
const dept = (id: string, extra: Partial<Department> = {}): Department => ({
  id,
  name: id,
  color: "",
  sort_order: 0,
  created_at: "",
  ...extra,
});
const ids = (list: Agent[]) => list.map((a) => a.id);

describe("pins", () => {
  it.each([
    { raw: null, want: [] },
    { raw: "agent-1", want: [] },
    { raw: '{"0":"a"}', want: [] },
    { raw: '"a"', want: [] },
    { raw: '["a", 3, null, "", {"id":"b"}, "c"]', want: ["a", "c"] },
    { raw: '["a","b","a","c","b"]', want: ["a", "b", "c"] },
  ])("parse $raw", ({ raw, want }) => expect(parsePins(raw)).toEqual(want));

  it("toggle puts a new pin first and removes a pinned one", () => {
    expect(togglePin(["a", "b"], "c")).toEqual(["c", "a", "b"]);
    expect(togglePin(["a", "b", "c"], "b")).toEqual(["a", "c"]);
  });

  it("shows pinned agents that exist and are not archived, in pin order", () => {
    const agents = [agent("a"), agent("b", { archived: true }), agent("c")];
    expect(ids(pinnedAgents(["c", "gone", "b", "a"], agents))).toEqual(["c", "a"]);
  });
});

describe("grouping", () => {
  const departments = [dept("d2"), dept("d1"), dept("empty")];

  it("places agents by department, else by executive class, else as freelancers; leaves out CEO and master", () => {
    const agents = [
      agent("ceo", { class: "ceo" }),
      agent("master", { class: "velmar_master" }),
      agent("cto", { class: "CTO" }),
      agent("cfo-in-dept", { class: "cfo", department_id: "d1" }),
      agent("stale", { class: "worker", department_id: "deleted" }),
      agent("stale-exec", { class: "coo", department_id: "deleted" }),
      agent("w1", { department_id: "d2" }),
      agent("free"),
    ];
    const g = groupAgents(agents, departments);
    expect(ids(g.executives)).toEqual(["cto", "stale-exec"]);
    expect(g.departments.map((d) => [d.department.id, ids(d.members)])).toEqual([
      ["d2", ["w1"]],
      ["d1", ["cfo-in-dept"]],
      ["empty", []],
    ]);
    expect(ids(g.freelancers)).toEqual(["stale", "free"]);
  });

  it("sorts by creation time; ties and unreadable times keep store order", () => {
    const agents = [
      agent("late", { created_at: "2026-05-01T00:00:00Z" }),
      agent("tie-1", { created_at: "2026-02-01T00:00:00Z" }),
      agent("early", { created_at: "2026-01-01T00:00:00+09:00" }),
      agent("tie-2", { created_at: "2026-02-01T00:00:00.000Z" }),
    ];
    expect(ids(groupAgents(agents, []).freelancers)).toEqual(["early", "tie-1", "tie-2", "late"]);
    const unreadable = [agent("x", { created_at: "soon" }), agent("y", { created_at: "" })];
    expect(ids(groupAgents(unreadable, []).freelancers)).toEqual(["x", "y"]);
  });

  it("a nameless agent shows by its id; lead line with and without class", () => {
    expect(displayName(agent("id-7", { name: "" }))).toBe("id-7");
    const agents = [agent("l1", { name: "Lee", class: "cto" }), agent("boss", { name: "Kim", class: "ceo" })];
    expect(leadLine(dept("d", { lead_agent_id: "l1" }), agents)).toEqual({ text: "Lee [CTO]", name: "Lee", cls: "cto" });
    expect(leadLine(dept("d", { lead_agent_id: "boss" }), agents)?.text).toBe("Kim");
    expect(leadLine(dept("d", { lead_agent_id: "gone" }), agents)).toBeNull();
    expect(leadLine(dept("d"), agents)).toBeNull();
  });

  it("the master is the first velmar_master, else the first CEO", () => {
    expect(masterAgent([agent("c", { class: "ceo" }), agent("m", { class: "velmar_master" })])?.id).toBe("m");
    expect(masterAgent([agent("w"), agent("c", { class: "ceo" })])?.id).toBe("c");
    expect(masterAgent([agent("w")])).toBeUndefined();
  });
});

describe("badges", () => {
  it.each([
    { provider: "claude-code", model: "gpt-4o", want: "cc" },
    { provider: "codex-cli", model: "", want: "cx" },
    { provider: "gemini-cli", model: "", want: "gm-cli" },
    { provider: "Claude-Code", model: "", want: "Clau" },
    { provider: "Anthropic", model: "", want: "cl" },
    { provider: "", model: "Claude-sonnet-4", want: "cl" },
    { provider: "openai", model: "", want: "gpt" },
    { provider: "", model: "o1-mini", want: "gpt" },
    { provider: "", model: "GPT-5", want: "gpt" },
    { provider: "deepseek", model: "", want: "deep" },
    { provider: "", model: "deepseek-r1", want: "deep" },
    { provider: "gemini", model: "", want: "gm" },
    { provider: "", model: "gemma-3", want: "gm" },
    { provider: "grok", model: "", want: "gk" },
    { provider: "", model: "grok-4", want: "gk" },
    { provider: "local", model: "", want: "loc" },
    { provider: "", model: "meta-Llama-3", want: "loc" },
    { provider: "", model: "my-qwen2", want: "loc" },
    { provider: "", model: "", want: null },
    { provider: "mistral", model: "", want: "mist" },
    { provider: "mistral", model: "codestral-latest", want: "code" },
    { provider: "", model: "phi-4", want: "phi" },
  ])("providerBadge($provider, $model) = $want", ({ provider, model, want }) => {
    expect(providerBadge({ provider, model_override: model })).toBe(want);
  });

  it("providerBadge with both fields missing", () => expect(providerBadge({})).toBeNull());

  it.each([
    ["ceo", "CEO"],
    ["velmar_master", "MASTER"],
    ["cto", "CTO"],
    ["cmo", "CMO"],
    ["cfo", "CFO"],
    ["coo", "COO"],
    ["cpo", "CPO"],
    ["worker", null],
    ["CTO", null],
    ["", null],
  ])("classBadge(%s) = %s", (cls, want) => expect(classBadge(cls)).toBe(want));
});

describe("busy flags from events", () => {
  const ev = (type: string, payload: Record<string, string>, tenant_id = ""): LiveEvent => ({
    type,
    payload,
    tenant_id,
    at: "",
    rawTenant: tenant_id,
  });
  it.each([
    { e: ev("agent.push", { agent_id: "a", tenant_id: "t" }), want: { agentId: "a", busy: true } },
    { e: ev("turn.started", { tenant_id: "t" }, "e"), want: { agentId: "t", busy: true } },
    { e: ev("turn.started", {}, "e"), want: { agentId: "e", busy: true } },
    { e: ev("turn.completed", { agent_id: "a", tenant_id: "t" }), want: { agentId: "t", busy: false } },
    { e: ev("turn.failed", { agent_id: "a" }), want: { agentId: "a", busy: false } },
    { e: ev("turn.failed", {}), want: null },
    { e: ev("agent.hired", { agent_id: "a" }), want: null },
  ])("$e.type $e.payload", ({ e, want }) => expect(busyChange(e)).toEqual(want));
});
