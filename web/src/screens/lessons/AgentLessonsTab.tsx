// The lessons that apply to one agent, and a run of the analyser for it.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useParams } from "react-router";
import { api } from "@/api/api";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { LessonCard } from "./LessonCard";
import { analysisError, analysisLine, lessonsFor } from "./lessonRules";
import { queries } from "@/api/queries";
import { lessonKeys } from "@/api/keys";

export default function AgentLessonsTab() {
  const { id = "" } = useParams();
  const qc = useQueryClient();
  const lessons = useQuery({ ...queries.lessons(), staleTime: 15_000 });
  const improve = useMutation({
    mutationFn: () => api.improveAgent(id),
    onSuccess: () => void qc.invalidateQueries({ queryKey: lessonKeys.all }),
  });
  const list = lessonsFor(lessons.data, id);
  return (
    <div data-testid="agent-lessons" className="h-full overflow-y-auto px-6 py-5">
      <div className="mx-auto flex max-w-4xl flex-col gap-3">
        <div className="flex items-start gap-3">
          <div className="min-w-0 flex-1">
            <h2 className="text-lg font-semibold">학습된 교훈</h2>
            <p className="text-sm text-muted-foreground">이 에이전트에게 적용 중인 교훈. 토글로 활성/비활성, ✕로 삭제.</p>
          </div>
          <Button
            variant="outline"
            size="sm"
            data-testid="lessons-improve"
            disabled={improve.isPending}
            onClick={() => improve.mutate()}
          >
            {improve.isPending ? "분석 중…" : "↻ 학습"}
          </Button>
        </div>
        {(improve.isSuccess || improve.isError) && (
          <p
            data-testid="lessons-result"
            className={improve.isError ? "text-sm text-destructive" : "text-sm text-muted-foreground"}
          >
            {improve.isError ? analysisError(improve.error) : analysisLine(improve.data)}
          </p>
        )}
        {list.length === 0 ? (
          <div className="rounded-lg border border-dashed p-5 text-sm text-muted-foreground">
            아직 학습된 교훈이 없습니다. 위의 &quot;학습&quot; 버튼으로 분석을 트리거하세요.
          </div>
        ) : (
          list.map((l) => (
            <LessonCard
              key={l.ID}
              lesson={l}
              meta={
                <>
                  {!l.AgentID && <Badge variant="secondary">전체</Badge>}
                  {l.Source && <span>· {String(l.Source)}</span>}
                </>
              }
            />
          ))
        )}
      </div>
    </div>
  );
}
