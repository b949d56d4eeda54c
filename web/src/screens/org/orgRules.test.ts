import { describe, expect, it } from "vitest";
import type { Agent, Department } from "@/api/types";
import { buildOrgChart, cardTitle, connectorBorders, contextMenuItems, dropMove, groupLayout } from "./orgRules";

const agent = (id: string, fields: Partial<Agent> = {}): Agent =>
  ({
    id,
    name: id,
    class: "developer",
    system_prompt: "",
    created_at: "2026-01-01T00:00:00Z",
    allowed_mcp_servers: null,
    ...fields,
  }) as Agent;
const dept = (id: string, fields: Partial<Department> = {}): Department =>
  ({ id, name: id, color: "", sort_order: 0, created_at: "", ...fields }) as Department;
const ids = (list: Agent[]) => list.map((a) => a.id);

describe("buildOrgChart", () => {
  it("without departments draws the CEO and only the freelancers", () => {
    const chart = buildOrgChart([agent("w"), agent("boss", { class: "ceo" }), agent("ceo2", { class: "ceo" })], []);
    expect(chart.ceo?.id).toBe("boss");
    expect(chart.groups.map((g) => [g.key, g.id, g.name, g.icon, g.leadID])).toEqual([["freelancer", "", "프리랜서", "", null]]);
    // Only the first CEO sits on top; a second one is an ordinary member.
    expect(ids(chart.groups[0]!.members)).toEqual(["w", "ceo2"]);
  });

  it("keeps departments in list order and leaves agents of a gone department undrawn", () => {
    const chart = buildOrgChart(
      [agent("a", { department_id: "d2" }), agent("stale", { department_id: "gone" }), agent("b", { department_id: "d1" })],
      [dept("d2"), dept("d1", { icon: undefined, lead_agent_id: "" })],
    );
    expect(chart.groups.map((g) => [g.id, ids(g.members)])).toEqual([
      ["d2", ["a"]],
      ["d1", ["b"]],
      ["", []],
    ]);
    expect(chart.groups[1]!.leadID).toBeNull();
    expect(chart.agentsByID.has("stale")).toBe(true);
  });

  it("sorts a bucket: executives, then active before fired, then oldest first", () => {
    const t = (d: number) => `2026-01-0${d}T00:00:00Z`;
    const members = buildOrgChart(
      [
        agent("old-fired", { created_at: t(1), archived: true }),
        agent("new", { created_at: t(5) }),
        agent("no-time", { created_at: undefined as unknown as string, class: undefined as unknown as string }),
        agent("old", { created_at: t(2) }),
        agent("cto-fired", { class: "cto", archived: true, created_at: t(1) }),
        agent("cmo-new", { class: "cmo", created_at: t(9) }),
      ],
      [],
    ).groups[0]!.members;
    expect(ids(members)).toEqual(["cmo-new", "cto-fired", "old", "new", "no-time", "old-fired"]);
  });

  it("draws a lead from another department, and none for a gone lead", () => {
    const chart = buildOrgChart(
      [agent("x", { department_id: "d1" }), agent("y", { department_id: "d1" }), agent("lead", { department_id: "d2" })],
      [dept("d1", { lead_agent_id: "lead" }), dept("d2", { lead_agent_id: "x" }), dept("d3", { lead_agent_id: "ghost" })],
    );
    const [d1, d2, d3] = chart.groups;
    expect(groupLayout(d1!, chart.agentsByID)).toMatchObject({ lead: { id: "lead" } });
    expect(ids(groupLayout(d1!, chart.agentsByID).rest)).toEqual(["x", "y"]);
    expect(ids(groupLayout(d2!, chart.agentsByID).rest)).toEqual(["lead"]);
    // A lead among its own department's members is drawn once, as the lead.
    const own = buildOrgChart(
      [agent("p", { department_id: "d" }), agent("q", { department_id: "d" })],
      [dept("d", { lead_agent_id: "q" })],
    );
    expect(ids(groupLayout(own.groups[0]!, own.agentsByID).rest)).toEqual(["p"]);
    expect(groupLayout(d3!, chart.agentsByID)).toEqual({ lead: null, rest: [] });
  });
});

describe("contextMenuItems", () => {
  const depts = [dept("d1", { name: "개발", icon: "💻" }), dept("d2", { name: "<b>영업</b>" })];
  const shape = (items: ReturnType<typeof contextMenuItems>) =>
    items.map((i) => (i.kind === "gap" ? "—" : i.kind === "move" || i.kind === "lead" ? `${i.label}|${i.deptID}` : i.label));
  it.each([
    ["the CEO", agent("c", { class: "ceo", department_id: "d1" }), true, ["💬 채팅 열기"]],
    [
      "a member",
      agent("m", { department_id: "d1" }),
      false,
      ["💬 채팅 열기", "👑 부서장 지정|d1", "—", "→ <b>영업</b> 으로 이동|d2", "→ 프리랜서로 이동|", "—", "해고"],
    ],
    [
      "a freelancer",
      agent("f"),
      false,
      ["💬 채팅 열기", "—", "→ 💻 개발 으로 이동|d1", "→ <b>영업</b> 으로 이동|d2", "—", "해고"],
    ],
    [
      "a fired member of a gone department",
      agent("g", { department_id: "gone", archived: true }),
      false,
      [
        "💬 채팅 열기",
        "👑 부서장 지정|gone",
        "—",
        "→ 💻 개발 으로 이동|d1",
        "→ <b>영업</b> 으로 이동|d2",
        "→ 프리랜서로 이동|",
        "—",
        "↺ 복원",
      ],
    ],
  ])("%s", (_what, a, isCeo, want) => {
    expect(shape(contextMenuItems(a, depts, isCeo))).toEqual(want);
  });
});

describe("chart details", () => {
  it.each([
    [0, 1, { left: false, right: false }],
    [0, 3, { left: false, right: true }],
    [1, 3, { left: true, right: true }],
    [2, 3, { left: true, right: false }],
  ])("connector of group %i of %i", (i, n, want) => expect(connectorBorders(i, n)).toEqual(want));

  it.each([
    ["own group", "a", "d1", "d1", null],
    ["freelancer onto freelancers", "a", "", "", null],
    ["no group under the pointer", "a", "d1", undefined, null],
    ["another group", "a", "d1", "d2", { agentID: "a", deptID: "d2" }],
    ["the freelancers", "a", "d1", "", { agentID: "a", deptID: "" }],
  ])("a drop on %s", (_what, id, from, to, want) => expect(dropMove(id, from, to)).toEqual(want));

  it("titles a card with its marks", () => {
    expect(cardTitle(agent("a", { name: "<i>A</i>", class: "cto", archived: true }), true)).toBe(
      "<i>A</i> (cto) · 부서장 · 해고됨",
    );
    expect(cardTitle(agent("b", { name: undefined as unknown as string, class: undefined as unknown as string }), false)).toBe(
      " ()",
    );
  });
});
