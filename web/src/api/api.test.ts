import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "./api";
import { ApiError, buildQuery, clipErrorText, path, segment } from "./http";
import { json, stubFetch, text } from "./testing";
import { ko } from "@/strings/ko";

afterEach(() => vi.unstubAllGlobals());

describe("readers", () => {
  it.each([
    { name: "a list answering {}", call: () => api.listAgents(), reply: () => json({}), want: [] },
    { name: "a list answering null", call: () => api.listAgents(), reply: () => json(null), want: [] },
    { name: "a list answering an array", call: () => api.listAgents(), reply: () => json([{ id: "a" }]), want: [{ id: "a" }] },
    { name: "a value", call: () => api.getSettings(), reply: () => json({ provider: "stub" }), want: { provider: "stub" } },
    {
      name: "update: 204 gives null",
      call: () => api.getLatestUpdate(),
      reply: () => new Response(null, { status: 204 }),
      want: null,
    },
    {
      name: "update: a manifest",
      call: () => api.getLatestUpdate(),
      reply: () => json({ version: "1.2.0" }),
      want: { version: "1.2.0" },
    },
    {
      name: "status: 204 without reading",
      call: () => api.deleteBrainPage("p"),
      reply: () => new Response(null, { status: 204 }),
      want: undefined,
    },
    {
      name: "states: the map",
      call: () => api.getAgentStates(),
      reply: () => json({ states: { a: { state: "busy", started_at: 1 } } }),
      want: { a: { state: "busy", started_at: 1 } },
    },
    { name: "states: absent map", call: () => api.getAgentStates(), reply: () => json({}), want: {} },
  ])("$name", async ({ call, reply, want }) => {
    stubFetch(reply);
    await expect(call()).resolves.toEqual(want);
  });

  it.each([
    {
      name: "value: status and body, newline kept",
      call: () => api.getDaemonStatus(),
      reply: () => text("velmar token required\n", 401),
      msg: "401: velmar token required\n",
    },
    {
      name: "list: status and body",
      call: () => api.listIssues(),
      reply: () => text("issue store unavailable\n", 503),
      msg: "503: issue store unavailable\n",
    },
    {
      name: "status reader: the status alone",
      call: () => api.deleteMCPServer("fs"),
      reply: () => text("server not found: fs\n", 404),
      msg: "404",
    },
    {
      name: "states: the status alone",
      call: () => api.getAgentStates(),
      reply: () => text("supervisor unavailable\n", 503),
      msg: "503",
    },
    {
      name: "a success that is not JSON",
      call: () => api.getSettings(),
      reply: () => text("<html>", 200),
      msg: "200: invalid JSON",
    },
    {
      name: "a list that is not JSON",
      call: () => api.listAgents(),
      reply: () => text("<!doctype html>", 200),
      msg: "200: invalid JSON",
    },
  ])("fails: $name", async ({ call, reply, msg }) => {
    stubFetch(reply);
    const err = await call().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).message.startsWith(msg)).toBe(true);
    if (!msg.includes("invalid JSON")) expect((err as ApiError).message).toBe(msg);
  });

  it("cuts error texts over 4 kB with an ellipsis", async () => {
    stubFetch(() => text("x".repeat(10_000), 500));
    const err = (await api.getSettings().catch((e: unknown) => e)) as ApiError;
    expect(err.status).toBe(500);
    expect(err.message.length).toBe(4097);
    expect(err.message.endsWith("…")).toBe(true);
    expect(clipErrorText("short")).toBe("short");
  });
});

