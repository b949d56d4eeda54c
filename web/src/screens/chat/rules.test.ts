import { describe, expect, it } from "vitest";
import type { Settings } from "@/api/types";
import { classSubtitle } from "@/lib/agentClass";
import { shortRelativeTime } from "@/lib/time";
import type { ChatMessage, LiveMessage, LiveTool, PendingTurn } from "@/stores/chatRules";
import {
  buildRows,
  buildTimelineItems,
  cutResult,
  eventToNotice,
  initialPin,
  inputSummary,
  liveEventRecord,
  mergeReplay,
  newClientId,
  pillColour,
  processTimeline,
  providerChip,
  relativeTime,
  scrollPin,
  sessionMessages,
  shouldVirtualise,
  statusChip,
  statusLabel,
  syncPendingTurns,
  toolHeaderSummary,
  workChip,
  workspaceName,
  type RowInput,
} from "./rules";

const user = (text: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  role: "user",
  content: [{ type: "text", text }],
  ...extra,
});
const assistant = (content: ChatMessage["content"]): ChatMessage => ({ role: "assistant", content });
const use = (id: string, name: string) => ({ type: "tool_use", id, name, input: { command: id } });
const result = (id: string, content: string, is_error = false): ChatMessage => ({
  role: "user",
  content: [{ type: "tool_result", tool_use_id: id, content, is_error }],
});
const textOf = (m: ChatMessage | null) => (m?.content?.[0]?.text ?? "").split("\n");

describe("timeline items", () => {
  const shape = (messages: ChatMessage[], dispatches = 0) =>
    buildTimelineItems(
      messages,
      Array.from({ length: dispatches }, (_, i) => ({ direction: "incoming" as const, agentId: `a${i}`, text: "t" })),
    ).map((i) =>
      i.kind === "tools" ? `tools:${i.name}:${i.calls.map((c) => `${c.output}${c.error ? "!" : ""}`).join(",")}` : i.kind,
    );

  it.each<[string, ChatMessage[], number, string[]]>([
    [
      "uses paired with results, same-name runs grouped",
      [user("q"), assistant([use("1", "bash"), use("2", "bash")]), result("1", "a"), result("2", "b", true)],
      0,
      ["message", "tools:bash:a,b!"],
    ],
    [
      "a text block splits the group and makes a message",
      [assistant([use("1", "bash"), { type: "text", text: "x" }, use("2", "bash")])],
      0,
      ["message", "tools:bash:", "tools:bash:"],
    ],
    ["another name starts a new group", [assistant([use("1", "bash"), use("2", "read")])], 0, ["tools:bash:", "tools:read:"]],
    [
      "runs across messages join until a message item",
      [
        assistant([use("1", "bash")]),
        result("1", "a"),
        assistant([use("2", "bash")]),
        user("next"),
        assistant([use("3", "bash")]),
      ],
      0,
      ["tools:bash:a,", "message", "tools:bash:"],
    ],
    [
      "results-only user messages are skipped, delegation notices last",
      [result("9", "orphan"), user("hi")],
      2,
      ["message", "dispatch", "dispatch"],
    ],
    [
      "content null gives no item, an unknown block a message",
      [{ role: "assistant", content: null }, assistant([{ type: "image" }])],
      0,
      ["message"],
    ],
  ])("%s", (_, messages, dispatches, want) => {
    expect(shape(messages, dispatches)).toEqual(want);
  });
});

describe("rows", () => {
  const base: RowInput = { items: [], hidden: 0, thinking: null, tools: [], live: [], pendingCount: 0, loading: false };
  const tool: LiveTool = { id: "t", name: "bash", inputBuf: "", done: false };
  const live = (displayedText: string, receivedText = displayedText): LiveMessage => ({ displayedText, receivedText });
  const item = buildTimelineItems([user("a")], []);
  const kinds = (x: Partial<RowInput>) =>
    buildRows({ ...base, ...x }).map((r) => (r.kind === "live" ? `live${r.last ? "*" : ""}` : r.kind));

  it.each<[string, Partial<RowInput>, string[]]>([
    ["empty", {}, ["empty"]],
    ["pending turns are not empty", { pendingCount: 1 }, []],
    ["show-more first", { hidden: 3, items: item }, ["more", "item"]],
    [
      "thinking, live tools, live messages with the cursor on the last shown",
      { items: item, thinking: "hm", tools: [tool], live: [live("a"), live("b"), live("")] },
      ["item", "thinking", "tool", "live", "live*"],
    ],
    ["typing while loading with nothing streamed", { items: item, loading: true }, ["item", "typing"]],
    ["no typing once text arrived", { loading: true, live: [live("", "x")] }, []],
    ["no typing with a live tool", { loading: true, tools: [tool] }, ["tool"]],
  ])("%s", (_, x, want) => {
    expect(kinds(x)).toEqual(want);
  });

  it.each([
    [81, { loading: false, thinking: null, tools: [], live: [] }, true],
    [80, { loading: false, thinking: null, tools: [], live: [] }, false],
    [81, { loading: true, thinking: null, tools: [], live: [] }, false],
    [81, { loading: false, thinking: "x", tools: [], live: [] }, false],
    [81, { loading: false, thinking: null, tools: [], live: [{}] }, false],
  ])("virtualise %i rows: %j -> %s", (n, s, want) => {
    expect(shouldVirtualise(n, s)).toBe(want);
  });
});

