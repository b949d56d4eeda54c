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
      <div className="text-sm font-medium">수동 학습 트리거</div>
      <p className="text-xs text-muted-foreground">선택한 에이전트의 최근 10개 대화를 분석해 교훈을 추출합니다.</p>
      <div className="flex items-center gap-2">
        <select
          data-testid="manual-learning-agent"
          className="rounded-md border bg-background px-2 py-1 text-sm"
          value={agentId}
          onChange={(e) => setChosen(e.target.value)}
        >
          {agents.length === 0 && <option value="">에이전트 없음</option>}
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
          {improve.isPending ? "분석 중…" : "지금 학습"}
        </Button>
      </div>
      {improve.isPending && (
        <p className="flex items-center gap-2 text-xs text-muted-foreground">
          <span className="size-2 animate-pulse rounded-full bg-primary" />
          최근 대화를 LLM에 보내서 패턴을 추출하는 중… (보통 5–15초)
        </p>
      )}
      {!improve.isPending && improve.isSuccess && (
        <p data-testid="manual-learning-result" className="text-sm">
          {analysisLine(improve.data)}
        </p>
      )}
      {!improve.isPending && improve.isError && (
        <p data-testid="manual-learning-result" className="rounded-md bg-destructive/10 px-2 py-1 text-sm text-destructive">
          오류: {analysisError(improve.error)}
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
              <Badge variant="secondary">전체</Badge>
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
          <h2 className="text-lg font-semibold">학습</h2>
          {active.length > 0 && <Badge variant="secondary">{active.length}개 적용 중</Badge>}
        </div>
        <ManualLearningCard />
        {lessons.isPending ? (
          <p className="text-sm text-muted-foreground">불러오는 중…</p>
        ) : active.length + inactive.length === 0 ? (
          <div className="text-sm text-muted-foreground">
            <p>아직 학습된 교훈이 없습니다.</p>
            <p>5개 대화마다 자동으로 분석되며, 위에서 즉시 학습을 트리거할 수도 있어요.</p>
          </div>
        ) : (
          <>
            {active.length > 0 && <div className="text-xs font-medium text-muted-foreground">적용 중</div>}
            {active.map(card)}
            {inactive.length > 0 && <div className="text-xs font-medium text-muted-foreground">비활성</div>}
            {inactive.map(card)}
          </>
        )}
      </div>
    </div>
  );
}
