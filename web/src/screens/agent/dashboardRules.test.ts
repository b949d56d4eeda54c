import { describe, expect, it } from "vitest";
import { dashboardCounts } from "./dashboardRules";

describe("dashboard", () => {
  it("dashboard counts: 120 turns give 50, issues and tokens of the agent only", () => {
    const turns = Array.from({ length: 120 }, (_, i) => ({ ID: `t${i}`, StopReason: i % 10 === 0 ? "error" : "end_turn" }));
    const issues = [
      { AssigneeID: "a", Status: "done" },
      { AssigneeID: "a", Status: "open" },
      { AssigneeID: "b", Status: "done" },
    ];
    const c = dashboardCounts("a", turns, issues, [{ agent_id: "b", total_tokens: 9 }]);
    expect(c).toMatchObject({ total: 50, success: 45, failed: 5, assigned: 2, done: 1, tokens: 0 });
    expect(dashboardCounts("b", [], issues, [{ agent_id: "b", total_tokens: 9 }]).tokens).toBe(9);
  });
});
