// @vitest-environment jsdom
// Bad records from the daemon: every panel renders its part and nothing throws.
import { describe, expect, it } from "vitest";
import { cleanup, render } from "@testing-library/react";
import type { AgentTask, SchedulerStatus, ScoutAutomationStatus, ScoutDryRunAnswer, TaskLock, WorkerPRTask } from "@/api/types";
import { StepFlowView } from "./ApprovalsScreen";
import { AgentTasksPanel, PrTasksSchedulerPanel, ScoutAutomationPanel, safeHref } from "./TaskPanels";
import { nextActionsText } from "./rules";

const junk = <T,>(v: unknown) => v as T;

describe("panels with bad records", () => {
  it("the scout panel: null reasons and guards, a policy without keys, decisions that are no list", () => {
    const { container } = render(
      <ScoutAutomationPanel
        status={junk<ScoutAutomationStatus>({ policy: { provider_limits: [] } })}
        dryRun={junk<ScoutDryRunAnswer>({ would_run: false, reasons: null, guards: null })}
        decisions={junk("nope")}
        refresh={() => undefined}
      />,
    );
    expect(container.textContent).toContain("모든 dry-run 가드 통과");
    expect(container.textContent).toContain("기록된 Scout 자동화 판정이 없습니다.");
    cleanup();
  });

  it("agent tasks: text result_payload, missing keys; PR tasks: huge check output cut after two lines, hostile link", () => {
    const tasks = junk<AgentTask[]>([
      { id: "t1", type: "qa", title: "<b>x</b>", result_payload: "text", error: "boom" },
      null,
      {},
    ]);
    const a = render(<AgentTasksPanel tasks={tasks} prTasks={junk(null)} agents={[]} refresh={() => undefined} />);
    expect(a.container.textContent).toContain("boom");
    expect(a.container.querySelector("b")).toBeNull();
    cleanup();

    const output = Array.from({ length: 5000 }, (_, n) => `line ${n}`).join("\n");
    const prs = junk<WorkerPRTask[]>([
      {
        id: "p1",
        title: "t",
        status: "checks_failed",
        last_check_status: "failed",
        last_check_output: output,
        pr_url: "javascript:alert(1)",
        pr_number: 3,
      },
    ]);
    const p = render(
      <PrTasksSchedulerPanel
        prTasks={prs}
        locks={junk<TaskLock[]>(null)}
        status={junk<SchedulerStatus>(undefined)}
        refresh={() => undefined}
      />,
    );
    expect(p.container.textContent).toContain("line 1…");
    expect(p.container.textContent).not.toContain("line 2");
    expect(p.container.querySelector("a")).toBeNull();
    cleanup();
  });

  it("the step flow: null steps list members and unknown dependencies draw level 0", () => {
    const { container } = render(
      <StepFlowView
        steps={junk([
          { id: "a", depends_on: ["ghost"] },
          { id: "b", title: 7 },
        ])}
      />,
    );
    expect(container.querySelector("svg")?.getAttribute("width")).toBe("154");
    cleanup();
  });

  it("links only to web addresses; next actions as text or list", () => {
    expect([safeHref("https://x.test/pr/1"), safeHref("javascript:alert(1)"), safeHref(undefined)]).toEqual([
      "https://x.test/pr/1",
      null,
      null,
    ]);
    expect([nextActionsText("a\nb"), nextActionsText(["a", 1, "b"]), nextActionsText(null)]).toEqual(["a\nb", "a\nb", ""]);
  });
});
