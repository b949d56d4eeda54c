import { describe, expect, it } from "vitest";
import type { AgentRun, Instructions } from "@/api/types";
import {
  activeSummary,
  byteSize,
  errorKindLabel,
  formFromAnswer,
  groupTools,
  instructionsBody,
  instructionsDirty,
  confidenceText,
  mcpDirty,
  missingKeyWarning,
  modelChoices,
  parseConfidence,
  parseTags,
  tagsText,
  mcpServerOn,
  storedMcp,
  toggleMcp,
  nextRunsCursor,
  queueCell,
  runPreview,
  runStatusBadge,
  sourceCell,
  toolGroup,
  versionLabel,
} from "./rules";

describe("instructions", () => {
  it.each([
    ["20260314-093015", "26-03-14 09:30:15 UTC"],
    ["20260314093015", "20260314093015"],
    ["20260314-0930150", "20260314-0930150"],
    ["202603140930155", "202603140930155"],
    ["", ""],
  ])("version %j reads %j", (v, want) => expect(versionLabel(v)).toBe(want));

  it.each([
    ["", 0],
    ["abc", 3],
    ["기억", 6],
    ["a한b", 5],
  ])("%j is %i bytes", (s, n) => expect(byteSize(s)).toBe(n));

  const answer: Instructions = {
    mode: "external",
    root: "/x/persona",
    files: { agents: "A", workflow: "", heartbeat: "", soul: "S", tools: "" },
  };
  it("dirty rule: texts, mode and the external root", () => {
    const f = formFromAnswer(answer);
    expect(instructionsDirty(f, answer)).toBe(false);
    expect(instructionsDirty({ ...f, files: { ...f.files, soul: "S2" } }, answer)).toBe(true);
    expect(instructionsDirty({ ...f, root: "/y" }, answer)).toBe(true);
    expect(instructionsDirty({ ...f, mode: "managed" }, answer)).toBe(true);
    // In managed mode a typed root does not count.
    const managed = { ...answer, mode: "", root: "/daemon/dir" };
    expect(instructionsDirty({ ...formFromAnswer(managed), root: "/typed" }, managed)).toBe(false);
  });

  it("bad answers: other mode is managed, missing files empty", () => {
    const f = formFromAnswer({ mode: "weird", root: "/r", files: { soul: 3 } as never });
    expect(f.mode).toBe("managed");
    expect(f.root).toBe("");
    expect(Object.values(f.files)).toEqual(["", "", "", "", ""]);
    expect(formFromAnswer(null).files.agents).toBe("");
  });

  it("save body trims an external root and empties a managed one", () => {
    const f = formFromAnswer(answer);
    expect(instructionsBody({ ...f, root: "  /ext/dir \n" }).root).toBe("/ext/dir");
    expect(instructionsBody({ ...f, mode: "managed", root: "/ext/dir" }).root).toBe("");
  });
});

describe("tool groups", () => {
  it.each([
    ["list_issues", "🎫 이슈"],
    ["mcp__x", "✨ MCP"],
    ["mcp__github__create_issue", "✨ MCP"],
    ["bash", "🔧 시스템"],
    ["run_bash", "🗂 기타"],
    ["WebFetch", "🗂 기타"],
    ["read_file", "📁 파일"],
    ["create", "🏢 부서 / 팀"],
    ["list_classes", "🎭 클래스"],
    ["constructor", "🗂 기타"],
    ["hire_agent", "🤖 에이전트"],
  ])("%s goes to %s", (name, group) => expect(toolGroup(name)).toBe(group));

  it("keeps the fixed order, drops empty groups, keeps the answer's order inside", () => {
    const t = (name: string) => ({ name, description: "", scope: "executive", available: true });
    const g = groupTools([t("zz"), t("list_goals"), t("read_file"), t("bash"), t("write_file"), null as never]);
    expect(g.map((x) => x.group)).toEqual(["📁 파일", "🎯 목표", "🔧 시스템", "🗂 기타"]);
    expect(g[0]!.tools.map((x) => x.name)).toEqual(["read_file", "write_file"]);
  });
});

