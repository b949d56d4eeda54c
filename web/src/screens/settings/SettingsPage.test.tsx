// @vitest-environment jsdom
// Bad input from the daemon: every section stays usable and shows the
// daemon's message when a save fails.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it } from "vitest";
import { json, stubFetch, text } from "@/api/testing";
import SettingsPage from "./SettingsPage";

const badSettings = {
  provider: "mistral",
  api_key: { configured: true, last4: "9876" },
  keys: "not a map",
  models: null,
  user_avatar: "javascript:alert(1)",
  user_name: "민지",
  message_trace_enabled: true,
  message_trace_preview_chars: -5,
};

const hugeRaw = "x".repeat(2_000_000);
const runs = [
  { id: "run-not-json", agent_id: "a1", status: "completed", input: "깨진 기록", context_breakdown: "{oops" },
  {
    id: "run-traced-1",
    agent_id: "a1",
    status: "weird",
    input: "질문",
    context_breakdown: JSON.stringify({
      request_count: 1,
      message_traces: [
        { kind: "native_chat_request", raw: hugeRaw, segments: [{ layer: "system_prompt", tokens: 3, bytes: 9 }] },
      ],
    }),
  },
];

function setup(section: string) {
  const puts: unknown[] = [];
  stubFetch((url, init) => {
    const path = new URL(url, "http://page/").pathname;
    if (init.method === "PUT") {
      puts.push(JSON.parse(String(init.body)));
      return text("bad request: nope\n", 400);
    }
    if (path === "/v1/settings") return json(badSettings);
    if (path === "/v1/cli-runners/status") return json({ runners: [{ runner: "claude-code" }, "junk", { installed: true }] });
    if (path === "/v1/agents") return json([{ id: "a1", name: "에이전트 하나" }]);
    if (path === "/v1/agents/a1/runs") return json(runs);
    if (path === "/v1/daemon/status") return json({});
    if (path === "/v1/update/channel") return json({ update: null });
    return json({});
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[`/settings?section=${section}`]}>
        <SettingsPage />
      </MemoryRouter>
    </QueryClientProvider>,
  );
  return Object.assign(puts, { client });
}

afterEach(cleanup);

describe("settings sections with bad input", () => {
  it.each([
    ["general", "개발자 진단 표시 토글", "진단 설정 저장 실패: 400: bad request: nope"],
    ["features", "자동 발동 모드 토글", "자동 발동 모드 저장 실패: 400: bad request: nope"],
    ["conversation-history", "메시지 추적 원문 저장 토글", "대화기록 설정 저장 실패: 400: bad request: nope"],
  ])("%s: a switch save fails with the daemon's message", async (section, switchName, message) => {
    const puts = setup(section);
    const sw = await screen.findByRole("switch", { name: switchName });
    await waitFor(() => expect(sw.hasAttribute("disabled")).toBe(false));
    fireEvent.click(sw);
    await screen.findByText(message);
    expect((puts[0] as { api_key: string }).api_key).toBe("__VELMAR_SECRET_UNCHANGED__");
    expect("keys" in (puts[0] as object)).toBe(false);
  });

  it("provider: an unknown stored provider shows by its id, the six buttons still work", async () => {
    const puts = setup("provider");
    await screen.findByText(/mistral/);
    fireEvent.click(screen.getByRole("button", { name: "OpenAI" }));
    fireEvent.click(screen.getByRole("button", { name: "저장 및 적용" }));
    await screen.findByText("저장 실패: 400: bad request: nope");
    expect(puts[0]).toMatchObject({ provider: "openai", api_key: "", keys: {} });
    await screen.findByText("Claude Code");
  });

  it("account: a non-image avatar falls back to the letter; the failed save shows", async () => {
    const { client } = setup("account");
    const name = (await screen.findByPlaceholderText("당신을 어떻게 부를까요?")) as HTMLInputElement;
    await waitFor(() => expect(name.value).toBe("민지"));
    // A refetch with the same content (window focus) keeps what is being typed.
    fireEvent.change(name, { target: { value: "민지 씨" } });
    await client.refetchQueries({ queryKey: ["settings"] });
    expect(name.value).toBe("민지 씨");
    expect(document.querySelector('img[src^="javascript"]')).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "저장" }));
    await screen.findByText("저장 실패: 400: bad request: nope");
  });

  it("conversation history: a breakdown that is no JSON is left out; a huge raw request opens in its box", async () => {
    setup("conversation-history");
    expect(((await screen.findByRole("spinbutton")) as HTMLInputElement).value).toBe("800");
    const run = await screen.findByText("질문");
    expect(screen.queryByText("깨진 기록")).toBeNull();
    fireEvent.click(run);
    fireEvent.click(await screen.findByText("raw request"));
    const pre = [...document.querySelectorAll("pre")].find((p) => (p.textContent ?? "").length === hugeRaw.length);
    expect(pre?.className).toContain("overflow-auto");
  });
});
