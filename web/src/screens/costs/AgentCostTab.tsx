// One agent's tokens and estimated cost at list prices.
import { useQuery } from "@tanstack/react-query";
import { useParams } from "react-router";
import { useAgentsStore } from "@/stores/agentsStore";
import { estimateCost } from "./costRules";
import { CachingTooltip, ConsoleSentence, modelPrices } from "./parts";
import { queries } from "@/api/queries";
import { costsKo as c } from "./strings";

const str = (v: unknown) => (typeof v === "string" ? v : "");
const grouped = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0).toLocaleString("ko-KR");

function Tile({ label, value, note }: { label: string; value: string; note?: string }) {
  return (
    <div className="flex flex-col gap-1 rounded-lg border bg-card p-4">
      <span className="text-xs text-muted-foreground">{label}</span>
      <span className="text-xl font-semibold">{value}</span>
      {note && <span className="text-xs text-muted-foreground">{note}</span>}
    </div>
  );
}

export default function AgentCostTab() {
  const { id = "" } = useParams();
  const agent = useAgentsStore((s) => s.agents.find((a) => a.id === id));
  const budget = useQuery({ ...queries.budget(), staleTime: 10_000 });
  const row = (Array.isArray(budget.data) ? budget.data : []).find((r) => r && r.agent_id === id);
  const model = str(row?.model) || str(agent?.model_override).trim();
  const provider = str(row?.provider) || str(agent?.provider);
  const price = model ? modelPrices.get(model) : undefined;
  const cost = row ? estimateCost(modelPrices, model, row.input_tokens, row.output_tokens) : undefined;
  return (
    <div data-testid="agent-budget" className="h-full overflow-y-auto px-6 py-5">
      <div className="mx-auto flex max-w-4xl flex-col gap-4">
        <div>
          <h2 className="text-lg font-semibold">{c.title}</h2>
          <p className="text-sm text-muted-foreground">{c.subtitle}</p>
        </div>
        {budget.data === undefined ? (
          <p className="text-sm text-muted-foreground">{c.loading}</p>
        ) : !row ? (
          <div className="rounded-lg border border-dashed p-6 text-sm text-muted-foreground">{c.noUsage}</div>
        ) : (
          <>
            <div className="grid grid-cols-3 gap-3">
              <Tile label={c.turns} value={grouped(row.turns)} />
              <Tile
                label={c.tokens}
                value={grouped(row.input_tokens)}
                note={c.tokensNote(grouped(row.output_tokens), grouped(row.total_tokens))}
              />
              <Tile
                label={c.estimated}
                value={cost === undefined ? c.noPrice : `$${cost.toFixed(4)}`}
                note={price ? `${model} · in $${price.miss}/M · out $${price.out}/M` : c.notPriced}
              />
            </div>
            <div data-testid="cost-notes" className="flex flex-col gap-1 rounded-lg border bg-muted/30 p-4 text-sm">
              <div>
                {c.model}
                {model ? <code>{model}</code> : c.noModel}
              </div>
              <div>
                {c.provider}
                {provider || "default"}
              </div>
              {price && cost !== undefined ? (
                <div>
                  {c.calculation(grouped(row.input_tokens), price.miss, grouped(row.output_tokens), price.out, cost.toFixed(4))}
                </div>
              ) : (
                <div>{c.modelNotPriced(model || "(unknown)")}</div>
              )}
              <div className="text-xs text-muted-foreground">
                {c.estimateNote}
                <CachingTooltip /> <ConsoleSentence provider={provider} />
              </div>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