describe("scroll pin", () => {
  const at = (offset: number) => ({ kind: "scroll" as const, offset, height: 2000, view: 500 });
  it.each([
    [
      "near the bottom pins",
      { ...initialPin(), pinned: false, away: true, lastOffset: 1000 },
      at(1460),
      { pinned: true, away: false, showJump: false },
    ],
    [
      "a fall of more than 2 px unpins",
      { ...initialPin(), lastOffset: 1400 },
      at(1397),
      { pinned: false, away: false, showJump: false },
    ],
    [
      "a fall of 2 px keeps the pin",
      { ...initialPin(), lastOffset: 1400 },
      at(1398),
      { pinned: true, away: false, showJump: false },
    ],
    [
      "away keeps it unpinned while not near",
      { ...initialPin(), away: true, lastOffset: 1000 },
      at(1100),
      { pinned: false, away: true, showJump: true },
    ],
    ["jump button beyond 320 px", { ...initialPin(), lastOffset: 0 }, at(1179), { pinned: true, away: false, showJump: true }],
  ])("%s", (_, s, e, want) => {
    expect(scrollPin(s, e)).toMatchObject(want);
  });
  it("wheel up and touch unpin, wheel down does not", () => {
    expect(scrollPin(initialPin(), { kind: "wheel", deltaY: -1 })).toMatchObject({ pinned: false, away: true });
    expect(scrollPin(initialPin(), { kind: "wheel", deltaY: 5 })).toMatchObject({ pinned: true, away: false });
    expect(scrollPin(initialPin(), { kind: "touch" })).toMatchObject({ pinned: false, away: true });
  });
});

