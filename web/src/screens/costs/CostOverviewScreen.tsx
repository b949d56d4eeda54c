// Every agent's tokens and estimated cost, refreshed every 10 s.
import { useQuery } from "@tanstack/react-query";
import type { BudgetRow } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { cn } from "@/lib/utils";
import { compact, consoleProvider, estimateCost, money, pillClass, shareBar, totals } from "./costRules";
import { CachingTooltip, ConsoleSentence, modelPrices } from "./parts";
import { queries } from "@/api/queries";
import { costsKo } from "./strings";

const o = costsKo.overview;

const str = (v: unknown) => (typeof v === "string" ? v : "");

function Tile({ label, value, unit }: { label: string; value: string; unit: string }) {
  return (
    <div className="flex flex-col gap-1 rounded-lg border bg-card p-4">
      <span className="text-[11px] font-medium uppercase tracking-wide text-muted-foreground">{label}</span>
      <span data-testid="cost-tile-value" className="text-xl font-semibold">
        {value}
      </span>
      <span className="text-xs text-muted-foreground">{unit}</span>
    </div>
  );
}

export default function CostOverviewScreen() {
  const budget = useQuery({ ...queries.budget(), refetchInterval: 10_000 });
  const rows = (Array.isArray(budget.data) ? budget.data : []).filter((r): r is BudgetRow => typeof r === "object" && r !== null);
  const t = totals(rows, modelPrices);
  const largest = Math.max(1, ...rows.map((r) => (typeof r.total_tokens === "number" ? r.total_tokens : 0)));
  const td = "px-2 py-2";
  return (
    <div data-testid="cost-overview" className="h-full overflow-y-auto px-6 py-5">
      <div className="mx-auto flex max-w-5xl flex-col gap-4">
        <div className="flex items-center gap-2">
          <h2 className="text-lg font-semibold">{o.title}</h2>
          <Badge variant="outline">{o.session}</Badge>
        </div>
        {budget.data === undefined ? (
          <p className="text-sm text-muted-foreground">{o.loading}</p>
        ) : (
          <>
            <div className="grid grid-cols-4 gap-3">
              <Tile label={o.totalInput} value={compact(t.input)} unit="tokens" />
              <Tile label={o.totalOutput} value={compact(t.output)} unit="tokens" />
              <Tile label={o.totalCost} value={money(t.cost)} unit={o.usdEstimate} />
              <Tile label={o.totalTurns} value={String(t.turns)} unit="turns" />
            </div>
            <div className="flex flex-wrap items-center gap-3 text-xs text-muted-foreground">
              <span className="flex items-center gap-1">
                <span className="inline-block size-2.5 rounded-sm bg-blue-500" />
                {o.inputTokens}
              </span>
              <span className="flex items-center gap-1">
                <span className="inline-block size-2.5 rounded-sm bg-purple-500" />
                {o.outputTokens}
              </span>
              <span className="ml-auto">
                {o.estimateNote}
                <CachingTooltip /> <ConsoleSentence provider={consoleProvider(rows)} />
              </span>
            </div>
            {rows.length === 0 ? (
              <p className="text-sm text-muted-foreground">
                {o.noUsage}
                <br />
                {o.noUsageHint}
              </p>
            ) : (
              <table data-testid="cost-table" className="w-full text-sm">
                <thead className="text-xs text-muted-foreground">
                  <tr>
                    <th className="px-2 py-1 text-left font-medium">{o.agent}</th>
                    <th className="px-2 py-1 text-right font-medium">{o.turns}</th>
                    <th className="px-2 py-1 text-right font-medium">{o.input}</th>
                    <th className="px-2 py-1 text-right font-medium">{o.output}</th>
                    <th className="px-2 py-1 text-right font-medium">{o.total}</th>
                    <th className="px-2 py-1 text-right font-medium">{o.cost}</th>
                  </tr>
                </thead>
                {rows.map((r, i) => {
                  const name = str(r.agent_name);
                  const bar = shareBar(r, largest);
                  const provider = str(r.provider);
                  return (
                    <tbody key={`${str(r.agent_id)}-${i}`} data-testid="cost-row" data-agent-id={str(r.agent_id)}>
                      <tr className="border-t">
                        <td className={td}>
                          <div className="flex items-center gap-2">
                            <span className="flex size-7 items-center justify-center rounded-md bg-secondary text-xs font-semibold">
                              {name ? name[0]!.toUpperCase() : "?"}
                            </span>
                            <div className="flex flex-col">
                              <span>{name || str(r.agent_id).slice(0, 8)}</span>
                              <span className={cn("w-fit rounded-full px-1.5 text-[10px]", pillClass(provider))}>
                                {provider || o.defaultProvider}
                              </span>
                            </div>
                          </div>
                        </td>
                        <td className={cn(td, "text-right tabular-nums")}>{Number(r.turns) || 0}</td>
                        <td className={cn(td, "text-right tabular-nums text-blue-500")}>{compact(r.input_tokens)}</td>
                        <td className={cn(td, "text-right tabular-nums text-purple-500")}>{compact(r.output_tokens)}</td>
                        <td className={cn(td, "text-right font-semibold tabular-nums")}>{compact(r.total_tokens)}</td>
                        <td data-testid="cost-row-money" className={cn(td, "text-right text-green-600")}>
                          {money(estimateCost(modelPrices, str(r.model), r.input_tokens, r.output_tokens))}
                        </td>
                      </tr>
                      <tr>
                        <td colSpan={6} className="px-2 pb-2">
                          {bar ? (
                            <div className="flex h-1.5 overflow-hidden rounded-full" style={{ width: `${bar.width}%` }}>
                              <div className="bg-blue-500" style={{ width: `${bar.input}%` }} />
                              <div className="flex-1 bg-purple-500" />
                            </div>
                          ) : (
                            <div className="h-1.5 rounded-full bg-muted" />
                          )}
                        </td>
                      </tr>
                    </tbody>
                  );
                })}
              </table>
            )}
          </>
        )}
      </div>
    </div>
  );
}
