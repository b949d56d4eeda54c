import { describe, expect, it } from "vitest";
import { pathPattern, recordRequest, requestCounts, resetRequestCounts } from "./requestStats";

describe("pathPattern", () => {
  it.each([
    ["/v1/agents", "/v1/agents"],
    ["/v1/agents/states", "/v1/agents/states"],
    ["/v1/events?agent_id=", "/v1/events"],
    ["/v1/agents/9a79a28c-9669-4b0a-8942-f1e8e6f0b8d6/turn", "/v1/agents/:id/turn"],
    ["/v1/agents/ceo/history?limit=50", "/v1/agents/ceo/history"],
    ["/v1/lessons/42", "/v1/lessons/:id"],
    ["/v1/brain-pages/meeting-notes", "/v1/brain-pages/meeting-notes"],
    ["/v1/agents/agent_01HXYZ7K9Q/runs", "/v1/agents/:id/runs"],
  ])("%s -> %s", (url, want) => expect(pathPattern(url)).toBe(want));

  it("counts per pattern", () => {
    resetRequestCounts();
    for (const u of ["/v1/agents", "/v1/agents?x=1", "/v1/lessons/1", "/v1/lessons/2"]) recordRequest(u);
    expect(requestCounts()).toEqual({ "/v1/agents": 2, "/v1/lessons/:id": 2 });
  });
});
