// The skills screen's rules: how a tool looks and what list an assignment sends.
import type { Agent } from "@/api/types";
import { skillsKo } from "./strings";

const c = skillsKo.categories;

export interface ToolLook {
  icon: string;
  category: string;
  color: string;
}

const looks: Record<string, ToolLook> = {
  bash: { icon: ">_", category: c.run, color: "text-orange-400" },
  read_file: { icon: "📄", category: c.file, color: "text-blue-400" },
  write_file: { icon: "✏", category: c.file, color: "text-blue-400" },
  edit_file: { icon: "✂", category: c.file, color: "text-blue-400" },
  glob_search: { icon: "🔍", category: c.search, color: "text-green-400" },
  grep_search: { icon: "🔎", category: c.search, color: "text-green-400" },
  hire_agent: { icon: "👤", category: c.agent, color: "text-primary" },
  dispatch_to_agent: { icon: "→", category: c.agent, color: "text-primary" },
};

export function toolLook(name: string): ToolLook {
  return Object.hasOwn(looks, name) ? looks[name]! : { icon: "⚙", category: c.other, color: "text-muted-foreground" };
}

/** Adds the tool to the selection, or takes it out when it is there. */
export const toggleTool = (selected: string[], name: string): string[] =>
  selected.includes(name) ? selected.filter((n) => n !== name) : [...selected, name];

/** The agent's explicit tools, or [] when it has none (it uses its class's defaults). */
export const explicitTools = (agent: Pick<Agent, "tools">): string[] =>
  Array.isArray(agent.tools) ? agent.tools.filter((t): t is string => typeof t === "string") : [];

/** The agent's current list followed by the selected tools it lacks, each once. */
export function mergedTools(agent: Pick<Agent, "tools">, selected: string[]): string[] {
  const out = [...explicitTools(agent)];
  for (const name of selected) if (!out.includes(name)) out.push(name);
  return out;
}
