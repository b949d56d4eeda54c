import { describe, expect, it } from "vitest";
import type { Agent } from "@/api/types";
import type { LiveEvent } from "@/events/hub";
import {
  ALL_FILTERS,
  agentsForFilter,
  composeFeed,
  eventLook,
  fetchedItems,
  liveItemFrom,
  payloadJson,
  relativeTime,
  summaryText,
  withLive,
  type FeedItem,
} from "./activityRules";

const agent = (id: string, department_id?: string): Agent =>
  ({ id, name: id, class: "developer", system_prompt: "", created_at: "", allowed_mcp_servers: null, department_id }) as Agent;
const event = (type: string, payload: LiveEvent["payload"] = {}, tenant_id = ""): LiveEvent => ({
  type,
  payload,
  tenant_id,
  rawTenant: tenant_id,
  at: "",
});
const fetched = (id: string, over: Partial<FeedItem> = {}): FeedItem => ({
  id,
  type: "turn.started",
  tenant_id: "",
  payload: {},
  at: "2026-12-16T10:00:00Z",
  ...over,
});
const liveN = (n: number, payload: LiveEvent["payload"] = {}) => liveItemFrom(event("turn.started", payload, "a1"), n, "t")!;

describe("live items", () => {
  it("take catalogue types only, ids of their own and the agent from the payload, else the event's tenant", () => {
    expect(liveItemFrom(event("mcp.ready"), 1, "t")).toBeNull();
    expect(liveItemFrom(event("agent.fired", { agent_id: "a2" }, "a9"), 7, "t")).toMatchObject({
      id: "live-7",
      tenant_id: "a2",
      live: true,
    });
    expect(liveItemFrom(event("turn.started", { tenant_id: "a1" }, "a1"), 1, "t")!.tenant_id).toBe("a1");
    expect(liveItemFrom(event("daemon.started"), 1, "t")!.tenant_id).toBe("");
  });

  it("the 51st live item pushes the oldest out", () => {
    let live: FeedItem[] = [];
    for (let n = 1; n <= 51; n++) live = withLive(live, liveN(n));
    expect(live).toHaveLength(50);
    expect(live[0]!.id).toBe("live-51");
    expect(live.at(-1)!.id).toBe("live-2");
  });
});

describe("composeFeed", () => {
  it("puts live items first and keeps them apart from the daemon's ids", () => {
    const live = [liveN(2), liveN(1)];
    const feed = composeFeed(live, [fetched("1"), fetched("2")], ALL_FILTERS, []);
    expect(feed.map((i) => i.id)).toEqual(["live-2", "live-1", "1", "2"]);
  });

  it("drops a live item once its timeline record arrives in the fetch, and repeated ids", () => {
    const live = [liveN(2, { event_id: "ev-9" }), liveN(1, { event_id: "ev-8" })];
    const feed = composeFeed(
      live,
      [fetched("5", { payload: { event_id: "ev-9" } }), fetched("5"), fetched("4")],
      ALL_FILTERS,
      [],
    );
    expect(feed.map((i) => i.id)).toEqual(["live-1", "5", "4"]);
  });

  it("a live event without a timeline record gives way to the fetched one of its type, tenant, payload and second", () => {
    const hired = (n: number, at: string, payload: LiveEvent["payload"]) =>
      liveItemFrom({ ...event("agent.hired", payload, ""), at }, n, "t")!;
    const live = [
      hired(4, "2026-12-16T10:00:01.9+09:00", { name: "둘", agent_id: "a2" }),
      hired(3, "2026-12-16T10:00:01.2+09:00", { name: "둘", agent_id: "a2" }),
      hired(2, "2026-12-16T10:00:03.5+09:00", { agent_id: "a1", name: "하나" }),
      hired(1, "2026-12-16T10:00:03.5+09:00", { agent_id: "a9" }),
    ];
    const ring = [
      fetched("8", { type: "agent.hired", at: "2026-12-16T10:00:03+09:00", payload: { name: "하나", agent_id: "a1" } }),
      fetched("7", { type: "agent.hired", at: "2026-12-16T10:00:01+09:00", payload: { name: "둘", agent_id: "a2" } }),
      fetched("6", { type: "agent.hired", at: "2026-12-16T10:00:02+09:00", payload: { agent_id: "a9" } }),
    ];
    // Key order does not matter; one record stands for one live event; another second is another event.
    expect(composeFeed(live, ring, ALL_FILTERS, []).map((i) => i.id)).toEqual(["live-4", "live-1", "8", "7", "6"]);
  });

  it("keeps 200 at most, live ones counted first", () => {
    const live = Array.from({ length: 50 }, (_, i) => liveN(50 - i));
    const many = Array.from({ length: 200 }, (_, i) => fetched(String(200 - i)));
    const feed = composeFeed(live, many, ALL_FILTERS, []);
    expect(feed).toHaveLength(200);
    expect(feed[49]!.id).toBe("live-1");
    expect(feed.at(-1)!.id).toBe("51");
  });

  const agents = [agent("a1", "d1"), agent("a2"), agent("a3", "d2")];
  const items = [
    fetched("1", { actor_id: "a1" }),
    fetched("2", { tenant_id: "a2" }),
    fetched("3", { actor_id: "a3", tenant_id: "a1" }),
    fetched("4"), // no actor, no tenant
    fetched("5", { tenant_id: "gone" }),
  ];
  it.each([
    ["all", ALL_FILTERS, ["1", "2", "3", "4", "5"]],
    ["one department", { department: { kind: "department", id: "d1" }, agent: "" }, ["1"]],
    ["no department", { department: { kind: "none" }, agent: "" }, ["2", "4", "5"]],
    ["one agent: actor before tenant", { department: { kind: "all" }, agent: "a1" }, ["1"]],
    ["agent outside the department", { department: { kind: "department", id: "d2" }, agent: "a1" }, []],
  ] as const)("filter %s", (_, filters, want) => {
    expect(composeFeed([], items, filters, agents).map((i) => i.id)).toEqual(want);
  });

  it("the left column lists the agents of the department filter, fired ones never", () => {
    const list = [...agents, { ...agent("a4", "d1"), archived: true }];
    expect(agentsForFilter(list, { kind: "all" }).map((a) => a.id)).toEqual(["a1", "a2", "a3"]);
    expect(agentsForFilter(list, { kind: "none" }).map((a) => a.id)).toEqual(["a2"]);
    expect(agentsForFilter(list, { kind: "department", id: "d1" }).map((a) => a.id)).toEqual(["a1"]);
  });
});

