// Cost estimates from the daemon's token counts and the catalogue's list
// prices (US dollars per million tokens, uncached input).
import type { BudgetRow } from "@/api/types";
import type { ModelCatalog } from "@/lib/catalog";
import { costsKo } from "./strings";

export interface Price {
  hit: number;
  miss: number;
  out: number;
}

/** Every priced model under its id and each of its aliases. */
export function buildPrices(catalog: Pick<ModelCatalog, "models">): Map<string, Price> {
  const out = new Map<string, Price>();
  for (const m of Array.isArray(catalog.models) ? catalog.models : []) {
    const p = m?.price;
    if (!p || typeof m.id !== "string") continue;
    const price = { hit: Number(p.input_cache_hit) || 0, miss: Number(p.input_cache_miss) || 0, out: Number(p.output) || 0 };
    out.set(m.id, price);
    for (const a of Array.isArray(m.aliases) ? m.aliases : []) if (typeof a === "string") out.set(a, price);
  }
  return out;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function estimateCost(
  prices: Map<string, Price>,
  model: string | undefined,
  input: unknown,
  output: unknown,
): number | undefined {
  if (!model) return undefined;
  const p = prices.get(model);
  if (!p) return undefined;
  return (num(input) * p.miss + num(output) * p.out) / 1_000_000;
}

export function compact(v: unknown): string {
  const n = num(v);
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K`;
  return String(n);
}

export function money(cost: number | undefined): string {
  if (cost === undefined) return costsKo.noPrice;
  if (cost === 0) return "—";
  if (cost < 0.01) return "< $0.01";
  return `$${cost.toFixed(3)}`;
}

/** deepseek when any row uses it, else the first non-empty provider. */
export function consoleProvider(rows: readonly Pick<BudgetRow, "provider">[]): string {
  const ps = rows.map((r) => (typeof r.provider === "string" ? r.provider : "")).filter(Boolean);
  return ps.includes("deepseek") ? "deepseek" : (ps[0] ?? "");
}

const PILLS: Record<string, string> = {
  anthropic: "bg-orange-500/20 text-orange-400",
  openai: "bg-green-500/20 text-green-400",
  gemini: "bg-blue-500/20 text-blue-400",
  deepseek: "bg-purple-500/20 text-purple-400",
  grok: "bg-pink-500/20 text-pink-400",
  "claude-code": "bg-primary/20 text-primary",
  "codex-cli": "bg-emerald-500/20 text-emerald-400",
  "gemini-cli": "bg-cyan-500/20 text-cyan-400",
};
export const pillClass = (provider: string) => {
  const k = String(provider ?? "").toLowerCase();
  return Object.prototype.hasOwnProperty.call(PILLS, k) ? PILLS[k]! : "bg-muted text-muted-foreground";
};

export interface Totals {
  input: number;
  output: number;
  turns: number;
  cost: number;
}
export function totals(rows: readonly BudgetRow[], prices: Map<string, Price>): Totals {
  const t = { input: 0, output: 0, turns: 0, cost: 0 };
  for (const r of rows) {
    t.input += num(r.input_tokens);
    t.output += num(r.output_tokens);
    t.turns += num(r.turns);
    t.cost += estimateCost(prices, r.model, r.input_tokens, r.output_tokens) ?? 0;
  }
  return t;
}

/** The bar under a row: its width against the largest total, and the input share inside it. */
export function shareBar(row: BudgetRow, largest: number): { width: number; input: number } | null {
  const total = num(row.total_tokens);
  const io = num(row.input_tokens) + num(row.output_tokens);
  if (total <= 0 && io <= 0) return null;
  return { width: (total / Math.max(1, largest)) * 100, input: io > 0 ? (num(row.input_tokens) / io) * 100 : 0 };
}