describe("runs", () => {
  const run = (over: Partial<AgentRun>): AgentRun =>
    ({ id: "r", status: "completed", input: "", output: "", error: "", ...over }) as AgentRun;

  it("pages: a full page asks for more from its last id, a short or bad page ends", () => {
    const full = Array.from({ length: 50 }, (_, i) => run({ id: `id${i}` }));
    expect(nextRunsCursor(full)).toBe("id49");
    expect(nextRunsCursor(full.slice(1))).toBeUndefined();
    expect(nextRunsCursor([])).toBeUndefined();
    expect(nextRunsCursor(null)).toBeUndefined();
  });

  it.each([
    ["completed", "완료", "plain"],
    ["running", "running", "primary"],
    ["queued", "queued", "primary"],
    ["streaming", "streaming", "primary"],
    ["cancelled", "취소", "outline"],
    ["failed", "실패", "red"],
    ["exploded", "실패", "red"],
  ])("status %s shows %s", (s, label, tone) => expect(runStatusBadge(s)).toEqual({ label, tone }));

  it("queue cell, preview, source and error kind", () => {
    expect(queueCell(run({ status: "queued", queue_position: 3 }))).toBe("#3");
    expect(queueCell(run({ status: "queued" }))).toBe("대기");
    expect(queueCell(run({ status: "streaming" }))).toBe("실행 중");
    expect(queueCell(run({ status: "failed", queue_position: 2 }))).toBe("-");
    expect(runPreview(run({ output: "o", input: "i" }))).toBe("o");
    expect(runPreview(run({ input: "i", error: "e" }))).toBe("i");
    expect(runPreview(run({ error: "e" }))).toBe("e");
    expect(runPreview(run({ output: null as never }))).toBe("(비어있음)");
    expect(sourceCell("legacy_turn")).toEqual({ kind: "legacy" });
    expect(sourceCell("")).toEqual({ kind: "text", text: "실행" });
    expect(sourceCell("routine")).toEqual({ kind: "text", text: "routine" });
    expect(errorKindLabel("orphaned")).toBe("재시작 복구");
    expect(errorKindLabel("brand_new")).toBe("brand_new");
    expect(errorKindLabel("toString")).toBe("toString");
  });

  it("active summary: a waiting run without a position comes last", () => {
    const s = activeSummary([
      run({ status: "queued", input: "no position" }),
      run({ status: "running" }),
      run({ status: "streaming" }),
      run({ status: "queued", queue_position: 4, input: "x".repeat(100) }),
    ]);
    expect(s.running).toBe(2);
    expect(s.queued).toBe(2);
    expect(s.next).toEqual({ position: 4, preview: "x".repeat(80) });
    expect(activeSummary([run({ status: "queued", input: "only" })]).next).toEqual({ position: 9999, preview: "only" });
  });
});

describe("MCP choice", () => {
  const all = ["a", "b", "c"];
  it("from the default, switching one off keeps all the others", () => {
    expect(toggleMcp(null, all, "b")).toEqual(["a", "c"]);
    expect(toggleMcp([], all, "b")).toEqual(["a", "c"]);
    expect(toggleMcp(["a"], all, "c")).toEqual(["a", "c"]);
    // The last one off is an empty list: every server again.
    const last = toggleMcp(["a"], all, "a");
    expect(last).toEqual([]);
    expect(all.every((s) => mcpServerOn(last, s))).toBe(true);
    expect(mcpServerOn(["a"], "b")).toBe(false);
  });

  it.each([
    [null, null, false],
    [null, [], true],
    [["a"], null, true],
    [[], [], false],
    [["a", "b"], ["b", "a"], false],
    [["a"], ["a", "b"], true],
    [["a", "b"], ["a", "c"], true],
  ] as const)("stored %j, local %j: dirty %s", (stored, local, want) =>
    expect(mcpDirty(stored as string[] | null, local as string[] | null)).toBe(want),
  );

  it("reads a stored list leniently", () => {
    expect(storedMcp(undefined)).toBeNull();
    expect(storedMcp("a")).toBeNull();
    expect(storedMcp(["a", 3, "b"])).toEqual(["a", "b"]);
  });
});

describe("configuration", () => {
  const configured = (v: unknown) => typeof v === "string" && v !== "";
  const cli = (id: string) => id.endsWith("-cli");
  const settings = { provider: "anthropic", api_key: "sk-main", keys: { openai: "sk-o", gemini: "" } };
  it.each([
    ["", settings, false],
    ["local", { provider: "local" }, false],
    ["codex-cli", settings, false],
    ["openai", settings, false],
    ["gemini", settings, true],
    ["anthropic", settings, false],
    ["anthropic", { provider: "anthropic", api_key: "" }, true],
    ["deepseek", settings, true],
    ["deepseek", undefined, false],
  ] as const)("backend %j: warning %s", (backend, s, want) => {
    const w = missingKeyWarning(backend, s, configured, cli);
    expect(w !== "").toBe(want);
    if (want) expect(w).toBe(`"${backend}" 의 API 키가 설정에 없습니다. 설정 → 프로바이더에서 먼저 키를 입력하세요.`);
  });

  it("offers a stored custom model only with a chosen backend", () => {
    expect(modelChoices("openai", "my-model", ["gpt-a"]).map((m) => m.label)).toEqual(["gpt-a", "my-model (커스텀)"]);
    expect(modelChoices("openai", "gpt-a", ["gpt-a"]).map((m) => m.label)).toEqual(["gpt-a"]);
    expect(modelChoices("", "my-model", [])).toEqual([]);
  });

  it.each([
    ["abc", 0.6, 0.6],
    ["", 0.6, 0.6],
    ["7", 0.6, 1],
    ["0", 0.6, 0.1],
    ["0.45", 0.6, 0.45],
    ["abc", "0.3", 1],
  ] as const)("confidence %j (page %j) saves %j", (t, cur, want) => expect(parseConfidence(t, cur)).toBe(want));

  it("confidence and tags as loaded and saved", () => {
    expect(confidenceText(0)).toBe("1");
    expect(confidenceText(undefined)).toBe("1");
    expect(confidenceText("0.4")).toBe("0.4");
    expect(parseTags(" a , ,b ,")).toEqual(["a", "b"]);
    expect(tagsText(null)).toBe("");
    expect(tagsText(["x", 3, "y"])).toBe("x, y");
  });
});
