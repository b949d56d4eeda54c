// Query keys, one factory per resource: invalidation matches by prefix, so a
// key's first part names the resource and the rest its ids and filters.
export const settingsKeys = {
  all: ["settings"] as const,
};

export const daemonKeys = {
  status: ["daemon-status"] as const,
};
