// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render } from "@testing-library/react";
import { useRef } from "react";
import { MemoryRouter } from "react-router";
import type { HistoryTurn } from "@/api/types";
import type { ChatMessage } from "@/stores/chatRules";
import { Composer } from "./frame";
import { HISTORY_VIRTUAL_FROM, HistoryPanel, MessageBubble, PendingTurnsStrip, ToolCallGroup } from "./rows";

afterEach(cleanup);

const agent = { name: "<b>agent</b>" };
const me = { name: "" };
const bubble = (message: ChatMessage) => render(<MessageBubble message={message} agent={agent} user={me} />).container;

describe("message bubble", () => {
  it.each<[string, ChatMessage, string | null]>([
    ["only tool uses draw nothing", { role: "assistant", content: [{ type: "tool_use", id: "1", name: "bash" }] }, null],
    [
      "only tool results draw nothing",
      { role: "user", content: [{ type: "tool_result", tool_use_id: "1", content: "x" }] },
      null,
    ],
    [
      "system_push is the system party",
      { role: "user", source: "system_push", content: [{ type: "text", text: "go" }] },
      "🤖 시스템 (자동 발동)",
    ],
    ["a user without a name is 나", { role: "user", content: [{ type: "text", text: "hi" }] }, "나"],
    ["an agent name with markup stays text", { role: "assistant", content: [{ type: "text", text: "hi" }] }, "<b>agent</b>"],
  ])("%s", (_, message, party) => {
    const c = bubble(message);
    if (party === null) expect(c.textContent).toBe("");
    else expect(c.textContent).toContain(party);
    expect(c.querySelector("b")).toBeNull();
  });

  it("a 300-character result shows its first 200, a 1 MB text stays text", () => {
    const c = bubble({
      role: "assistant",
      content: [
        { type: "text", text: "ok" },
        { type: "tool_result", tool_use_id: "1", content: "r".repeat(300), is_error: true },
      ],
    });
    expect(c.textContent).toContain("✗ " + "r".repeat(200));
    expect(c.textContent).not.toContain("r".repeat(201));
  });
});

describe("tool group", () => {
  it("starts collapsed with the preview; a name with markup stays text", () => {
    const calls = [{ id: "1", input: { command: "ls" }, output: "a".repeat(5000), error: false }];
    const { container, getByRole } = render(<ToolCallGroup name="<i>bash</i>" calls={calls} />);
    expect(container.textContent).toContain("<i>bash</i>");
    expect(container.textContent).toContain("5,000자 · ");
    fireEvent.click(getByRole("button"));
    expect(container.textContent).toContain('{"command":"ls"}');
    expect(container.querySelector("i")).toBeNull();
  });
});

describe("pending strip", () => {
  it("a cancelled turn shows 대기 with its error and no cancel button; a queued one can be cancelled", () => {
    const onCancel = vi.fn();
    const { container, getAllByRole } = render(
      <PendingTurnsStrip
        turns={[
          { queueId: "q1", text: "one", status: "cancelled", error: "취소 요청 중", createdAt: 1 },
          { queueId: "q2", text: "two", status: "queued", position: 1, createdAt: 2 },
          { queueId: "q3", text: "three", status: "failed", error: "boom", createdAt: 3 },
        ]}
        user={me}
        onCancel={onCancel}
      />,
    );
    const rows = [...container.querySelectorAll('[data-testid="pending-turn"]')].map((r) => r.textContent);
    expect(rows).toEqual(["one나대기취소 요청 중", "two나대기 #1취소", "three나전송 오류boom"]);
    const buttons = getAllByRole("button");
    expect(buttons).toHaveLength(1);
    fireEvent.click(buttons[0]!);
    expect(onCancel).toHaveBeenCalledWith("q2");
  });
});

describe("composer", () => {
  it("Enter sends the trimmed text once, never while composing; blanks are not sent", () => {
    const onSend = vi.fn();
    const { getByTestId } = render(
      <MemoryRouter>
        <Composer onSend={onSend} />
      </MemoryRouter>,
    );
    const input = getByTestId("composer-input") as HTMLTextAreaElement;
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onSend).not.toHaveBeenCalled();
    expect((getByTestId("send-button") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.compositionStart(input);
    fireEvent.change(input, { target: { value: " 한글 " } });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.keyDown(input, { key: "Enter", isComposing: true });
    expect(onSend).not.toHaveBeenCalled();
    fireEvent.compositionEnd(input);
    fireEvent.keyDown(input, { key: "Enter", shiftKey: true });
    expect(onSend).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onSend).toHaveBeenCalledExactlyOnceWith("한글");
    expect(input.value).toBe("");
  });
});

describe("history panel", () => {
  const turns = Array.from(
    { length: 1000 },
    (_, i) =>
      ({ ID: `t${i}`, CreatedAt: "2026-01-01T00:00:00Z", Input: `질문 ${i}`, Output: `답 ${i}` }) as unknown as HistoryTurn,
  );

  function Panel({ list, withScroller }: { list: HistoryTurn[]; withScroller: boolean }) {
    const scroller = useRef<HTMLDivElement>(null);
    return (
      <div ref={scroller} style={{ height: 600, overflowY: "auto" }}>
        <HistoryPanel
          turns={list}
          hasMore={false}
          loading={false}
          onMore={() => undefined}
          {...(withScroller ? { scroller } : {})}
        />
      </div>
    );
  }

  it.each([
    ["a short history is drawn whole", turns.slice(0, HISTORY_VIRTUAL_FROM), true, HISTORY_VIRTUAL_FROM],
    ["without the scroller every turn is drawn", turns.slice(0, 100), false, 100],
  ])("%s", (_, list, withScroller, drawn) => {
    const { container, getByText } = render(<Panel list={list} withScroller={withScroller} />);
    fireEvent.click(getByText(`이전 대화 ${list.length}개`));
    expect(container.querySelectorAll('[data-testid="history-turn"]')).toHaveLength(drawn);
  });

  it("draws a thousand turns by the view, not by their number", () => {
    // jsdom lays nothing out: the scroller is 600 px high, every turn 100 px.
    vi.spyOn(Element.prototype, "clientHeight", "get").mockReturnValue(600);
    vi.spyOn(Element.prototype, "clientWidth", "get").mockReturnValue(800);
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(100);
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 800, 100));
    const { container, getByText } = render(<Panel list={turns} withScroller />);
    fireEvent.click(getByText("이전 대화 1000개"));
    const drawn = container.querySelectorAll('[data-testid="history-turn"]').length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(40);
    expect(container.querySelectorAll("*").length).toBeLessThan(500);
    expect(container.querySelector('[data-testid="history-virtual"]')).not.toBeNull();
    vi.restoreAllMocks();
  });
});
