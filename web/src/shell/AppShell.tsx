// The page's frame: synchronisers, the page-wide live-event subscription,
// the sidebar beside the routed main area (or the full-window settings).
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { Routes, useLocation } from "react-router";
import { ApiError } from "@/api/http";
import { applyEventToStores } from "@/events/applyEvent";
import { openEventStream } from "@/events/hub";
import { invalidateForEvent } from "@/events/invalidation";
import { ko } from "@/strings/ko";
import { AgentSidebar } from "./AgentSidebar";
import { agentsQuery } from "@/api/sharedQueries";
import { fullWindowRoutes, isFullWindow, mainAreaRoutes } from "./routes";
import { AgentsSync, ThemeSync } from "./Syncs";

/** The daemon refused the page for want of a token (a plain browser opened without the link). */
export function isTokenMissing(err: unknown): boolean {
  return err instanceof ApiError && err.status === 401 && err.message.includes("velmar token required");
}

function TokenLine() {
  // The first failed attempt tells, not the last of the retries.
  const { failureReason, error } = useQuery(agentsQuery);
  if (!isTokenMissing(error ?? failureReason)) return null;
  return (
    <div
      data-testid="token-missing"
      role="alert"
      className="border-b border-destructive/30 bg-destructive/10 px-4 py-2 text-sm text-destructive"
    >
      {ko.shell.tokenMissing}
    </div>
  );
}

export function AppShell() {
  const client = useQueryClient();
  const { pathname } = useLocation();
  useEffect(
    () =>
      openEventStream(
        "",
        (e) => {
          applyEventToStores(e.type, e.payload, e.at);
          invalidateForEvent(client, e.type);
        },
        // Events were missed while the stream was away (the daemon restarted):
        // every screen reads its data again.
        () => void client.invalidateQueries(),
      ),
    [client],
  );
  if (isFullWindow(pathname)) {
    return (
      <>
        <ThemeSync />
        <AgentsSync />
        <Routes>{fullWindowRoutes}</Routes>
      </>
    );
  }
  return (
    <div className="flex h-screen w-full overflow-hidden bg-background text-foreground">
      <ThemeSync />
      <AgentsSync />
      <AgentSidebar />
      <main data-testid="main-area" className="flex min-w-0 flex-1 flex-col overflow-auto">
        <TokenLine />
        <div className="min-h-0 flex-1">
          <Routes>{mainAreaRoutes}</Routes>
        </div>
      </main>
    </div>
  );
}
