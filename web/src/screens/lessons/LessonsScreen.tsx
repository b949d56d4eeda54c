// Every lesson, applied and inactive, and a manual run of the analyser.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "@/api/api";
import type { Lesson } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { useAgentsStore } from "@/stores/agentsStore";
import { LessonCard } from "./LessonCard";
import { analysisError, analysisLine, splitActive } from "./lessonRules";
import { Clip } from "@/components/ui/clip";
import { queries } from "@/api/queries";
import { lessonKeys } from "@/api/keys";
import { lessonsKo as s } from "./strings";

function ManualLearningCard() {
  const qc = useQueryClient();
  const agents = useAgentsStore((s) => s.agents);
  const [chosen, setChosen] = useState(() => agents[0]?.id ?? "");
  const agentId = chosen || agents[0]?.id || "";
  const improve = useMutation({
    mutationFn: (id: string) => api.improveAgent(id),
    onSuccess: () => void qc.invalidateQueries({ queryKey: lessonKeys.all }),
  });
  return (
    <div data-testid="manual-learning" className="flex flex-col gap-2 rounded-lg border border-dashed p-4">
      <div className="text-sm font-medium">{s.manual.title}</div>
      <p className="text-xs text-muted-foreground">{s.manual.hint}</p>
      <div className="flex items-center gap-2">
        <select
          data-testid="manual-learning-agent"
          className="rounded-md border bg-background px-2 py-1 text-sm"
          value={agentId}
          onChange={(e) => setChosen(e.target.value)}
        >
          {agents.length === 0 && <option value="">{s.manual.noAgents}</option>}
          {agents.map((a) => (
            <option key={a.id} value={a.id}>
              {a.name} ({a.class})
            </option>
          ))}
        </select>
        <Button
          size="sm"
          data-testid="manual-learning-run"
          disabled={!agentId || improve.isPending}
          onClick={() => improve.mutate(agentId)}
        >
          {improve.isPending && (
            <span className="size-3 animate-spin rounded-full border-2 border-current border-t-transparent" />
          )}
          {improve.isPending ? s.analysing : s.manual.run}
        </Button>
      </div>
      {improve.isPending && (
        <p className="flex items-center gap-2 text-xs text-muted-foreground">
          <span className="size-2 animate-pulse rounded-full bg-primary" />
          {s.manual.running}
        </p>
      )}
      {!improve.isPending && improve.isSuccess && (
        <p data-testid="manual-learning-result" className="text-sm">
          {analysisLine(improve.data)}
        </p>
      )}
      {!improve.isPending && improve.isError && (
        <p data-testid="manual-learning-result" className="rounded-md bg-destructive/10 px-2 py-1 text-sm text-destructive">
          {s.manual.errorPrefix}
          {analysisError(improve.error)}
        </p>
      )}
    </div>
  );
}

export default function LessonsScreen() {
  const lessons = useQuery({ ...queries.lessons(), staleTime: 15_000 });
  const agents = useAgentsStore((s) => s.agents);
  const { active, inactive } = splitActive(lessons.data);
  const card = (l: Lesson) => {
    const owner = l.AgentID ? agents.find((a) => a.id === l.AgentID) : undefined;
    const at = Date.parse(String(l.CreatedAt ?? ""));
    return (
      <LessonCard
        key={l.ID}
        lesson={l}
        meta={
          <>
            {l.AgentID ? (
              <Badge variant="outline" className="max-w-48 min-w-0">
                <Clip text={owner?.name ?? String(l.AgentID).slice(0, 8)} />
              </Badge>
            ) : (
              <Badge variant="secondary">{s.allAgents}</Badge>
            )}
            {l.Source && <span>· {String(l.Source)}</span>}
            {Number.isFinite(at) && <span>· {new Date(at).toLocaleDateString("ko-KR")}</span>}
          </>
        }
      />
    );
  };
  return (
    <div data-testid="lessons-screen" className="h-full overflow-y-auto px-6 py-5">
      <div className="mx-auto flex max-w-4xl flex-col gap-3">
        <div className="flex items-center gap-2">
          <h2 className="text-lg font-semibold">{s.screen.title}</h2>
          {active.length > 0 && <Badge variant="secondary">{s.screen.activeCount(active.length)}</Badge>}
        </div>
        <ManualLearningCard />
        {lessons.isPending ? (
          <p className="text-sm text-muted-foreground">{s.screen.loading}</p>
        ) : active.length + inactive.length === 0 ? (
          <div className="text-sm text-muted-foreground">
            <p>{s.screen.empty}</p>
            <p>{s.screen.emptyHint}</p>
          </div>
        ) : (
          <>
            {active.length > 0 && <div className="text-xs font-medium text-muted-foreground">{s.screen.active}</div>}
            {active.map(card)}
            {inactive.length > 0 && <div className="text-xs font-medium text-muted-foreground">{s.screen.inactive}</div>}
            {inactive.map(card)}
          </>
        )}
      </div>
    </div>
  );
}
