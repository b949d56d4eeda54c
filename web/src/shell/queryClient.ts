// The page's one server-state cache. Nothing is overridden here: the
// library's defaults are the behaviour the screens rely on (3 retries at
// 1, 2, 4 s, paused while hidden or offline; stale at once; refetch on mount,
// focus and reconnect; unused data dropped after 5 minutes). Each query gives
// its own polling interval and stale time.
import { QueryClient } from "@tanstack/react-query";

export const queryClient = new QueryClient();
