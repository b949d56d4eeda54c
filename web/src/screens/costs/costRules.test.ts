import { describe, expect, it } from "vitest";
import type { BudgetRow } from "@/api/types";
import { buildPrices, compact, consoleProvider, estimateCost, money, pillClass, shareBar, totals } from "./costRules";

const prices = buildPrices({
  models: [
    { id: "m-big", provider: "x", aliases: ["big-latest"], price: { input_cache_hit: 0.1, input_cache_miss: 3, output: 15 } },
    { id: "m-free", provider: "x" },
  ],
});
const row = (over: Partial<BudgetRow>): BudgetRow =>
  ({
    agent_id: "a",
    agent_name: "A",
    provider: "",
    input_tokens: 0,
    output_tokens: 0,
    total_tokens: 0,
    turns: 0,
    ...over,
  }) as BudgetRow;

describe("costs", () => {
  it("estimates at the uncached list price, aliases included", () => {
    expect(estimateCost(prices, "m-big", 1_000_000, 100_000)).toBeCloseTo(4.5);
    expect(estimateCost(prices, "big-latest", 1000, 0)).toBeCloseTo(0.003);
    expect(estimateCost(prices, "m-free", 10, 10)).toBeUndefined();
    expect(estimateCost(prices, "", 10, 10)).toBeUndefined();
    expect(estimateCost(prices, undefined, 10, 10)).toBeUndefined();
    expect(estimateCost(prices, "m-big", "12" as never, null)).toBe(0);
  });

  it.each([
    [999, "999"],
    [1000, "1.0K"],
    [1_250_000, "1.3M"],
    [undefined, "0"],
  ])("compact %j is %s", (n, want) => expect(compact(n)).toBe(want));

  it.each([
    [undefined, "단가 정보 없음"],
    [0, "—"],
    [0.004, "< $0.01"],
    [1.23456, "$1.235"],
  ])("money %j is %s", (c, want) => expect(money(c)).toBe(want));

  it("console provider: deepseek first, else the first non-empty", () => {
    expect(consoleProvider([{ provider: "anthropic" }, { provider: "deepseek" }])).toBe("deepseek");
    expect(consoleProvider([{ provider: "" }, { provider: "openai" }, { provider: "anthropic" }])).toBe("openai");
    expect(consoleProvider([])).toBe("");
  });

  it("totals add only priced rows' costs; bars share against the largest total", () => {
    const rows = [
      row({ model: "m-big", input_tokens: 1_000_000, output_tokens: 0, total_tokens: 1_000_000, turns: 2 }),
      row({ input_tokens: 300, output_tokens: 100, total_tokens: 400, turns: 1 }),
    ];
    expect(totals(rows, prices)).toEqual({ input: 1_000_300, output: 100, turns: 3, cost: 3 });
    expect(money(totals([rows[1]!], prices).cost)).toBe("—");
    expect(shareBar(rows[1]!, 1_000_000)).toEqual({ width: 0.04, input: 75 });
    expect(shareBar(row({}), 10)).toBeNull();
    expect(pillClass("DeepSeek")).toBe("bg-purple-500/20 text-purple-400");
    expect(pillClass("omlx")).toBe("bg-muted text-muted-foreground");
  });
});
