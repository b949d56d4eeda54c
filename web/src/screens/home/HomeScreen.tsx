import { useQuery } from "@tanstack/react-query";
import { api } from "@/api/api";
import { daemonKeys } from "@/api/keys";
import { ko } from "@/strings/ko";

// A placeholder until the application shell lands: shows whether the daemon answers.
export default function HomeScreen() {
  const status = useQuery({ queryKey: daemonKeys.status, queryFn: api.getDaemonStatus, retry: false });
  return (
    <main className="p-6">
      <h1 className="text-lg font-semibold">{ko.app.title}</h1>
      <p className="mt-2 text-sm text-muted-foreground">{ko.app.home}</p>
      <p data-testid="daemon-status" className="mt-4 font-mono text-xs whitespace-pre-wrap">
        {status.isError
          ? status.error.message
          : status.data
            ? `${status.data.version} · ${status.data.workspace}`
            : ko.app.loading}
      </p>
    </main>
  );
}
