// Goals with the progress of their linked issues; issues are linked and
// unlinked in the goal's detail dialog.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { api } from "@/api/api";
import type { Goal } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { ErrorLine, Modal, ProgressBar, WriteNotice, useWriteNotice } from "./parts";
import { GOAL_STATUSES, clampPercent, goalStatusLook, issueStatusLabel, num, str } from "./rules";
import { workKo as k } from "./strings";
import { Clip } from "@/components/ui/clip";
import { queries } from "@/api/queries";
import { goalKeys } from "@/api/keys";

const invalidateGoals = (qc: ReturnType<typeof useQueryClient>) => qc.invalidateQueries({ queryKey: goalKeys.all });

function GoalCard({
  goal,
  onOpen,
  onStatus,
  onDelete,
}: {
  goal: Goal;
  onOpen: () => void;
  onStatus: (s: string) => void;
  onDelete: () => void;
}) {
  const look = goalStatusLook(goal.Status);
  const progress = num(goal.Progress);
  return (
    <div data-testid="goal-card" data-goal-id={goal.ID} className="group flex flex-col gap-3 rounded-lg border bg-card p-4">
      <div className="flex items-start gap-2">
        <button type="button" onClick={onOpen} className="min-w-0 flex-1 text-left">
          <Clip className="font-medium" text={str(goal.Title)} />
          <Clip className="text-sm text-muted-foreground" text={str(goal.Description)} />
        </button>
        <span data-testid="goal-status" className={cn("shrink-0 rounded-full px-2 py-0.5 text-xs", look.cls)}>
          {look.label}
        </span>
        <button
          type="button"
          title={k.common.delete}
          onClick={onDelete}
          className="shrink-0 text-muted-foreground opacity-0 group-hover:opacity-100 hover:text-destructive focus-visible:opacity-100"
        >
          ✕
        </button>
      </div>
      <div className="flex items-center text-xs text-muted-foreground" data-testid="goal-progress-line">
        <span>{k.goals.doneLine(num(goal.DoneIssueCount), num(goal.IssueCount))}</span>
        <span className="ml-auto">{progress}%</span>
      </div>
      <ProgressBar percent={clampPercent(progress)} />
      <div className="flex gap-1">
        {GOAL_STATUSES.map((s) => (
          <button
            key={s.id}
            type="button"
            data-goal-status={s.id}
            onClick={() => onStatus(s.id)}
            className={cn(
              "rounded border px-2 py-0.5 text-xs",
              goal.Status === s.id ? "border-primary bg-primary text-primary-foreground" : "hover:bg-accent",
            )}
          >
            {s.label}
          </button>
        ))}
      </div>
    </div>
  );
}

