// Query keys, one factory per resource: invalidation matches by prefix, so a
// key's first part names the resource and the rest its ids and filters. The
// first parts are also the names the live-event table invalidates.
export const settingsKeys = {
  all: ["settings"] as const,
};

export const daemonKeys = {
  status: ["daemon-status"] as const,
};

export const classKeys = {
  all: ["classes"] as const,
};

export const agentKeys = {
  all: ["agents"] as const,
  states: ["agent-states"] as const,
  /** The list with the fired agents. */
  withFired: ["agents-all"] as const,
  tree: ["agents-tree"] as const,
};

export const departmentKeys = {
  all: ["departments"] as const,
};
