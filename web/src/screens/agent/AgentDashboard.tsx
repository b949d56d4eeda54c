// The agent's dashboard tab: its newest turn, four counts and its issues.
import { useQuery } from "@tanstack/react-query";
import { Link, useParams } from "react-router";
import { Badge } from "@/components/ui/badge";
import { shortRelativeTime, useNow } from "@/lib/time";
import { dashboardCounts } from "./dashboardRules";
import { agentKo as t } from "./strings";
import { queries } from "@/api/queries";

const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0).toLocaleString("en-US");
const capitalised = (s: string) => (s === "" ? s : s[0]!.toUpperCase() + s.slice(1));

export default function AgentDashboard() {
  const { id = "" } = useParams();
  const now = useNow();
  const history = useQuery({ ...queries.agentHistory(id), staleTime: 10_000 });
  const budget = useQuery({ ...queries.budget(), staleTime: 10_000 });
  const issues = useQuery({ ...queries.issues(), staleTime: 10_000 });
  const turns = Array.isArray(history.data) ? history.data.filter((x) => typeof x === "object" && x !== null) : [];
  const c = dashboardCounts(
    id,
    turns,
    Array.isArray(issues.data) ? issues.data : [],
    Array.isArray(budget.data) ? budget.data : [],
  );
  const newest = turns[turns.length - 1];
  const base = `/a/${encodeURIComponent(id)}`;
  const cards = [
    { label: t.totalRuns, value: n(c.total), note: t.cumulative },
    { label: t.recentSuccess, value: `${c.success}${t.times}`, note: c.failed > 0 ? t.failures(c.failed) : t.noFailures },
    { label: t.assignedIssues, value: `${c.assigned}${t.count}`, note: t.doneCount(c.done) },
    { label: t.totalTokens, value: n(c.tokens), note: t.costHint },
  ];
  return (
    <div data-testid="agent-dashboard" className="h-full overflow-y-auto px-6 py-5">
      <div className="mx-auto flex max-w-5xl flex-col gap-6">
        <section className="flex flex-col gap-2">
          <div className="flex items-center justify-between">
            <h2 className="text-sm font-semibold">{t.recentRuns}</h2>
            <Link to={`${base}/runs`} className="text-xs text-primary hover:underline">
              {t.details}
            </Link>
          </div>
          {newest ? (
            <div data-testid="dashboard-latest" className="flex flex-col gap-1.5 rounded-lg border bg-card p-4">
              <div className="flex items-center gap-2 text-xs">
                {newest.StopReason === "end_turn" ? (
                  <Badge className="bg-emerald-500/15 text-emerald-700 dark:text-emerald-300">{t.success}</Badge>
                ) : (
                  <Badge variant="outline">{String(newest.StopReason || "unknown")}</Badge>
                )}
                <span className="font-mono text-muted-foreground">{String(newest.ID ?? "").slice(0, 8)}</span>
                <span className="ml-auto text-muted-foreground">{shortRelativeTime(String(newest.CreatedAt ?? ""), now)}</span>
              </div>
              <p className="line-clamp-2 whitespace-pre-wrap text-sm">{String(newest.Output || newest.Input || "")}</p>
              <div className="text-xs text-muted-foreground">
                in {n(newest.InputTokens)} · out {n(newest.OutputTokens)} tokens
              </div>
            </div>
          ) : (
            <div className="rounded-lg border border-dashed p-4 text-sm text-muted-foreground">{t.noRuns}</div>
          )}
        </section>
        <section className="grid grid-cols-1 gap-3 md:grid-cols-4">
          {cards.map((card) => (
            <div
              key={card.label}
              data-testid="dashboard-card"
              data-label={card.label}
              className="flex flex-col gap-1 rounded-lg border bg-card p-4"
            >
              <span className="text-xs text-muted-foreground">{card.label}</span>
              <span data-testid="dashboard-value" className="text-2xl font-semibold">
                {card.value}
              </span>
              <span className="text-xs text-muted-foreground">{card.note}</span>
            </div>
          ))}
        </section>
        <section className="flex flex-col gap-2">
          <div className="flex items-center justify-between">
            <h2 className="text-sm font-semibold">{t.recentIssues}</h2>
            <Link to="/issues" className="text-xs text-primary hover:underline">
              {t.allIssues}
            </Link>
          </div>
          {c.mine.length === 0 ? (
            <div className="rounded-lg border border-dashed p-4 text-sm text-muted-foreground">{t.noIssues}</div>
          ) : (
            <div className="flex flex-col divide-y rounded-lg border bg-card">
              {c.mine.slice(0, 6).map((issue, i) => (
                <div key={`${String(issue.ID)}-${i}`} className="flex items-center gap-3 px-4 py-2 text-sm">
                  <span className="font-mono text-xs text-muted-foreground">{String(issue.ID ?? "").slice(0, 8)}</span>
                  <span className="min-w-0 flex-1 truncate">{String(issue.Title ?? "")}</span>
                  <Badge variant="outline">{capitalised(String(issue.Status ?? ""))}</Badge>
                </div>
              ))}
            </div>
          )}
        </section>
        <div className="text-center text-[11px] text-muted-foreground">id: {id}</div>
      </div>
    </div>
  );
}