describe("requests", () => {
  it.each([
    { call: () => api.listAgentsAll(), url: "/v1/agents?include_archived=true", method: "GET" },
    { call: () => api.listTools(), url: "/v1/tools", method: "GET" },
    { call: () => api.listTools("a1"), url: "/v1/tools?agent_id=a1", method: "GET" },
    {
      call: () => api.listBrainPages({ agent_id: "a1", q: "  rust  " }),
      url: "/v1/brain-pages?agent_id=a1&q=rust",
      method: "GET",
    },
    {
      call: () => api.listBrainPages({ q: "   ", include_global: false }),
      url: "/v1/brain-pages?include_global=false",
      method: "GET",
    },
    { call: () => api.listBrainPages({ include_global: true }), url: "/v1/brain-pages", method: "GET" },
    { call: () => api.getSession("a1"), url: "/v1/agents/a1/session?limit=30", method: "GET" },
    { call: () => api.getAgentRuns("a1"), url: "/v1/agents/a1/runs?limit=50&status=all&sort=started_at_desc", method: "GET" },
    {
      call: () => api.getAgentChatEvents("a1", { since_id: "e 9" }),
      url: "/v1/agents/a1/chat-events?limit=50&since_id=e+9",
      method: "GET",
    },
    {
      call: () => api.fetchLocalModels("http://127.0.0.1:1234/v1"),
      url: "/v1/local-models?endpoint=http%3A%2F%2F127.0.0.1%3A1234%2Fv1",
      method: "GET",
    },
    {
      call: () => api.searchKnowledge("그래프 & 노드"),
      url: "/v1/knowledge/search?q=%EA%B7%B8%EB%9E%98%ED%94%84+%26+%EB%85%B8%EB%93%9C",
      method: "GET",
    },
    {
      call: () => api.getLatestUpdate({ channel: "beta", platform: "linux" }),
      url: "/v1/update/latest?channel=beta&platform=linux",
      method: "GET",
    },
    // Every path parameter is encoded, so no id reaches another route.
    { call: () => api.getExecutiveMeeting("m/1"), url: "/v1/executive-meetings/m%2F1", method: "GET" },
    { call: () => api.updateAgent("../settings", { name: "x" }), url: "/v1/agents/..%2Fsettings", method: "PATCH" },
    { call: () => api.deleteIssue("a?b#c"), url: "/v1/issues/a%3Fb%23c", method: "DELETE" },
    { call: () => api.unlinkGoalIssue("g 1", "i/2"), url: "/v1/goals/g%201/issues/i%2F2", method: "DELETE" },
    { call: () => api.cancelQueuedAgentTurn("a1", "q%1"), url: "/v1/agents/a1/turn-queue/q%251", method: "DELETE" },
  ])("$method $url", async ({ call, url, method }) => {
    const calls = stubFetch(() => json([]));
    await call().catch(() => undefined);
    expect(calls[0]?.url).toBe(url);
    expect(calls[0]?.init.method).toBe(method);
  });

  it.each([
    { call: () => api.createDepartment({ name: "R&D", description: "" }), body: { name: "R&D" } },
    { call: () => api.createGoal({ title: "t", description: "d" }), body: { title: "t", description: "d" } },
    { call: () => api.createIssue({ title: "t", priority: "high", department_id: "" }), body: { title: "t", priority: "high" } },
    { call: () => api.createAgent({ name: "n", class: "cto", provider: "" }), body: { name: "n", class: "cto" } },
    { call: () => api.shutdownDaemon("force"), body: { mode: "force", timeout_seconds: 30 } },
    { call: () => api.revertInstructions("a1", "soul"), body: { file: "soul", version: "" } },
    {
      call: () => api.addMCPServer({ name: "fs", command: "npx", args: [], env: {} }),
      body: { name: "fs", command: "npx", args: [] },
    },
  ])("body $body", async ({ call, body }) => {
    const calls = stubFetch(() => json({}));
    await call();
    expect(JSON.parse(String(calls[0]?.init.body))).toEqual(body);
    expect(calls[0]?.init.headers).toMatchObject({ "Content-Type": "application/json" });
  });

  it("sends no content type without a body", async () => {
    const calls = stubFetch(() => json({}));
    await api.rebuildKnowledgeGraph();
    expect(calls[0]?.init.body).toBeUndefined();
    expect(calls[0]?.init.headers).toEqual({});
  });

  it.each(["", ".", ".."])("refuses the path parameter %j without a request", async (id) => {
    const calls = stubFetch(() => json({}));
    await expect(api.getAgentTodos(id)).rejects.toThrow("invalid path parameter");
    expect(calls).toHaveLength(0);
    expect(() => segment(id)).toThrow(ApiError);
  });

  it("builds query strings from the parameters that are set", () => {
    expect(buildQuery({})).toBe("");
    expect(buildQuery({ a: undefined, b: null })).toBe("");
    expect(buildQuery({ limit: 0, flag: false, s: "a b" })).toBe("?limit=0&flag=false&s=a+b");
    expect(path`/x/${"a b"}/y/${"é"}`).toBe("/x/a%20b/y/%C3%A9");
  });

  it("fails with its own text when the daemon is away, and keeps an abort", async () => {
    stubFetch(() => Promise.reject(new TypeError("Failed to fetch")));
    const err = await api.listAgents().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ status: 0, message: ko.network.unreachable });
    const abort = new DOMException("The user aborted a request.", "AbortError");
    stubFetch(() => Promise.reject(abort));
    await expect(api.listAgents()).rejects.toBe(abort);
  });

  it("has the 95 operations", () => {
    expect(Object.keys(api)).toHaveLength(95);
  });
});
