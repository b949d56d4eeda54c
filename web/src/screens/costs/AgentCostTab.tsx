// One agent's tokens and estimated cost at list prices.
import { useQuery } from "@tanstack/react-query";
import { useParams } from "react-router";
import { useAgentsStore } from "@/stores/agentsStore";
import { estimateCost } from "./costRules";
import { CachingTooltip, ConsoleSentence, modelPrices } from "./parts";
import { queries } from "@/api/queries";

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
          <h2 className="text-lg font-semibold">비용</h2>
          <p className="text-sm text-muted-foreground">누적 토큰 사용량과 모델 단가 기반 추정 비용.</p>
        </div>
        {budget.data === undefined ? (
          <p className="text-sm text-muted-foreground">불러오는 중…</p>
        ) : !row ? (
          <div className="rounded-lg border border-dashed p-6 text-sm text-muted-foreground">아직 사용 기록이 없습니다.</div>
        ) : (
          <>
            <div className="grid grid-cols-3 gap-3">
              <Tile label="총 턴" value={grouped(row.turns)} />
              <Tile
                label="입력 / 출력 토큰"
                value={grouped(row.input_tokens)}
                note={`출력 ${grouped(row.output_tokens)} (총 ${grouped(row.total_tokens)})`}
              />
              <Tile
                label="추정 비용"
                value={cost === undefined ? "단가 정보 없음" : `$${cost.toFixed(4)}`}
                note={price ? `${model} · in $${price.miss}/M · out $${price.out}/M` : "PRICING 표에 등록된 모델이 아닙니다"}
              />
            </div>
            <div data-testid="cost-notes" className="flex flex-col gap-1 rounded-lg border bg-muted/30 p-4 text-sm">
              <div>사용 모델 (추정): {model ? <code>{model}</code> : "(설정 없음)"}</div>
              <div>프로바이더: {provider || "default"}</div>
              {price && cost !== undefined ? (
                <div>
                  계산: 입력 {grouped(row.input_tokens)} × ${price.miss}/M (cache miss) + 출력 {grouped(row.output_tokens)} × $
                  {price.out}/M = ${cost.toFixed(4)}
                </div>
              ) : (
                <div>모델 {model || "(unknown)"} 단가가 가격표에 없습니다. 정확한 비용은 프로바이더 콘솔에서 확인하세요.</div>
              )}
              <div className="text-xs text-muted-foreground">
                위 추정은 cache miss (정가) 기준입니다. <CachingTooltip /> <ConsoleSentence provider={provider} />
              </div>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