function NewGoalDialog({ onClose }: { onClose: () => void }) {
  const qc = useQueryClient();
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const create = useMutation({
    mutationFn: () => api.createGoal({ title: title.trim(), description: description.trim() }),
    onSuccess: () => {
      void invalidateGoals(qc);
      onClose();
    },
  });
  return (
    <Modal onClose={onClose} label={k.goals.dialogTitle}>
      <form
        className="space-y-3"
        data-testid="new-goal-dialog"
        onSubmit={(e) => {
          e.preventDefault();
          if (title.trim() && !create.isPending) create.mutate();
        }}
      >
        <h2 className="text-lg font-semibold">{k.goals.dialogTitle}</h2>
        <input
          autoFocus
          value={title}
          onChange={(e) => setTitle(e.target.value)}
          placeholder={k.goals.titlePlaceholder}
          className="w-full rounded-md border bg-background px-3 py-2 text-sm"
        />
        <textarea
          rows={3}
          value={description}
          onChange={(e) => setDescription(e.target.value)}
          placeholder={k.common.optionalDescription}
          className="w-full rounded-md border bg-background px-3 py-2 text-sm"
        />
        <ErrorLine error={create.error} />
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            {k.common.cancel}
          </Button>
          <Button type="submit" disabled={!title.trim() || create.isPending}>
            {create.isPending ? k.common.creating : k.common.create}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

function GoalDetailDialog({ goal, onClose }: { goal: Goal; onClose: () => void }) {
  const qc = useQueryClient();
  const [choice, setChoice] = useState("");
  const { notice, clear, fail } = useWriteNotice();
  const linked = useQuery({ ...queries.goalIssues(goal.ID), staleTime: 10_000 });
  const all = useQuery({ ...queries.issues(), staleTime: 30_000 });
  const done = () => {
    clear();
    void qc.invalidateQueries({ queryKey: goalKeys.issues(goal.ID) });
    void invalidateGoals(qc);
  };
  const link = useMutation({
    mutationFn: (issueId: string) => api.linkGoalIssue(goal.ID, issueId),
    onSuccess: () => {
      setChoice("");
      done();
    },
    onError: fail(k.goals.linkFailed),
  });
  const unlink = useMutation({
    mutationFn: (issueId: string) => api.unlinkGoalIssue(goal.ID, issueId),
    onSuccess: done,
    onError: fail(k.goals.unlinkFailed),
  });
  const linkedList = linked.data ?? [];
  const linkedIds = new Set(linkedList.map((i) => i.ID));
  const free = (all.data ?? []).filter((i) => !linkedIds.has(i.ID));
  const progress = num(goal.Progress);
  return (
    <Modal onClose={onClose} label={k.goals.detail} className="max-h-[80vh] max-w-2xl overflow-y-auto">
      <div className="space-y-4" data-testid="goal-detail">
        <div className="flex items-start gap-2">
          <div className="min-w-0 flex-1">
            <h2 className="break-words text-lg font-semibold">{str(goal.Title)}</h2>
            {str(goal.Description) && (
              <p className="whitespace-pre-wrap break-words text-sm text-muted-foreground">{goal.Description}</p>
            )}
          </div>
          <button type="button" title={k.common.close} onClick={onClose} className="text-muted-foreground hover:text-foreground">
            ✕
          </button>
        </div>
        <section className="space-y-1">
          <div className="text-sm">
            <span className="font-medium">{k.goals.progress}</span>{" "}
            <span className="text-muted-foreground">
              {k.goals.progressLine(progress, num(goal.DoneIssueCount), num(goal.IssueCount))}
            </span>
          </div>
          <ProgressBar percent={clampPercent(progress)} />
        </section>
        <WriteNotice notice={notice} onClose={clear} />
        <section className="space-y-2">
          <h3 className="text-sm font-medium">{k.goals.linked(linkedList.length)}</h3>
          {linkedList.length === 0 ? (
            <p className="text-sm text-muted-foreground">{k.goals.noLinked}</p>
          ) : (
            <ul className="space-y-1">
              {linkedList.map((i) => (
                <li
                  key={i.ID}
                  data-testid="linked-issue"
                  className="flex items-center gap-2 rounded-md border px-2 py-1.5 text-sm"
                >
                  <Badge variant="outline">{issueStatusLabel(i.Status)}</Badge>
                  <Clip className="flex-1" text={str(i.Title)} />
                  <Button size="xs" variant="ghost" onClick={() => unlink.mutate(i.ID)}>
                    {k.goals.unlink}
                  </Button>
                </li>
              ))}
            </ul>
          )}
        </section>
        {free.length > 0 && (
          <section className="space-y-2">
            <h3 className="text-sm font-medium">{k.goals.add}</h3>
            <div className="flex gap-2">
              <select
                value={choice}
                data-testid="issue-choice"
                onChange={(e) => setChoice(e.target.value)}
                className="min-w-0 flex-1 rounded-md border bg-background px-2 py-1.5 text-sm"
              >
                <option value="">{k.goals.choose}</option>
                {free.map((i) => (
                  <option key={i.ID} value={i.ID}>
                    [{issueStatusLabel(i.Status)}] {str(i.Title)}
                  </option>
                ))}
              </select>
              <Button size="sm" disabled={!choice || link.isPending} onClick={() => link.mutate(choice)}>
                {k.goals.link}
              </Button>
            </div>
          </section>
        )}
      </div>
    </Modal>
  );
}

export default function GoalsScreen() {
  const qc = useQueryClient();
  const [creating, setCreating] = useState(false);
  const [open, setOpen] = useState<Goal | null>(null);
  const { notice, clear, fail } = useWriteNotice();
  const goals = useQuery({ ...queries.goals(), staleTime: 15_000 });
  const done = () => {
    clear();
    void invalidateGoals(qc);
  };
  const setStatus = useMutation({
    mutationFn: (v: { id: string; status: string }) => api.updateGoal(v.id, { status: v.status }),
    onSuccess: done,
    onError: fail(k.common.statusFailed),
  });
  const remove = useMutation({
    mutationFn: (id: string) => api.deleteGoal(id),
    onSuccess: done,
    onError: fail(k.common.deleteFailed),
  });
  const list = goals.data ?? [];
  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="goals-screen">
      <header className="flex items-center gap-3 border-b px-4 py-3">
        <h1 className="text-lg font-semibold">{k.goals.title}</h1>
        <Button size="sm" className="ml-auto" onClick={() => setCreating(true)}>
          {k.goals.newGoal}
        </Button>
      </header>
      <WriteNotice notice={notice} onClose={clear} />
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        {goals.isPending ? (
          <p className="text-sm text-muted-foreground">{k.common.loading}</p>
        ) : list.length === 0 ? (
          <div className="py-12 text-center text-sm text-muted-foreground">
            <p>{k.goals.empty}</p>
            <p className="mt-1">{k.goals.emptyHint}</p>
          </div>
        ) : (
          <div className="grid grid-cols-1 gap-3 md:grid-cols-2 xl:grid-cols-3">
            {list.map((g) => (
              <GoalCard
                key={g.ID}
                goal={g}
                onOpen={() => setOpen(g)}
                onStatus={(status) => setStatus.mutate({ id: g.ID, status })}
                onDelete={() => remove.mutate(g.ID)}
              />
            ))}
          </div>
        )}
      </div>
      {creating && <NewGoalDialog onClose={() => setCreating(false)} />}
      {open && <GoalDetailDialog goal={open} onClose={() => setOpen(null)} />}
    </div>
  );
}
