import { describe, expect, it } from "vitest";
import { capNodeCount, frameAddress, frameVersion, localTime, pollInterval, tagChips } from "./knowledgeRules";

const CAP = "[weftmap] Wrote graph.json\nSkipped graph.html: Graph has 5001 nodes - too large for HTML viz. Reduce input size.\n";

describe("cap line", () => {
  it.each([
    ["found with its count", CAP, 5001],
    ["absent", "", null],
    ["other output", "Wrote graph.html (12 nodes)", null],
    ["not text", 42, null],
  ])("%s", (_n, out, want) => {
    expect(capNodeCount(out)).toBe(want);
  });
});

describe("poll interval", () => {
  it.each([
    ["dirty", { dirty: true, last_rebuild_output: "" }, 2000],
    ["dirty with the cap line", { dirty: true, last_rebuild_output: CAP }, 30000],
    ["clean", { dirty: false, last_rebuild_output: "" }, 30000],
    ["no answer yet", undefined, 30000],
  ])("%s", (_n, status, want) => {
    expect(pollInterval(status)).toBe(want);
  });
});

describe("frame version", () => {
  const at = "2026-12-16T10:00:00Z";
  it.each([
    ["no graph", { graph_available: false, graph_updated_at: at }, null, null],
    ["same time keeps the version (no fetch)", { graph_available: true, graph_updated_at: at }, at, at],
    [
      "new time is a new version (fetch)",
      { graph_available: true, graph_updated_at: "2026-12-16T11:00:00Z" },
      at,
      "2026-12-16T11:00:00Z",
    ],
    ["absent time: time-based once", { graph_available: true }, null, "t5"],
    ["absent time again: kept", { graph_available: true }, "t5", "t5"],
  ])("%s", (_n, status, prev, want) => {
    expect(frameVersion(status, prev, 5)).toBe(want);
  });
  it("address encodes the version", () => {
    expect(frameAddress("2026-12-16T10:00:00+09:00")).toBe("/weftmap/graph.html?v=2026-12-16T10%3A00%3A00%2B09%3A00");
    expect(frameAddress("t123")).toBe("/weftmap/graph.html?v=123");
  });
});

describe("tag chips and times", () => {
  it.each([
    ["none", [], []],
    ["null", null, []],
    ["text", "a,b", []],
    ["six to four", ["a", "b", "c", "d", "e", "f"], ["a", "b", "c", "d"]],
  ])("%s", (_n, tags, want) => {
    expect(tagChips(tags)).toEqual(want);
  });
  it("a time that does not parse is shown raw", () => {
    expect(localTime("yesterday-ish")).toBe("yesterday-ish");
  });
});
