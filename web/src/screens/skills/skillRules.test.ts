import { describe, expect, it } from "vitest";
import { mergedTools, toggleTool, toolLook } from "./skillRules";

describe("skills", () => {
  it.each([
    ["bash", ">_", "실행", "text-orange-400"],
    ["edit_file", "✂", "파일", "text-blue-400"],
    ["grep_search", "🔎", "검색", "text-green-400"],
    ["dispatch_to_agent", "→", "에이전트", "text-primary"],
    ["web_fetch", "⚙", "기타", "text-muted-foreground"],
    ["constructor", "⚙", "기타", "text-muted-foreground"],
  ])("look of %s", (name, icon, category, color) => expect(toolLook(name)).toEqual({ icon, category, color }));

  it.each([
    ["held tools send the list unchanged", ["bash", "read_file"], ["read_file", "bash"], ["bash", "read_file"]],
    ["no explicit list sends the selection", undefined, ["grep_search", "bash"], ["grep_search", "bash"]],
    ["new ones follow the held ones, each once", ["bash"], ["write_file", "bash", "write_file"], ["bash", "write_file"]],
  ])("merge: %s", (_, tools, selected, want) => expect(mergedTools({ tools }, selected)).toEqual(want));

  it("selection keeps the order of choosing; a second click takes a tool out", () => {
    expect(["bash", "read_file", "bash"].reduce(toggleTool, [] as string[])).toEqual(["read_file"]);
  });
});
