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
import { lessonsKo as s } from "./strings";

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
            <h2 className="text-lg font-semibold">{s.tab.title}</h2>
            <p className="text-sm text-muted-foreground">{s.tab.hint}</p>
          </div>
          <Button
            variant="outline"
            size="sm"
            data-testid="lessons-improve"
            disabled={improve.isPending}
            onClick={() => improve.mutate()}
          >
            {improve.isPending ? s.analysing : s.tab.learn}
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
          <div className="rounded-lg border border-dashed p-5 text-sm text-muted-foreground">{s.tab.empty}</div>
        ) : (
          list.map((l) => (
            <LessonCard
              key={l.ID}
              lesson={l}
              meta={
                <>
                  {!l.AgentID && <Badge variant="secondary">{s.allAgents}</Badge>}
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
