import { describe, expect, it } from "vitest";
import { ApiError } from "@/api/http";
import { analysisError, analysisLine, category, lessonsFor, splitActive } from "./lessonRules";

const l = (ID: string, AgentID: string, Active = true, Category = "") => ({ ID, AgentID, Active, Category, Lesson: ID });

describe("lessons", () => {
  it("an agent sees its own and everyone's lessons, in order", () => {
    const all = [l("1", "a"), l("2", "b"), l("3", ""), null, l("4", "a", false)];
    expect(lessonsFor(all, "a").map((x) => x.ID)).toEqual(["1", "3", "4"]);
    expect(lessonsFor(all, "b").map((x) => x.ID)).toEqual(["2", "3"]);
    expect(lessonsFor("nope", "a")).toEqual([]);
    expect(splitActive(all).inactive.map((x) => x.ID)).toEqual(["4"]);
  });

  it.each([
    ["failure", "실수 방지"],
    ["habit", "습관"],
    ["style", "스타일"],
    ["", "일반"],
    ["weird", "일반"],
    [null, "일반"],
    ["constructor", "일반"],
  ])("category %j is %s", (c, label) => expect(category(c).label).toBe(label));

  it("analysis lines", () => {
    expect(analysisLine({ saved: 2 })).toBe("2개의 새 교훈이 추출되었어요.");
    expect(analysisLine({ saved: 0 })).toBe("새로 배울 만한 게 없네요.");
    expect(analysisLine(undefined)).toBe("새로 배울 만한 게 없네요.");
    expect(analysisError(new ApiError(503, "improver unavailable"))).toBe("Error: 503: improver unavailable");
  });
});
