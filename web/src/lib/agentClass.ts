// How an agent's class reads on screen: the short badge and the subtitle.
const BADGED = new Set(["cto", "cmo", "cfo", "coo", "cpo"]);

export function classBadge(cls: string | undefined): string | null {
  const c = cls ?? "";
  if (c === "ceo") return "CEO";
  if (c === "velmar_master") return "MASTER";
  if (BADGED.has(c)) return c.toUpperCase();
  return null;
}

export function classSubtitle(cls: string): string {
  if (cls === "velmar_master") return "Velmar Master";
  const badge = classBadge(cls);
  if (badge) return badge;
  return cls
    .replace(/_/g, " ")
    .split(" ")
    .map((w) => (w === "" ? w : w[0]!.toUpperCase() + w.slice(1)))
    .join(" ");
}