describe("notices", () => {
  it.each<[string, string, Record<string, unknown>, string[], string]>([
    [
      "meeting assigned, all fields",
      "executive_meeting.assigned",
      { topic: " 전략 ", meeting_id: "m1", rounds: 2, context: "배경 글", assigned_at: "2026-01-02T00:00:00Z" },
      [
        "📋 임원진 전략 회의가 시작되었습니다.",
        "",
        "안건: 전략",
        "회의 ID: m1",
        "요청 라운드: 2",
        "",
        "배경:",
        "배경 글",
        "",
        "CEO가 이 안건에 대한 임원 관점 분석을 요청했습니다. 곧 응답을 준비합니다.",
      ],
      "system_meeting",
    ],
    [
      "meeting assigned, nothing",
      "executive_meeting.assigned",
      {},
      [
        "📋 임원진 전략 회의가 시작되었습니다.",
        "",
        "안건: 임원진 전략 회의",
        "",
        "CEO가 이 안건에 대한 임원 관점 분석을 요청했습니다. 곧 응답을 준비합니다.",
      ],
      "system_meeting",
    ],
    [
      "meeting ready",
      "executive_meeting.ready_to_synthesize",
      { meeting_id: "m1", report_count: 2, participant_count: 3 },
      [
        "✅ 임원 회의 보고가 모두 도착했습니다.",
        "",
        "안건: 임원진 전략 회의",
        "회의 ID: m1",
        "보고 현황: 2/3",
        "",
        "get_executive_meeting 으로 보고 내용을 확인한 뒤 취합할 수 있습니다.",
      ],
      "system_meeting_ready",
    ],
    [
      "task completed, all fields",
      "agent.task.completed",
      {
        title: "조사",
        task_type: "scout",
        task_id: "t1",
        run_id: "r1",
        runner_agent_id: "a1",
        created_issue_ids: ["i1", "i2"],
        summary: "요약 글",
        error_kind: "k",
        error: "e",
      },
      [
        "✅ Agent Task 완료",
        "",
        "작업: 조사",
        "유형: scout",
        "Task ID: t1",
        "Run ID: r1",
        "Runner: a1",
        "",
        "생성 이슈: i1, i2",
        "",
        "요약:",
        "요약 글",
        "",
        "error_kind: k",
        "error: e",
      ],
      "system_agent_task",
    ],
    [
      "task failed, ids and summary from result_payload",
      "agent.task.failed",
      { result_payload: { created_issue_ids: ["i9"], summary: "from result" }, error: "boom" },
      ["⚠️ Agent Task 실패", "", "작업: Agent Task", "", "생성 이슈: i9", "", "요약:", "from result", "", "error: boom"],
      "system_agent_task",
    ],
    [
      "task cancelled, a non-object result_payload",
      "agent.task.cancelled",
      { result_payload: "x" },
      ["⏹ Agent Task 취소됨", "", "작업: Agent Task"],
      "system_agent_task",
    ],
  ])("%s", (_, type, payload, lines, source) => {
    const m = eventToNotice({ id: "e", type, payload, created_at: "2026-01-01T00:00:00Z" });
    expect(textOf(m)).toEqual(lines);
    expect(m?.source).toBe(source);
    expect(m?.role).toBe("user");
  });

  it.each([
    [
      "assigned_at wins",
      "executive_meeting.assigned",
      { assigned_at: "2026-01-02T00:00:00Z" },
      "2026-01-01T00:00:00Z",
      Date.parse("2026-01-02T00:00:00Z"),
    ],
    [
      "created_at when the field is missing",
      "executive_meeting.ready_to_synthesize",
      {},
      "2026-01-01T00:00:00Z",
      Date.parse("2026-01-01T00:00:00Z"),
    ],
    [
      "cancelled_at for a cancelled task",
      "agent.task.cancelled",
      { cancelled_at: "2026-01-03T00:00:00Z", completed_at: "2026-01-04T00:00:00Z" },
      "",
      Date.parse("2026-01-03T00:00:00Z"),
    ],
    [
      "completed_at for a failed task",
      "agent.task.failed",
      { completed_at: "2026-01-04T00:00:00Z" },
      "",
      Date.parse("2026-01-04T00:00:00Z"),
    ],
    ["no time at all", "agent.task.completed", {}, "garbage", undefined],
  ])("time: %s", (_, type, payload, createdAt, want) => {
    expect(eventToNotice({ id: "e", type, payload, created_at: createdAt })?.created_at).toBe(want);
  });

  it("other types and non-object payloads", () => {
    expect(eventToNotice({ id: "e", type: "turn.started", payload: {} })).toBeNull();
    expect(textOf(eventToNotice({ id: "e", type: "agent.task.completed", payload: [1, 2] }))[2]).toBe("작업: Agent Task");
  });

  it("live records: the daemon's id, else a live- id", () => {
    expect(liveEventRecord("x", { event_id: "ev1" }, "", 5).id).toBe("ev1");
    expect(liveEventRecord("executive_meeting.assigned", { meeting_id: "m1" }, "", 5).id).toBe(
      "live-executive_meeting.assigned-m1",
    );
    expect(liveEventRecord("agent.task.completed", {}, "", 5)).toMatchObject({
      id: "live-agent.task.completed-5",
      source: "system",
      created_at: new Date(5).toISOString(),
    });
  });
});

describe("timeline processing", () => {
  const ev = (id: string, type: string, payload: object = {}) => ({ id, type, payload, created_at: "2026-01-01T00:00:00Z" });
  it("walks oldest first, skips seen ids and reads the newest event", () => {
    const out = processTimeline(
      [ev("3", "turn.completed", { input: "q" }), ev("2", "agent.task.failed"), ev("1", "agent.task.completed"), { id: 7 }, null],
      new Set(["1"]),
    );
    expect(out.seen).toEqual(["2"]);
    expect(textOf(out.notices[0] ?? null)[0]).toBe("⚠️ Agent Task 실패");
    expect(out).toMatchObject({ cursor: "3", working: false, input: "q" });
  });
  it.each([
    ["turn.started", true],
    ["turn.failed", false],
    ["turn.cancel_requested", false],
    ["agent.hired", null],
  ])("newest %s -> working %s", (type, want) => {
    expect(processTimeline([ev("1", type)], new Set()).working).toBe(want);
  });
  it("replay merge: newest first in front, later copies dropped", () => {
    const merged = mergeReplay([ev("4", "a"), ev("5", "b"), ev("3", "c")], [ev("3", "old"), ev("2", "x")]);
    expect(merged.map((e) => `${e.id}${e.type}`)).toEqual(["3c", "5b", "4a", "2x"]);
  });
});

