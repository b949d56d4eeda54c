// Inside "프로바이더": whether each coding agent is installed and logged in.
import { useQuery } from "@tanstack/react-query";
import { cn } from "@/lib/utils";
import { CopyButton } from "./parts";
import { runnerCommand, runnerName, runnersOf } from "./runtimeRules";
import { s } from "./strings";
import { queries } from "@/api/queries";

function Pill({ ok, children }: { ok: boolean; children: string }) {
  return (
    <span
      className={cn(
        "rounded-full px-2 py-0.5 text-[11px] font-medium",
        ok ? "bg-green-500/15 text-green-700 dark:text-green-400" : "bg-orange-500/15 text-orange-700 dark:text-orange-400",
      )}
    >
      {(ok ? "✓ " : "⚠ ") + children}
    </span>
  );
}

export function CliRunnerStatusSection() {
  const q = useQuery({ ...queries.cliRunners(), refetchOnWindowFocus: true });
  const runners = runnersOf(q.data);
  return (
    <section className="flex flex-col gap-3">
      <div>
        <h3 className="text-sm font-semibold">{s.runners.heading}</h3>
        <p className="max-w-xl text-xs text-muted-foreground">{s.runners.text}</p>
      </div>
      {q.isPending ? <p className="text-xs text-muted-foreground">{s.runners.loading}</p> : null}
      {runners.map((r) => {
        const command = runnerCommand(r);
        const path = typeof r.binary_path === "string" ? r.binary_path : "";
        return (
          <div key={r.runner} data-runner={r.runner} className="flex max-w-xl flex-col gap-2 rounded-lg border bg-card p-3">
            <div className="flex flex-wrap items-center gap-2">
              <span className="text-sm font-medium">{runnerName(r.runner)}</span>
              <Pill ok={r.installed}>{r.installed ? s.runners.installed : s.runners.needsInstall}</Pill>
              <Pill ok={r.authenticated}>
                {r.authenticated
                  ? s.runners.authenticated(typeof r.auth_method === "string" && r.auth_method ? r.auth_method : "?")
                  : s.runners.needsLogin}
              </Pill>
              <span title={path} className="ml-auto max-w-[180px] truncate font-mono text-[10px] text-muted-foreground">
                {path}
              </span>
            </div>
            {command ? (
              <div className="flex items-center gap-2">
                <code
                  data-testid="runner-command"
                  className="min-w-0 flex-1 truncate rounded bg-muted px-2 py-1 font-mono text-xs"
                >
                  {command}
                </code>
                <CopyButton text={command} />
              </div>
            ) : null}
          </div>
        );
      })}
    </section>
  );
}
