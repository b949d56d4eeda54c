// Two components that render nothing and keep page-wide state current.
import { useQuery } from "@tanstack/react-query";
import { useEffect } from "react";
import { applyTheme, themeOf } from "@/lib/theme";
import { useAgentsStore } from "@/stores/agentsStore";
import { AGENTS_POLL_MS, agentsQuery, settingsQuery } from "@/api/sharedQueries";

export function AgentsSync() {
  const { data } = useQuery({ ...agentsQuery, refetchInterval: AGENTS_POLL_MS });
  const setAgents = useAgentsStore((s) => s.setAgents);
  useEffect(() => {
    if (data) setAgents(data);
  }, [data, setAgents]);
  return null;
}

export function ThemeSync() {
  const { data } = useQuery(settingsQuery);
  const theme = themeOf(data?.appearance_theme);
  useEffect(() => applyTheme(theme), [theme]);
  return null;
}