describe("turn-queue sync", () => {
  const turn = (queueId: string, clientId: string | undefined, status: string): PendingTurn => ({
    queueId,
    ...(clientId ? { clientId } : {}),
    text: queueId,
    status,
    createdAt: 1,
  });
  it("keeps unknown optimistic turns, replaces known ones, drops the rest", () => {
    const current = [
      turn("c1", "c1", "queued"),
      turn("c2", "c2", "failed"),
      turn("c3", "c3", "queued"),
      turn("q9", "c9", "queued"),
      turn("c4", "c4", "completed"),
    ];
    const items = [
      { id: "q1", client_id: "c1", status: "queued", input: "one", position: 1, created_at: "" },
      { id: "q2", status: "running", input: "two", created_at: "" },
      { id: "q3", status: "completed", input: "done", created_at: "" },
      { status: "queued" },
      "junk",
    ];
    const out = syncPendingTurns(current, items, 7);
    expect(out.map((p) => `${p.queueId}:${p.status}`)).toEqual(["c2:failed", "c3:queued", "q1:queued", "q2:running"]);
    expect(out.find((p) => p.queueId === "q1")).toMatchObject({ clientId: "c1", position: 1, createdAt: 7 });
  });
  it("client ids: a UUID, else the fallback", () => {
    expect(newClientId({ randomUUID: () => "u-1" })).toBe("u-1");
    expect(newClientId({}, 42)).toMatch(/^client-42-[0-9a-f]+$/);
    expect(
      newClientId(
        {
          randomUUID: () => {
            throw new Error("insecure");
          },
        },
        1,
      ),
    ).toMatch(/^client-1-/);
  });
});

