// Two virtual lists share the chat's one scroller: the older turns above and
// the conversation below. Each needs where it starts in the scroller's
// content (its scroll margin), which moves as the content above it grows.
import { useLayoutEffect, useState, type RefObject } from "react";

/** The target's top in the scroller's content, in pixels; measured again whenever the content resizes. */
export function useOffsetIn(
  scroller: RefObject<HTMLElement | null>,
  target: RefObject<HTMLElement | null>,
  active: boolean,
): number {
  const [offset, setOffset] = useState(0);
  useLayoutEffect(() => {
    const sc = scroller.current;
    const el = target.current;
    if (!active || !sc || !el) return;
    const measure = () => {
      const top = el.getBoundingClientRect().top - sc.getBoundingClientRect().top + sc.scrollTop;
      setOffset((old) => (Math.abs(old - top) < 1 ? old : top));
    };
    measure();
    if (typeof ResizeObserver !== "function") return;
    // Measured on the next frame, not inside the observer's delivery, so a
    // redraw it causes is never a resize loop.
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(measure);
    });
    observer.observe(sc.firstElementChild ?? sc);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    };
  }, [scroller, target, active]);
  return offset;
}
