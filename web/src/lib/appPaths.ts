// The client routes as patterns, apart from the screens they show, so that a
// link in a model answer can tell a page of the app from another address of
// the same origin (an API route, an asset) without loading any screen.
import { matchPath } from "react-router";

const AGENT_TABS = ["dashboard", "memory", "instructions", "skills", "tools", "magic", "config", "runs", "budget"];

export const APP_PATHS: readonly string[] = [
  "/",
  "/a",
  "/a/:id",
  ...AGENT_TABS.map((t) => `/a/:id/${t}`),
  "/org",
  "/org/:id",
  "/activity",
  "/budget",
  "/skills",
  "/issues",
  "/routines",
  "/goals",
  "/lessons",
  "/approvals",
  "/meetings",
  "/work-status",
  "/weftmap",
  "/settings",
  "/primitives",
];

/** True when the path (no query or fragment) is one of the app's own screens. */
export function isAppPath(pathname: string): boolean {
  return APP_PATHS.some((pattern) => matchPath({ path: pattern, end: true }, pathname) !== null);
}
