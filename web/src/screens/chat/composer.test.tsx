// @vitest-environment jsdom
// The composer takes a draft left for its agent once, focused, and sends nothing.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { json, stubFetch } from "@/api/testing";
import { useChatStore } from "@/stores/chatStore";
import { Composer } from "./frame";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function mount(agentId: string, onSend = vi.fn()) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <Composer agentId={agentId} onSend={onSend} />
    </QueryClientProvider>,
  );
  return { onSend, input: () => screen.getByTestId("composer-input") as HTMLTextAreaElement };
}

describe("Composer draft", () => {
  it("takes the draft once, focused, and sends nothing", () => {
    stubFetch(() => json([]));
    useChatStore.getState().setDraft("ceo", "고용 요청");
    useChatStore.getState().setDraft("other", "남의 초안");
    const first = mount("ceo");
    expect(first.input().value).toBe("고용 요청");
    expect(document.activeElement).toBe(first.input());
    expect(first.onSend).not.toHaveBeenCalled();
    expect(useChatStore.getState().chats.ceo?.draft).toBe("");
    expect(useChatStore.getState().chats.other?.draft).toBe("남의 초안");
    cleanup();
    // Taken: a new composer for the same agent starts empty.
    expect(mount("ceo").input().value).toBe("");
  });

  it("takes a draft that arrives while it is shown, even the same text again", () => {
    stubFetch(() => json([]));
    const c = mount("ceo2");
    for (let i = 0; i < 2; i++) {
      act(() => useChatStore.getState().setDraft("ceo2", "다시"));
      expect(c.input().value).toBe("다시");
      expect(useChatStore.getState().chats.ceo2?.draft).toBe("");
    }
  });
});