describe("small texts", () => {
  it("header chips: one queued and one failed, not working", () => {
    const c = { q: 1, r: 0, f: 1 };
    expect(statusChip(false, c)).toEqual({ value: "대기열", tone: "warning" });
    expect(workChip(c, 0)).toEqual({ value: "실행 0 · 대기 1 · 실패 1", tone: "warning" });
    expect(workChip({ q: 0, r: 1, f: 0 }, 2)).toEqual({ value: "2 todo · 실행 1 · 대기 0", tone: "active" });
    expect(workChip({ q: 0, r: 0, f: 0 }, 0).value).toBe("없음");
    expect(statusChip(true, c)).toEqual({ value: "실행 중", tone: "active" });
    expect(statusChip(false, { q: 0, f: 1 }).value).toBe("확인 필요");
  });

  const settings = { provider: "anthropic", model: "m-global", models: { anthropic: "m-anth", openai: "m-oai" } };
  it.each([
    ["the agent's override", { provider: "openai", model_override: "x" }, settings, "openai", "x"],
    ["the settings' provider entry", { provider: "" }, settings, "anthropic", "m-anth"],
    [
      "the settings' model when the provider has no entry",
      {},
      { provider: "anthropic", model: "m-global" },
      "anthropic",
      "m-global",
    ],
    ["another provider's entry", { provider: "openai" }, settings, "openai", "m-oai"],
    ["a CLI provider", { provider: "codex-cli" }, settings, "codex-cli", "CLI session"],
    ["nothing at all", undefined, undefined, "default", "default"],
  ])("provider chip: %s", (_, agent, s, label, value) => {
    expect(providerChip(agent, s)).toEqual({ label, value });
  });

  // What the daemon serves with against what the settings name.
  const anth = { provider: "anthropic", model: "claude-sonnet-4-6" } as Settings;
  it.each([
    ["the demo's stub", {}, anth, { provider: "stub", model: "stub" }, "stub", "stub"],
    ["a -provider flag", {}, anth, { provider: "openai", model: "gpt-4o-mini" }, "openai", "gpt-4o-mini"],
    ["an override under the stub", { model_override: "x-1" }, anth, { provider: "stub", model: "stub" }, "stub", "x-1"],
    ["the settings' own", {}, anth, { provider: "anthropic", model: "claude-sonnet-4-6" }, "anthropic", "claude-sonnet-4-6"],
    [
      "a compatible provider served as openai",
      {},
      { provider: "deepseek", model: "deepseek-chat" } as Settings,
      { provider: "openai", model: "deepseek-chat" },
      "deepseek",
      "deepseek-chat",
    ],
    ["an agent with its own provider", { provider: "openai" }, settings, { provider: "stub", model: "stub" }, "openai", "m-oai"],
    ["an older daemon", {}, anth, {}, "anthropic", "claude-sonnet-4-6"],
  ])("provider chip with the daemon: %s", (_, agent, s, status, label, value) => {
    expect(providerChip(agent, s, status)).toEqual({ label, value });
  });

  const now = Date.parse("2026-06-10T12:00:00Z");
  it.each([
    [undefined, "-", ""],
    ["nope", "-", ""],
    [now + 5000, "방금", "방금"],
    [now - 59_000, "방금", "방금"],
    [now - 61_000, "1분 전", "1분 전"],
    [now - 3 * 3600_000, "3시간 전", "3시간 전"],
    [now - 2 * 86400_000, "2일 전", "2일 전"],
    [now - 9 * 86400_000, new Date(now - 9 * 86400_000).toLocaleDateString("ko-KR"), "9일 전"],
  ])("relative time of %s", (m, want, short) => {
    expect(relativeTime(m, now)).toBe(want);
    expect(shortRelativeTime(typeof m === "number" ? new Date(m).toISOString() : m, now)).toBe(short);
  });

  it.each([
    [undefined, ""],
    ["plain", "plain"],
    [{ a: 1 }, '{"a":1}'],
    ["x".repeat(81), "x".repeat(80) + "…"],
  ])("input summary of %j", (input, want) => {
    expect(inputSummary(input)).toBe(want);
  });
  it("input summary of a cycle falls back to its text form", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(inputSummary(cyclic)).toBe("[object Object]");
  });

  it("tool preview: 3 × 5,000 characters", () => {
    const out = Array.from({ length: 3 }, () => "a".repeat(5000));
    const head = toolHeaderSummary(out);
    expect(head.startsWith("15,000자 · ")).toBe(true);
    expect(head.slice("15,000자 · ".length)).toBe("a".repeat(96) + "…");
    expect(toolHeaderSummary(["", ""])).toBe("");
    expect(toolHeaderSummary(["  one\n\n two  ", "", "three"])).toBe("18자 · one two three");
    // Only the first 4,096 characters of a 1 MB output are read.
    expect(toolHeaderSummary([" ".repeat(4096) + "hidden"])).toBe("4,102자 · ");
    expect(cutResult("r".repeat(300))).toHaveLength(200);
  });

  it.each([
    ["queued", "대기", "sky"],
    ["running", "실행 중", "blue"],
    ["merged", "머지됨", "emerald"],
    ["checks_failed", "검사 실패", "destructive"],
    ["cleaned", "정리됨", "grey"],
    ["review_requested", "리뷰 대기", "muted"],
    ["weird", "weird", "muted"],
    ["constructor", "constructor", "muted"],
  ])("status %s", (status, label, colour) => {
    expect(statusLabel(status)).toBe(label);
    expect(pillColour(status)).toBe(colour);
  });

  it.each([
    ["security_engineer", "Security Engineer"],
    ["velmar_master", "Velmar Master"],
    ["ceo", "CEO"],
    ["cto", "CTO"],
    ["", ""],
  ])("class subtitle of %j", (cls, want) => {
    expect(classSubtitle(cls)).toBe(want);
  });

  it.each([
    ["/home/me/proj", "proj"],
    ["C:\\work\\repo\\", "repo"],
    ["  solo ", "solo"],
    ["", "workspace"],
  ])("workspace name of %j", (w, want) => {
    expect(workspaceName(w)).toBe(want);
  });
});

describe("session messages", () => {
  it("a cut-off turn's outcome reads as the live notice; other records pass, non-objects go", () => {
    const failed = {
      role: "assistant",
      source: "turn_failed",
      content: [{ type: "text", text: "server restarted" }],
      created_at: 2,
    };
    const got = sessionMessages([
      user("hello", { created_at: 1 }),
      null,
      "junk",
      failed,
      { role: "assistant", source: "turn_cancelled", content: [{ type: "text", text: "context canceled" }] },
      { role: "assistant", source: "turn_failed", content: [{ type: "text" }] },
      assistant([{ type: "text", text: "plain" }]),
    ]);
    expect(got.map((m) => `${m.role}:${m.content?.[0]?.text}`)).toEqual([
      "user:hello",
      "assistant:⚠ 오류: server restarted",
      "assistant:⏸ 취소됨",
      "assistant:⚠ 오류: 턴이 끝나지 못했습니다",
      "assistant:plain",
    ]);
    // The time and the source stay, so a second read is the same message.
    expect(got[1]).toMatchObject({ created_at: 2, source: "turn_failed" });
    expect(sessionMessages(null)).toEqual([]);
    expect(sessionMessages({ messages: [] })).toEqual([]);
  });
});
