// Time on screen: a clock that ticks while a component shows it, and the short relative form.
import { useEffect, useState } from "react";
import { ko } from "@/strings/ko";

const t = ko.time;

/** The current time, refreshed every everyMs while the component is mounted. */
export function useNow(everyMs = 30_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(timer);
  }, [everyMs]);
  return now;
}

/** A time as milliseconds: a positive number as it is, a text parsed; NaN for neither. */
export const parseMoment = (m: number | string | null | undefined): number => {
  if (typeof m === "number") return Number.isFinite(m) && m > 0 ? m : NaN;
  if (typeof m === "string" && m !== "") return Date.parse(m);
  return NaN;
};

/** The dashboard's form: "" for no time and no date fallback. */
export function shortRelativeTime(moment: number | string | null | undefined, now: number): string {
  const at = parseMoment(moment);
  if (!Number.isFinite(at)) return "";
  const s = Math.max(0, (now - at) / 1000);
  if (s < 60) return t.just;
  if (s < 3600) return `${Math.floor(s / 60)}${t.minutesAgo}`;
  if (s < 86400) return `${Math.floor(s / 3600)}${t.hoursAgo}`;
  return `${Math.floor(s / 86400)}${t.daysAgo}`;
}
