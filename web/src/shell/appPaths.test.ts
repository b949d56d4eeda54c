// The link table follows the route table: every screen's path counts as the
// app's own, other paths of the origin do not.
import { describe, expect, it } from "vitest";
import { isAppPath } from "@/lib/appPaths";
import { agentTabs, mainRoutes } from "./routes";

describe("isAppPath", () => {
  it("takes every routed screen", () => {
    const paths = ["/", "/a", "/settings", "/primitives"];
    for (const t of agentTabs) paths.push(t.path === "" ? "/a/agent-1" : `/a/agent-1/${t.path}`);
    for (const r of mainRoutes) paths.push(r.path.replace("/:id?", ""), r.path.replace(":id?", "agent-1"));
    for (const p of paths) expect([p, isAppPath(p)]).toEqual([p, true]);
  });

  it.each(["/v1/daemon/status", "/healthz", "/assets/index.js", "/a/x/nowhere", "/nowhere", "/settings/x", "/org/a/b"])(
    "leaves %s to the browser",
    (p) => expect(isAppPath(p)).toBe(false),
  );
});
