// One lesson: its text, an on/off switch and a delete on hover.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { api } from "@/api/api";
import type { Lesson } from "@/api/types";
import { cn } from "@/lib/utils";
import { category } from "./lessonRules";
import { lessonKeys } from "@/api/keys";
import { lessonsKo as s } from "./strings";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function LessonCard({ lesson, meta }: { lesson: Lesson; meta: ReactNode }) {
  const qc = useQueryClient();
  const refresh = () => void qc.invalidateQueries({ queryKey: lessonKeys.all });
  const toggle = useMutation({ mutationFn: () => api.setLessonActive(lesson.ID, !lesson.Active), onSuccess: refresh });
  const remove = useMutation({ mutationFn: () => api.deleteLesson(lesson.ID), onSuccess: refresh });
  const c = category(lesson.Category);
  const failure = toggle.error ?? remove.error;
  const active = lesson.Active === true;
  return (
    <div
      data-testid="lesson-card"
      data-lesson-id={lesson.ID}
      className={cn("group flex flex-col gap-1.5 rounded-lg border bg-card p-3", !active && "opacity-50")}
    >
      <div className="flex items-start gap-2">
        <p className="min-w-0 flex-1 whitespace-pre-wrap break-words text-sm">{String(lesson.Lesson ?? "")}</p>
        <button
          type="button"
          data-testid="lesson-toggle"
          title={active ? s.deactivate : s.activate}
          className={cn("relative h-4 w-7 shrink-0 rounded-full border transition-colors", active ? "bg-primary" : "bg-muted")}
          disabled={toggle.isPending}
          onClick={() => toggle.mutate()}
        >
          <span
            className={cn(
              "absolute top-0.5 size-2.5 rounded-full bg-background transition-all",
              active ? "left-3.5" : "left-0.5",
            )}
          />
        </button>
        <button
          type="button"
          title={s.remove}
          className="invisible text-xs text-muted-foreground group-hover:visible"
          disabled={remove.isPending}
          onClick={() => remove.mutate()}
        >
          ✕
        </button>
      </div>
      <div className="flex flex-wrap items-center gap-1.5 text-xs text-muted-foreground">
        <span className={cn("rounded-full px-1.5 py-0.5", c.cls)}>{c.label}</span>
        {meta}
      </div>
      {failure && <p className="text-xs text-destructive">{errText(failure)}</p>}
    </div>
  );
}
