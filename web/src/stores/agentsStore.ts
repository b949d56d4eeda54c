import { create } from "zustand";
import type { Agent } from "@/api/types";

export interface AgentsState {
  agents: Agent[];
  setAgents: (agents: Agent[]) => void;
  addAgent: (agent: Agent) => void;
  updateAgent: (agent: Agent) => void;
  removeAgent: (id: string) => void;
}

export const useAgentsStore = create<AgentsState>()((set) => ({
  agents: [],
  setAgents: (agents) => set({ agents: agents.slice() }),
  addAgent: (agent) => set((s) => ({ agents: [...s.agents, agent] })),
  updateAgent: (agent) => set((s) => ({ agents: s.agents.map((a) => (a.id === agent.id ? agent : a)) })),
  removeAgent: (id) => set((s) => ({ agents: s.agents.filter((a) => a.id !== id) })),
}));

export const agentsStore = useAgentsStore;
