import { describe, expect, it } from "vitest";
import type { Agent, CharacterClass, Department } from "@/api/types";
import {
  classDepartmentLabel,
  classFacts,
  filterClasses,
  groupAgentList,
  groupClasses,
  hireBody,
  hireRequestText,
  selectedAgent,
} from "./listRules";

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
const dept = (id: string): Department => ({ id, name: id, color: "", sort_order: 0, created_at: "" }) as Department;
const ids = (list: Agent[]) => list.map((a) => a.id);
const cls = (id: string, department: string, fields: Partial<CharacterClass> = {}): CharacterClass =>
  ({
    id,
    label: id,
    emoji: "",
    tier: "worker",
    description: "",
    department,
    baseline_skills: [],
    primary_skills: [],
    secondary_skills: [],
    default_tools: [],
    permission_mode: "",
    ...fields,
  }) as CharacterClass;

describe("groupAgentList", () => {
  const t = (d: number) => `2026-01-0${d}T00:00:00Z`;
  const groups = groupAgentList(
    [
      agent("w2", { department_id: "d1", created_at: t(3) }),
      agent("cto-dept", { class: "CTO", department_id: "d1", created_at: t(1) }),
      agent("fired-none", { archived: true }),
      agent("cto", { class: "cto" }),
      agent("orphan", { department_id: "deleted" }),
      agent("cmo", { class: "cmo" }),
      agent("boss", { class: "ceo" }),
      agent("fired-old", { archived: true, archived_at: t(1) }),
      agent("fired-new", { archived: true, archived_at: t(5) }),
      agent("free"),
    ],
    [dept("d1"), dept("d2")],
  );

  it("places the CEO, executives without a department, departments and freelancers", () => {
    expect(groups.ceo?.id).toBe("boss");
    expect(ids(groups.executives)).toEqual(["cmo", "cto"]);
    // An executive with a department is listed there; a deleted department's agent among the freelancers.
    expect(groups.departments.map((g) => [g.department.id, ids(g.members)])).toEqual([
      ["d1", ["cto-dept", "w2"]],
      ["d2", []],
    ]);
    expect(ids(groups.freelancers)).toEqual(["orphan", "free"]);
    expect(ids(groups.activeList)).toEqual(["boss", "cmo", "cto", "cto-dept", "w2", "orphan", "free"]);
  });

  it("lists the fired newest first, those without a time last", () => {
    expect(ids(groups.fired)).toEqual(["fired-new", "fired-old", "fired-none"]);
  });

  it.each([
    ["the chosen one in the list", "w2", "w2"],
    ["the first when the chosen one is not in the view", "fired-new", "boss"],
    ["the first when nothing was chosen", null, "boss"],
  ])("selects %s", (_what, chosen, want) => expect(selectedAgent(groups.activeList, chosen)?.id).toBe(want));
  it("selects none in an empty view", () => expect(selectedAgent([], "x")).toBeNull());
});

describe("class search and grouping", () => {
  const classes = [
    cls("writer", "marketing", { description: "Writes COPY" }),
    cls("dev", "engineering", { label: "Developer" }),
    cls("solo", ""),
    cls("qa", "testing"),
    cls("odd", "zeta-unknown"),
  ];
  it.each([
    ["", ["writer", "dev", "solo", "qa", "odd"]],
    ["   ", ["writer", "dev", "solo", "qa", "odd"]],
    ["  copy ", ["writer"]],
    ["DEVELOP", ["dev"]],
    ["qa", ["qa"]],
    ["nothing", []],
  ])("search %j", (q, want) => expect(filterClasses(classes, q).map((c) => c.id)).toEqual(want));

  it("puts the empty department first, then the keys in locale order", () => {
    expect(groupClasses(classes).map((g) => g.key)).toEqual(["", "engineering", "marketing", "testing", "zeta-unknown"]);
    expect(["", "paid-media", "zeta-unknown"].map(classDepartmentLabel)).toEqual(["프리랜서", "유료 광고", "zeta-unknown"]);
  });

  it("counts the chosen class's facts, empty lists included", () => {
    expect(
      classFacts(
        cls("x", "", { default_tools: ["a", "b"], permission_mode: "ask", baseline_skills: ["s"], primary_skills: ["p", "q"] }),
      ),
    ).toBe("도구 2개 · 권한 ask · 스킬 3개");
    expect(classFacts({ ...cls("y", ""), default_tools: null, baseline_skills: null } as unknown as CharacterClass)).toBe(
      "도구 0개 · 권한  · 스킬 0개",
    );
  });
});

describe("hireBody", () => {
  const form = { name: "  Dev  ", classID: "developer", instructions: "", backend: "", model: "" };
  it.each([
    ["the default backend left out", {}, { name: "Dev", class: "developer" }],
    [
      "trimmed texts",
      { instructions: "  be brief \n", model: "  gpt-x ", backend: "openai" },
      { name: "Dev", class: "developer", system_prompt: "be brief", provider: "openai", model_override: "gpt-x" },
    ],
    ["blank texts left out", { instructions: "   ", model: "  " }, { name: "Dev", class: "developer" }],
    [
      "a CLI backend without its hidden model",
      { backend: "claude-code", model: "typed-before" },
      { name: "Dev", class: "developer", provider: "claude-code" },
    ],
  ])("%s", (_what, fields, want) => expect(hireBody({ ...form, ...fields })).toEqual(want));
});

describe("hireRequestText", () => {
  it.each([
    ["", "  ", '전문가 에이전트를 고용해줘. 이름: "신규 에이전트", 역할: specialist'],
    [" 봇 ", "designer", 'designer 에이전트를 고용해줘. 이름: "봇", 역할: designer'],
  ])("name %j role %j", (name, role, want) => expect(hireRequestText(name, role)).toBe(want));
});