describe("texts", () => {
  it.each([
    ["agent.hired", { name: "민수", class: "developer" }, '"민수" (developer)'],
    ["agent.hired", { agent_id: "a1", role: "writer" }, '"a1" (writer)'],
    ["agent.hired", { name: "" }, '"" (—)'],
    ["agent.fired", { agent_id: "a1" }, "a1"],
    ["agent.restored", { name: "민수", agent_id: "a1" }, "민수"],
    ["agent.hard_fired", {}, ""],
    ["message.dispatched", { target_agent_id: "cto", message: "x".repeat(80) }, `→ cto: ${"x".repeat(60)}`],
    ["message.dispatched", { agent_id: "cto" }, "→ cto"],
    ["message.dispatched", { message: "혼자" }, "혼자"],
    ["turn.failed", { error: "e".repeat(150) }, "e".repeat(100)],
    ["department.deleted", { id: "d1" }, "d1"],
    ["department.created", { name: "연구", id: "d1" }, "연구"],
    ["department.updated", { department_id: "d2" }, "d2"],
    ["turn.started", { input: "hi" }, ""],
    ["agent.fired", "not an object", ""],
    ["agent.fired", ["a1"], ""],
  ])("summary of %s %j", (type, payload, want) => expect(summaryText(type, payload)).toBe(want));

  it("an unknown type keeps its own text under the diamond", () => {
    expect(eventLook("mcp.ready")).toEqual({ icon: "◆", label: "mcp.ready", color: "text-muted-foreground" });
    expect(eventLook("agent.hired").icon).toBe("+");
  });

  const now = Date.parse("2026-12-16T12:00:00Z");
  it.each([
    ["2026-12-16T11:59:01Z", "59초 전"],
    ["2026-12-16T11:00:01Z", "59분 전"],
    ["2026-12-15T12:00:01Z", "23시간 전"],
    ["2026-12-13T11:00:00Z", "3일 전"],
    ["2026-12-16T12:00:05Z", "0초 전"],
    ["언젠가", "언젠가"],
  ])("%s is %s", (at, want) => expect(relativeTime(at, now)).toBe(want));

  it("payload JSON is indented by two; empty payloads show nothing", () => {
    expect(payloadJson({ a: 1 })).toBe('{\n  "a": 1\n}');
    expect(payloadJson("text")).toBe('"text"');
    expect([undefined, null, {}, [], ""].map(payloadJson)).toEqual(["", "", "", "", ""]);
  });

  it("fetched answers: entries that are no objects are skipped, missing fields read empty", () => {
    expect(fetchedItems(null)).toEqual([]);
    expect(fetchedItems([1, null, { id: 3, type: "x", payload: "p" }])).toEqual([
      { id: "3", type: "x", tenant_id: "", actor_id: "", actor_name: "", actor_avatar: "", payload: "p", at: "" },
    ]);
  });
});
