// @vitest-environment jsdom
// A message left for an agent elsewhere is the chat's to send; the composer
// keeps what the user typed and never takes it.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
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

describe("Composer and the outbox", () => {
  it("leaves the composer as it was and the outbox to the chat", () => {
    stubFetch(() => json([]));
    const c = mount("ceo");
    fireEvent.change(c.input(), { target: { value: "쓰던 글" } });
    act(() => useChatStore.getState().setOutbox("ceo", "고용 요청"));
    expect(c.input().value).toBe("쓰던 글");
    expect(c.onSend).not.toHaveBeenCalled();
    expect(useChatStore.getState().chats.ceo?.outbox).toBe("고용 요청");
  });

  it("is taken once", () => {
    useChatStore.getState().setOutbox("ceo2", "한 번만");
    useChatStore.getState().setOutbox("other", "남의 것");
    expect(useChatStore.getState().takeOutbox("ceo2")).toBe("한 번만");
    expect(useChatStore.getState().takeOutbox("ceo2")).toBe("");
    expect(useChatStore.getState().chats.other?.outbox).toBe("남의 것");
  });
});
