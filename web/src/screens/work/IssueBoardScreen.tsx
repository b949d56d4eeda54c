// The issue board: one column per status, department filter, cards with
// status buttons, the detail modal and the new-issue dialog.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo, useState, type KeyboardEvent } from "react";
import { api } from "@/api/api";
import type { Department, Issue } from "@/api/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { queries } from "@/api/queries";
import { departmentsQuery } from "@/api/sharedQueries";
import { ErrorLine, Modal, WriteNotice, useWriteNotice } from "./parts";
import {
  ISSUE_STATUSES,
  NO_DEPARTMENT,
  PRIORITIES,
  issueFilterKey,
  issueStatusLabel,
  issuesInColumn,
  localDate,
  localDateTime,
  priorityOf,
  str,
  visibleIssues,
} from "./rules";
import { workKo as k } from "./strings";
import { Clip } from "@/components/ui/clip";
import { issueKeys } from "@/api/keys";

const DELETED_DEPT = k.board.deletedDepartment;

function DeptChip({ id, depts }: { id: string; depts: Map<string, Department> }) {
  const d = depts.get(id);
  return (
    <Clip
      className="inline-block max-w-32 rounded bg-muted px-1.5 py-0.5 text-[11px]"
      text={d ? `${d.icon ? d.icon + " " : ""}${d.name}` : DELETED_DEPT}
    />
  );
}

function IssueCard({
  issue,
  depts,
  onOpen,
  onStatus,
  onDelete,
}: {
  issue: Issue;
  depts: Map<string, Department>;
  onOpen: () => void;
  onStatus: (s: string) => void;
  onDelete: () => void;
}) {
  const pr = priorityOf(issue.Priority);
  const onKey = (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onOpen();
    }
  };
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="issue-card"
      data-issue-id={issue.ID}
      onClick={onOpen}
      onKeyDown={onKey}
      className="group relative cursor-pointer rounded-md border bg-card p-3 text-sm shadow-xs outline-none hover:border-primary/50 focus-visible:ring-2 focus-visible:ring-ring/50"
    >
      <div className="flex items-start gap-2">
        <Clip lines={3} className="flex-1 font-medium" text={str(issue.Title)} />
        <button
          type="button"
          title={k.common.delete}
          className="shrink-0 text-muted-foreground opacity-0 group-hover:opacity-100 hover:text-destructive focus-visible:opacity-100"
          onClick={(e) => {
            e.stopPropagation();
            onDelete();
          }}
        >
          ✕
        </button>
      </div>
      {str(issue.Description) && <p className="mt-1 line-clamp-2 text-xs text-muted-foreground">{issue.Description}</p>}
      <div className="mt-2 flex flex-wrap items-center gap-1 text-xs text-muted-foreground">
        <span data-testid="issue-priority" className={pr.cls}>
          {pr.label}
        </span>
        <span>·</span>
        <span>{localDate(issue.CreatedAt)}</span>
        {str(issue.DepartmentID) && (
          <>
            <span>·</span>
            <DeptChip id={issue.DepartmentID} depts={depts} />
          </>
        )}
      </div>
      <div className="mt-2 flex flex-wrap gap-1">
        {ISSUE_STATUSES.map((s) => (
          <button
            key={s.id}
            type="button"
            data-status-button={s.id}
            onClick={(e) => {
              e.stopPropagation();
              onStatus(s.id);
            }}
            className={cn(
              "rounded border px-1.5 py-0.5 text-[10px]",
              issue.Status === s.id ? "border-primary bg-primary text-primary-foreground" : "hover:bg-accent",
            )}
          >
            {s.label}
          </button>
        ))}
      </div>
    </div>
  );
}

function IssueDetailModal({ issue, depts, onClose }: { issue: Issue; depts: Map<string, Department>; onClose: () => void }) {
  const pr = priorityOf(issue.Priority);
  const deptId = str(issue.DepartmentID);
  const dept = depts.get(deptId);
  const tiles: [string, string][] = [
    [
      k.board.departmentTile,
      deptId === "" ? k.board.noDepartment : dept ? `${dept.icon ? dept.icon + " " : ""}${dept.name}` : DELETED_DEPT,
    ],
    [k.board.assignee, str(issue.AssigneeID) || k.board.unassigned],
    [k.board.created, localDateTime(issue.CreatedAt)],
    [k.board.updated, localDateTime(issue.UpdatedAt)],
  ];
  return (
    <Modal onClose={onClose} label={k.board.detail} className="max-w-xl">
      <div data-testid="issue-detail" className="space-y-4">
        <div className="flex items-start gap-2">
          <div className="min-w-0 flex-1">
            <div className="text-xs">
              <span className={pr.cls}>{pr.label}</span> · <span>{issueStatusLabel(issue.Status)}</span>
            </div>
            <h2 className="mt-1 break-words text-lg font-semibold">{str(issue.Title)}</h2>
          </div>
          <button type="button" title={k.common.close} onClick={onClose} className="text-muted-foreground hover:text-foreground">
            ✕
          </button>
        </div>
        <section>
          <h3 className="mb-1 text-xs font-semibold text-muted-foreground">{k.board.description}</h3>
          <p className="whitespace-pre-wrap break-words text-sm">{str(issue.Description) || k.board.noDescription}</p>
        </section>
        <div className="grid grid-cols-2 gap-2">
          {tiles.map(([label, value]) => (
            <div key={label} className="rounded-md border p-2">
              <div className="text-[11px] text-muted-foreground">{label}</div>
              <div className="break-words text-sm">{value}</div>
            </div>
          ))}
        </div>
        <section>
          <h3 className="mb-1 text-xs font-semibold text-muted-foreground">ID</h3>
          <code className="break-all text-xs">{str(issue.ID)}</code>
        </section>
      </div>
    </Modal>
  );
}

function NewIssueDialog({ departments, preset, onClose }: { departments: Department[]; preset: string; onClose: () => void }) {
  const qc = useQueryClient();
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [priority, setPriority] = useState("normal");
  const [dept, setDept] = useState(preset);
  const create = useMutation({
    mutationFn: () => api.createIssue({ title: title.trim(), description: description.trim(), priority, department_id: dept }),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: issueKeys.all });
      onClose();
    },
  });
  return (
    <Modal onClose={onClose} label={k.board.dialogTitle}>
      <form
        className="space-y-3"
        data-testid="new-issue-dialog"
        onSubmit={(e) => {
          e.preventDefault();
          if (title.trim() && !create.isPending) create.mutate();
        }}
      >
        <h2 className="text-lg font-semibold">{k.board.dialogTitle}</h2>
        <input
          autoFocus
          value={title}
          onChange={(e) => setTitle(e.target.value)}
          placeholder={k.board.titlePlaceholder}
          className="w-full rounded-md border bg-background px-3 py-2 text-sm"
        />
        <textarea
          rows={3}
          value={description}
          onChange={(e) => setDescription(e.target.value)}
          placeholder={k.common.optionalDescription}
          className="w-full rounded-md border bg-background px-3 py-2 text-sm"
        />
        <div className="flex items-center gap-2 text-sm">
          <span>{k.board.priority}</span>
          {PRIORITIES.map((p) => (
            <button
              key={p.id}
              type="button"
              data-priority={p.id}
              onClick={() => setPriority(p.id)}
              className={cn("rounded border px-2 py-0.5 text-xs", priority === p.id ? "border-primary bg-primary/10" : "", p.cls)}
            >
              {p.label}
            </button>
          ))}
        </div>
        <label className="flex items-center gap-2 text-sm">
          <span>{k.board.department}</span>
          <select
            value={dept}
            onChange={(e) => setDept(e.target.value)}
            className="rounded-md border bg-background px-2 py-1 text-sm"
          >
            <option value="">{k.board.noneOrCompany}</option>
            {departments.map((d) => (
              <option key={d.id} value={d.id}>
                {d.icon ? `${d.icon} ` : ""}
                {d.name}
              </option>
            ))}
          </select>
        </label>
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

export default function IssueBoardScreen() {
  const qc = useQueryClient();
  const [filter, setFilter] = useState("");
  const [open, setOpen] = useState<Issue | null>(null);
  const [creating, setCreating] = useState(false);
  const { notice, clear, fail } = useWriteNotice();
  const departments = useQuery(departmentsQuery);
  const depts = useMemo(() => new Map((departments.data ?? []).map((d) => [d.id, d])), [departments.data]);
  const key = issueFilterKey(filter);
  const issues = useQuery({ ...queries.issuesOf(key), staleTime: 10_000 });
  const done = () => {
    clear();
    void qc.invalidateQueries({ queryKey: issueKeys.all });
  };
  const setStatus = useMutation({
    mutationFn: (v: { id: string; status: string }) => api.updateIssue(v.id, { status: v.status }),
    onSuccess: done,
    onError: fail(k.common.statusFailed),
  });
  const remove = useMutation({
    mutationFn: (id: string) => api.deleteIssue(id),
    onSuccess: done,
    onError: fail(k.common.deleteFailed),
  });
  const shown = visibleIssues(issues.data ?? [], filter);

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="issue-board">
      <header className="flex items-center gap-3 border-b px-4 py-3">
        <h1 className="shrink-0 text-lg font-semibold">{k.board.title}</h1>
        <div className="ml-auto flex min-w-0 items-center gap-2 text-sm">
          <label className="flex items-center gap-1">
            {k.board.department}
            <select
              value={filter}
              data-testid="department-filter"
              onChange={(e) => setFilter(e.target.value)}
              className="rounded-md border bg-background px-2 py-1 text-sm"
            >
              <option value="">{k.board.all}</option>
              {(departments.data ?? []).map((d) => (
                <option key={d.id} value={d.id}>
                  {d.icon ? `${d.icon} ` : ""}
                  {d.name}
                </option>
              ))}
              <option value={NO_DEPARTMENT}>{k.board.noDepartment}</option>
            </select>
          </label>
          <Button size="sm" onClick={() => setCreating(true)}>
            {k.board.newIssue}
          </Button>
        </div>
      </header>
      <WriteNotice notice={notice} onClose={clear} />
      {issues.isPending ? (
        <p className="p-4 text-sm text-muted-foreground">{k.common.loading}</p>
      ) : (
        <div className="flex min-h-0 flex-1 gap-3 overflow-x-auto p-4">
          {ISSUE_STATUSES.map((s) => {
            const col = issuesInColumn(shown, s.id);
            return (
              <section key={s.id} data-column={s.id} className="flex w-72 shrink-0 flex-col rounded-lg bg-muted/40">
                <header className="flex items-center gap-2 px-3 py-2 text-sm font-medium">
                  {s.label}
                  <Badge variant="secondary" data-testid="column-count">
                    {col.length}
                  </Badge>
                </header>
                <div className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto px-2 pb-2">
                  {col.length === 0 ? (
                    <p className="px-1 py-4 text-center text-xs text-muted-foreground">{k.board.empty}</p>
                  ) : (
                    col.map((i) => (
                      <IssueCard
                        key={i.ID}
                        issue={i}
                        depts={depts}
                        onOpen={() => setOpen(i)}
                        onStatus={(status) => setStatus.mutate({ id: i.ID, status })}
                        onDelete={() => remove.mutate(i.ID)}
                      />
                    ))
                  )}
                </div>
              </section>
            );
          })}
        </div>
      )}
      {open && <IssueDetailModal issue={open} depts={depts} onClose={() => setOpen(null)} />}
      {creating && (
        <NewIssueDialog
          departments={departments.data ?? []}
          preset={filter === NO_DEPARTMENT ? "" : filter}
          onClose={() => setCreating(false)}
        />
      )}
    </div>
  );
}
